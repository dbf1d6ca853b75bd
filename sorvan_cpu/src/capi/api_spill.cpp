// Exported spill files, external sort, chunked and streaming group-by.
#include "sorvan.h"

#include <string>
#include <vector>

#include "capi/api_args.h"
#include "capi/helper.h"
#include "engine/compute/external_sort.h"
#include "engine/compute/groupby_chunked.h"
#include "engine/compute/groupby_request.h"
#include "engine/compute/groupby_stream.h"
#include "engine/formats/spill/spill_file.h"

using namespace sorvan;

// On success returns the size reported by write_spill_file. On failure returns -1 for a null frame
// (no line), -2 for an unusable path or -3 for a failed write; the last two print "[SorvaN
// spill_to_disk] <message>".
SORVAN_EXPORT int64_t sorvan_spill_to_disk(const sorvan_frame* frame, const char* path) noexcept {
  if (!frame) return fail<Stage::SpillToDiskFrame>();
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::SpillToDiskPath>(p.error_value());
  auto size = write_spill_file(*frame, *p);
  if (!size) return fail<Stage::SpillToDisk>(size.error_value());
  return static_cast<int64_t>(*size);
}

// An unusable path and a failed read share the SpillFromDisk row. Both print "[SorvaN
// spill_from_disk] <message>" and return NULL, so the caller cannot tell them apart.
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
  // chunk_rows goes into SpillOptions as given; there is no range check at this level.
  SpillOptions options;
  options.chunk_rows = chunk_rows;
  // Any nonzero ascending value means ascending order; only 0 means descending.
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
  // The aggregation text is parsed leniently, and before the group names. Every failure of this
  // export, including the engine's, goes through the single ChunkedGroupBy row: "[SorvaN
  // chunked_groupby] <message>" and NULL.
  auto aggs = parse_lenient_agg_request(*atext);
  if (!aggs) return fail<Stage::ChunkedGroupBy>(aggs.error_value());
  auto groups = parse_group_names(*gtext);
  if (!groups) return fail<Stage::ChunkedGroupBy>(groups.error_value());
  SpillOptions options;
  options.chunk_rows = chunk_rows;
  auto out = chunked_group_by(*frame, *groups, *aggs, options);
  if (!out) return fail<Stage::ChunkedGroupBy>(out.error_value());
  return into_handle(std::move(out).value());
}

// Groups an SRVN file named by its path rather than a frame handle. Each step has its own "[SorvaN
// Gap13]" row, so the printed line tells which argument or step failed.
SORVAN_EXPORT sorvan_frame* sorvan_groupby_agg_srvn(const char* path, const char* group_cols_json,
                                                    const char* agg_json) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::SrvnGroupByPath>(p.error_value());
  auto gtext = c_str_to_string(group_cols_json);
  if (!gtext) return fail<Stage::SrvnGroupByGroupsText>(gtext.error_value());
  // Group names are parsed as a strict JSON name array here, unlike the parse_group_names call in
  // sorvan_chunked_groupby.
  auto groups = parse_name_array(*gtext);
  if (!groups) return fail<Stage::SrvnGroupByGroupsJson>(groups.error_value());
  auto atext = c_str_to_string(agg_json);
  if (!atext) return fail<Stage::SrvnGroupByAggText>(atext.error_value());
  std::vector<AggSpec> aggs;
  // parse_agg_request fills aggs and returns a failure description only when something is wrong.
  // agg_request_failure picks one of three stages for it: unparsable JSON, a function that is not
  // a string, or an unknown function for a column.
  if (auto bad = parse_agg_request(*atext, aggs))
    return agg_request_failure<Stage::SrvnGroupByAggJson, Stage::SrvnGroupByAggFunction, Stage::SrvnGroupByAggUnknown>(*bad);
  auto out = streaming_group_by(*p, *groups, aggs);
  if (!out) return fail<Stage::SrvnGroupBy>(out.error_value());
  return into_handle(std::move(out).value());
}
