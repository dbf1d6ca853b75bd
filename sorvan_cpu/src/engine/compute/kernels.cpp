/*
 * Builds comparison masks and filters rows by mask. A compare call turns a flat array, or a column
 * split into pieces, into one byte per row (1 where `op` holds) by running one loop per operator
 * over 65536-row chunks in parallel. filter_frame counts each block's kept rows and hands the
 * block with its slice of the mask to filter_block. filter_block plans the chunks' output starts
 * once and filters every column against that one plan. Each kept row is copied in order, together
 * with its text bytes and validity byte.
 */
#include "engine/compute/kernels.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/parallel.h"

namespace sorvan {

namespace {

// Rows per parallel task. The mask filters use the same value as their chunk size, so a chunk's
// rows are [k*kGrain, (k+1)*kGrain).
constexpr std::size_t kGrain = 1 << 16;

struct OpEq { template <class T> bool operator()(T a, T b) const { return a == b; } };
// Written as the negation of ==, so a NaN operand gives 1 here and 0 for every other operator.
struct OpNeq { template <class T> bool operator()(T a, T b) const { return !(a == b); } };
struct OpGt { template <class T> bool operator()(T a, T b) const { return a > b; } };
struct OpGte { template <class T> bool operator()(T a, T b) const { return a >= b; } };
struct OpLt { template <class T> bool operator()(T a, T b) const { return a < b; } };
struct OpLte { template <class T> bool operator()(T a, T b) const { return a <= b; } };

// Calls fn with the functor of `op` so the loops below compile per operator.
template <class Fn>
void with_op(CompareOp op, Fn&& fn) {
  switch (op) {
    case CompareOp::Eq: fn(OpEq{}); break;
    case CompareOp::Neq: fn(OpNeq{}); break;
    case CompareOp::Gt: fn(OpGt{}); break;
    case CompareOp::Gte: fn(OpGte{}); break;
    case CompareOp::Lt: fn(OpLt{}); break;
    case CompareOp::Lte: fn(OpLte{}); break;
  }
}

template <class T, class Cmp>
void fill_scalar(uint8_t* out, const T* v, std::size_t n, T s, Cmp cmp) {
  for (std::size_t j = 0; j < n; ++j) out[j] = cmp(v[j], s) ? 1 : 0;
}

template <class T, class Cmp>
void fill_pair(uint8_t* out, const T* l, const T* r, std::size_t n, Cmp cmp) {
  for (std::size_t j = 0; j < n; ++j) out[j] = cmp(l[j], r[j]) ? 1 : 0;
}

template <class T>
ByteBuffer scalar_mask(const T* values, std::size_t n, CompareOp op, T scalar) {
  ByteBuffer mask(n);
  uint8_t* out = mask.data();
  with_op(op, [&](auto cmp) {
    parallel_for(n, kGrain, [&](std::size_t b, std::size_t e) { fill_scalar(out + b, values + b, e - b, scalar, cmp); });
  });
  return mask;
}

template <class T>
Result<ByteBuffer> pair_mask(const T* l, std::size_t ln, const T* r, std::size_t rn, CompareOp op) {
  if (ln != rn) return make_error(fmt::format("Filter length mismatch: {} vs {}", ln, rn));
  ByteBuffer mask(ln);
  uint8_t* out = mask.data();
  with_op(op, [&](auto cmp) {
    parallel_for(ln, kGrain, [&](std::size_t b, std::size_t e) { fill_pair(out + b, l + b, r + b, e - b, cmp); });
  });
  return mask;
}

// `c.for_range` hands each piece's bytes `d`, the local range [lb, le) and the global row `g` of
// `lb`, so writes go to out + g and the pieces' boundaries need not match the task's.
template <class T>
ByteBuffer pieces_scalar_mask(const ColumnPieces& c, CompareOp op, T scalar) {
  ByteBuffer mask(c.elements);
  advise_huge_pages(mask.data(), c.elements);
  uint8_t* out = mask.data();
  with_op(op, [&](auto cmp) {
    parallel_for(c.elements, kGrain, [&](std::size_t b, std::size_t e) {
      c.for_range(b, e, [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t g) {
        fill_scalar(out + g, reinterpret_cast<const T*>(d) + lb, le - lb, scalar, cmp);
      });
    });
  });
  return mask;
}

template <class T>
ByteBuffer pieces_pair_mask(const ColumnPieces& l, const ColumnPieces& r, CompareOp op) {
  // Sized from the left side only; compare_pieces has already checked that both sides have the
  // same number of elements.
  ByteBuffer mask(l.elements);
  uint8_t* out = mask.data();
  with_op(op, [&](auto cmp) {
    parallel_for(l.elements, kGrain, [&](std::size_t b, std::size_t e) {
      l.for_range(b, e, [&](const uint8_t* ld, uint64_t lb, uint64_t le, uint64_t g) {
        const T* lv = reinterpret_cast<const T*>(ld) + lb;
        // The right column may be split at other rows, so the left run's global rows [g, g + (le -
        // lb)) are walked again over the right pieces, and rg - g offsets into the left run.
        r.for_range(g, g + (le - lb), [&](const uint8_t* rd, uint64_t rb, uint64_t re, uint64_t rg) {
          fill_pair(out + rg, lv + (rg - g), reinterpret_cast<const T*>(rd) + rb, re - rb, cmp);
        });
      });
    });
  });
  return mask;
}

}  // namespace

std::optional<CompareOp> compare_op_from_code(uint32_t code) {
  // Codes 0 to 5 are cast straight to the enum; any larger code gives no operator.
  if (code > 5) return std::nullopt;
  return static_cast<CompareOp>(code);
}

ByteBuffer compare_column_scalar(const double* values, std::size_t n, CompareOp op, double scalar) {
  return scalar_mask<double>(values, n, op, scalar);
}

ByteBuffer compare_column_scalar(const int64_t* values, std::size_t n, int64_t scalar, CompareOp op) {
  return scalar_mask<int64_t>(values, n, op, scalar);
}

Result<ByteBuffer> compare_columns(const double* left, std::size_t left_n, const double* right, std::size_t right_n,
                                   CompareOp op) {
  return pair_mask<double>(left, left_n, right, right_n, op);
}

Result<ByteBuffer> compare_columns(const int64_t* left, std::size_t left_n, const int64_t* right,
                                   std::size_t right_n, CompareOp op) {
  return pair_mask<int64_t>(left, left_n, right, right_n, op);
}

ByteBuffer compare_pieces_scalar(const ColumnPieces& c, CompareOp op, double scalar) {
  return pieces_scalar_mask<double>(c, op, scalar);
}

ByteBuffer compare_pieces_scalar(const ColumnPieces& c, CompareOp op, int64_t scalar) {
  return pieces_scalar_mask<int64_t>(c, op, scalar);
}

Result<ByteBuffer> compare_pieces(const ColumnPieces& left, const ColumnPieces& right, CompareOp op) {
  if (left.elements != right.elements)
    return make_error(fmt::format("Filter length mismatch: {} vs {}", left.elements, right.elements));
  // The left dtype picks the element type for both sides, and every type other than Float64 is
  // read as 64-bit integers.
  if (left.dtype.tag == TypeTag::Float64) return pieces_pair_mask<double>(left, right, op);
  return pieces_pair_mask<int64_t>(left, right, op);
}

int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double past INT64_MAX, so >= is used, and 1e19 gives INT64_MAX. -2^63 is
  // exact, so only values below it saturate. NaN gives 0.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// ---- mask filters --------------------------------------------------------------

namespace {

// Start of each chunk's output rows: chunk k covers mask rows
// [k*grain, (k+1)*grain) and writes from out_start[k].
struct ChunkPlan {
  std::size_t grain = 0;
  std::vector<uint64_t> out_start;  // chunks + 1 entries
  std::size_t chunks() const { return out_start.size() - 1; }
};

// Counts each chunk's kept rows in parallel into out_start[k + 1], then takes a running sum. For
// example, 150000 rows make 3 chunks; kept counts 10, 0 and 5 give out_start [0, 10, 10, 15].
ChunkPlan plan_chunks(std::span<const uint8_t> mask) {
  ChunkPlan p;
  p.grain = kGrain;
  const std::size_t n = mask.size();
  const std::size_t chunks = n == 0 ? 0 : (n + p.grain - 1) / p.grain;
  p.out_start.assign(chunks + 1, 0);
  // Zero chunks for an empty mask leave out_start as {0}, so chunks() is 0.
  parallel_each(chunks, [&](std::size_t k) {
    const std::size_t b = k * p.grain, e = std::min(n, b + p.grain);
    uint64_t c = 0;
    for (std::size_t j = b; j < e; ++j) c += mask[j] != 0;
    p.out_start[k + 1] = c;
  });
  for (std::size_t k = 0; k < chunks; ++k) p.out_start[k + 1] += p.out_start[k];
  return p;
}

template <class T>
void gather_fixed(const ChunkPlan& plan, std::span<const uint8_t> mask, const T* src, T* dst) {
  const std::size_t n = mask.size();
  parallel_each(plan.chunks(), [&](std::size_t k) {
    const std::size_t b = k * plan.grain;
    std::size_t e = std::min(n, b + plan.grain);
    // Stop after the chunk's last kept row: the branch-free store below
    // writes every row, and a dropped row past the last kept one would land
    // in the next chunk's first slot.
    while (e > b && mask[e - 1] == 0) --e;
    T* o = dst + plan.out_start[k];
    for (std::size_t j = b; j < e; ++j) {
      *o = src[j];
      // Every row is written and the cursor moves only on a kept row, so a dropped row is
      // overwritten by the next kept one.
      o += mask[j] != 0;
    }
  });
}

Result<Column> filter_column(const Column& c, const ChunkPlan& plan, std::span<const uint8_t> mask, uint64_t kept) {
  const uint64_t n = mask.size();
  // n is the block's row count. The column may be longer, and only its first n rows are read.
  if (c.len < n) return make_error("Column shorter than its block");
  Column col(c.dtype);
  col.len = kept;
  if (c.dtype.is_variable()) {
    // Offsets need n + 1 entries, because row j spans [o[j], o[j+1]).
    if (!c.offsets || c.offsets->size() < n + 1) return make_error("Utf8/Json requires offsets");
    const uint32_t* o = c.offsets->data();
    if (o[n] > c.data.size()) return make_error("Offsets outside the column data");
    // Bytes each chunk keeps, then where each chunk's bytes start.
    const std::size_t chunks = plan.chunks();
    std::vector<uint64_t> byte_start(chunks + 1, 0);
    bool bad = false;
    // Checked before the parallel passes, since a decreasing pair would make the unsigned length
    // o[j+1] - o[j] wrap around.
    for (uint64_t j = 0; j < n; ++j)
      if (o[j] > o[j + 1]) { bad = true; break; }
    if (bad) return make_error("Offsets decrease");
    parallel_each(chunks, [&](std::size_t k) {
      const std::size_t b = k * plan.grain, e = std::min<std::size_t>(n, b + plan.grain);
      uint64_t bytes = 0;
      for (std::size_t j = b; j < e; ++j)
        if (mask[j]) bytes += o[j + 1] - o[j];
      byte_start[k + 1] = bytes;
    });
    for (std::size_t k = 0; k < chunks; ++k) byte_start[k + 1] += byte_start[k];
    // The output offsets are uint32_t, so the total kept text must fit in 32 bits.
    if (byte_start[chunks] > UINT32_MAX) return make_error("Column text exceeds 4 GiB in one block");
    col.data.resize(byte_start[chunks]);
    col.offsets.emplace(kept + 1);
    uint32_t* oo = col.offsets->data();
    oo[0] = 0;
    parallel_each(chunks, [&](std::size_t k) {
      const std::size_t b = k * plan.grain, e = std::min<std::size_t>(n, b + plan.grain);
      uint64_t at = byte_start[k];
      // Row numbers start at the chunk's first output row; the pre-increment writes each kept
      // row's end offset, and oo[0] = 0 gives the first start.
      uint64_t row = plan.out_start[k];
      for (std::size_t j = b; j < e; ++j) {
        if (!mask[j]) continue;
        const uint32_t len = o[j + 1] - o[j];
        if (len) std::memcpy(col.data.data() + at, c.data.data() + o[j], len);
        at += len;
        oo[++row] = static_cast<uint32_t>(at);
      }
    });
  } else {
    // Boolean cells take one byte and every other fixed type eight, copied as raw words whatever
    // their type.
    const uint64_t w = c.dtype.is_boolean() ? 1 : 8;
    if (c.data.size() < n * w) return make_error("Column data shorter than its rows");
    col.data.resize(kept * w);
    advise_huge_pages(col.data.data(), kept * w);
    if (w == 8)
      gather_fixed(plan, mask, reinterpret_cast<const uint64_t*>(c.data.data()),
                   reinterpret_cast<uint64_t*>(col.data.data()));
    else
      gather_fixed(plan, mask, c.data.data(), col.data.data());
  }
  if (c.validity) {
    if (c.validity->size() < n) return make_error("Validity shorter than its rows");
    col.validity.emplace(kept);
    // Validity is one byte per row, so it is gathered with the same plan as the data.
    gather_fixed(plan, mask, c.validity->data(), col.validity->data());
  }
  return col;
}

}  // namespace

// `kept` must equal the number of nonzero mask bytes, since the output sizes and the chunk plan's
// totals are built from it.
Result<VastaBlock> filter_block(const VastaBlock& block, std::span<const uint8_t> mask, uint64_t kept) {
  if (mask.size() != block.rows) return make_error("Mask length differs from the block rows");
  const ChunkPlan plan = plan_chunks(mask);
  VastaBlock out;
  out.column_names = block.column_names;
  out.rows = kept;
  std::vector<std::optional<Result<Column>>> cols(block.columns.size());
  // Columns are filtered in parallel. Each result sits in an optional, because Result has no empty
  // state to preallocate.
  parallel_each(block.columns.size(), [&](std::size_t i) { cols[i].emplace(filter_column(block.columns[i], plan, mask, kept)); });
  out.columns.reserve(cols.size());
  for (auto& r : cols) {
    // The first failing column in schema order decides the error, whatever order the threads
    // finished in.
    if (!r->ok()) return r->take_error();
    out.columns.push_back(std::move(*r).value());
  }
  return out;
}

Result<Frame> filter_frame(const Frame& data, std::span<const uint8_t> mask) {
  if (mask.size() != data.total_rows)
    return make_error(fmt::format("Mask length {} != DataFrame length {}", mask.size(), data.total_rows));
  Frame out;
  out.schema = data.schema;
  uint64_t p = 0;
  for (const auto& b : data.blocks) {
    // Written as a subtraction so the sum p + b.rows cannot overflow.
    if (b.rows > mask.size() - p) return make_error("Blocks hold more rows than the frame");
    auto part = mask.subspan(p, b.rows);
    p += b.rows;
    const uint64_t kept = parallel_reduce<uint64_t>(
        part.size(), kGrain, 0,
        [&](std::size_t s, std::size_t e) {
          uint64_t c = 0;
          for (std::size_t j = s; j < e; ++j) c += part[j] != 0;
          return c;
        },
        [](uint64_t l, uint64_t r) { return l + r; });
    // A block with no kept rows is left out of the output entirely, rather than kept as an empty
    // block.
    if (kept == 0) continue;
    SV_ASSIGN(VastaBlock fb, filter_block(b, part, kept));
    out.total_rows += kept;
    out.blocks.push_back(std::move(fb));
  }
  return out;
}

}  // namespace sorvan
