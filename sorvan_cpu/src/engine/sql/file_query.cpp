/*
 * Turns SQL text into a FileQuery for a reader of SRVN files: the text is planned with plan_sql,
 * then WHERE, GROUP BY, HAVING, ORDER BY and column lists are refused, leaving COUNT(*) alone or a
 * lone star with an optional LIMIT.
 */
#include "engine/sql/file_query.h"

#include <fmt/format.h>

#include "engine/sql/bind.h"

namespace sorvan {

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
  if (plan.items.size() != 1 || !plan.has_star)
    return make_error(fmt::format("Column lists are not supported: {}", shapes));
  // Without a LIMIT, the FileQuery default of 1000 rows stays.
  if (plan.limit) q.limit = *plan.limit;
  return q;
}

}  // namespace sorvan
