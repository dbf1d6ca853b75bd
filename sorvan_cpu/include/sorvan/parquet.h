/* Parquet and newline-delimited JSON loading; SRVN-to-Parquet export. Included by sorvan.h. */
#ifndef SORVAN_PARQUET_H
#define SORVAN_PARQUET_H
SORVAN_C_BEGIN

SORVAN_C_END
#endif
