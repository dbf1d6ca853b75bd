/* Element-wise arithmetic, fill and round; GPU operations and engine start-up. Included by sorvan.h. */
#ifndef SORVAN_ARITH_H
#define SORVAN_ARITH_H
SORVAN_C_BEGIN

SORVAN_C_END
#endif
