#include "engine/compute/compare.h"

#include <fmt/format.h>

#include <emmintrin.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <type_traits>

#include "engine/base/bit_bytes.h"
#include "engine/base/parallel.h"
#include "engine/base/shared_store.h"
#include "engine/base/huge_pages.h"

namespace sorvan {

namespace {


struct OpEq { template <class T> bool operator()(T a, T b) const { return a == b; } };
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

// The SSE2 comparison of each operator (ordered where the scalar one is
// false on NaN, unordered for Neq, which NaN satisfies).
inline __m128d sse_compare(OpEq, __m128d a, __m128d b) { return _mm_cmpeq_pd(a, b); }
inline __m128d sse_compare(OpNeq, __m128d a, __m128d b) { return _mm_cmpneq_pd(a, b); }
inline __m128d sse_compare(OpGt, __m128d a, __m128d b) { return _mm_cmpgt_pd(a, b); }
inline __m128d sse_compare(OpGte, __m128d a, __m128d b) { return _mm_cmpge_pd(a, b); }
inline __m128d sse_compare(OpLt, __m128d a, __m128d b) { return _mm_cmplt_pd(a, b); }
inline __m128d sse_compare(OpLte, __m128d a, __m128d b) { return _mm_cmple_pd(a, b); }

// Doubles eight at a time: four two-lane comparisons give eight bits, which
// become eight mask bytes in one store.
template <class Cmp>
void fill_scalar(uint8_t* out, const double* v, std::size_t n, double s, Cmp cmp) {
  const __m128d sv = _mm_set1_pd(s);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    unsigned bits = 0;
    for (int q = 0; q < 4; ++q)
      bits |= static_cast<unsigned>(_mm_movemask_pd(sse_compare(cmp, _mm_loadu_pd(v + j + 2 * q), sv))) << (2 * q);
    std::memcpy(out + j, &kBitBytes.v[bits], 8);
  }
  for (; j < n; ++j) out[j] = cmp(v[j], s) ? 1 : 0;
}

template <class T, class Cmp>
void fill_pair(uint8_t* out, const T* l, const T* r, std::size_t n, Cmp cmp) {
  for (std::size_t j = 0; j < n; ++j) out[j] = cmp(l[j], r[j]) ? 1 : 0;
}

// mask[j] &= (valid[j] != 0) over n rows.
void and_valid(uint8_t* mask, const uint8_t* valid, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) mask[j] &= static_cast<uint8_t>(valid[j] != 0);
}

// The mask of values OP scalar, rows whose element is NULL cleared in the
// same pass (while the range's mask bytes are in cache).
template <class T>
ByteBuffer pieces_scalar_mask(const ColumnPieces& c, CompareOp op, T scalar) {
  ByteBuffer mask(c.elements);
  advise_huge_pages(mask.data(), c.elements);
  uint8_t* out = mask.data();
  with_op(op, [&](auto cmp) {
    parallel_for(c.elements, kRowGrain, [&](std::size_t b, std::size_t e) {
      c.for_range_valid(b, e, [&](const uint8_t* v, const uint8_t* d, uint64_t lb, uint64_t le, uint64_t g) {
        fill_scalar(out + g, reinterpret_cast<const T*>(d) + lb, le - lb, scalar, cmp);
        if (v) and_valid(out + g, v + lb, le - lb);
      });
    });
  });
  return mask;
}

// Drops the rows whose element is NULL from a mask over the pieces of c
// (nothing to do, and no pass, when no piece has NULL flags). The frame's
// rows are split evenly, however small its blocks.
void clear_nulls(const ColumnPieces& c, uint8_t* mask) {
  if (!c.nullable) return;
  parallel_for(c.elements, kRowGrain, [&](std::size_t b, std::size_t e) {
    c.for_range_valid(b, e, [&](const uint8_t* v, const uint8_t*, uint64_t lb, uint64_t le, uint64_t g) {
      if (v) and_valid(mask + g, v + lb, le - lb);
    });
  });
}

