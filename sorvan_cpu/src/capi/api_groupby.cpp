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
  if (!frame || !group_cols_json || !agg_json) return nullptr;
  auto gtext = c_str_to_string(group_cols_json);
  if (!gtext) {
    print_err("[SorvaN GroupBy] Invalid group_cols_json pointer: {}", gtext.error());
    return nullptr;
  }
  std::vector<std::string> groups;
  {
    auto parsed = json::parse(*gtext);
    if (!parsed) {
      print_err("[SorvaN GroupBy] Failed to parse group_cols_json: {}", parsed.error());
      return nullptr;
    }
    const json::Value& v = *parsed;
    if (!v.is_array()) {
      print_err("[SorvaN GroupBy] Failed to parse group_cols_json: {}",
                json::at(fmt::format("invalid type: {}, expected a sequence", json::describe(v)), v.end));
      return nullptr;
    }
    for (const auto& item : v.items) {
      auto s = json::read_string(item);
      if (!s) {
        print_err("[SorvaN GroupBy] Failed to parse group_cols_json: {}", s.error());
        return nullptr;
      }
      groups.push_back(std::move(s).value());
    }
  }
  auto atext = c_str_to_string(agg_json);
  if (!atext) {
    print_err("[SorvaN GroupBy] Invalid agg_json pointer: {}", atext.error());
    return nullptr;
  }
  std::vector<AggSpec> aggs;
  {
    auto parsed = json::parse(*atext);
    if (!parsed) {
      print_err("[SorvaN GroupBy] Failed to parse agg_json: {}", parsed.error());
      return nullptr;
    }
    const json::Value& v = *parsed;
    if (!v.is_object()) {
      print_err("[SorvaN GroupBy] Failed to parse agg_json: {}",
                json::at(fmt::format("invalid type: {}, expected a map", json::describe(v)), v.end));
      return nullptr;
    }
    for (std::size_t i = 0; i < v.keys.size() && i < v.items.size(); ++i) {
      const std::string& col = v.keys[i];
      const json::Value& fn = v.items[i];
      if (!fn.is_string()) {
        print_err("[SorvaN GroupBy] Agg function for '{}' must be a string", col);
        return nullptr;
      }
      AggKind kind = parse_agg_kind(fn.text);
      if (kind == AggKind::Unknown) {
        print_err("[SorvaN GroupBy] Unknown aggregation '{}' for column '{}'", fn.text, col);
        return nullptr;
      }
      // A repeated member keeps its first position and takes the last value.
      bool replaced = false;
      for (auto& a : aggs)
        if (a.column == col) { a.kind = kind; replaced = true; }
      if (!replaced) aggs.push_back({col, kind});
    }
  }
  auto out = group_by_aggregate(*frame, groups, aggs);
  if (!out) {
    print_err("[SorvaN GroupBy] Error: {}", out.error());
    return nullptr;
  }
  return into_handle(std::move(out).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_hash_join(const sorvan_frame* left, const sorvan_frame* right, const char* left_key,
                                             const char* right_key) noexcept {
  if (!left || !right) return nullptr;
  auto lk = c_str_to_string(left_key);
  if (!lk) return nullptr;
  auto rk = c_str_to_string(right_key);
  if (!rk) return nullptr;
  auto out = hash_join_frames(*left, *right, *lk, *rk);
  if (!out) {
    print_err("[NATIVE ERROR] Join failed: {}", out.error());
    return nullptr;
  }
  return into_handle(std::move(out).value());
}
