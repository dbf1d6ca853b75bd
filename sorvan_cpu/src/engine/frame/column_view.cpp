#include "engine/frame/column_view.h"

#include <fmt/format.h>

#include <cstring>

#include "engine/base/parallel.h"

namespace sorvan {

namespace {


uint64_t width_of(ColumnType t) {
  if (t.is_fixed8()) return 8;
  if (t.is_boolean()) return 1;
  return 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.size() != b.size()) return false;
  if (!ignore_case) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

Error not_found(std::string_view name) { return make_error(fmt::format("Column '{}' not found", name)); }

// Blocks per task when a column's pieces are read.
constexpr std::size_t kPieceBlocks = 512;

}  // namespace

std::optional<std::size_t> find_column(const Schema& schema, std::string_view name, bool ignore_case) {
  for (std::size_t i = 0; i < schema.column_names.size(); ++i)
    if (same_name(schema.column_names[i], name, ignore_case)) return i;
  return std::nullopt;
}

ColumnPieces column_pieces_at(const Frame& frame, std::size_t index) {
  ColumnPieces out;
  out.index = index;
  out.dtype = index < frame.schema->column_types.size() ? frame.schema->column_types[index] : ColumnType::utf8();
  out.width = width_of(out.dtype);
  if (out.width == 0) return out;
  // Each block's piece is read on its own (in parallel: a frame of many small
  // blocks has its column records spread over memory), then the pieces
  // without elements are dropped and the rest numbered in block order.
  const std::size_t nb = frame.blocks.size();
  out.pieces.resize(nb);
  ColumnPieces::Piece* pieces = out.pieces.data();
  parallel_for(nb, kPieceBlocks, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const Block& b = frame.blocks[i];
      ColumnPieces::Piece& p = pieces[i];
      p = {};
      p.block = i;
      p.row = b.rows;  // the block's rows until the numbering below
      if (index >= b.columns.size()) continue;
      const Column& col = b.columns[index];
      uint64_t n = std::min<uint64_t>(col.data.size() / out.width, col.len);
      n = std::min(n, b.rows);
      if (col.validity) n = std::min<uint64_t>(n, col.validity->size());
      if (n == 0) continue;
      p.data = col.data.data();
      p.count = n;
      p.valid = col.validity ? col.validity->data() : nullptr;
      p.column = &col;
    }
  });
  uint64_t at = 0, row = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < nb; ++i) {
    ColumnPieces::Piece p = pieces[i];
    const uint64_t first_row = row;
    row += p.row;
    if (p.count == 0) continue;
    p.start = at;
    p.row = first_row;
    out.nullable = out.nullable || p.valid;
    pieces[kept++] = p;
    at += p.count;
  }
  out.pieces.resize(kept);
  out.elements = at;
  return out;
}

Result<ColumnPieces> column_pieces(const Frame& frame, std::string_view name) {
  auto idx = frame.schema->find(name);
  if (!idx) return not_found(name);
  return column_pieces_at(frame, *idx);
}

Result<ColumnPieces> block_column_pieces(const Frame& frame, std::string_view name) {
  ColumnPieces out;
  out.pieces.reserve(frame.blocks.size());
  uint64_t row = 0;
  for (std::size_t bi = 0; bi < frame.blocks.size(); ++bi) {
    const Block& block = frame.blocks[bi];
    const Column* found = nullptr;
    const std::size_t k = std::min(block.column_names.size(), block.columns.size());
    for (std::size_t i = 0; i < k; ++i)
      if (block.column_names[i] == name) {
        found = &block.columns[i];
        break;
      }
    if (!found) return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found in block", name));
    uint64_t rows;
    if (found->dtype.is_variable()) {
      if (!found->offsets || found->offsets->empty())
        return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' has no offsets (corrupted Utf8)", name));
      rows = std::min<uint64_t>(found->len, found->offsets->size() - 1);
    } else if (found->dtype.is_fixed8()) {
      rows = std::min<uint64_t>(found->len, found->data.size() / 8);
    } else {
      rows = std::min<uint64_t>(found->len, found->data.size());
    }
    if (found->validity) rows = std::min<uint64_t>(rows, found->validity->size());
    if (out.pieces.empty()) {
      out.dtype = found->dtype;
      out.width = width_of(found->dtype);
    }
    ColumnPieces::Piece p;
    p.data = found->data.data();
    p.start = out.elements;
    p.count = rows;
    p.row = row;
    p.block = bi;
    p.valid = found->validity ? found->validity->data() : nullptr;
    p.column = found;
    out.nullable = out.nullable || found->validity.has_value();
    out.pieces.push_back(p);
    out.elements += rows;
    row += block.rows;
  }
  return out;
}