template <class T>
ByteBuffer pieces_pair_mask(const ColumnPieces& l, const ColumnPieces& r, CompareOp op) {
  ByteBuffer mask(l.elements);
  uint8_t* out = mask.data();
  with_op(op, [&](auto cmp) {
    parallel_for(l.elements, kRowGrain, [&](std::size_t b, std::size_t e) {
      l.for_range(b, e, [&](const uint8_t* ld, uint64_t lb, uint64_t le, uint64_t g) {
        const T* lv = reinterpret_cast<const T*>(ld) + lb;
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
  if (code > 5) return std::nullopt;
  return static_cast<CompareOp>(code);
}

ByteBuffer compare_pieces_scalar(const ColumnPieces& c, CompareOp op, double scalar) {
  return pieces_scalar_mask<double>(c, op, scalar);
}

ByteBuffer compare_pieces_scalar(const ColumnPieces& c, CompareOp op, int64_t scalar) {
  return pieces_scalar_mask<int64_t>(c, op, scalar);
}

ByteBuffer compare_int_pieces_with_f64(const ColumnPieces& c, CompareOp op, double scalar) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // A whole number inside the Int64 range compares as that integer.
  if (scalar == std::trunc(scalar) && scalar >= -kTwo63 && scalar < kTwo63)
    return compare_pieces_scalar(c, op, static_cast<int64_t>(scalar));
  // Otherwise the result is either the same for every row (NaN, or beyond
  // the range) or the comparison with the neighbouring integer.
  std::optional<bool> every;
  std::optional<int64_t> as_int;
  CompareOp int_op = op;
  if (std::isnan(scalar)) {
    every = op == CompareOp::Neq;
  } else if (scalar >= kTwo63 || scalar < -kTwo63) {
    const bool above = scalar > 0;  // every value lies below the operand
    switch (op) {
      case CompareOp::Eq: every = false; break;
      case CompareOp::Neq: every = true; break;
      case CompareOp::Gt:
      case CompareOp::Gte: every = !above; break;
      case CompareOp::Lt:
      case CompareOp::Lte: every = above; break;
    }
  } else {
    // Non-integral, so |scalar| < 2^52 and floor / ceil are exact integers.
    const int64_t below = static_cast<int64_t>(std::floor(scalar));
    const int64_t above = below + 1;
    switch (op) {
      case CompareOp::Eq: every = false; break;
      case CompareOp::Neq: every = true; break;
      case CompareOp::Gt:
      case CompareOp::Gte: as_int = above; int_op = CompareOp::Gte; break;
      case CompareOp::Lt:
      case CompareOp::Lte: as_int = below; int_op = CompareOp::Lte; break;
    }
  }
  if (as_int) return compare_pieces_scalar(c, int_op, *as_int);
  ByteBuffer mask(c.elements);
  if (c.elements) std::memset(mask.data(), *every ? 1 : 0, c.elements);
  clear_nulls(c, mask.data());
  return mask;
}

Result<ByteBuffer> compare_pieces(const ColumnPieces& left, const ColumnPieces& right, CompareOp op) {
  if (left.elements != right.elements)
    return make_error(fmt::format("Filter length mismatch: {} vs {}", left.elements, right.elements));
  ByteBuffer mask = left.dtype.tag == TypeTag::Float64 ? pieces_pair_mask<double>(left, right, op)
                                                       : pieces_pair_mask<int64_t>(left, right, op);
  clear_nulls(left, mask.data());
  clear_nulls(right, mask.data());
  return mask;
}

int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// ---- mask filters --------------------------------------------------------------
//
// A block is filtered in two parallel passes over fixed ranges of its rows:
// the first counts the kept rows of each range (and, for text columns, their
// bytes, checking the offsets on the way); running totals then give every
// range its place in the output, and the second pass compacts each range of
// every column straight into the output buffers (no zero-fill): the range's
// kept rows are listed once per slice of its mask, and every column gathers
// just those rows while the slice is in cache.

namespace {

// Mask rows per range.
constexpr std::size_t kFilterGrain = 1 << 15;

struct FilterPlan {
  std::size_t rows = 0;
  std::size_t ranges = 0;
  std::size_t texts = 0;  // text columns among the chosen ones
  // One allocation: ranges + 1 first output rows of the ranges; then, per
  // text column, ranges + 1 first output bytes; then the text columns' block
  // indices.
  std::vector<uint64_t> starts;
  uint64_t* out_start() { return starts.data(); }
  const uint64_t* out_start() const { return starts.data(); }
  uint64_t* byte_start(std::size_t t) { return starts.data() + (t + 1) * (ranges + 1); }
  const uint64_t* byte_start(std::size_t t) const { return starts.data() + (t + 1) * (ranges + 1); }
  std::size_t text_column(std::size_t t) const { return starts[(texts + 1) * (ranges + 1) + t]; }
  uint64_t kept() const { return starts[ranges]; }
};

uint64_t count_kept(const uint8_t* m, std::size_t n) {
  // Eight mask bytes at a time: a byte counts when any of its bits is set.
  uint64_t c = 0;
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    uint64_t w;
    std::memcpy(&w, m + j, 8);
    w |= w >> 4;
    w |= w >> 2;
    w |= w >> 1;
    // One bit a byte; the multiply sums the eight bytes into the top one.
    c += ((w & 0x0101010101010101ULL) * 0x0101010101010101ULL) >> 56;
  }
  for (; j < n; ++j) c += m[j] != 0;
  return c;
}

// Checks what the passes rely on before anything is allocated.
Status check_filter_column(const Column& c, uint64_t n) {
  if (c.len < n) return make_error("Column shorter than its block");
  if (c.dtype.is_variable()) {
    if (!c.offsets || c.offsets->size() < n + 1) return make_error("Utf8/Json requires offsets");
    if ((*c.offsets)[n] > c.data.size()) return make_error("Offsets outside the column data");
  } else {
    const uint64_t w = c.dtype.is_boolean() ? 1 : 8;
    if (c.data.size() < n * w) return make_error("Column data shorter than its rows");
  }
  if (c.validity && c.validity->size() < n) return make_error("Validity shorter than its rows");
  return ok_status();
}

// Over text offsets o[b..e]: whether any decreases, and the bytes of the
// rows whose mask byte is set (four rows at a time).
uint64_t kept_text_bytes(const uint32_t* o, const uint8_t* mask, std::size_t b, std::size_t e, bool& decreasing) {
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i zero = _mm_setzero_si128();
  __m128i down = zero, sum = zero;
  std::size_t j = b;
  for (; j + 4 <= e; j += 4) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + j));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + j + 1));
    // Unsigned lo > hi, through the signed comparison of flipped values.
    down = _mm_or_si128(down, _mm_cmpgt_epi32(_mm_xor_si128(lo, flip), _mm_xor_si128(hi, flip)));
    int32_t m4;
    std::memcpy(&m4, mask + j, 4);
    const __m128i m = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(m4), zero), zero);
    const __m128i len = _mm_andnot_si128(_mm_cmpeq_epi32(m, zero), _mm_sub_epi32(hi, lo));
    sum = _mm_add_epi64(sum, _mm_add_epi64(_mm_unpacklo_epi32(len, zero), _mm_unpackhi_epi32(len, zero)));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sum);
  uint64_t bytes = lanes[0] + lanes[1];
  bool dec = _mm_movemask_epi8(down) != 0;
  for (; j < e; ++j) {
    dec |= o[j] > o[j + 1];
    bytes += mask[j] ? o[j + 1] - o[j] : 0;
  }
  decreasing = dec;
  return bytes;
}

