/*
 * Holds the plan checks shared by the executor and the query bound: whether a plan returns its
 * input unchanged, which input columns survive the WHERE step, and whether grouping reads through
 * the WHERE mask.
 */
#include "engine/sql/plan_steps.h"

#include <algorithm>

namespace sorvan::sql {

bool answers_input(const SqlPlan& plan, uint64_t rows) {
  // A LIMIT equal to the row count still answers the input: LIMIT 100 over 100 rows qualifies,
  // while LIMIT 99 does not.
  return plan.has_star && !plan.where && plan.group_by.empty() && !plan.having && !plan.order &&
         (!plan.limit || *plan.limit >= rows);
}

std::optional<std::vector<std::size_t>> columns_after_where(const Schema& schema, const SqlPlan& plan) {
  if (plan.has_star) return std::nullopt;
  std::vector<std::size_t> cols;
  auto need = [&](const std::string& name) {
    auto i = find_column_ci(schema, name);
    if (!i) return false;
    cols.push_back(*i);
    return true;
  };
  for (const auto& item : plan.items) {
    // COUNT(*) reads no column. A Plain item names its column in name, and an aggregate names it
    // in column.
    if (item.kind == SelectColumn::Kind::CountStar) continue;
    if (!need(item.kind == SelectColumn::Kind::Plain ? item.name : item.column)) return std::nullopt;
  }
  for (const auto& g : plan.group_by)
    if (!need(g)) return std::nullopt;
  // The ORDER BY key may be an output alias rather than an input column.
  if (plan.order) (void)need(plan.order->column);
  if (cols.empty()) return std::nullopt;
  // Sorting and removing duplicates gives schema order with each column once: indexes 1, 0, 1
  // become 0, 1.
  std::sort(cols.begin(), cols.end());
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  return cols;
}

bool groups_through_mask(const SqlPlan& plan, const std::optional<std::vector<std::size_t>>& carried) {
  // True only when WHERE carries a subset of the columns and the plan groups.
  return carried.has_value() && !plan.group_by.empty();
}

}  // namespace sorvan::sql