std::optional<ByteBuffer> joined_validity(const ColumnPieces& c) {
  if (!c.nullable) return std::nullopt;
  ByteBuffer v(c.elements);
  uint8_t* out = v.data();
  parallel_for(c.elements, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
    c.for_range_valid(b, e, [&](const uint8_t* f, const uint8_t*, uint64_t lb, uint64_t le, uint64_t g) {
      if (f) std::copy(f + lb, f + le, out + g);
      else std::fill(out + g, out + g + (le - lb), uint8_t{1});
    });
  });
  return v;
}

Result<const Column*> joined_column(const ColumnPieces& c, Column& store) {
  if (c.pieces.size() == 1) return c.pieces[0].column;
  store = Column(c.dtype);
  store.len = c.elements;
  store.validity = joined_validity(c);
  const std::size_t count = c.pieces.size();
  // Where each piece's bytes start in the joined column.
  std::vector<uint64_t> byte_at(count + 1, 0);
  if (c.dtype.is_variable()) {
    for (std::size_t i = 0; i < count; ++i) {
      const Column* col = c.pieces[i].column;
      const uint32_t* o = col->offsets->data();
      const uint64_t n = c.pieces[i].count;
      if (o[n] > col->data.size() || o[n] < o[0])
        return make_error(ErrorKind::Corrupt, "text offsets point outside the column data");
      byte_at[i + 1] = byte_at[i] + (o[n] - o[0]);
    }
    if (byte_at[count] > UINT32_MAX) return make_error(ErrorKind::InvalidInput, "joined text reaches 4 GiB");
    store.offsets.emplace(c.elements + 1);
    store.data.resize(byte_at[count]);
    uint32_t* out = store.offsets->data();
    out[0] = 0;
    parallel_for(count, 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const Column* col = c.pieces[i].column;
        const uint32_t* o = col->offsets->data();
        const uint64_t n = c.pieces[i].count;
        const uint32_t first = o[0];
        const uint64_t at = byte_at[i];
        if (o[n] > first) std::memcpy(store.data.data() + at, col->data.data() + first, o[n] - first);
        uint32_t* d = out + c.pieces[i].start;
        for (uint64_t r = 1; r <= n; ++r) d[r] = static_cast<uint32_t>(at + (o[r] - first));
      }
    });
  } else {
    const std::size_t width = c.dtype.is_fixed8() ? 8 : 1;
    store.data.resize(c.elements * width);
    parallel_for(count, 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        if (c.pieces[i].count)
          std::memcpy(store.data.data() + c.pieces[i].start * width, c.pieces[i].data, c.pieces[i].count * width);
    });
  }
  return static_cast<const Column*>(&store);
}

ColumnPieces valid_pieces(const ColumnPieces& c, ByteBuffer& storage) {
  ColumnPieces out;
  out.dtype = c.dtype;
  out.index = c.index;
  out.width = c.width;
  uint64_t kept = 0;
  for (const auto& p : c.pieces) {
    if (!p.valid) { kept += p.count; continue; }
    for (uint64_t j = 0; j < p.count; ++j) kept += p.valid[j] != 0;
  }
  storage.resize(kept * c.width);
  uint8_t* dst = storage.data();
  for (const auto& p : c.pieces) {
    if (!p.valid) {
      std::memcpy(dst, p.data, p.count * c.width);
      dst += p.count * c.width;
      continue;
    }
    for (uint64_t j = 0; j < p.count; ++j) {
      if (!p.valid[j]) continue;
      std::memcpy(dst, p.data + j * c.width, c.width);
      dst += c.width;
    }
  }
  out.elements = kept;
  if (kept) out.pieces.push_back({storage.data(), 0, kept, 0, 0, nullptr, nullptr});
  return out;
}

uint64_t valid_cell_count(const Frame& frame, std::size_t index) {
  uint64_t n = 0;
  for (const auto& b : frame.blocks) {
    if (index >= b.columns.size()) continue;
    const Column& c = b.columns[index];
    const uint64_t rows = std::min<uint64_t>(c.len, b.rows);
    if (!c.validity) { n += rows; continue; }
    const uint8_t* v = c.validity->data();
    const uint64_t m = std::min<uint64_t>(rows, c.validity->size());
    for (uint64_t j = 0; j < m; ++j) n += v[j] != 0;
  }
  return n;
}

