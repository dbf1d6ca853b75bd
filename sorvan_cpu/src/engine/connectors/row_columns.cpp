#include "engine/connectors/row_columns.h"

#include <utility>

#include <fmt/format.h>

#include "engine/runtime/profile.h"
#include "engine/runtime/report.h"

namespace sorvan {

RowColumn::RowColumn(ColumnType type) : col_(type) { start(); }

void RowColumn::start() {
  if (col_.dtype.is_variable()) {
    col_.offsets.emplace();
    col_.offsets->push_back(0);
  }
}

bool RowColumn::append_text(std::string_view s) {
  if (col_.data.size() + s.size() > UINT32_MAX) {
    append_null();
    return false;
  }
  col_.data.append(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  end_text();
  return true;
}

void RowColumn::append_null() {
  if (col_.dtype.is_variable()) {
    col_.offsets->push_back(static_cast<uint32_t>(col_.data.size()));
  } else if (col_.dtype.is_boolean()) {
    col_.data.push_back(0);
  } else {
    const int64_t zero = 0;  // 0.0 has the same bits
    col_.data.append(reinterpret_cast<const uint8_t*>(&zero), sizeof zero);
  }
  mark(false);
}

Column RowColumn::finish() {
  col_.len = rows_;
  Column out = std::move(col_);
  col_ = Column(out.dtype);
  start();
  rows_ = 0;
  return out;
}

ResultBudget::ResultBudget() : cap_(read_global_profile().budget_bytes) {}

Status ResultBudget::check(uint64_t held_bytes, uint64_t rows) const {
  if (cap_ == 0 || held_bytes <= cap_) return ok_status();
  return make_error(ErrorKind::InvalidInput,
                    fmt::format("the result outgrew the memory budget of {} bytes after {} rows", cap_, rows));
}

Result<Frame> one_block_frame(std::vector<std::string> names, std::vector<Column> columns, uint64_t rows) {
  auto schema = std::make_shared<Schema>();
  schema->column_names = names;
  for (const Column& c : columns) schema->column_types.push_back(c.dtype);
  Frame frame;
  frame.schema = std::move(schema);
  Block block;
  block.column_names = std::move(names);
  block.columns = std::move(columns);
  block.rows = rows;
  if (auto st = add_block(frame, std::move(block)); !st) {
    Error e = st.take_error();
    drop_manager(frame);
    return e;
  }
  return frame;
}

void report_column_misfits(std::string_view tag, std::span<const std::string> names,
                           std::span<const ColumnType> types, std::span<const uint64_t> counts) {
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    report(ReportChannel::Error, "[SorvaN {}] column '{}': {} values did not fit type {} and were read as NULL", tag,
           names[i], counts[i], type_name(types[i]));
  }
}

}  // namespace sorvan