// The counting pass. Text offsets that decrease inside the rows are an error.
Result<FilterPlan> plan_filter(const Block& block, std::span<const uint8_t> mask,
                               std::span<const std::size_t> cols) {
  FilterPlan p;
  p.rows = mask.size();
  p.ranges = (p.rows + kFilterGrain - 1) / kFilterGrain;
  for (std::size_t i : cols) p.texts += block.columns[i].dtype.is_variable();
  p.starts.assign((p.texts + 1) * (p.ranges + 1) + p.texts, 0);
  {
    std::size_t t = 0;
    for (std::size_t i : cols)
      if (block.columns[i].dtype.is_variable()) p.starts[(p.texts + 1) * (p.ranges + 1) + t++] = i;
  }
  std::atomic<bool> bad{false};
  parallel_each(p.ranges, [&](std::size_t k) {
    const std::size_t b = k * kFilterGrain, e = std::min(p.rows, b + kFilterGrain);
    p.out_start()[k + 1] = count_kept(mask.data() + b, e - b);
    for (std::size_t t = 0; t < p.texts; ++t) {
      bool decreasing = false;
      p.byte_start(t)[k + 1] =
          kept_text_bytes(block.columns[p.text_column(t)].offsets->data(), mask.data(), b, e, decreasing);
      if (decreasing) bad.store(true, std::memory_order_relaxed);
    }
  });
  if (bad.load()) return make_error("Offsets decrease");
  uint64_t* os = p.out_start();
  for (std::size_t k = 0; k < p.ranges; ++k) os[k + 1] += os[k];
  for (std::size_t t = 0; t < p.texts; ++t) {
    uint64_t* bs = p.byte_start(t);
    for (std::size_t k = 0; k < p.ranges; ++k) bs[k + 1] += bs[k];
    if (bs[p.ranges] > UINT32_MAX) return make_error("Column text exceeds 4 GiB in one block");
  }
  return p;
}

// The kept rows of a range are found once, a slice of mask rows at a time,
// as a list of positions inside the slice; every column then gathers just
// those rows (a tenth of the rows costs about a tenth of the work, where a
// branch-free compaction touches every row of every column).
constexpr std::size_t kSelectRows = 4096;

// Positions (from 0) of the non-zero bytes of mask[0, n), n <= kSelectRows,
// into sel in increasing order; returns how many there are.
std::size_t select_kept(const uint8_t* m, std::size_t n, uint16_t* sel) {
  std::size_t k = 0, j = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; j + 64 <= n; j += 64) {
    uint64_t bits = 0;
    for (int q = 0; q < 4; ++q) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + j + 16 * q));
      const auto zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
      bits |= static_cast<uint64_t>(~zeros & 0xffffu) << (16 * q);
    }
    while (bits) {
      sel[k++] = static_cast<uint16_t>(j + static_cast<std::size_t>(std::countr_zero(bits)));
      bits &= bits - 1;
    }
  }
  for (; j < n; ++j) {
    sel[k] = static_cast<uint16_t>(j);
    k += m[j] != 0;
  }
  return k;
}

// dst[i] = src[sel[i]] for the k kept rows of a slice of n rows.
template <class T>
void gather_kept(const T* src, const uint16_t* sel, std::size_t k, std::size_t n, T* dst) {
  if (k == n) {
    std::memcpy(dst, src, n * sizeof(T));
    return;
  }
  for (std::size_t i = 0; i < k; ++i) dst[i] = src[sel[i]];
}

