/*
 * Reads one frame column spread over many blocks. column_pieces_at and block_column_pieces
 * describe it as a list of per-block ranges, each with its running element start and the frame row
 * of its first element. Those lists feed the joiners and readers here: joined_validity and
 * joined_column build contiguous flags or a whole Column, and valid_pieces packs the non-NULL
 * elements. column_f64_at converts Int64, Float64 and Decimal pieces to doubles, laid out either
 * by held element or by frame row. The small helpers count valid cells and combine or attach NULL
 * flags.
 */
#include "engine/frame/column_view.h"

#include <fmt/format.h>

#include <cstring>

#include "engine/base/ascii.h"
#include "engine/base/parallel.h"

namespace sorvan {

namespace {


// Bytes per element: fixed8 types are tested before Boolean, and any other type (text) gives 0,
// which makes column_pieces_at return no pieces.
uint64_t width_of(ColumnType t) {
  if (t.is_fixed8()) return 8;
  if (t.is_boolean()) return 1;
  return 0;
}

Error not_found(std::string_view name) { return make_error(fmt::format("Column '{}' not found", name)); }

// Blocks per task when a column's pieces are read.
constexpr std::size_t kPieceBlocks = 512;

}  // namespace

// Only the first paired_count names are searched, so a name that has no type in the schema never
// matches.
std::optional<std::size_t> find_column(const Schema& schema, std::string_view name, NameMatch match) {
  return find_name(
      schema.paired_count(), [&](std::size_t i) -> std::string_view { return schema.column_names[i]; }, name, match);
}

ColumnPieces column_pieces_at(const Frame& frame, std::size_t index) {
  ColumnPieces out;
  out.index = index;
  // A position past the schema's types reads as Utf8, whose width 0 returns an empty ColumnPieces.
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
      // Holding the block's row count here lets the serial pass below advance the frame row even
      // for blocks that end up giving no piece.
      p.row = b.rows;  // the block's rows until the numbering below
      if (index >= b.columns.size()) continue;
      const Column& col = b.columns[index];
      // The element count is the smallest of data bytes / width, len, the block's rows and the
      // flags held. For example, 80 bytes at width 8 with len 12, rows 9 and no flags gives 9.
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
  // Compaction pass: it assigns start from the running element count and row from the running
  // block rows. For example, blocks of 4, 3 (no elements) and 5 rows give pieces (start 0, row 0)
  // and (start 4, row 7).
  for (std::size_t i = 0; i < nb; ++i) {
    ColumnPieces::Piece p = pieces[i];
    const uint64_t first_row = row;
    row += p.row;
    if (p.count == 0) continue;
    p.start = at;
    p.row = first_row;
    out.nullable = out.nullable || p.valid;
    // Writing in place is sound because kept never passes i and p was copied out first.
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

// Unlike column_pieces_at, this stops with an error at the first block whose own names lack the
// column, and every other block yields a piece even when it holds zero rows.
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
      // Offsets hold one entry more than rows, so size - 1 rows are covered.
      rows = std::min<uint64_t>(found->len, found->offsets->size() - 1);
    } else if (found->dtype.is_fixed8()) {
      rows = std::min<uint64_t>(found->len, found->data.size() / 8);
    } else {
      // Every other type is counted at one byte per element.
      rows = std::min<uint64_t>(found->len, found->data.size());
    }
    if (found->validity) rows = std::min<uint64_t>(rows, found->validity->size());
    // dtype and width come from the first block only; later blocks are not compared with it.
    if (out.pieces.empty()) {
      out.dtype = found->dtype;
      out.width = width_of(found->dtype);
    }
    ColumnPieces::Piece p;
    p.data = found->data.data();
    // start advances by rows held, but row advances by the block's full rows, so the two drift
    // apart when a block holds fewer elements than rows.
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
  // Work is split into chunks of 65536 elements, and for_range_valid cuts each chunk at piece
  // boundaries. Pieces without flags are filled with 1.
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
  // With one piece, the block's own column is returned and store is left untouched.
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
      // The offsets are checked before any copy, so a bad span fails with Corrupt instead of
      // reading outside data.
      if (o[n] > col->data.size() || o[n] < o[0])
        return make_error(ErrorKind::Corrupt, "text offsets point outside the column data");
      byte_at[i + 1] = byte_at[i] + (o[n] - o[0]);
    }
    // The joined offsets are 32-bit, so a total past UINT32_MAX cannot be expressed.
    if (byte_at[count] > UINT32_MAX) return make_error(ErrorKind::InvalidInput, "joined text reaches 4 GiB");
    store.offsets.emplace(c.elements + 1);
    store.data.resize(byte_at[count]);
    uint32_t* out = store.offsets->data();
    // Each piece writes entries start+1..start+n only. Entry start of a later piece is the
    // previous piece's last entry, which already equals byte_at[i]. The writes are disjoint, so
    // pieces can run in parallel.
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
        // Each offset is rebased from the block's own first offset to the piece's place in the
        // joined bytes.
        for (uint64_t r = 1; r <= n; ++r) d[r] = static_cast<uint32_t>(at + (o[r] - first));
      }
    });
  } else {
    // Any type that is not fixed8 is copied at one byte per element.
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

// Two passes: the first counts the kept elements so storage is sized once, and the second copies
// them. The result holds at most one piece, at element 0 with no flags, and none when nothing is
// kept.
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
    // Rows are capped by len and the block's rows. With flags, only rows that have a flag byte are
    // examined.
    const uint64_t rows = std::min<uint64_t>(c.len, b.rows);
    if (!c.validity) { n += rows; continue; }
    const uint8_t* v = c.validity->data();
    const uint64_t m = std::min<uint64_t>(rows, c.validity->size());
    for (uint64_t j = 0; j < m; ++j) n += v[j] != 0;
  }
  return n;
}