F64Values column_f64_at(const Frame& frame, std::size_t index, F64Rows rows, bool in_place, bool with_validity) {
  const ColumnPieces c = column_pieces_at(frame, index);
  const TypeTag tag = c.dtype.tag;
  F64Values out;
  // NULL flags in the rows the values take: only when asked and some block
  // has them; rows without a flag hold a value.
  auto attach_validity = [&](uint64_t n) {
    if (!with_validity) return;
    bool any = false;
    for (const auto& b : frame.blocks)
      if (index < b.columns.size() && b.columns[index].validity) any = true;
    if (!any) return;
    out.validity.resize(n);
    std::memset(out.validity.data(), 1, n);
    uint64_t at = 0, row = 0;
    for (const auto& b : frame.blocks) {
      const uint64_t first = rows == F64Rows::Frame ? row : at;
      row += b.rows;
      if (index >= b.columns.size()) continue;
      const Column& col = b.columns[index];
      uint64_t held = std::min<uint64_t>(col.len, b.rows);
      if (c.width != 0) held = std::min<uint64_t>(held, col.data.size() / c.width);
      at += held;
      if (!col.validity || first >= n) continue;
      const uint64_t m = std::min<uint64_t>({held, col.validity->size(), n - first});
      std::memcpy(out.validity.data() + first, col.validity->data(), m);
    }
  };
  if (tag != TypeTag::Int64 && tag != TypeTag::Float64) {
    // No numeric reading: one 0.0 per row.
    uint64_t n = frame.total_rows;
    if (rows == F64Rows::Held) {
      n = 0;
      for (const auto& b : frame.blocks)
        if (index < b.columns.size()) n += std::min<uint64_t>(b.columns[index].len, b.rows);
    }
    out.owned.assign(n, 0.0);
    out.ptr = out.owned.data();
    out.size = n;
    attach_validity(n);
    return out;
  }
  const uint64_t n = rows == F64Rows::Frame ? frame.total_rows : c.elements;
  attach_validity(n);
  if (in_place && tag == TypeTag::Float64 && c.pieces.size() == 1 && c.pieces[0].row == 0 && c.pieces[0].count >= n) {
    out.ptr = reinterpret_cast<const double*>(c.pieces[0].data);
    out.size = n;
    return out;
  }
  out.owned.resize(n);
  double* dst = out.owned.data();
  const bool ints = tag == TypeTag::Int64;
  auto convert = [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t g) {
    if (ints) {
      const int64_t* v = reinterpret_cast<const int64_t*>(d);
      for (uint64_t j = lb; j < le; ++j) dst[g + (j - lb)] = static_cast<double>(v[j]);
    } else {
      std::memcpy(dst + g, d + lb * 8, (le - lb) * 8);
    }
  };
  if (rows == F64Rows::Held) {
    parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) { c.for_range(b, e, convert); });
  } else {
    // Pieces go to their frame rows; rows no piece supplies read 0.0.
    uint64_t covered = 0;
    for (const auto& p : c.pieces) {
      const Column& col = frame.blocks[p.block].columns[index];
      if (col.dtype.tag != tag || p.row >= n) continue;
      const uint64_t take = std::min(p.count, n - p.row);
      parallel_for(take, kRowGrain, [&](std::size_t b, std::size_t e) { convert(p.data, b, e, p.row + b); });
      covered += take;
    }
    if (covered < n) {
      // Zero the rows between and after the pieces.
      uint64_t at = 0;
      for (const auto& p : c.pieces) {
        const Column& col = frame.blocks[p.block].columns[index];
        if (col.dtype.tag != tag || p.row >= n) continue;
        if (p.row > at) std::fill(dst + at, dst + p.row, 0.0);
        at = std::max(at, p.row + std::min(p.count, n - p.row));
      }
      if (at < n) std::fill(dst + at, dst + n, 0.0);
    }
  }
  out.ptr = out.owned.data();
  out.size = n;
  return out;
}

Result<Buffer<double>> column_as_f64(const Frame& frame, std::string_view name) {
  auto idx = frame.schema->find(name);
  if (!idx) return not_found(name);
  return std::move(column_f64_at(frame, *idx, F64Rows::Held, false).owned);
}

Result<Buffer<double>> valid_values_f64(const Frame& frame, std::string_view name) {
  auto idx = frame.schema->find(name);
  if (!idx) return not_found(name);
  F64Values v = column_f64_at(frame, *idx, F64Rows::Held, false, true);
  if (!v.has_nulls()) return std::move(v.owned);
  Buffer<double> out;
  out.reserve(v.size);
  for (std::size_t j = 0; j < v.size; ++j)
    if (v.validity[j]) out.push_back(v.ptr[j]);
  return out;
}

}  // namespace sorvan