// The kept values of a fixed-width column's slice whose first row is `base`
// (n rows, k kept) into dst from row `row` on: bytes for Bool, else 8-byte
// values.
void gather_kept_fixed(const Column& src, std::size_t base, const uint16_t* sel, std::size_t k, std::size_t n,
                       Column& dst, uint64_t row) {
  if (src.dtype.is_boolean())
    gather_kept(src.data.data() + base, sel, k, n, dst.data.data() + row);
  else
    gather_kept(reinterpret_cast<const uint64_t*>(src.data.data()) + base, sel, k, n,
                reinterpret_cast<uint64_t*>(dst.data.data()) + row);
}

// The kept texts of a slice whose first row is `base`, written from output
// byte `at` on (the range owns output bytes up to `end`); their end offsets go
// to oo[0..k). Returns the next output byte. Short texts move as one 16-byte
// copy when both sides have room (the spare bytes land in this range's own
// space and are overwritten by the next text).
uint64_t gather_kept_text(const Column& c, std::size_t base, const uint16_t* sel, std::size_t k, uint64_t at,
                          uint64_t end, uint8_t* od, uint32_t* oo) {
  const uint32_t* o = c.offsets->data() + base;
  const uint8_t* d = c.data.data();
  const uint64_t dn = c.data.size();
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t j = sel[i];
    const uint32_t s = o[j], len = o[j + 1] - s;
    if (len <= 16 && at + 16 <= end && s + 16 <= dn)
      std::memcpy(od + at, d + s, 16);
    else if (len)
      std::memcpy(od + at, d + s, len);
    at += len;
    oo[i] = static_cast<uint32_t>(at);
  }
  return at;
}

// Mask rows [b, e) of the block's columns `cols` compacted into `out` from
// output row `row` on; text column t (in `cols` order among the text
// columns) writes from byte at[t] and owns the bytes up to end[t].
void filter_rows(const uint8_t* mask, std::size_t b, std::size_t e, const Block& block,
                 std::span<const std::size_t> cols, Block& out, uint64_t row, uint64_t* at, const uint64_t* end) {
  uint16_t sel[kSelectRows];
  for (std::size_t sb = b; sb < e; sb += kSelectRows) {
    const std::size_t n = std::min(e - sb, kSelectRows);
    const std::size_t k = select_kept(mask + sb, n, sel);
    if (k == 0) continue;
    std::size_t t = 0;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const Column& c = block.columns[cols[i]];
      Column& col = out.columns[i];
      if (c.dtype.is_variable()) {
        at[t] = gather_kept_text(c, sb, sel, k, at[t], end[t], col.data.data(), col.offsets->data() + row + 1);
        ++t;
      } else {
        gather_kept_fixed(c, sb, sel, k, n, col, row);
      }
      if (c.validity) gather_kept(c.validity->data() + sb, sel, k, n, col.validity->data() + row);
    }
    row += k;
  }
}

// Filters the block's columns `cols` (in that order) into a new block.
Result<Block> filter_planned(const Block& block, std::span<const uint8_t> mask, const FilterPlan& plan,
                                  std::span<const std::size_t> cols) {
  const uint64_t kept = plan.kept();
  const std::size_t ncols = cols.size();
  Block out;
  for (std::size_t i : cols) out.column_names.push_back(block.column_names[i]);
  out.rows = kept;
  out.columns.reserve(ncols);
  std::size_t t = 0;
  for (std::size_t i : cols) {
    const Column& c = block.columns[i];
    Column& col = out.columns.emplace_back(c.dtype);
    col.len = kept;
    if (c.dtype.is_variable()) {
      col.data.resize(plan.byte_start(t++)[plan.ranges]);
      col.offsets.emplace(kept + 1);
      (*col.offsets)[0] = 0;
      advise_huge_pages(col.offsets->data(), col.offsets->size_bytes());
    } else {
      col.data.resize(c.dtype.is_boolean() ? kept : kept * 8);
    }
    advise_huge_pages(col.data.data(), col.data.size());
    if (c.validity) col.validity.emplace(kept);
  }
  const uint8_t* m = mask.data();
  parallel_each(plan.ranges, [&](std::size_t k) {
    const std::size_t b = k * kFilterGrain, e = std::min(plan.rows, b + kFilterGrain);
    const uint64_t row = plan.out_start()[k];
    if (row == plan.out_start()[k + 1]) return;  // the range keeps nothing
    const std::size_t nt = plan.texts;
    uint64_t small_at[4] = {}, small_end[4] = {};
    std::vector<uint64_t> big;
    uint64_t* at = small_at;
    uint64_t* end = small_end;
    if (nt > 4) {
      big.resize(2 * nt);
      at = big.data();
      end = big.data() + nt;
    }
    for (std::size_t t = 0; t < nt; ++t) {
      at[t] = plan.byte_start(t)[k];
      end[t] = plan.byte_start(t)[k + 1];
    }
    filter_rows(m, b, e, block, cols, out, row, at, end);
  });
  return out;
}

