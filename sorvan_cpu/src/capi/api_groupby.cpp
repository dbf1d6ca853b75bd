// Exported hash group-by and hash join.
#include "sorvan.h"

#include <string>
#include <vector>

#include "engine/compute/groupby.h"
#include "engine/compute/groupby_request.h"
#include "engine/compute/join.h"
#include "capi/api_args.h"
#include "capi/helper.h"

using namespace sorvan;

// Converts the group column list and the aggregation request, then runs group_by_aggregate on the
// frame. Each step that fails reports its own stage, so a caller can tell a bad group list from a
// bad aggregation request or a failing group-by.
SORVAN_EXPORT sorvan_frame* sorvan_groupby_agg(const sorvan_frame* frame, const char* group_cols_json,
                                               const char* agg_json) noexcept {
  if (!frame || !group_cols_json || !agg_json) return fail<Stage::NullArgument>();
  auto gtext = c_str_to_string(group_cols_json);
  if (!gtext) return fail<Stage::GroupByGroupsText>(gtext.error_value());
  auto groups = parse_name_array(*gtext);
  if (!groups) return fail<Stage::GroupByGroupsJson>(groups.error_value());
  auto atext = c_str_to_string(agg_json);
  if (!atext) return fail<Stage::GroupByAggText>(atext.error_value());
  std::vector<AggSpec> aggs;
  // parse_agg_request fills aggs and returns a fault only on failure. agg_request_failure maps
  // that fault onto one of the three given stages: bad JSON, bad function, or unknown.
  if (auto bad = parse_agg_request(*atext, aggs))
    return agg_request_failure<Stage::GroupByAggJson, Stage::GroupByAggFunction, Stage::GroupByAggUnknown>(*bad);
  auto out = group_by_aggregate(*frame, *groups, aggs);
  if (!out) return fail<Stage::GroupBy>(out.error_value());
  return into_handle(std::move(out).value());
}

// Both key names go through c_str_to_string, and a key it rejects is reported as a null argument
// carrying its error. hash_join_frames then joins left and right on those keys and returns a new
// handle.
SORVAN_EXPORT sorvan_frame* sorvan_hash_join(const sorvan_frame* left, const sorvan_frame* right, const char* left_key,
                                             const char* right_key) noexcept {
  if (!left || !right) return fail<Stage::NullArgument>();
  auto lk = c_str_to_string(left_key);
  if (!lk) return fail<Stage::NullArgument>(lk.error_value());
  auto rk = c_str_to_string(right_key);
  if (!rk) return fail<Stage::NullArgument>(rk.error_value());
  auto out = hash_join_frames(*left, *right, *lk, *rk);
  if (!out) return fail<Stage::Join>(out.error_value());
  return into_handle(std::move(out).value());
}
