// Exported spill files, external sort, chunked and streaming group-by.
#include "sorvan.h"

#include <string>
#include <vector>

#include "capi/helper.h"
#include "engine/base/json.h"
#include "engine/compute/external_sort.h"
#include "engine/compute/groupby_chunked.h"
#include "engine/compute/groupby_stream.h"
#include "engine/formats/spill/spill_file.h"

using namespace sorvan;

namespace {

// The members of an aggregation object in document order; a repeated member
// keeps its first position and takes the last value (as sorvan_groupby_agg).
void add_spec(std::vector<AggSpec>& aggs, const std::string& column, AggKind kind) {
  for (auto& a : aggs)
    if (a.column == column) {
      a.kind = kind;
      return;
    }
  aggs.push_back({column, kind});
}

// The group argument of sorvan_chunked_groupby: one name, or a JSON array of
// names when it starts with '['.
Result<std::vector<std::string>> group_names(const std::string& text) {
  if (text.empty() || text.front() != '[') return std::vector<std::string>{text};
  auto parsed = json::parse(text);
  if (!parsed) return make_error(fmt::format("group_cols parse: {}", parsed.error()));
  std::vector<std::string> out;
  for (const auto& item : parsed->items) {
    if (!item.is_string()) return make_error("group_cols must be a JSON array of strings");
    out.push_back(item.text);
  }
  return out;
}

}  // namespace

SORVAN_EXPORT int64_t sorvan_spill_to_disk(const sorvan_frame* frame, const char* path) noexcept {
  if (!frame) return fail<Stage::SpillToDiskFrame>();
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::SpillToDiskPath>(p.error_value());
  auto size = write_spill_file(*frame, *p);
  if (!size) return fail<Stage::SpillToDisk>(size.error_value());
  return static_cast<int64_t>(*size);
}

SORVAN_EXPORT sorvan_frame* sorvan_spill_from_disk(const char* path) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::SpillFromDisk>(p.error_value());
  auto frame = read_spill_file(*p);
  if (!frame) return fail<Stage::SpillFromDisk>(frame.error_value());
  return into_handle(std::move(frame).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_external_sort(const sorvan_frame* frame, const char* column, int32_t ascending,
                                                 int64_t chunk_rows) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::ExternalSort>(name.error_value());
  SpillOptions options;
  options.chunk_rows = chunk_rows;
  auto out = external_sort(*frame, *name, ascending != 0, options);
  if (!out) return fail<Stage::ExternalSort>(out.error_value());
  return into_handle(std::move(out).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_chunked_groupby(const sorvan_frame* frame, const char* group, const char* agg_json,
                                                   int64_t chunk_rows) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto gtext = c_str_to_string(group);
  if (!gtext) return fail<Stage::ChunkedGroupBy>(gtext.error_value());
  auto atext = c_str_to_string(agg_json);
  if (!atext) return fail<Stage::ChunkedGroupBy>(atext.error_value());
  if (frame->total_rows == 0) return fail<Stage::ChunkedGroupBy>(make_error("Empty manager"));
  auto parsed = json::parse(*atext);
  if (!parsed) return fail<Stage::ChunkedGroupBy>(make_error(fmt::format("agg_json parse: {}", parsed.error())));
  if (!parsed->is_object()) return fail<Stage::ChunkedGroupBy>(make_error("agg_json must be a JSON object"));
  std::vector<AggSpec> aggs;
  for (std::size_t i = 0; i < parsed->keys.size() && i < parsed->items.size(); ++i) {
    const json::Value& fn = parsed->items[i];
    const std::string name = fn.is_string() ? fn.text : std::string("sum");
    const AggKind kind = parse_agg_kind(name);
    if (kind == AggKind::Unknown)
      return fail<Stage::ChunkedGroupBy>(make_error(fmt::format("Unknown agg function: '{}'", name)));
    add_spec(aggs, parsed->keys[i], kind);
  }
  auto groups = group_names(*gtext);
  if (!groups) return fail<Stage::ChunkedGroupBy>(groups.error_value());
  SpillOptions options;
  options.chunk_rows = chunk_rows;
  auto out = chunked_group_by(*frame, *groups, aggs, options);
  if (!out) return fail<Stage::ChunkedGroupBy>(out.error_value());
  return into_handle(std::move(out).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_groupby_agg_srvn(const char* path, const char* group_cols_json,
                                                    const char* agg_json) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::SrvnGroupByPath>(p.error_value());
  auto gtext = c_str_to_string(group_cols_json);
  if (!gtext) return fail<Stage::SrvnGroupByGroupsText>(gtext.error_value());
  std::vector<std::string> groups;
  {
    auto parsed = json::parse(*gtext);
    if (!parsed) return fail<Stage::SrvnGroupByGroupsJson>(parsed.error_value());
    const json::Value& v = *parsed;
    if (!v.is_array())
      return fail<Stage::SrvnGroupByGroupsJson>(make_error(
          ErrorKind::Type, json::at(fmt::format("invalid type: {}, expected a sequence", json::describe(v)), v.end)));
    for (const auto& item : v.items) {
      auto s = json::read_string(item);
      if (!s) return fail<Stage::SrvnGroupByGroupsJson>(s.error_value());
      groups.push_back(std::move(s).value());
    }
  }
  auto atext = c_str_to_string(agg_json);
  if (!atext) return fail<Stage::SrvnGroupByAggText>(atext.error_value());
  std::vector<AggSpec> aggs;
  {
    auto parsed = json::parse(*atext);
    if (!parsed) return fail<Stage::SrvnGroupByAggJson>(parsed.error_value());
    const json::Value& v = *parsed;
    if (!v.is_object())
      return fail<Stage::SrvnGroupByAggJson>(make_error(
          ErrorKind::Type, json::at(fmt::format("invalid type: {}, expected a map", json::describe(v)), v.end)));
    for (std::size_t i = 0; i < v.keys.size() && i < v.items.size(); ++i) {
      const std::string& col = v.keys[i];
      const json::Value& fn = v.items[i];
      if (!fn.is_string()) return fail<Stage::SrvnGroupByAggFunction>(col);
      const AggKind kind = parse_agg_kind(fn.text);
      if (kind == AggKind::Unknown) return fail<Stage::SrvnGroupByAggUnknown>(fn.text, col);
      add_spec(aggs, col, kind);
    }
  }
  auto out = streaming_group_by(*p, groups, aggs);
  if (!out) return fail<Stage::SrvnGroupBy>(out.error_value());
  return into_handle(std::move(out).value());
}
