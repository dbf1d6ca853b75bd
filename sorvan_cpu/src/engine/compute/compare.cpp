#include "engine/compute/compare.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/parallel.h"
#include "engine/io/file_util.h"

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

template <class T, class Cmp>
void fill_pair(uint8_t* out, const T* l, const T* r, std::size_t n, Cmp cmp) {
  for (std::size_t j = 0; j < n; ++j) out[j] = cmp(l[j], r[j]) ? 1 : 0;
}

template <class T>
ByteBuffer pieces_scalar_mask(const ColumnPieces& c, CompareOp op, T scalar) {
  ByteBuffer mask(c.elements);
  advise_huge_pages(mask.data(), c.elements);
  uint8_t* out = mask.data();
  with_op(op, [&](auto cmp) {
    parallel_for(c.elements, kRowGrain, [&](std::size_t b, std::size_t e) {
      c.for_range(b, e, [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t g) {
        fill_scalar(out + g, reinterpret_cast<const T*>(d) + lb, le - lb, scalar, cmp);
      });
    });
  });
  return mask;
}

// Drops the rows whose element is NULL from a mask over the pieces of c
// (nothing to do, and no pass, when no piece has NULL flags).
void clear_nulls(const ColumnPieces& c, uint8_t* mask) {
  if (!c.nullable) return;
  for (const auto& p : c.pieces) {
    if (!p.valid) continue;
    uint8_t* out = mask + p.start;
    const uint8_t* v = p.valid;
    parallel_for(p.count, kRowGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) out[j] &= static_cast<uint8_t>(v[j] != 0);
    });
  }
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
  ByteBuffer mask = pieces_scalar_mask<double>(c, op, scalar);
  clear_nulls(c, mask.data());
  return mask;
}

