// The one way to read a frame column across its blocks.
//
// A frame column spans several blocks. ColumnPieces describes it without
// copying: one contiguous data range per block, the element index at which
// each range starts, and the range's NULL flags when its block has any. The
// reductions, comparison kernels and column functions walk these ranges on
// the data-parallel pool, so a column is never gathered into one buffer just
// to be read once; where a kernel does need one array, joined_column copies
// the pieces into a Column. The double reading (column_f64_at), the count of
// valid cells, the one name lookup (find_column) and
// FlatColumn, the random-access row view the hash kernels probe, live here
// too. Text read piece by piece or cell by cell: engine/frame/text_view.h;
// FlatColumn's rows read in place without its copy: engine/frame/block_cells.h.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/ascii.h"
#include "engine/base/buffer.h"
#include "engine/base/parallel.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/frame/schema.h"

namespace sorvan {

// One column of a frame as a list of per-block data ranges (for text: the
// rows of each block, their bytes and offsets those of piece.column).
struct ColumnPieces {
  struct Piece {
    const uint8_t* data = nullptr;   // the block column's data bytes
    uint64_t start = 0;              // index of its first element in the frame
    uint64_t count = 0;              // elements it holds
    uint64_t row = 0;                // frame row of its first element
    std::size_t block = 0;           // index of its block in the frame
    const uint8_t* valid = nullptr;  // one byte per element (0 = NULL), or none
    const Column* column = nullptr;  // the block's column it reads
  };
  ColumnType dtype;
  std::size_t index = 0;      // schema position of the column (column_pieces_at)
  uint64_t width = 8;         // bytes per element: 8, or 1 for Boolean (0 for text)
  uint64_t elements = 0;      // sum of the pieces' counts
  bool nullable = false;      // some piece has NULL flags
  std::vector<Piece> pieces;  // block order