Result<FilterPlan> checked_plan(const Block& block, std::span<const uint8_t> mask,
                                std::span<const std::size_t> cols) {
  if (mask.size() != block.rows) return make_error("Mask length differs from the block rows");
  for (std::size_t i : cols) {
    if (i >= block.columns.size() || i >= block.column_names.size())
      return make_error("Block is missing a schema column");
    SV_TRY(check_filter_column(block.columns[i], mask.size()));
  }
  return plan_filter(block, mask, cols);
}

std::vector<std::size_t> all_columns(const Block& block) {
  std::vector<std::size_t> cols(block.columns.size());
  for (std::size_t i = 0; i < cols.size(); ++i) cols[i] = i;
  return cols;
}

// ---- runs of small blocks --------------------------------------------------
//
// A frame of many small blocks (a Parquet load cuts frames into blocks of
// about a thousand rows) is filtered a run of blocks at a time on one thread:
// each block's kept rows are listed once (the list gives the count and the
// kept text bytes), every output buffer of the run is a slice of one shared
// store, and the columns then gather from the lists. Per block this is one
// pass over its mask and no allocation besides its column records.

// Blocks of up to this many rows take the run road (their kept positions fit
// in 16 bits).
constexpr uint64_t kSmallBlockRows = uint64_t{1} << 16;

// Whether any of the offsets o[0..n] is above its successor.
bool text_offsets_decrease(const uint32_t* o, std::size_t n) {
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  __m128i down = _mm_setzero_si128();
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + j));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + j + 1));
    down = _mm_or_si128(down, _mm_cmpgt_epi32(_mm_xor_si128(lo, flip), _mm_xor_si128(hi, flip)));
  }
  bool dec = _mm_movemask_epi8(down) != 0;
  for (; j < n; ++j) dec |= o[j] > o[j + 1];
  return dec;
}

// Positions (from the block's first row) of the kept rows of mask[0, n),
// n <= kSmallBlockRows, into sel; returns how many there are.
std::size_t select_block_rows(const uint8_t* m, std::size_t n, uint16_t* sel) {
  std::size_t k = 0;
  for (std::size_t sb = 0; sb < n; sb += kSelectRows) {
    const std::size_t got = select_kept(m + sb, std::min(n - sb, kSelectRows), sel + k);
    if (sb)
      for (std::size_t i = k; i < k + got; ++i) sel[i] = static_cast<uint16_t>(sel[i] + sb);
    k += got;
  }
  return k;
}

// The slice of the run's store that one output buffer takes (16-byte aligned).
constexpr uint64_t store_slice(uint64_t bytes) { return (bytes + 15) & ~uint64_t{15}; }

struct SmallBlockJob {
  std::size_t block = 0;
  uint64_t kept = 0;
  std::size_t sel_at = 0;    // its first kept position in the run's list
  std::size_t bytes_at = 0;  // its first kept-text byte count (one per text column)
  const std::vector<std::size_t>* cols = nullptr;
};

// Prefetches what the listing of block i of a small-block run reads soon:
// the column records of block i + 2 (they lie apart in memory and are read
// by the checks) and the text offsets of block i + 1, which the checks read
// whole.
inline void prefetch_small_blocks(const Frame& data, std::size_t i, std::size_t last) {
  if (i + 2 < last) {
    const std::vector<Column>& ahead = data.blocks[i + 2].columns;
    const char* r = reinterpret_cast<const char*>(ahead.data());
    for (std::size_t off = 0; off < ahead.size() * sizeof(Column); off += 64) __builtin_prefetch(r + off);
  }
  if (i + 1 < last) {
    const Block& next = data.blocks[i + 1];
    for (const Column& c : next.columns) {
      if (!c.dtype.is_variable() || !c.offsets) continue;
      const char* o = reinterpret_cast<const char*>(c.offsets->data());
      const std::size_t bytes = std::min<std::size_t>(c.offsets->size_bytes(), (next.rows + 1) * 4);
      for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(o + off);
    }
  }
}

// Checks the chosen columns of a small block that keeps k rows (positions
// at sel), in the order checked_plan checks a large block, and appends each
// text column's kept bytes to text_bytes.
Status check_small_block(const Block& b, const std::vector<std::size_t>& cols, const uint16_t* sel, std::size_t k,
                         std::vector<uint64_t>& text_bytes) {
  for (std::size_t c : cols) {
    if (c >= b.columns.size() || c >= b.column_names.size()) return make_error("Block is missing a schema column");
    SV_TRY(check_filter_column(b.columns[c], b.rows));
  }
  for (std::size_t c : cols)
    if (b.columns[c].dtype.is_variable() && text_offsets_decrease(b.columns[c].offsets->data(), b.rows))
      return make_error("Offsets decrease");
  for (std::size_t c : cols) {
    const Column& col = b.columns[c];
    if (!col.dtype.is_variable()) continue;
    const uint32_t* o = col.offsets->data();
    uint64_t bytes = 0;
    for (std::size_t j = 0; j < k; ++j) bytes += o[sel[j] + 1] - o[sel[j]];
    if (bytes > UINT32_MAX) return make_error("Column text exceeds 4 GiB in one block");
    text_bytes.push_back(bytes);
  }
  return ok_status();
}

