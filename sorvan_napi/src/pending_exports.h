// Engine exports the addon binds to but that the engine does not provide yet.
//
// Each family has a switch: 0 while its exports are missing (its prototypes
// live here and the addon members that call them are left out of the build),
// 1 once the family's header under sorvan/ declares them (its prototypes are
// then deleted from this file).
#pragma once

#include "sorvan.h"

// CSV loading and writing, frame edits.
#define SV_HAVE_CSV 0
// ASCII and JSON rendering.
#define SV_HAVE_RENDER 1
// Aggregates, comparisons, filters and sorting.
#define SV_HAVE_COMPUTE 1
// SRVN files.
#define SV_HAVE_SRVN 0
// Element-wise arithmetic, fill, round, GPU operations, engine start-up.
#define SV_HAVE_ARITH 0
// Hash group-by and hash join.
#define SV_HAVE_GROUPBY 0
// Parquet and JSON loaders.
#define SV_HAVE_PARQUET 0
// SQL over frames and SRVN files.
#define SV_HAVE_SQL 0

SORVAN_C_BEGIN

#if !SV_HAVE_CSV
sorvan_frame* sorvan_load_manager_csv(const char* path, const char* schema_json, const char* options_json) SORVAN_NOEXCEPT;
int64_t sorvan_to_csv(const sorvan_frame* h, const char* path) SORVAN_NOEXCEPT;
int32_t sorvan_cast_column(sorvan_frame* h, const char* column, const char* type_name) SORVAN_NOEXCEPT;
int64_t sorvan_add_column(sorvan_frame* target, const sorvan_frame* source, const char* name) SORVAN_NOEXCEPT;
#endif

#if !SV_HAVE_SRVN
int64_t sorvan_to_srvn(const sorvan_frame* h, const char* path) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_load_manager_srvn(const char* path, int64_t limit) SORVAN_NOEXCEPT;
int64_t sorvan_srvn_count(const char* path) SORVAN_NOEXCEPT;
double sorvan_srvn_max(const char* path, const char* column) SORVAN_NOEXCEPT;
double sorvan_srvn_min(const char* path, const char* column) SORVAN_NOEXCEPT;
double sorvan_srvn_mean(const char* path, const char* column) SORVAN_NOEXCEPT;
double sorvan_column_sum(const char* path, const char* column) SORVAN_NOEXCEPT;
const char* sorvan_read_head_json(const char* path, uint64_t n) SORVAN_NOEXCEPT;
#endif

#if !SV_HAVE_ARITH
sorvan_frame* sorvan_series_add(const sorvan_frame* l, const char* lc, const sorvan_frame* r, const char* rc) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_series_sub(const sorvan_frame* l, const char* lc, const sorvan_frame* r, const char* rc) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_series_mul(const sorvan_frame* l, const char* lc, const sorvan_frame* r, const char* rc) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_series_div(const sorvan_frame* l, const char* lc, const sorvan_frame* r, const char* rc) SORVAN_NOEXCEPT;
int64_t sorvan_fill_na(sorvan_frame* h, const char* column, double value) SORVAN_NOEXCEPT;
int64_t sorvan_round(sorvan_frame* h, const char* column, int32_t decimals) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_gpu_abs(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_gpu_exp(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_gpu_log(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_gpu_sqrt(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_gpu_add(const sorvan_frame* h, const char* a, const char* b) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_gpu_sub(const sorvan_frame* h, const char* a, const char* b) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_gpu_mul(const sorvan_frame* h, const char* a, const char* b) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_gpu_div(const sorvan_frame* h, const char* a, const char* b) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_gpu_sort(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
void sorvan_init_engine(void) SORVAN_NOEXCEPT;
#endif

#if !SV_HAVE_GROUPBY
sorvan_frame* sorvan_groupby_agg(const sorvan_frame* h, const char* group_cols_json, const char* agg_json) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_hash_join(const sorvan_frame* left, const sorvan_frame* right, const char* left_key,
                               const char* right_key) SORVAN_NOEXCEPT;
#endif

#if !SV_HAVE_PARQUET
sorvan_frame* sorvan_load_manager_parquet(const char* path) SORVAN_NOEXCEPT;
sorvan_frame* sorvan_read_json_bytes(const uint8_t* bytes, uint64_t len) SORVAN_NOEXCEPT;
#endif

#if !SV_HAVE_SQL
sorvan_frame* sorvan_sql_query(const sorvan_frame* h, const char* sql) SORVAN_NOEXCEPT;
const char* sorvan_query_sql(const char* path, const char* sql) SORVAN_NOEXCEPT;
#endif

SORVAN_C_END
