/*
 * Checks that a frame's blocks can be read for all their rows before a SQL writer renders them,
 * and builds the errors that this write path shares.
 */
#include "engine/connectors/sql_write.h"

#include <fmt/format.h>

#include "engine/render/cells.h"

namespace sorvan {

Status check_write_columns(std::span<const Column> columns, std::span<const std::string> names, uint64_t rows) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    // Columns beyond the supplied names are reported as '?'.
    const std::string_view name = i < names.size() ? std::string_view(names[i]) : std::string_view("?");
    auto st = c.check();
    if (!st) return make_error(ErrorKind::Corrupt, fmt::format("column '{}': {}", name, st.error()));
    if (c.len < rows)
      return make_error(ErrorKind::Corrupt, fmt::format("column '{}': {} values for {} rows", name, c.len, rows));
    // Variable-width columns need offsets only when there are rows to read.
    if (c.dtype.is_variable() && rows > 0 && !c.offsets)
      return make_error(ErrorKind::Corrupt, fmt::format("column '{}': offsets missing", name));
  }
  return ok_status();
}

Status check_write_block(const Block& block, std::span<const std::string> names) {
  if (block.columns.size() != names.size())
    return make_error(ErrorKind::Internal,
                      fmt::format("a block has {} columns, the schema {}", block.columns.size(), names.size()));
  return check_write_columns(block.columns, names, block.rows);
}

Status check_write_frame(const Frame& frame) {
  // Blocks with no rows are skipped, so their columns are never checked.
  for (const Block& block : frame.blocks)
    if (block.rows > 0) SV_TRY(check_write_block(block, frame.schema->column_names));
  return ok_status();
}

void append_float_text(std::string& out, double v) { append_plain_double(out, v); }

// The value is read as int64_t, so the message shows the column's stored integer rather than a
// formatted date.
Error outside_calendar_error(const Column& c, const std::string& name, uint64_t row) {
  return make_error(ErrorKind::InvalidInput, fmt::format("column '{}': {} value {} is outside the calendar's years", name,
                                                         type_name(c.dtype), c.value_at<int64_t>(row)));
}

}  // namespace sorvan