// The result blocks of the jobs, made in `parts` with every buffer a slice of
// one private store of store_bytes (shared once they are all made); their
// values are gathered afterwards. Returns the blocks in job order; `widest`
// becomes the most columns a job has.
std::vector<Block*> make_small_blocks(const Frame& data, const std::vector<SmallBlockJob>& jobs,
                                      const std::vector<uint64_t>& text_bytes, uint64_t store_bytes,
                                      std::vector<std::optional<Result<Block>>>& parts, std::size_t& widest) {
  SharedStore* store = SharedStore::create_private(store_bytes);
  uint64_t off = 0;
  // A buffer of `count` values in the next slice of the store (none of its
  // own when empty, as a freshly sized empty buffer).
  auto slice = [&](auto& buf, uint64_t count) {
    using B = std::remove_reference_t<decltype(buf)>;
    using T = typename B::value_type;
    if (count == 0) return;
    buf = B::borrow(*store, off, count);
    off += store_slice(count * sizeof(T));
  };
  std::vector<Block*> made(jobs.size());
  widest = 0;
  for (std::size_t q = 0; q < jobs.size(); ++q) {
    if (q + 2 < jobs.size()) __builtin_prefetch(&parts[jobs[q + 2].block], 1);
    const SmallBlockJob& job = jobs[q];
    const Block& b = data.blocks[job.block];
    const std::vector<std::size_t>& cols = *job.cols;
    const uint64_t k = job.kept;
    widest = std::max(widest, cols.size());
    Block out;
    out.column_names.reserve(cols.size());
    for (std::size_t c : cols) out.column_names.push_back(b.column_names[c]);
    out.rows = k;
    out.columns.reserve(cols.size());
    std::size_t t = job.bytes_at;
    for (std::size_t c : cols) {
      const Column& src = b.columns[c];
      Column& col = out.columns.emplace_back(src.dtype);
      col.len = k;
      if (src.dtype.is_variable()) {
        col.offsets.emplace();
        slice(*col.offsets, k + 1);
        slice(col.data, text_bytes[t++]);
        (*col.offsets)[0] = 0;
      } else {
        slice(col.data, src.dtype.is_boolean() ? k : k * 8);
      }
      if (src.validity) {
        col.validity.emplace();
        slice(*col.validity, k);
      }
    }
    made[q] = &parts[job.block].emplace(std::move(out)).value();
  }
  store->share();
  store->release();
  return made;
}

// Filters blocks [first, last) (each of at most kSmallBlockRows rows) into
// parts; `at` gives each block's first mask row, `only` the chosen columns
// (every column of each block when null). A block that keeps no row is left
// out before its columns matter; a damaged block that keeps rows gets its
// error, found in the order checked_plan finds it for a large block.
void filter_small_run(const Frame& data, std::span<const uint8_t> mask, const uint64_t* at, std::size_t first,
                      std::size_t last, const std::vector<std::size_t>* only,
                      std::vector<std::optional<Result<Block>>>& parts) {
  Buffer<uint16_t> sel(at[last] - at[first]);
  std::vector<uint64_t> text_bytes;
  std::vector<SmallBlockJob> jobs;
  std::deque<std::vector<std::size_t>> every_lists;  // the all-column lists (stable addresses)
  std::size_t used = 0;
  uint64_t store_bytes = 0;
  for (std::size_t i = first; i < last; ++i) {
    prefetch_small_blocks(data, i, last);
    const Block& b = data.blocks[i];
    const uint8_t* m = mask.data() + at[i];
    const std::size_t k = select_block_rows(m, b.rows, sel.data() + used);
    if (k == 0) continue;
    const std::vector<std::size_t>* cols = only;
    if (!only) {
      if (every_lists.empty() || every_lists.back().size() != b.columns.size())
        every_lists.push_back(all_columns(b));
      cols = &every_lists.back();
    }
    const std::size_t bytes_at = text_bytes.size();
    Status checked = check_small_block(b, *cols, sel.data() + used, k, text_bytes);
    if (!checked.ok()) {
      text_bytes.resize(bytes_at);
      parts[i].emplace(checked.take_error());
      continue;
    }
    std::size_t t = bytes_at;
    for (std::size_t c : *cols) {
      const Column& col = b.columns[c];
      if (col.dtype.is_variable()) {
        store_bytes += store_slice((k + 1) * 4) + store_slice(text_bytes[t++]);
      } else {
        store_bytes += store_slice(col.dtype.is_boolean() ? k : k * 8);
      }
      if (col.validity) store_bytes += store_slice(k);
    }
    jobs.push_back({i, k, used, bytes_at, cols});
    used += k;
  }
  if (jobs.empty()) return;
  // The blocks first, each buffer a slice; then the gathers a column at a
  // time across the run's blocks, so that each source column is read as one
  // forward stream.
  std::size_t widest = 0;
  const std::vector<Block*> made = make_small_blocks(data, jobs, text_bytes, store_bytes, parts, widest);
  // The text columns first, while the offsets the listing above read are
  // still in cache; then the fixed-width ones.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t p = 0; p < widest; ++p) {
      for (std::size_t q = 0; q < jobs.size(); ++q) {
        const SmallBlockJob& job = jobs[q];
        if (p >= job.cols->size()) continue;
        const Block& b = data.blocks[job.block];
        const Column& src = b.columns[(*job.cols)[p]];
        if (src.dtype.is_variable() != (pass == 0)) continue;
        Column& col = made[q]->columns[p];
        const uint64_t k = job.kept;
        const uint16_t* s = sel.data() + job.sel_at;
        if (src.dtype.is_variable()) {
          gather_kept_text(src, 0, s, k, 0, col.data.size(), col.data.data(), col.offsets->data() + 1);
        } else {
          gather_kept_fixed(src, 0, s, k, b.rows, col, 0);
        }
        if (src.validity) gather_kept(src.validity->data(), s, k, b.rows, col.validity->data());
      }
    }
  }
}

