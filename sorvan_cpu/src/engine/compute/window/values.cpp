/*
 * Finds one frame column in every block and hands it to the window kernels in one of three shapes.
 * resolve collects each block's column and row count, and marks the column nullable when a block
 * has NULL flags or fewer value bytes than rows. window_f64_pieces exposes a Float64 column as one
 * uncopied piece per block. window_column_values gives one double per row, and window_sort_keys
 * gives one unsigned key per row. Both of those share convert, which fills values and NULL flags
 * block by block on the pool, each block placed after the rows of the blocks before it.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/sort.h"
#include "engine/compute/window/window.h"
#include "engine/frame/schema.h"
#include "engine/base/huge_pages.h"

namespace sorvan {

namespace {


// The block columns of one schema column, block order.
struct BlockColumns {
  ColumnType type;
  std::vector<const Column*> cols;  // per block
  std::vector<uint64_t> rows;       // per block
  uint64_t n = 0;
  bool nullable = false;  // some block has NULL flags or holds fewer values than rows
};

// The name is found through the schema. Each block is then searched at the schema's index and, if
// its name there differs, by a scan of its names. A block without the column fails the whole call
// as Corrupt.
Result<BlockColumns> resolve(const Frame& frame, std::string_view name) {
  const Schema& s = *frame.schema;
  auto idx = s.find(name);
  if (!idx || *idx >= s.column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("window: column '{}' not found", name));
  BlockColumns out;
  out.type = s.column_types[*idx];
  if (out.type.is_variable())
    return make_error(ErrorKind::Type, fmt::format("window: column '{}' is {}; numeric or temporal type required",
                                                   name, type_name(out.type)));
  // Bytes per stored value: one for Boolean, eight for every other accepted type; used to count
  // how many rows a block's data covers.
  const uint64_t w = out.type.is_boolean() ? 1 : 8;
  for (const Block& b : frame.blocks) {
    const Column* c = nullptr;
    if (*idx < b.columns.size() && *idx < b.column_names.size() && b.column_names[*idx] == name) {
      c = &b.columns[*idx];
    } else {
      for (std::size_t k = 0; k < b.columns.size() && k < b.column_names.size(); ++k)
        if (b.column_names[k] == name) { c = &b.columns[k]; break; }
    }
    if (!c) return make_error(ErrorKind::Corrupt, fmt::format("window: column '{}' not found in block", name));
    out.cols.push_back(c);
    out.rows.push_back(b.rows);
    out.n += b.rows;
    // Example: a Float64 block of 10 rows with 64 data bytes covers 8 rows, so rows 8 and 9 have
    // no value and the column counts as nullable.
    if (c->validity || c->data.size() / w < b.rows) out.nullable = true;
  }
  return out;
}

// Converts every row with conv(data, row) -> T into out; NULL flags (a row
// without an entry holds a value; a row beyond the data is NULL) into valid
// when the column is nullable.
template <class T, class Conv>
void convert(const BlockColumns& bc, T* out, uint8_t* valid, Conv&& conv) {
  const uint64_t w = bc.type.is_boolean() ? 1 : 8;
  uint64_t at = 0;
  for (std::size_t k = 0; k < bc.cols.size(); ++k) {
    const Column& c = *bc.cols[k];
    const uint64_t rows = bc.rows[k];
    // Rows from have on get T{} and, when flags are wanted, are flagged NULL.
    const uint64_t have = std::min<uint64_t>(rows, c.data.size() / w);
    const uint8_t* d = c.data.data();
    T* o = out + at;
    parallel_for(rows, kRowGrain, [&](std::size_t b, std::size_t e) {
      // Each task splits its range at have: with have 8, the range [6, 10) converts rows 6 and 7
      // and writes T{} to rows 8 and 9.
      const std::size_t m = std::min<std::size_t>(e, have);
      for (std::size_t r = b; r < m; ++r) o[r] = conv(d, r);
      for (std::size_t r = std::max(b, m); r < e; ++r) o[r] = T{};
    });
    if (valid) {
      uint8_t* v = valid + at;
      const uint8_t* cv = c.validity ? c.validity->data() : nullptr;
      const uint64_t cvn = c.validity ? c.validity->size() : 0;
      parallel_for(rows, kRowGrain, [&](std::size_t b, std::size_t e) {
        // A flag buffer shorter than the block, or none at all, leaves the rows it does not reach
        // valid as long as they have a value slot.
        for (std::size_t r = b; r < e; ++r) v[r] = r < have && (r >= cvn || cv[r] != 0) ? 1 : 0;
      });
    }
    // Block k's rows start at the sum of the earlier blocks' row counts.
    at += rows;
  }
}

// Row r sits at byte r * 8; memcpy reads it at any alignment.
inline int64_t load_i64(const uint8_t* d, uint64_t r) {
  int64_t v;
  std::memcpy(&v, d + r * 8, 8);
  return v;
}
inline double load_f64(const uint8_t* d, uint64_t r) {
  double v;
  std::memcpy(&v, d + r * 8, 8);
  return v;
}

}  // namespace

std::optional<ColumnPieces> window_f64_pieces(const Frame& frame, std::string_view name) {
  auto bc = resolve(frame, name);
  // A resolve error is dropped as nullopt here; window_column_values repeats the lookup and
  // returns that error.
  if (!bc || bc->type.tag != TypeTag::Float64) return std::nullopt;
  ColumnPieces out;
  out.dtype = bc->type;
  out.width = 8;
  out.elements = bc->n;
  out.pieces.reserve(bc->cols.size());
  uint64_t at = 0;
  for (std::size_t k = 0; k < bc->cols.size(); ++k) {
    const Column& c = *bc->cols[k];
    const uint64_t rows = bc->rows[k];
    // One short block (data, flags or len) sends the whole column to the converting path, so every
    // piece covers its full row count.
    if (c.data.size() / 8 < rows || (c.validity && c.validity->size() < rows) || c.len < rows) return std::nullopt;
    ColumnPieces::Piece p;
    p.data = c.data.data();
    p.start = at;
    p.count = rows;
    p.row = at;
    p.block = k;
    p.valid = c.validity ? c.validity->data() : nullptr;
    p.column = &c;
    out.pieces.push_back(p);
    // Only flag buffers decide nullable here, since blocks with short data were already turned
    // away.
    out.nullable = out.nullable || c.validity.has_value();
    at += rows;
  }
  return out;
}

Result<WindowValues> window_column_values(const Frame& frame, std::string_view name) {
  SV_ASSIGN(BlockColumns bc, resolve(frame, name));
  WindowValues out;
  out.type = bc.type;
  out.n = bc.n;
  // One Float64 piece without NULLs is read where it lies.
  if (bc.type.tag == TypeTag::Float64 && !bc.nullable && bc.cols.size() == 1 &&
      reinterpret_cast<uintptr_t>(bc.cols[0]->data.data()) % alignof(double) == 0) {
    // This pointer reads the frame's own block, so the values live only as long as that block
    // does.
    out.ptr = bc.cols[0]->values<double>();
    return out;
  }
  out.owned.resize(bc.n);
  // has_nulls reports true whenever resolve marked the column nullable, even when every flag turns
  // out valid.
  if (bc.nullable) out.validity.resize(bc.n);
  uint8_t* valid = bc.nullable ? out.validity.data() : nullptr;
  switch (bc.type.tag) {
    case TypeTag::Float64: convert(bc, out.owned.data(), valid, load_f64); break;
    case TypeTag::Boolean:
      convert(bc, out.owned.data(), valid, [](const uint8_t* d, uint64_t r) { return static_cast<double>(d[r]); });
      break;
    case TypeTag::Decimal: {
      // Decimal becomes its stored integer divided by ten to the scale: 12345 with scale 2 gives
      // 123.45.
      const double div = power_of_ten(bc.type.scale);
      convert(bc, out.owned.data(), valid,
              [div](const uint8_t* d, uint64_t r) { return static_cast<double>(load_i64(d, r)) / div; });
      break;
    }
    // Every other type is its eight bytes read as a signed integer and converted to double.
    default:
      convert(bc, out.owned.data(), valid,
              [](const uint8_t* d, uint64_t r) { return static_cast<double>(load_i64(d, r)); });
      break;
  }
  out.ptr = out.owned.data();
  return out;
}

Result<WindowKeys> window_sort_keys(const Frame& frame, std::string_view name) {
  SV_ASSIGN(BlockColumns bc, resolve(frame, name));
  WindowKeys out;
  out.keys.resize(bc.n);
  advise_huge_pages(out.keys.data(), bc.n * 8);
  if (bc.nullable) out.validity.resize(bc.n);
  uint8_t* valid = bc.nullable ? out.validity.data() : nullptr;
  switch (bc.type.tag) {
    case TypeTag::Float64:
      convert(bc, out.keys.data(), valid, [](const uint8_t* d, uint64_t r) { return f64_sort_key(load_f64(d, r)); });
      break;
    case TypeTag::Boolean:
      // Any nonzero byte is key 1, whereas window_column_values turns the byte itself into the
      // double.
      convert(bc, out.keys.data(), valid, [](const uint8_t* d, uint64_t r) { return uint64_t{d[r] != 0}; });
      break;
    // Decimal falls here too: its stored integers order like its values, since one column has one
    // scale.
    default:
      convert(bc, out.keys.data(), valid, [](const uint8_t* d, uint64_t r) { return i64_sort_key(load_i64(d, r)); });
      break;
  }
  return out;
}

}  // namespace sorvan
