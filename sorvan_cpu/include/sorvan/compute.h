/* Aggregates, comparisons, filters and sorting. Included by sorvan.h. */
#ifndef SORVAN_COMPUTE_H
#define SORVAN_COMPUTE_H
SORVAN_C_BEGIN

SORVAN_C_END
#endif
