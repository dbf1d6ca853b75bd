// Exported hash group-by and hash join.
#include "sorvan.h"

#include <string>
#include <vector>

#include "engine/compute/groupby.h"
#include "engine/base/json.h"
#include "engine/compute/join.h"
#include "capi/helper.h"

using namespace sorvan;

SORVAN_EXPORT sorvan_frame* sorvan_groupby_agg(const sorvan_frame* frame, const char* group_cols_json,
                                               const char* agg_json) noexcept {
  if (!frame || !group_cols_json || !agg_json) return fail<Stage::NullArgument>();
  auto gtext = c_str_to_string(group_cols_json);
  if (!gtext) return fail<Stage::GroupByGroupsText>(gtext.error_value());
  std::vector<std::string> groups;
  {
    auto parsed = json::parse(*gtext);
    if (!parsed) return fail<Stage::GroupByGroupsJson>(parsed.error_value());
    const json::Value& v = *parsed;
    if (!v.is_array())
      return fail<Stage::GroupByGroupsJson>(make_error(
          ErrorKind::Type, json::at(fmt::format("invalid type: {}, expected a sequence", json::describe(v)), v.end)));
    for (const auto& item : v.items) {
      auto s = json::read_string(item);
      if (!s) return fail<Stage::GroupByGroupsJson>(s.error_value());
      groups.push_back(std::move(s).value());
    }
  }
  auto atext = c_str_to_string(agg_json);
  if (!atext) return fail<Stage::GroupByAggText>(atext.error_value());
  std::vector<AggSpec> aggs;
  {
    auto parsed = json::parse(*atext);
    if (!parsed) return fail<Stage::GroupByAggJson>(parsed.error_value());
    const json::Value& v = *parsed;
    if (!v.is_object())
      return fail<Stage::GroupByAggJson>(make_error(
          ErrorKind::Type, json::at(fmt::format("invalid type: {}, expected a map", json::describe(v)), v.end)));
    for (std::size_t i = 0; i < v.keys.size() && i < v.items.size(); ++i) {
      const std::string& col = v.keys[i];
      const json::Value& fn = v.items[i];
      if (!fn.is_string()) return fail<Stage::GroupByAggFunction>(col);
      AggKind kind = parse_agg_kind(fn.text);
      if (kind == AggKind::Unknown) return fail<Stage::GroupByAggUnknown>(fn.text, col);
      // A repeated member keeps its first position and takes the last value.
      bool replaced = false;
      for (auto& a : aggs)
        if (a.column == col) { a.kind = kind; replaced = true; }
      if (!replaced) aggs.push_back({col, kind});
    }
  }
  auto out = group_by_aggregate(*frame, groups, aggs);
  if (!out) return fail<Stage::GroupBy>(out.error_value());
  return into_handle(std::move(out).value());
}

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