bool reads_as_f64(ColumnType t) {
  return t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64 || t.tag == TypeTag::Decimal;
}

Status require_f64_column(ColumnType t, std::string_view name) {
  if (reads_as_f64(t)) return ok_status();
  return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}; a numeric column is required", name, type_name(t)));
}

Result<F64Values> column_f64_at(const Frame& frame, std::size_t index, F64Rows rows, bool in_place,
                                bool with_validity) {
  const ColumnType dtype = frame.schema->column_types[index];
  SV_TRY(require_f64_column(dtype, frame.schema->column_names[index]));
  const ColumnPieces c = column_pieces_at(frame, index);
  const TypeTag tag = c.dtype.tag;
  // Held uses the elements the pieces hold; Frame uses the frame's total_rows.
  const uint64_t n = rows == F64Rows::Frame ? frame.total_rows : c.elements;
  F64Values out;
  // The pieces that supply rows: in Frame rows, those of blocks holding the
  // schema's type at frame rows below n.
  auto supplies = [&](const ColumnPieces::Piece& p) {
    if (rows == F64Rows::Held) return true;
    // In Frame mode, a piece counts only when its block column has the schema's type and its first
    // row lies below n.
    return frame.blocks[p.block].columns[index].dtype == dtype && p.row < n;
  };
  auto first_of = [&](const ColumnPieces::Piece& p) { return rows == F64Rows::Frame ? p.row : p.start; };
  // The count is capped so a piece never writes past row n.
  auto count_of = [&](const ColumnPieces::Piece& p) { return std::min(p.count, n - first_of(p)); };
  // Rows no piece supplies (Frame rows only).
  uint64_t covered = 0;
  for (const auto& p : c.pieces)
    if (supplies(p)) covered += count_of(p);
  const bool gaps = covered < n;
  // NULL flags in the rows the values take: when asked and some row lacks a
  // value (a NULL flag, or a row no piece supplies).
  if (with_validity && (c.nullable || gaps)) {
    out.validity.resize(n);
    // Starting at 0 when there are gaps marks unsupplied rows NULL. Supplied pieces without flags
    // are then set to 1 below, which is only needed when gaps exist.
    std::memset(out.validity.data(), gaps ? 0 : 1, n);
    for (const auto& p : c.pieces) {
      if (!supplies(p)) continue;
      uint8_t* v = out.validity.data() + first_of(p);
      const uint64_t m = count_of(p);
      if (p.valid) {
        for (uint64_t j = 0; j < m; ++j) v[j] = p.valid[j] != 0;
      } else if (gaps) {
        std::memset(v, 1, m);
      }
    }
  }
  // The in-place view requires a Float64 column with one piece that starts at row 0, reaches n,
  // and supplies rows.
  if (in_place && tag == TypeTag::Float64 && c.pieces.size() == 1 && c.pieces[0].row == 0 && c.pieces[0].count >= n &&
      supplies(c.pieces[0])) {
    out.ptr = reinterpret_cast<const double*>(c.pieces[0].data);
    out.size = n;
    return out;
  }
  out.owned.resize(n);
  double* dst = out.owned.data();
  // For Decimal(2) the divisor is 100, so a stored 1234 reads as 12.34.
  const double div = decimal_divisor(c.dtype);
  auto convert = [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t g) {
    if (tag == TypeTag::Float64) {
      std::memcpy(dst + g, d + lb * 8, (le - lb) * 8);
      return;
    }
    // Int64 and Decimal are both stored as 8-byte integers.
    const int64_t* v = reinterpret_cast<const int64_t*>(d);
    if (tag == TypeTag::Int64) {
      for (uint64_t j = lb; j < le; ++j) dst[g + (j - lb)] = static_cast<double>(v[j]);
    } else {
      for (uint64_t j = lb; j < le; ++j) dst[g + (j - lb)] = static_cast<double>(v[j]) / div;
    }
  };
  if (rows == F64Rows::Held) {
    // In Held mode, element starts are contiguous from 0 up to n, so for_range can address the
    // whole range.
    parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) { c.for_range(b, e, convert); });
  } else {
    // Zero-filling first makes rows that no piece supplies read 0.0.
    if (gaps) std::fill(dst, dst + n, 0.0);
    for (const auto& p : c.pieces) {
      if (!supplies(p)) continue;
      // Each piece runs its own parallel loop and writes at its frame row p.row + b.
      parallel_for(count_of(p), kRowGrain, [&](std::size_t b, std::size_t e) { convert(p.data, b, e, p.row + b); });
    }
  }
  out.ptr = out.owned.data();
  out.size = n;
  return out;
}

