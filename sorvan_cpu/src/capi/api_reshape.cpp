// Exported reshaping: pivot_table and melt.
#include "sorvan.h"

#include <string>
#include <vector>

#include "engine/compute/groupby_request.h"
#include "engine/compute/reshape/reshape.h"
#include "capi/helper.h"

using namespace sorvan;

SORVAN_EXPORT sorvan_frame* sorvan_pivot_table(const sorvan_frame* frame, const char* index_col,
                                               const char* columns_col, const char* values_col,
                                               const char* agg_func) noexcept {
  // Any null pointer returns NULL through the NullArgument row, which prints nothing. Each text is
  // then converted in turn, and the first unusable one names its parameter in the line, e.g. a bad
  // columns_col prints "[SorvaN pivot_table] columns_col: <message>".
  if (!frame || !index_col || !columns_col || !values_col || !agg_func) return fail<Stage::NullArgument>();
  auto index = c_str_to_string(index_col);
  if (!index) return fail<Stage::PivotArgument>(index.error_value(), "index_col");
  auto columns = c_str_to_string(columns_col);
  if (!columns) return fail<Stage::PivotArgument>(columns.error_value(), "columns_col");
  auto values = c_str_to_string(values_col);
  if (!values) return fail<Stage::PivotArgument>(values.error_value(), "values_col");
  auto agg = c_str_to_string(agg_func);
  if (!agg) return fail<Stage::PivotArgument>(agg.error_value(), "agg_func");
  // The aggregation name is resolved before the pivot runs. An unknown name prints "[SorvaN
  // pivot_table] Unknown aggregation function '<name>'" and returns NULL without touching the
  // frame.
  const AggKind kind = parse_agg_kind(*agg);
  if (kind == AggKind::Unknown) return fail<Stage::PivotAggUnknown>(*agg);
  auto out = pivot_table(*frame, *index, *columns, *values, kind);
  if (!out) return fail<Stage::Pivot>(out.error_value());
  return into_handle(std::move(out).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_melt(const sorvan_frame* frame, const char* id_vars_json,
                                        const char* value_vars_json, const char* var_name,
                                        const char* value_name) noexcept {
  // All four pointers are checked before any text is read, so a null anywhere returns NULL with no
  // line.
  if (!frame || !id_vars_json || !value_vars_json || !var_name || !value_name) return fail<Stage::NullArgument>();
  auto ids_text = c_str_to_string(id_vars_json);
  if (!ids_text) return fail<Stage::MeltArgument>(ids_text.error_value(), "id_vars_json");
  auto values_text = c_str_to_string(value_vars_json);
  if (!values_text) return fail<Stage::MeltArgument>(values_text.error_value(), "value_vars_json");
  auto var = c_str_to_string(var_name);
  if (!var) return fail<Stage::MeltArgument>(var.error_value(), "var_name");
  auto value = c_str_to_string(value_name);
  if (!value) return fail<Stage::MeltArgument>(value.error_value(), "value_name");
  // The two lists are parsed as JSON name arrays only after all four texts are known to be usable.
  // A parse failure names its list, e.g. "[SorvaN melt] Failed to parse value_vars_json:
  // <message>".
  auto ids = parse_name_array(*ids_text);
  if (!ids) return fail<Stage::MeltList>(ids.error_value(), "id_vars_json");
  auto values = parse_name_array(*values_text);
  if (!values) return fail<Stage::MeltList>(values.error_value(), "value_vars_json");
  // An engine failure prints "[SorvaN melt] Error: <message>" and returns NULL. Otherwise the new
  // frame is moved into a handle.
  auto out = melt(*frame, *ids, *values, *var, *value);
  if (!out) return fail<Stage::Melt>(out.error_value());
  return into_handle(std::move(out).value());
}