Result<Frame> filter_frame_impl(const Frame& data, std::span<const uint8_t> mask,
                                const std::vector<std::size_t>* only) {
  if (mask.size() != data.total_rows)
    return make_error(fmt::format("Mask length {} != DataFrame length {}", mask.size(), data.total_rows));
  Frame out;
  if (only) {
    auto schema = std::make_shared<Schema>();
    for (std::size_t i : *only) {
      if (i >= data.schema->paired_count()) return make_error("Column index out of range");
      schema->column_names.push_back(data.schema->column_names[i]);
      schema->column_types.push_back(data.schema->column_types[i]);
    }
    out.schema = std::move(schema);
  } else {
    out.schema = data.schema;
  }
  // Where each block's rows start in the mask; blocks from `nb` on would
  // run past it (an error once the blocks before them are done).
  std::size_t nb = data.blocks.size();
  std::vector<uint64_t> at(nb + 1, 0);
  for (std::size_t i = 0; i < nb; ++i) {
    if (data.blocks[i].rows > mask.size() - at[i]) {
      nb = i;
      break;
    }
    at[i + 1] = at[i] + data.blocks[i].rows;
  }
  // One block: its ranges run in parallel. Many small blocks (a Parquet or
  // CSV load cuts frames into blocks of a few thousand rows): runs of blocks
  // of about kBlockRun rows are the tasks, each block still filtered as one
  // unit, so the result (one block per block that keeps rows) and the first
  // error in block order are those of a block-by-block loop.
  constexpr uint64_t kBlockRun = 1 << 16;
  std::vector<std::optional<Result<Block>>> parts(nb);
  auto filter_one = [&](std::size_t i, std::vector<std::size_t>& every) {
    const Block& b = data.blocks[i];
    auto part = mask.subspan(at[i], b.rows);
    if (!only && every.size() != b.columns.size()) every = all_columns(b);
    const std::vector<std::size_t>& cols = only ? *only : every;
    auto plan = checked_plan(b, part, cols);
    // A block that keeps no row is left out before its columns matter.
    if (!plan.ok() && count_kept(part.data(), part.size()) == 0) return;
    if (!plan.ok()) {
      parts[i].emplace(plan.take_error());
      return;
    }
    if (plan->kept() == 0) return;
    parts[i].emplace(filter_planned(b, part, *plan, cols));
  };
  if (nb <= 1) {
    std::vector<std::size_t> every;
    if (nb == 1) filter_one(0, every);
  } else {
    std::vector<std::size_t> run_start{0};
    for (std::size_t i = 0; i < nb; ++i)
      if (at[i + 1] - at[run_start.back()] >= kBlockRun && i + 1 < nb) run_start.push_back(i + 1);
    run_start.push_back(nb);
    parallel_each(run_start.size() - 1, [&](std::size_t k) {
      const std::size_t first = run_start[k], last = run_start[k + 1];
      bool small = true;
      for (std::size_t i = first; i < last && small; ++i) small = data.blocks[i].rows <= kSmallBlockRows;
      if (small) {
        filter_small_run(data, mask, at.data(), first, last, only, parts);
        return;
      }
      std::vector<std::size_t> every;
      for (std::size_t i = first; i < last; ++i) filter_one(i, every);
    });
  }
  // The first error in block order wins; otherwise the kept blocks move into
  // the result side by side (a frame of many small blocks has tens of
  // thousands of them).
  std::vector<std::size_t> kept_parts;
  kept_parts.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto& part = parts[i];
    if (!part) continue;
    if (!part->ok()) return part->take_error();
    out.total_rows += part->value().rows;
    kept_parts.push_back(i);
  }
  out.blocks.resize(kept_parts.size());
  parallel_for(kept_parts.size(), 2048, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      auto& part = parts[kept_parts[j]];
      out.blocks[j] = std::move(*part).value();
      part.reset();
    }
  });
  if (nb < data.blocks.size()) return make_error("Blocks hold more rows than the frame");
  return out;
}

}  // namespace

