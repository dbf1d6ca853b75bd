#include "engine/connectors/row_columns.h"

#include <algorithm>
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
  if (!text_fits(s.size())) {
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

namespace {

// The capacity a buffer of `cap` values takes to hold `need`: itself when
// it does, else doubled (at least 64 values, at least `need`).
std::size_t grown(std::size_t cap, std::size_t need) {
  if (need <= cap) return cap;
  return std::max({need, cap * 2, std::size_t{64}});
}

}  // namespace

Status RowColumn::reserve_row(ResultMemory& memory, bool null, std::size_t text_bytes) {
  const bool text = col_.dtype.is_variable();
  // A text that would carry the column past 4 GiB is appended as NULL.
  if (text && !null && !text_fits(text_bytes)) null = true;
  const std::size_t width = text ? (null ? 0 : text_bytes) : col_.dtype.is_boolean() ? 1 : 8;
  const std::size_t data_cap = grown(col_.data.capacity(), col_.data.size() + width);
  const std::size_t offsets_cap = text ? grown(col_.offsets->capacity(), col_.offsets->size() + 1) : 0;
  const bool new_validity = null && !col_.validity;
  const std::size_t validity_cap =
      col_.validity ? grown(col_.validity->capacity(), col_.validity->size() + 1) : new_validity ? grown(0, rows_ + 1) : 0;

  // The new buffers; the ones they replace stay charged.
  uint64_t added = 0;
  auto weigh = [&](std::size_t old_bytes, std::size_t new_bytes) {
    if (new_bytes != old_bytes) added += new_bytes;
  };
  weigh(col_.data.capacity(), data_cap);
  if (text) weigh(col_.offsets->capacity() * 4, offsets_cap * 4);
  weigh(col_.validity ? col_.validity->capacity() : 0, validity_cap);
  if (added == 0) return ok_status();
  SV_TRY(memory.charge(added));

  col_.data.reserve(data_cap);
  if (text) col_.offsets->reserve(offsets_cap);
  if (new_validity) {
    col_.validity.emplace();
    col_.validity->reserve(validity_cap);
    col_.validity->assign(rows_, 1);
  } else if (col_.validity) {
    col_.validity->reserve(validity_cap);
  }
  return ok_status();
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

void report_column_repairs(std::string_view tag, std::span<const std::string> names,
                           std::span<const uint64_t> counts) {
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    report(ReportChannel::Error, "[SorvaN {}] column '{}': {} values were not valid UTF-8 and were repaired (U+FFFD)",
           tag, names[i], counts[i]);
  }
}

}  // namespace sorvan
