// Engine exports the addon binds to but that the engine does not provide yet.
//
// Each family has a switch: 0 while its exports are missing (its prototypes
// live here and the addon members that call them are left out of the build),
// 1 once the family's header under sorvan/ declares them (its prototypes are
// then deleted from this file).
#pragma once

#include "sorvan.h"

// CSV loading and writing, frame edits.
#define SV_HAVE_CSV 1
// ASCII and JSON rendering.
#define SV_HAVE_RENDER 1
// Aggregates, comparisons, filters and sorting.
#define SV_HAVE_COMPUTE 1
// SRVN files.
#define SV_HAVE_SRVN 1
// Element-wise arithmetic, fill, round, GPU operations, engine start-up.
#define SV_HAVE_ARITH 1
// Hash group-by and hash join.
#define SV_HAVE_GROUPBY 1
// Parquet and JSON loaders.
#define SV_HAVE_PARQUET 1
// SQL over frames and SRVN files.
#define SV_HAVE_SQL 1

SORVAN_C_BEGIN

SORVAN_C_END
