/* Hash group-by and hash join. Included by sorvan.h. */
#ifndef SORVAN_GROUPBY_H
#define SORVAN_GROUPBY_H
SORVAN_C_BEGIN

/* New frame: one row per group of the JSON array group_cols_json, one column per member of agg_json
 * ({"col":"sum|mean|avg|average|min|max|count|std|stddev"}); NULL on failure. */
SORVAN_API sorvan_frame* sorvan_groupby_agg(const sorvan_frame* frame, const char* group_cols_json, const char* agg_json) SORVAN_NOEXCEPT;
/* New frame: inner join of left and right on left_key = right_key (left columns, then right columns); NULL on failure. */
SORVAN_API sorvan_frame* sorvan_hash_join(const sorvan_frame* left, const sorvan_frame* right, const char* left_key, const char* right_key) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
