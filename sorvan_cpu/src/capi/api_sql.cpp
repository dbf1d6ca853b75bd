// Exported SQL functions: a SELECT over a frame handle, and the small row
// query over an SRVN file.
#include "sorvan.h"

#include "engine/sql/execute.h"
#include "engine/formats/srvn/reader.h"
#include "engine/render/json_cells.h"
#include "capi/helper.h"

using namespace sorvan;

SORVAN_EXPORT sorvan_frame* sorvan_sql_query(const sorvan_frame* h, const char* sql) noexcept {
  if (!h) {
    print_err("[SorvaN SQL] mgr_ptr is null");
    return nullptr;
  }
  auto text = c_str_to_string(sql);
  if (!text) {
    print_err("[SorvaN SQL] invalid sql string: {}", text.error());
    return nullptr;
  }
  auto result = execute_sql(*h, *text);
  if (!result) {
    print_err("[SorvaN SQL] query error: {}", result.error());
    return nullptr;
  }
  return into_handle(std::move(result).value());
}

namespace {

// The two shapes the file query understands: COUNT(*) alone, or every column
// with an optional LIMIT. Anything else would be silently ignored by a reader
// that does not filter, so it is refused.
struct FileQuery {
  bool count = false;
  uint64_t limit = 1000;
};

Result<FileQuery> read_file_query(std::string_view text) {
  SV_ASSIGN(SqlPlan plan, plan_sql(text));
  const char* shapes = "only SELECT COUNT(*) FROM t and SELECT * FROM t [LIMIT n] are supported on SRVN files";
  if (plan.where) return make_error(fmt::format("WHERE is not supported: {}", shapes));
  if (!plan.group_by.empty()) return make_error(fmt::format("GROUP BY is not supported: {}", shapes));
  if (plan.having) return make_error(fmt::format("HAVING is not supported: {}", shapes));
  if (plan.order) return make_error(fmt::format("ORDER BY is not supported: {}", shapes));
  FileQuery q;
  if (plan.items.size() == 1 && plan.items[0].kind == SelectColumn::Kind::CountStar) {
    q.count = true;
    return q;
  }
  if (plan.items.size() != 1 || !plan.has_star) return make_error(fmt::format("Column lists are not supported: {}", shapes));
  if (plan.limit) q.limit = *plan.limit;
  return q;
}

}  // namespace

SORVAN_EXPORT const char* sorvan_query_sql(const char* path, const char* sql) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return nullptr;
  auto text = c_str_to_string(sql);
  if (!text) return nullptr;
  auto file = open_srvn_file(*p);
  if (!file) return nullptr;
  auto q = read_file_query(*text);
  if (!q) {
    print_err("[SorvaN SQL] query error: {}", q.error());
    return nullptr;
  }
  if (q->count) return set_result_string(fmt::format("[{{\"count\": {}}}]", file->total_rows));
  auto rows = read_srvn_rows(*file, q->limit);
  if (!rows) return set_result_string("[]");
  // Through a frame, so every column type (Decimal with its scale) renders
  // by the frame rules.
  auto frame = srvn_rows_to_frame(*file, std::move(rows).value());
  if (!frame) return set_result_string("[]");
  return set_result_string(frame_to_json_records(*frame, 0, UINT64_MAX, JsonLayout::Indented));
}
