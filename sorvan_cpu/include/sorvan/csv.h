/* CSV loading, scanning and writing; block staging and frame edits; file inspection. Included by sorvan.h. */
#ifndef SORVAN_CSV_H
#define SORVAN_CSV_H
SORVAN_C_BEGIN

SORVAN_C_END
#endif
