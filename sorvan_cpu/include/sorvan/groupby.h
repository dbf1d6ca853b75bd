/* Hash group-by and hash join. Included by sorvan.h. */
#ifndef SORVAN_GROUPBY_H
#define SORVAN_GROUPBY_H
SORVAN_C_BEGIN

SORVAN_C_END
#endif