ByteBuffer compare_pieces_scalar(const ColumnPieces& c, CompareOp op, int64_t scalar) {
  ByteBuffer mask = pieces_scalar_mask<int64_t>(c, op, scalar);
  clear_nulls(c, mask.data());
  return mask;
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
// every column straight into the output buffers (no zero-fill), one range
// at a time so the range's mask stays in cache while its columns are moved.

namespace {

// Mask rows per range.
constexpr std::size_t kFilterGrain = 1 << 15;

struct FilterPlan {
  std::size_t rows = 0;
  std::size_t ranges = 0;
  std::vector<uint64_t> out_start;  // ranges + 1: first output row of each range
  // Per text column (in `text_columns` order): ranges + 1 first output bytes.
  std::vector<std::size_t> text_columns;
  std::vector<std::vector<uint64_t>> byte_start;
  uint64_t kept() const { return out_start.back(); }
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

// The counting pass. Text offsets that decrease inside the rows are an error.
Result<FilterPlan> plan_filter(const Block& block, std::span<const uint8_t> mask,
                               std::span<const std::size_t> cols) {
  FilterPlan p;
  p.rows = mask.size();
  p.ranges = (p.rows + kFilterGrain - 1) / kFilterGrain;
  p.out_start.assign(p.ranges + 1, 0);
  for (std::size_t i : cols)
    if (block.columns[i].dtype.is_variable()) p.text_columns.push_back(i);
  p.byte_start.assign(p.text_columns.size(), std::vector<uint64_t>(p.ranges + 1, 0));
  std::vector<uint8_t> bad(p.ranges, 0);
  parallel_each(p.ranges, [&](std::size_t k) {
    const std::size_t b = k * kFilterGrain, e = std::min(p.rows, b + kFilterGrain);
    p.out_start[k + 1] = count_kept(mask.data() + b, e - b);
    for (std::size_t t = 0; t < p.text_columns.size(); ++t) {
      const uint32_t* o = block.columns[p.text_columns[t]].offsets->data();
      uint64_t bytes = 0;
      uint32_t decreasing = 0;
      for (std::size_t j = b; j < e; ++j) {
        const uint32_t len = o[j + 1] - o[j];
        decreasing |= o[j] > o[j + 1];
        bytes += mask[j] ? len : 0;
      }
      bad[k] |= decreasing;
      p.byte_start[t][k + 1] = bytes;
    }
  });
  for (uint8_t x : bad)
    if (x) return make_error("Offsets decrease");
  for (std::size_t k = 0; k < p.ranges; ++k) p.out_start[k + 1] += p.out_start[k];
  for (auto& bs : p.byte_start) {
    for (std::size_t k = 0; k < p.ranges; ++k) bs[k + 1] += bs[k];
    if (bs[p.ranges] > UINT32_MAX) return make_error("Column text exceeds 4 GiB in one block");
  }
  return p;
}

// Kept values of mask rows [b, e) from src to dst, branch-free: every row is
// stored and the output moves on only past kept rows. The range stops after
// its last kept row, so a dropped row never lands in the next range's slots.
template <class T>
void compact_range(const uint8_t* mask, std::size_t b, std::size_t e, const T* src, T* dst) {
  while (e > b && mask[e - 1] == 0) --e;
  for (std::size_t j = b; j < e; ++j) {
    *dst = src[j];
    dst += mask[j] != 0;
  }
}

// Kept texts of mask rows [b, e), written from byte `at` and output row
// `row` on; the range owns output bytes [at, end). Short texts move as one
// 16-byte copy when both sides have room (the spare bytes land in this
// range's own space and are overwritten by the next text).
void compact_text_range(const uint8_t* mask, std::size_t b, std::size_t e, const Column& c, uint64_t at,
                        uint64_t end, uint64_t row, Column& out) {
  const uint32_t* o = c.offsets->data();
  const uint8_t* d = c.data.data();
  const uint64_t dn = c.data.size();
  uint8_t* od = out.data.data();
  uint32_t* oo = out.offsets->data();
  for (std::size_t j = b; j < e; ++j) {
    if (!mask[j]) continue;
    const uint32_t s = o[j], len = o[j + 1] - s;
    if (len <= 16 && at + 16 <= end && s + 16 <= dn)
      std::memcpy(od + at, d + s, 16);
    else if (len)
      std::memcpy(od + at, d + s, len);
    at += len;
    oo[++row] = static_cast<uint32_t>(at);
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
      col.data.resize(plan.byte_start[t++].back());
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
    const uint64_t row = plan.out_start[k];
    if (row == plan.out_start[k + 1]) return;  // the range keeps nothing
    std::size_t tc = 0;
    for (std::size_t i = 0; i < ncols; ++i) {
      const Column& c = block.columns[cols[i]];
      Column& col = out.columns[i];
      if (c.dtype.is_variable()) {
        const auto& bs = plan.byte_start[tc++];
        compact_text_range(m, b, e, c, bs[k], bs[k + 1], row, col);
      } else if (c.dtype.is_boolean()) {
        compact_range(m, b, e, c.data.data(), col.data.data() + row);
      } else {
        compact_range(m, b, e, reinterpret_cast<const uint64_t*>(c.data.data()),
                      reinterpret_cast<uint64_t*>(col.data.data()) + row);
      }
      if (c.validity) compact_range(m, b, e, c.validity->data(), col.validity->data() + row);
    }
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
  auto filter_one = [&](std::size_t i) {
    const Block& b = data.blocks[i];
    auto part = mask.subspan(at[i], b.rows);
    const std::vector<std::size_t> cols = only ? *only : all_columns(b);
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
    if (nb == 1) filter_one(0);
  } else {
    std::vector<std::size_t> run_start{0};
    for (std::size_t i = 0; i < nb; ++i)
      if (at[i + 1] - at[run_start.back()] >= kBlockRun && i + 1 < nb) run_start.push_back(i + 1);
    run_start.push_back(nb);
    parallel_each(run_start.size() - 1, [&](std::size_t k) {
      for (std::size_t i = run_start[k]; i < run_start[k + 1]; ++i) filter_one(i);
    });
  }
  for (auto& part : parts) {
    if (!part) continue;
    if (!part->ok()) return part->take_error();
    Block fb = std::move(*part).value();
    out.total_rows += fb.rows;
    out.blocks.push_back(std::move(fb));
  }
  if (nb < data.blocks.size()) return make_error("Blocks hold more rows than the frame");
  return out;
}

}  // namespace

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
      const uint64_t n = count_kept(m, rows);
      if (n == 0) continue;
      for (std::size_t j = 0; j < ncols; ++j) {
        const Column& c = data.blocks[b].columns[columns[j]];
        Column& col = out.columns[j];
        if (c.dtype.is_boolean())
          compact_range(m, 0, rows, c.data.data(), col.data.data() + row);
        else
          compact_range(m, 0, rows, reinterpret_cast<const uint64_t*>(c.data.data()),
                        reinterpret_cast<uint64_t*>(col.data.data()) + row);
        if (c.validity) compact_range(m, 0, rows, c.validity->data(), col.validity->data() + row);
        else if (nullable[j]) std::memset(col.validity->data() + row, 1, n);
      }
      row += n;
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