Result<Buffer<double>> column_as_f64(const Frame& frame, std::string_view name) {
  auto idx = frame.schema->find(name);
  if (!idx || *idx >= frame.schema->column_types.size()) return not_found(name);
  // in_place is false, so owned is always filled and can be moved out.
  SV_ASSIGN(F64Values v, column_f64_at(frame, *idx, F64Rows::Held, false));
  return std::move(v.owned);
}

Result<Buffer<double>> valid_values_f64(const Frame& frame, std::string_view name) {
  auto idx = frame.schema->find(name);
  if (!idx || *idx >= frame.schema->column_types.size()) return not_found(name);
  SV_ASSIGN(F64Values v, column_f64_at(frame, *idx, F64Rows::Held, false, true));
  if (!v.has_nulls()) return std::move(v.owned);
  Buffer<double> out;
  out.reserve(v.size);
  // The flags have length v.size here, because has_nulls means they were filled for every row.
  for (std::size_t j = 0; j < v.size; ++j)
    if (v.validity[j]) out.push_back(v.ptr[j]);
  return out;
}

// A missing input counts as all-valid, while a row past an input's size counts as NULL. For
// example, a of size 2 holding {1,1} with b absent and n = 3 gives {1,1,0}.
ByteBuffer both_valid(const ByteBuffer* a, const ByteBuffer* b, std::size_t n) {
  if (!a && !b) return {};
  ByteBuffer out(n);
  uint8_t* o = out.data();
  const uint8_t* x = a ? a->data() : nullptr;
  const uint8_t* y = b ? b->data() : nullptr;
  const std::size_t xn = a ? a->size() : 0, yn = b ? b->size() : 0;
  parallel_for(n, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
      o[i] = static_cast<uint8_t>((!x || (i < xn && x[i])) && (!y || (i < yn && y[i])));
  });
  return out;
}

void carry_validity(Column& out, ByteBuffer validity) {
  if (validity.size() == 0) return;
  // The flags are sized to the column's length before being attached.
  validity.resize(out.len);
  out.validity.emplace(std::move(validity));
}

}  // namespace sorvan
