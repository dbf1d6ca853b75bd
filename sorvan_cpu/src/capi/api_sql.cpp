// Exported SQL functions: a SELECT over a frame handle, and the small row
// query over an SRVN file.
#include "sorvan.h"

#include "engine/sql/execute.h"
#include "engine/sql/file_query.h"
#include "engine/formats/srvn/reader.h"
#include "engine/pipeline/block_stream.h"
#include "engine/render/json_cells.h"
#include "capi/helper.h"

using namespace sorvan;

SORVAN_EXPORT sorvan_frame* sorvan_sql_query(const sorvan_frame* h, const char* sql) noexcept {
  if (!h) return fail<Stage::SqlFrame>();
  auto text = c_str_to_string(sql);
  if (!text) return fail<Stage::SqlText>(text.error_value());
  auto result = execute_sql(*h, *text);
  if (!result) return fail<Stage::SqlQuery>(result.error_value());
  return into_handle(std::move(result).value());
}

SORVAN_EXPORT const char* sorvan_query_sql(const char* path, const char* sql) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::FileQuery>(p.error_value());
  auto text = c_str_to_string(sql);
  if (!text) return fail<Stage::FileQuery>(text.error_value());
  auto file = open_srvn_file(*p);
  if (!file) return fail<Stage::FileQuery>(file.error_value());
  auto q = read_file_query(*text);
  if (!q) return fail<Stage::SqlQuery>(q.error_value());
  if (q->count) return set_result_string(fmt::format("[{{\"count\": {}}}]", file->total_rows));
  // Through a frame, so every column type (Decimal with its scale) and NULL
  // renders by the frame rules.
  auto source = open_srvn_source(std::move(file).value(), q->limit);
  if (!source) return set_result_string(fail<Stage::FileQueryRows>(source.error_value()));
  auto frame = collect_frame(**source);
  if (!frame) return set_result_string(fail<Stage::FileQueryRows>(frame.error_value()));
  return set_result_string(frame_to_json_records(*frame, 0, UINT64_MAX, JsonLayout::Indented));
}