std::span<const uint8_t> mask_bytes(const ColumnPieces& mask, ByteBuffer& scratch) {
  if (mask.pieces.size() == 1 && !mask.nullable) return {mask.pieces[0].data, mask.elements};
  scratch.resize(mask.elements);
  parallel_for(mask.pieces.size(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const auto& p = mask.pieces[k];
      uint8_t* out = scratch.data() + p.start;
      std::memcpy(out, p.data, p.count);
      if (p.valid)
        for (uint64_t j = 0; j < p.count; ++j) out[j] &= static_cast<uint8_t>(p.valid[j] != 0 ? 0xff : 0);
    }
  });
  return {scratch.data(), mask.elements};
}

Result<Frame> filter_frame(const Frame& data, std::span<const uint8_t> mask) {
  return filter_frame_impl(data, mask, nullptr);
}

Result<Frame> filter_frame_columns(const Frame& data, std::span<const uint8_t> mask,
                                   const std::vector<std::size_t>& columns) {
  return filter_frame_impl(data, mask, &columns);
}

Result<Frame> filter_frame_columns_packed(const Frame& data, std::span<const uint8_t> mask,
                                          const std::vector<std::size_t>& columns) {
  const std::size_t nb = data.blocks.size();
  const std::size_t ncols = columns.size();
  auto general = [&] { return filter_frame_impl(data, mask, &columns); };
  if (nb < 2 || ncols == 0 || mask.size() != data.total_rows) return general();
  for (std::size_t i : columns)
    if (i >= data.schema->paired_count() || data.schema->column_types[i].is_variable()) return general();
  // Every block whole and of the schema's kinds, or the general road reports
  // (or skips) what is wrong exactly as it always has.
  std::vector<uint64_t> at(nb + 1, 0);
  std::vector<uint8_t> nullable(ncols, 0);
  for (std::size_t b = 0; b < nb; ++b) {
    const Block& blk = data.blocks[b];
    for (std::size_t j = 0; j < ncols; ++j) {
      const std::size_t i = columns[j];
      if (i >= blk.columns.size() || i >= blk.column_names.size()) return general();
      const Column& c = blk.columns[i];
      if (!(c.dtype == data.schema->column_types[i])) return general();
      if (!check_filter_column(c, blk.rows).ok()) return general();
      nullable[j] |= c.validity.has_value();
    }
    at[b + 1] = at[b] + blk.rows;
  }
  if (at[nb] != mask.size()) return general();
  // Blocks in runs of about kBlockRun rows: kept rows per run, then each run
  // compacts its blocks into the one output block at its place.
  constexpr uint64_t kBlockRun = 1 << 16;
  std::vector<std::size_t> run_start{0};
  for (std::size_t b = 0; b < nb; ++b)
    if (at[b + 1] - at[run_start.back()] >= kBlockRun && b + 1 < nb) run_start.push_back(b + 1);
  run_start.push_back(nb);
  const std::size_t runs = run_start.size() - 1;
  std::vector<uint64_t> kept_before(runs + 1, 0);
  parallel_each(runs, [&](std::size_t k) {
    const uint64_t b = at[run_start[k]], e = at[run_start[k + 1]];
    kept_before[k + 1] = count_kept(mask.data() + b, e - b);
  });
  for (std::size_t k = 0; k < runs; ++k) kept_before[k + 1] += kept_before[k];
  const uint64_t kept = kept_before[runs];

  auto schema = std::make_shared<Schema>();
  Block out;
  out.rows = kept;
  for (std::size_t j = 0; j < ncols; ++j) {
    const std::size_t i = columns[j];
    schema->column_names.push_back(data.schema->column_names[i]);
    schema->column_types.push_back(data.schema->column_types[i]);
    out.column_names.push_back(data.schema->column_names[i]);
    Column& col = out.columns.emplace_back(data.schema->column_types[i]);
    col.len = kept;
    col.data.resize(col.dtype.is_boolean() ? kept : kept * 8);
    advise_huge_pages(col.data.data(), col.data.size());
    if (nullable[j]) col.validity.emplace(kept);
  }
  parallel_each(runs, [&](std::size_t k) {
    uint64_t row = kept_before[k];
    for (std::size_t b = run_start[k]; b < run_start[k + 1]; ++b) {
      const uint8_t* m = mask.data() + at[b];
      const uint64_t rows = at[b + 1] - at[b];
      uint16_t sel[kSelectRows];
      for (uint64_t sb = 0; sb < rows; sb += kSelectRows) {
        const std::size_t n = std::min<uint64_t>(rows - sb, kSelectRows);
        const std::size_t kn = select_kept(m + sb, n, sel);
        if (kn == 0) continue;
        for (std::size_t j = 0; j < ncols; ++j) {
          const Column& c = data.blocks[b].columns[columns[j]];
          Column& col = out.columns[j];
          gather_kept_fixed(c, sb, sel, kn, n, col, row);
          if (c.validity) gather_kept(c.validity->data() + sb, sel, kn, n, col.validity->data() + row);
          else if (nullable[j]) std::memset(col.validity->data() + row, 1, kn);
        }
        row += kn;
      }
    }
  });
  Frame f;
  f.schema = std::move(schema);
  if (kept == 0) return f;
  f.total_rows = kept;
  f.blocks.push_back(std::move(out));
  return f;
}

}  // namespace sorvan
