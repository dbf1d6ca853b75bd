/* SRVN columnar files: writing, loading and file queries. Included by sorvan.h. */
#ifndef SORVAN_SRVN_H
#define SORVAN_SRVN_H
SORVAN_C_BEGIN

SORVAN_C_END
#endif