  // Calls fn(piece_data, local_begin, local_end, global_begin) for every part
  // of [begin, end) in piece order.
  template <class Fn>
  void for_range(uint64_t begin, uint64_t end, Fn&& fn) const;
  // The same with the piece's NULL flags (nullptr when it has none) as the
  // first argument.
  template <class Fn>
  void for_range_valid(uint64_t begin, uint64_t end, Fn&& fn) const;
  // Calls fn(b, e, values, valid) for each run of elements [b, e) of
  // [begin, end) that one piece holds: `values` points at element b read as
  // T (the caller checks the pieces hold T), `valid` at its NULL flag
  // (nullptr: the piece has none).
  template <class T, class Fn>
  void for_runs(uint64_t begin, uint64_t end, Fn&& fn) const;
  // Copies elements [begin, end) to `out` (width bytes each) and, when
  // valid_out is given, their NULL flags as 0/1 (1 in pieces without flags).
  void copy_range(uint64_t begin, uint64_t end, void* out, uint8_t* valid_out) const;
};

// How a name picks a schema column. This is the one rule of the engine for
// "which column has this name"; the callers differ only in this setting:
enum class NameMatch : uint8_t {
  // The first column whose name has the same bytes (frames: the exports and
  // the column readers name columns exactly).
  Exact,
  // The exact name first; else the first column whose name equals it with
  // ASCII letters taken without regard to case (SQL binding and the lazy
  // plans: `SELECT NAME` finds a column "name" unless one is called "NAME").
  ExactThenAnyCase,
  // The exact name first; else the one name equal to it without regard to
  // ASCII case, and none when several are (the MySQL writer matching a
  // frame's columns to a table's: a server compares names without case, so
  // two candidates leave the column unknown rather than guessed).
  ExactThenUniqueAnyCase,
};

// Which of `count` names (name_at(i) the i-th) `name` picks under `match`.
template <class NameAt>
std::optional<std::size_t> find_name(std::size_t count, NameAt&& name_at, std::string_view name, NameMatch match) {
  for (std::size_t i = 0; i < count; ++i)
    if (std::string_view(name_at(i)) == name) return i;
  if (match == NameMatch::Exact) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < count; ++i) {
    if (!ascii_iequals(name_at(i), name)) continue;
    if (match == NameMatch::ExactThenAnyCase) return i;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// The schema column `name` picks under `match`, among the columns that have
// both a name and a type (Schema::paired_count).
std::optional<std::size_t> find_column(const Schema& schema, std::string_view name,
                                       NameMatch match = NameMatch::Exact);

// The first schema column named `name` (byte comparison). Fixed-width kinds
// count data bytes / width elements per block, capped at the block's rows; a
// block that lacks the column or holds none of its elements gives no piece.
// Text columns give no pieces. Error "Column '{}' not found".
Result<ColumnPieces> column_pieces(const Frame& frame, std::string_view name);
// The same by schema position (the caller checks the position exists).
ColumnPieces column_pieces_at(const Frame& frame, std::size_t index);

// The column named `name` in every block (looked up among the block's own
// names), in block order, every block giving a piece (empty ones included);
// dtype is the first block's type (the caller checks each piece's
// column->dtype). A block without it gives "Column '{}' not found in block".
// Fixed-width pieces hold as many elements as their data holds (at most the
// column's length); Utf8/Json pieces need offsets ("Column '{}' has no
// offsets (corrupted Utf8)") and hold as many rows as those cover; no piece
// holds more elements than its NULL flags. `nullable` is set when any
// block's column has NULL flags.
Result<ColumnPieces> block_column_pieces(const Frame& frame, std::string_view name);

// The NULL flags of the pieces joined in element order, or nullopt when no
// piece has any.
std::optional<ByteBuffer> joined_validity(const ColumnPieces& c);

// The pieces as one column of c.elements rows: the only piece's column
// itself, or the pieces' elements copied into `store` (text offsets rebased
// to start at 0). Fails when joined text would reach 4 GiB.
Result<const Column*> joined_column(const ColumnPieces& c, Column& store);

// The valid elements of a column in one piece held in `storage` (the input
// itself, copied, when it has no NULL flags).
ColumnPieces valid_pieces(const ColumnPieces& c, ByteBuffer& storage);

// The cells of schema column `index` that hold a value (every type; a block
// lacking the column contributes nothing).
uint64_t valid_cell_count(const Frame& frame, std::size_t index);

// A column read as doubles: either viewed in place or held in `owned`.
struct F64Values {
  Buffer<double> owned;
  const double* ptr = nullptr;
  std::size_t size = 0;
  // One byte per value (0 = NULL) when some value is NULL; empty otherwise.
  ByteBuffer validity;
  std::span<const double> span() const { return {ptr, size}; }
  bool has_nulls() const { return validity.size() != 0; }
};

// Which rows a column read as doubles has.
enum class F64Rows : uint8_t {
  // The elements the blocks hold (the pieces).
  Held,
  // Exactly the frame's total_rows. Rows no block supplies (a block lacks the
  // column, holds fewer values than rows, or holds a type other than the
  // schema's) read 0.0 and, with `with_validity`, are NULL.
  Frame,
};

// The divisor that turns a stored integer of type `t` into its value: 10^s
// for Decimal(s), 1 for every other type. A Decimal cell reads as
// static_cast<double>(unscaled) / decimal_divisor(t), the aggregates' reading
// too.
inline double decimal_divisor(ColumnType t) {
  return t.tag == TypeTag::Decimal ? power_of_ten(t.scale) : 1.0;
}

// Whether the engine reads type `t` as numbers: Int64, Float64 and Decimal.
bool reads_as_f64(ColumnType t);
// ok when reads_as_f64(t); otherwise the one refusal of every numeric reader,
// a Type error "Column '{name}' is {type}; a numeric column is required".
Status require_f64_column(ColumnType t, std::string_view name);

// Schema column `index` as doubles: Int64 converted to the nearest double,
// Float64 as stored (NaN and infinities included), Decimal(s) as its value
// (unscaled / 10^s, see decimal_divisor). Any other type (Boolean, Date,
// Timestamp, Utf8, Json) is refused with require_f64_column's error naming the
// schema column. NULL rows give whatever their slot holds; with
// `with_validity` their flags come along in `validity` (left empty when every
// row holds a value). With `in_place`, a Float64 column held in one piece that
// covers every row is viewed instead of copied. The caller checks `index`
// exists.
Result<F64Values> column_f64_at(const Frame& frame, std::size_t index, F64Rows rows, bool in_place,
                                bool with_validity = false);

// One double per row of the named column, in block order, read as
// column_f64_at reads it (NULL rows give whatever their slot holds). Errors
// "Column '{}' not found"; the refusal of a type not read as numbers.
Result<Buffer<double>> column_as_f64(const Frame& frame, std::string_view name);

// The doubles of the named column's valid rows only, read as column_f64_at
// reads them. Errors as column_as_f64.
Result<Buffer<double>> valid_values_f64(const Frame& frame, std::string_view name);

// The flags that are 1 where both inputs hold a value (one byte per row for
// n rows); empty when neither input has flags.
ByteBuffer both_valid(const ByteBuffer* a, const ByteBuffer* b, std::size_t n);
// Attaches flags to a computed column (nothing when `validity` is empty).
void carry_validity(Column& out, ByteBuffer validity);

// The rows of one block's column that can be read safely and, for text, the
// byte range [first, last) they hold; damaged offsets read as no rows. For
// fixed-width columns first is 0 and last the bytes of the rows.
struct ReadableRows {
  uint64_t n = 0;
  uint64_t first = 0, last = 0;
};

inline ReadableRows readable_rows(const Block& b, const Column& c, bool text, std::size_t width) {
  uint64_t n = std::min<uint64_t>(c.len, b.rows);
  if (text) {
    if (!c.offsets || c.offsets->size() < n + 1) n = c.offsets && !c.offsets->empty() ? c.offsets->size() - 1 : 0;
    uint32_t first = n ? (*c.offsets)[0] : 0;
    uint32_t last = n ? (*c.offsets)[n] : 0;
    if (last < first || last > c.data.size()) n = 0, first = last = 0;
    return {n, first, last};
  }
  n = std::min<uint64_t>(n, c.data.size() / width);
  return {n, 0, n * width};
}

// One column of a frame addressed by a frame-wide row number. A frame of one
// block is read in place; a frame of several blocks is copied once into
// contiguous buffers (text offsets widened to 64 bits, so no size limit).
// in_place() may instead read a frame of equal power-of-two blocks where they
// lie (row r is row r % B of block r / B): no copy, and the same cell for
// every row as of(); raw() is then null, so callers that read raw() directly
// must take their per-row road.
class FlatColumn {
 public:
  FlatColumn() = default;
  FlatColumn(const FlatColumn&) = delete;
  FlatColumn& operator=(const FlatColumn&) = delete;
  FlatColumn(FlatColumn&&) = default;
  FlatColumn& operator=(FlatColumn&&) = default;

  static FlatColumn of(const Frame& frame, std::size_t index) {
    FlatColumn f;
    f.dtype_ = frame.schema->column_types[index];
    f.len_ = frame.total_rows;
    if (frame.blocks.size() == 1 && index < frame.blocks[0].columns.size()) {
      const Column& c = frame.blocks[0].columns[index];
      f.data_ = c.data.data();
      f.data_size_ = c.data.size();
      if (c.offsets) { f.off32_ = c.offsets->data(); f.off_count_ = c.offsets->size(); }
      if (c.validity) { f.valid_ = c.validity->data(); f.valid_size_ = c.validity->size(); }
      f.len_ = std::min<uint64_t>(f.len_, c.len);
      return f;
    }
    // Each block's rows and bytes are found first (damaged offsets read as
    // empty, as below); the blocks are then copied into place in parallel.
    struct Part {
      uint64_t n = 0, first = 0, last = 0, row_at = 0, byte_at = 0;
    };
    const bool text = f.dtype_.is_variable();
    const std::size_t width = f.dtype_.is_boolean() ? 1 : 8;
    const std::size_t nb = frame.blocks.size();
    std::vector<Part> parts(nb);
    bool any_valid = false;
    uint64_t rows = 0, bytes = 0;
    for (std::size_t k = 0; k < nb; ++k) {
      const Block& b = frame.blocks[k];
      if (index >= b.columns.size()) continue;
      const Column& c = b.columns[index];
      any_valid = any_valid || c.validity.has_value();
      Part& p = parts[k];
      const ReadableRows rr = readable_rows(b, c, text, width);
      const uint64_t n = rr.n;
      p.first = rr.first;
      p.last = rr.last;
      p.n = n;
      p.row_at = rows;
      p.byte_at = bytes;
      rows += n;
      bytes += p.last - p.first;
    }
    f.own_data_.resize(bytes);
    if (text) {
      f.own_off_.resize(rows + 1);
      f.own_off_[0] = 0;
    }
    if (any_valid) f.own_valid_.resize(rows);
    parallel_for(nb, 16, [&](std::size_t kb, std::size_t ke) {
      for (std::size_t k = kb; k < ke; ++k) {
        const Part& p = parts[k];
        if (p.n == 0 || index >= frame.blocks[k].columns.size()) continue;
        const Column& c = frame.blocks[k].columns[index];
        if (p.last > p.first) std::memcpy(f.own_data_.data() + p.byte_at, c.data.data() + p.first, p.last - p.first);
        if (text) {
          const uint32_t* o = c.offsets->data();
          uint64_t* out = f.own_off_.data() + p.row_at;
          const uint32_t first = static_cast<uint32_t>(p.first), last = static_cast<uint32_t>(p.last);
          for (uint64_t i = 1; i <= p.n; ++i) out[i] = p.byte_at + (std::clamp(o[i], first, last) - first);
        }
        if (any_valid) {
          uint8_t* v = f.own_valid_.data() + p.row_at;
          const uint64_t have = c.validity ? std::min<uint64_t>(p.n, c.validity->size()) : 0;
          if (have) std::memcpy(v, c.validity->data(), have);
          if (have < p.n) std::memset(v + have, 1, p.n - have);
        }
      }
    });
    f.len_ = rows;
    f.data_ = f.own_data_.data();
    f.data_size_ = f.own_data_.size();
    if (text) { f.off64_ = f.own_off_.data(); f.off_count_ = f.own_off_.size(); }
    if (any_valid) { f.valid_ = f.own_valid_.data(); f.valid_size_ = f.own_valid_.size(); }
    return f;
  }

  // Whether `nb` blocks holding rows_of(k) rows each have the shape
  // in_place() reads where it lies: B rows each (B a power of two from 64 up
  // to 2^31), the last holding 1 to B rows. One block always is read in place.
  template <class RowsOf>
  static bool equal_power_of_two_blocks(std::size_t nb, RowsOf&& rows_of) {
    if (nb < 2) return true;
    const uint64_t B = rows_of(0);
    if (B < 64 || (B & (B - 1)) != 0 || B > (uint64_t{1} << 31)) return false;
    for (std::size_t k = 0; k < nb; ++k) {
      const uint64_t n = rows_of(k);
      if (k + 1 < nb ? n != B : (n == 0 || n > B)) return false;
    }
    return true;
  }

  // The view of() gives, except that a frame whose blocks all hold the
  // column's rows in full, B rows each (B a power of two; the last block at
  // most B), is read where it lies instead of copied.
  static FlatColumn in_place(const Frame& frame, std::size_t index) {
    const std::size_t nb = frame.blocks.size();
    if (nb < 2) return of(frame, index);
    const ColumnType dtype = frame.schema->column_types[index];
    const bool text = dtype.is_variable();
    const std::size_t width = dtype.is_boolean() ? 1 : 8;
    const uint64_t B = frame.blocks[0].rows;
    // The rows of() would take from block k, or UINT64_MAX when its bytes
    // are damaged (of() then drops rows, which a fixed stride cannot).
    auto rows_of = [&](std::size_t k) -> uint64_t {
      const Block& b = frame.blocks[k];
      if (index >= b.columns.size()) return UINT64_MAX;
      const Column& c = b.columns[index];
      uint64_t n = std::min<uint64_t>(c.len, b.rows);
      if (text) {
        if (!c.offsets || c.offsets->size() < n + 1) return UINT64_MAX;
        if (n && ((*c.offsets)[n] < (*c.offsets)[0] || (*c.offsets)[n] > c.data.size())) return UINT64_MAX;
      } else if (c.data.size() / width < n) {
        return UINT64_MAX;
      }
      return n;
    };
    if (!equal_power_of_two_blocks(nb, [&](std::size_t k) { return k == 0 ? B : rows_of(k); }) || rows_of(0) != B)
      return of(frame, index);
    std::vector<Segment> segs(nb);
    bool any_valid = false;
    for (std::size_t k = 0; k < nb; ++k) {
      const uint64_t n = rows_of(k);
      const Column& c = frame.blocks[k].columns[index];
      Segment& s = segs[k];
      s.data = c.data.data();
      if (text) {
        s.off = c.offsets->data();
        s.first = (*c.offsets)[0];
        s.last = (*c.offsets)[n];
      }
      if (c.validity) {
        s.valid = c.validity->data();
        s.valid_n = static_cast<uint32_t>(std::min<uint64_t>(n, c.validity->size()));
        any_valid = true;
      }
    }
    FlatColumn f;
    f.dtype_ = dtype;
    f.len_ = (nb - 1) * B + rows_of(nb - 1);
    f.segs_ = std::move(segs);
    f.shift_ = static_cast<unsigned>(__builtin_ctzll(B));
    f.seg_mask_ = B - 1;
    f.seg_valid_ = any_valid;
    return f;
  }

  ColumnType dtype() const { return dtype_; }
  uint64_t len() const { return len_; }
  bool has_validity() const { return valid_ != nullptr || seg_valid_; }
  uint8_t valid(uint64_t r) const {
    if (!segs_.empty()) {
      if (!seg_valid_ || r >= len_) return 1;
      const Segment& s = segs_[r >> shift_];
      const uint64_t i = r & seg_mask_;
      return !s.valid || i >= s.valid_n ? 1 : (s.valid[i] ? 1 : 0);
    }
    return !valid_ || r >= valid_size_ ? 1 : (valid_[r] ? 1 : 0);
  }
  const uint8_t* raw() const { return data_; }
  std::size_t raw_size() const { return data_size_; }
  // Read in place from equal blocks (in_place()); raw() is null then.
  bool segmented() const { return !segs_.empty(); }
  // The 8-byte slot of row r < len() of a segmented view, unchecked.
  uint64_t seg_u64(uint64_t r) const {
    uint64_t v;
    std::memcpy(&v, segs_[r >> shift_].data + (r & seg_mask_) * 8, 8);
    return v;
  }

  // The 8-byte slot of row r (0 beyond the data).
  int64_t i64(uint64_t r) const {
    if (!segs_.empty()) return r < len_ ? static_cast<int64_t>(seg_u64(r)) : 0;
    if ((r + 1) * 8 > data_size_) return 0;
    int64_t v;
    std::memcpy(&v, data_ + r * 8, 8);
    return v;
  }
  double f64(uint64_t r) const {
    if (!segs_.empty()) return r < len_ ? std::bit_cast<double>(seg_u64(r)) : 0.0;
    if ((r + 1) * 8 > data_size_) return 0.0;
    double v;
    std::memcpy(&v, data_ + r * 8, 8);
    return v;
  }
  uint8_t byte(uint64_t r) const {
    if (!segs_.empty()) return r < len_ ? segs_[r >> shift_].data[r & seg_mask_] : 0;
    return r < data_size_ ? data_[r] : 0;
  }
  // The bytes of text row r; empty when the offsets do not cover it.
  [[gnu::always_inline]] std::string_view text(uint64_t r) const {
    if (!segs_.empty()) {
      // As of() reads a copied block: offsets held to the block's own span.
      if (r >= len_) return {};
      const Segment& s = segs_[r >> shift_];
      const uint64_t i = r & seg_mask_;
      const uint32_t a = std::clamp(s.off[i], s.first, s.last), b = std::clamp(s.off[i + 1], s.first, s.last);
      if (b < a) return {};
      return {reinterpret_cast<const char*>(s.data) + a, static_cast<std::size_t>(b - a)};
    }
    if (r + 1 >= off_count_) return {};
    uint64_t a, b;
    if (off32_) { a = off32_[r]; b = off32_[r + 1]; }
    else if (off64_) { a = off64_[r]; b = off64_[r + 1]; }
    else return {};
    if (b < a || b > data_size_) return {};
    return {reinterpret_cast<const char*>(data_) + a, static_cast<std::size_t>(b - a)};
  }

 private:
  // One block of a segmented view.
  struct Segment {
    const uint8_t* data = nullptr;
    const uint32_t* off = nullptr;    // text: the block's offsets
    const uint8_t* valid = nullptr;   // NULL flags, or none
    uint32_t first = 0, last = 0;     // text: the block's byte span
    uint32_t valid_n = 0;             // flags held (rows past them are valid)
  };

  ColumnType dtype_;
  uint64_t len_ = 0;
  const uint8_t* data_ = nullptr;
  std::size_t data_size_ = 0;
  const uint32_t* off32_ = nullptr;
  const uint64_t* off64_ = nullptr;
  std::size_t off_count_ = 0;
  const uint8_t* valid_ = nullptr;
  std::size_t valid_size_ = 0;
  ByteBuffer own_data_;
  Buffer<uint64_t> own_off_;
  ByteBuffer own_valid_;
  std::vector<Segment> segs_;
  unsigned shift_ = 0;
  uint64_t seg_mask_ = 0;
  bool seg_valid_ = false;
};

// ---- implementation of the templates ------------------------------------------
template <class Fn>
void ColumnPieces::for_range(uint64_t begin, uint64_t end, Fn&& fn) const {
  for_range_valid(begin, end, [&](const uint8_t*, const uint8_t* d, uint64_t b, uint64_t e, uint64_t g) {
    fn(d, b, e, g);
  });
}

template <class Fn>
void ColumnPieces::for_range_valid(uint64_t begin, uint64_t end, Fn&& fn) const {
  if (begin >= end || pieces.empty()) return;
  // First piece whose range reaches past `begin`.
  std::size_t lo = 0, hi = pieces.size();
  while (lo + 1 < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (pieces[mid].start <= begin) lo = mid; else hi = mid;
  }
  for (std::size_t p = lo; p < pieces.size() && pieces[p].start < end; ++p) {
    const Piece& pc = pieces[p];
    uint64_t b = begin > pc.start ? begin - pc.start : 0;
    uint64_t e = std::min(pc.count, end - pc.start);
    if (b < e) fn(pc.valid, pc.data, b, e, pc.start + b);
  }
}

template <class T, class Fn>
void ColumnPieces::for_runs(uint64_t begin, uint64_t end, Fn&& fn) const {
  for_range_valid(begin, end, [&](const uint8_t* v, const uint8_t* d, uint64_t b, uint64_t e, uint64_t g) {
    fn(g, g + (e - b), reinterpret_cast<const T*>(d) + b, v ? v + b : nullptr);
  });
}

inline void ColumnPieces::copy_range(uint64_t begin, uint64_t end, void* out, uint8_t* valid_out) const {
  uint8_t* dst = static_cast<uint8_t*>(out);
  for_range_valid(begin, end, [&](const uint8_t* v, const uint8_t* d, uint64_t b, uint64_t e, uint64_t g) {
    const uint64_t m = e - b, at = g - begin;
    std::memcpy(dst + at * width, d + b * width, m * width);
    if (!valid_out) return;
    if (v) {
      for (uint64_t j = 0; j < m; ++j) valid_out[at + j] = v[b + j] != 0;
    } else {
      std::memset(valid_out + at, 1, m);
    }
  });
}

}  // namespace sorvan
