/*
 * Gives the JSON column functions a row-addressed view of one text column spread over a frame's
 * blocks, finds that column by name, looks up object members, and joins per-chunk text pieces into
 * a single Utf8 column. TextCells::of records each block's first frame row and how many rows its
 * column can really supply. join_pieces first sums rows and bytes per piece into prefix arrays,
 * then lets each piece fill its own slice in parallel.
 */
#include "engine/compute/nested/json_cells.h"

#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"

namespace sorvan::nested {

TextCells TextCells::of(const Frame& frame, std::size_t index) {
  TextCells t;
  for (const auto& b : frame.blocks) {
    Part p;
    p.base = t.rows_;
    p.rows = b.rows;
    if (index < b.columns.size()) {
      const Column& c = b.columns[index];
      // The non-empty check keeps offsets->size() - 1 from wrapping; other blocks keep col null
      // and held 0, so their rows read as NULL.
      if (c.dtype.is_variable() && c.offsets && !c.offsets->empty()) {
        p.col = &c;
        // Row i needs offsets i and i + 1, hence size() - 1; e.g. 100 rows, len 100 and 51 offsets
        // give held 50, so rows 50 to 99 read as NULL.
        p.held = std::min<uint64_t>({b.rows, c.len, c.offsets->size() - 1});
      }
    }
    t.rows_ += b.rows;
    // Empty blocks are left out so each's binary search only meets parts that hold rows; base
    // still counts every earlier block.
    if (p.rows) t.parts_.push_back(p);
  }
  return t;
}

Result<std::size_t> json_column_index(const Frame& frame, std::string_view name) {
  const VastaSchema& s = *frame.schema;
  const auto at = s.find(name);
  // A position past column_types counts as missing, not as an error of type.
  if (!at || *at >= s.column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", name));
  const ColumnType t = s.column_types[*at];
  if (!t.is_variable())
    return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}, expected Utf8 or Json", name, type_name(t)));
  return *at;
}

void append_element(std::string& out, const json::Value& v) {
  if (v.is_string()) out.append(v.text);
  else json::write_value(out, v, true);
}

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  // Searching from the last key back makes a key repeated in one object yield its last value; the
  // bound is the shorter of keys and items.
  for (std::size_t i = std::min(v.keys.size(), v.items.size()); i-- > 0;)
    if (v.keys[i] == key) return &v.items[i];
  return nullptr;
}

Result<Column> join_pieces(const std::vector<const TextPiece*>& pieces, const std::vector<uint64_t>& null_rows) {
  const std::size_t k = pieces.size();
  // Prefix sums: entry i is where piece i starts. Pieces of 3 and 2 rows with 10 and 4 bytes give
  // row_base {0,3,5} and byte_base {0,10,14}.
  std::vector<uint64_t> row_base(k + 1, 0), byte_base(k + 1, 0);
  bool nulls = false;
  for (std::size_t i = 0; i < k; ++i) {
    const TextPiece* p = pieces[i];
    if (p && !p->fits()) return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
    row_base[i + 1] = row_base[i] + (p ? p->rows() : null_rows[i]);
    byte_base[i + 1] = byte_base[i] + (p ? p->bytes.size() : 0);
    nulls = nulls || !p || p->has_null;
  }
  // Offsets are 32-bit, so the total is checked as well as each piece.
  if (byte_base[k] > UINT32_MAX) return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
  const uint64_t n = row_base[k];
  Column c(ColumnType::utf8());
  c.len = n;
  c.data.resize(byte_base[k]);
  c.offsets.emplace();
  c.offsets->resize(n + 1);
  (*c.offsets)[0] = 0;
  // Flags exist only when some row may be NULL and start at 0, which is what a null entry's rows
  // keep.
  if (nulls) c.validity.emplace(n, uint8_t{0});
  parallel_each(k, [&](std::size_t i) {
    const TextPiece* p = pieces[i];
    uint32_t* off = c.offsets->data() + row_base[i] + 1;
    const uint32_t base = static_cast<uint32_t>(byte_base[i]);
    if (!p) {
      // A null entry's rows are empty: each offset is the byte start of its slice.
      for (uint64_t r = 0; r < null_rows[i]; ++r) off[r] = base;
      return;
    }
    if (!p->bytes.empty()) std::memcpy(c.data.data() + base, p->bytes.data(), p->bytes.size());
    // A piece's ends are local to its own bytes; adding base rebases them into the joined data.
    for (uint64_t r = 0; r < p->rows(); ++r) off[r] = base + p->ends[r];
    if (nulls) std::memcpy(c.validity->data() + row_base[i], p->valid.data(), p->rows());
  });
  return c;
}

Result<Column> join_pieces(const std::vector<TextPiece>& pieces) {
  std::vector<const TextPiece*> ptrs;
  ptrs.reserve(pieces.size());
  for (const auto& p : pieces) ptrs.push_back(&p);
  // No entry is null here, so every null_rows count is 0.
  return join_pieces(ptrs, std::vector<uint64_t>(pieces.size(), 0));
}

}  // namespace sorvan::nested
