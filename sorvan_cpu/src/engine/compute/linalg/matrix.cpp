// Reading a frame as a matrix of doubles and writing a matrix back as a frame.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/linalg/linalg.h"
#include "engine/frame/schema.h"

namespace sorvan::linalg {

// A column has NULLs exactly when its flag buffer is non-empty, because read_matrix allocates
// flags only on the first NULL it marks.
bool Matrix::has_nulls() const {
  for (const auto& v : valid)
    if (v.size() != 0) return true;
  return false;
}

// Only the first min(columns, paired_count) columns are checked, and only variable-width types are
// rejected, so every fixed-width type passes.
Status check_numeric(const Frame& frame, std::size_t columns) {
  const Schema& s = *frame.schema;
  const std::size_t n = std::min(columns, s.paired_count());
  for (std::size_t j = 0; j < n; ++j)
    if (s.column_types[j].is_variable())
      return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}, expected a numeric column", s.column_names[j],
                                                     type_name(s.column_types[j])));
  return ok_status();
}

namespace {

// Values of rows [0, take) of one block column into out; false where the
// column cannot supply the row (the caller marks it NULL).
void convert(const Column& c, ColumnType t, uint64_t take, double* out) {
  // Each case reads `take` values from the start of the block column; the byte width per value is
  // 1 for Boolean and 8 for the others, matching the width read_matrix uses to bound take.
  const uint8_t* d = c.data.data();
  switch (t.tag) {
    case TypeTag::Float64:
      std::memcpy(out, d, take * 8);
      break;
    case TypeTag::Boolean:
      for (uint64_t i = 0; i < take; ++i) out[i] = d[i] ? 1.0 : 0.0;
      break;
    case TypeTag::Decimal: {
      // A Decimal's stored integer is divided by 10^scale, so unscaled 1234 with scale 2 becomes
      // 12.34.
      const double p = power_of_ten(t.scale);
      for (uint64_t i = 0; i < take; ++i) {
        int64_t v;
        std::memcpy(&v, d + i * 8, 8);
        out[i] = static_cast<double>(v) / p;
      }
      break;
    }
    default:  // Int64, Date, Timestamp
      for (uint64_t i = 0; i < take; ++i) {
        int64_t v;
        std::memcpy(&v, d + i * 8, 8);
        out[i] = static_cast<double>(v);
      }
      break;
  }
}

}  // namespace

Result<Matrix> read_matrix(const Frame& frame, uint64_t max_rows) {
  const Schema& s = *frame.schema;
  const std::size_t c = s.paired_count();
  SV_TRY(check_numeric(frame, c));
  uint64_t held = 0;
  for (const auto& b : frame.blocks) held += b.rows;
  Matrix m;
  // Rows are capped at max_rows across all blocks, not per block.
  m.rows = std::min(held, max_rows);
  m.names.assign(s.column_names.begin(), s.column_names.begin() + static_cast<std::ptrdiff_t>(c));
  m.cols.resize(c);
  m.valid.resize(c);
  parallel_each(c, [&](std::size_t j) {
    const ColumnType t = s.column_types[j];
    const uint64_t width = t.is_boolean() ? 1 : 8;
    Buffer<double>& out = m.cols[j];
    out.resize(m.rows);
    ByteBuffer& flags = m.valid[j];
    // Flags are created all-valid on the first NULL in a column, so a column without NULLs keeps
    // an empty flag buffer; NULL slots are also zeroed so later sums can add them harmlessly.
    auto mark_null = [&](uint64_t from, uint64_t to) {
      if (from >= to) return;
      if (flags.size() == 0) flags.assign(m.rows, 1);
      std::fill(out.data() + from, out.data() + to, 0.0);
      std::memset(flags.data() + from, 0, to - from);
    };
    uint64_t base = 0;
    for (const auto& b : frame.blocks) {
      if (base >= m.rows) break;
      const uint64_t rows = std::min<uint64_t>(b.rows, m.rows - base);
      uint64_t take = 0;
      const Column* col = j < b.columns.size() ? &b.columns[j] : nullptr;
      // A row is read only if the block has the column, its type matches, and its length and byte
      // size cover it. For example, with a 10-row block and len 7, rows 7 to 9 become NULL.
      if (col && col->dtype == t) take = std::min({rows, col->len, static_cast<uint64_t>(col->data.size()) / width});
      if (take) convert(*col, t, take, out.data() + base);
      if (take && col->validity) {
        const ByteBuffer& v = *col->validity;
        for (uint64_t i = 0; i < take; ++i) {
          // A validity buffer shorter than take marks the uncovered rows NULL.
          if (i < v.size() && v[i]) continue;
          mark_null(base + i, base + i + 1);
        }
      }
      // Everything in this block past `take` is NULL, including the whole block when take is 0.
      mark_null(base + take, base + rows);
      base += rows;
    }
  });
  return m;
}

Result<Frame> matrix_frame(Matrix m) {
  std::vector<Column> cols;
  cols.reserve(m.width());
  for (std::size_t j = 0; j < m.width(); ++j) {
    Column c(ColumnType::float64());
    c.len = m.rows;
    c.data.resize(m.rows * 8);
    if (m.rows) std::memcpy(c.data.data(), m.cols[j].data(), m.rows * 8);
    // Each double buffer is released once copied, so at most one column is held twice at a time.
    m.cols[j] = Buffer<double>();
    if (m.valid[j].size() != 0) {
      bool any = false;
      // Flags are attached only if some row really is 0; an all-valid flag buffer is dropped.
      for (uint64_t r = 0; r < m.rows && !any; ++r) any = m.valid[j][r] == 0;
      if (any) c.validity = std::move(m.valid[j]);
    }
    cols.push_back(std::move(c));
  }
  return frame_from_block(make_block(std::move(m.names), std::move(cols)));
}

}  // namespace sorvan::linalg
