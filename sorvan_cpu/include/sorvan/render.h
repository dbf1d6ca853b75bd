/* Rendering frames as ASCII tables and JSON text. Included by sorvan.h. */
#ifndef SORVAN_RENDER_H
#define SORVAN_RENDER_H
SORVAN_C_BEGIN

SORVAN_C_END
#endif
