/* SQL SELECT over frames and SRVN files. Included by sorvan.h. */
#ifndef SORVAN_SQL_H
#define SORVAN_SQL_H
SORVAN_C_BEGIN

SORVAN_C_END
#endif
