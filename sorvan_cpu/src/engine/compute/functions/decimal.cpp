/*
 * Implements the decimal column functions over 64-bit unscaled integers. gather_runs checks the
 * schema type and yields the column block by block, and gather joins those pieces into one array
 * so two columns can be paired row by row. Each function fills an output of 8 bytes per row with
 * parallel_for over kRowGrain chunks, and chunks report overflow or non-finite floats through a
 * relaxed atomic flag. When that flag is set, a second serial pass finds the first valid row that
 * fails, or builds the validity. Validity comes from the source, from the AND of both inputs, or
 * from finiteness checks for float results.
 */
#include "engine/compute/functions/decimal.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/frame/column_view.h"
#include "engine/frame/schema.h"

namespace sorvan {

namespace {


// v and valid point into the joined column, which may live in store, so this struct must outlive
// their use; Float64 bits are read through the same int64_t pointer.
struct DecimalValues {
  Column store;
  const int64_t* v = nullptr;  // Float64 sources: reinterpret as double
  const uint8_t* valid = nullptr;
  uint64_t n = 0;
  unsigned scale = 0;
};

// A one-column source where it lies, block after block.
struct DecimalRuns {
  ColumnPieces runs;
  unsigned scale = 0;
};

// want_float accepts only Float64; otherwise Decimal or Int64 are accepted, with Int64 taken as
// scale 0.
Result<DecimalRuns> gather_runs(const Frame& frame, std::string_view name, bool want_float) {
  const Schema& schema = *frame.schema;
  std::optional<std::size_t> at = schema.find(name);
  if (!at || *at >= schema.column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", name));
  const ColumnType t = schema.column_types[*at];
  if (want_float ? t.tag != TypeTag::Float64 : (t.tag != TypeTag::Decimal && t.tag != TypeTag::Int64))
    return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}; expected {}", name, type_name(t),
                                                   want_float ? "Float64" : "Decimal or Int64"));
  DecimalRuns out;
  out.scale = t.tag == TypeTag::Decimal ? t.scale : 0;
  // With no blocks the result has zero rows, but the scale is still returned so callers can check
  // it.
  if (frame.blocks.empty()) return out;
  SV_ASSIGN(ColumnPieces pieces, block_column_pieces(frame, name));
  // for_runs<int64_t> reads 8 bytes per row, so each block's own storage type must be 8 bytes
  // wide, not just the schema's type.
  for (const ColumnPieces::Piece& p : pieces.pieces)
    if (!p.column->dtype.is_fixed8())
      return make_error(ErrorKind::Type, fmt::format("Column '{}' is {} in a block; expected 8-byte values", name,
                                                     type_name(p.column->dtype)));
  out.runs = std::move(pieces);
  return out;
}

// The same column as one contiguous array (copied when it spans blocks), for
// the functions that pair the rows of two columns.
Result<DecimalValues> gather(const Frame& frame, std::string_view name, bool want_float) {
  SV_ASSIGN(DecimalRuns r, gather_runs(frame, name, want_float));
  DecimalValues out;
  out.scale = r.scale;
  if (frame.blocks.empty()) return out;
  SV_ASSIGN(const Column* joined, joined_column(r.runs, out.store));
  out.v = joined->values<int64_t>();
  out.valid = joined->validity ? joined->validity->data() : nullptr;
  out.n = r.runs.elements;
  return out;
}

// kMaxDecimalScale is 18 per the header; every branch of decimal_round relies on this bound so
// that power_of_ten_i64 fits in 64 bits.
Status check_scale(unsigned scale) {
  if (scale > kMaxDecimalScale)
    return make_error(ErrorKind::InvalidInput, fmt::format("Decimal scale {} is above {}", scale, kMaxDecimalScale));
  return ok_status();
}

// Calls fn(std::integral_constant<int, k>) for k in 1..18.
template <class Fn>
void dispatch_exponent(unsigned k, Fn&& fn) {
  // The fold compares k with each of 1..18, so exactly one call runs; for example, k = 3 calls
  // fn(integral_constant<int, 3>), and any k outside 1..18 calls nothing.
  [&]<int... K>(std::integer_sequence<int, K...>) {
    ((k == K + 1 ? (fn(std::integral_constant<int, K + 1>{}), 0) : 0), ...);
  }(std::make_integer_sequence<int, 18>{});
}

// No validity is set here, so every row counts as valid until the caller assigns one.
Column i64_column(uint64_t n, ColumnType t) {
  Column c(t);
  c.len = n;
  c.data.resize(n * 8);
  return c;
}

// Rounds x (finite) to the nearest integer, halves away from zero, clamped to
// the 64-bit range.
inline int64_t round_clamp(double x) {
  // 2^63 is exact as a double, so anything at or above it clamps to INT64_MAX, while -2^63 itself
  // still converts exactly.
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x < -9223372036854775808.0) return INT64_MIN;
  // Truncate, then step away from zero when the dropped part is a half or
  // more (x - i is exact: below 2^53 by Sterbenz, above it x is whole).
  const int64_t i = static_cast<int64_t>(x);
  const double frac = x - static_cast<double>(i);
  // For example, 2.5 gives i = 2 and frac = 0.5, so 3; -2.5 gives -3; -2.4 gives -2.
  return i + (frac >= 0.5) - (frac <= -0.5);
}

// Float results: NaN/inf rows become NULL. Writes the rounded values of
// value_of(stored value); returns the validity (nullopt when every row holds
// a value).
template <class ValueOf>
std::optional<ByteBuffer> float_to_decimal(const ColumnPieces& in, int64_t* dst, ValueOf&& value_of) {
  std::atomic<bool> bad{false};
  parallel_for(in.elements, kRowGrain, [&](std::size_t b, std::size_t e) {
    bool o = false;
    in.for_runs<int64_t>(b, e, [&](uint64_t rb, uint64_t re, const int64_t* src, const uint8_t*) {
      int64_t* d = dst + rb;
      for (uint64_t i = 0; i < re - rb; ++i) {
        const double x = value_of(src[i]);
        if (!std::isfinite(x)) {
          // A non-finite row gets 0 so its slot is defined; the row becomes NULL in the second
          // pass.
          d[i] = 0;
          o = true;
          continue;
        }
        d[i] = round_clamp(x);
      }
    });
    if (o) bad.store(true, std::memory_order_relaxed);
  });
  // The common case, with no non-finite rows, keeps the source's validity unchanged.
  if (!bad.load()) return joined_validity(in);
  // value_of is evaluated again per row, so it must give the same result on both passes; a row is
  // valid when the source row is valid and its value is finite.
  ByteBuffer v(in.elements);
  uint8_t* out = v.data();
  parallel_for(in.elements, kRowGrain, [&](std::size_t b, std::size_t e) {
    in.for_runs<int64_t>(b, e, [&](uint64_t rb, uint64_t re, const int64_t* src, const uint8_t* f) {
      for (uint64_t i = 0; i < re - rb; ++i) out[rb + i] = static_cast<uint8_t>((!f || f[i]) && std::isfinite(value_of(src[i])));
    });
  });
  return v;
}

Result<Column> add_sub(const Frame& frame, std::string_view a, std::string_view b, bool sub) {
  const char* fn = sub ? "decimal_sub" : "decimal_add";
  SV_ASSIGN(DecimalValues av, gather(frame, a, false));
  SV_ASSIGN(DecimalValues bv, gather(frame, b, false));
  // The scale check comes before the row-count check, so mismatched scales report first.
  if (av.scale != bv.scale)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("{}: scale mismatch ({} vs {}); use decimal_round first", fn, av.scale, bv.scale));
  if (av.n != bv.n)
    return make_error(ErrorKind::InvalidInput, fmt::format("{}: row count mismatch ({} vs {})", fn, av.n, bv.n));
  SV_TRY(check_scale(av.scale));
  const uint64_t n = av.n;
  Column out = i64_column(n, ColumnType::decimal(static_cast<uint8_t>(av.scale)));
  int64_t* dst = out.values<int64_t>();
  const int64_t *pa = av.v, *pb = bv.v;
  std::atomic<bool> bad{false};
  // The builtins store the wrapped result even on overflow; the flag only tells whether a rescan
  // is needed.
  parallel_for(n, kRowGrain, [&](std::size_t s, std::size_t e) {
    bool o = false;
    if (sub)
      for (std::size_t i = s; i < e; ++i) o |= __builtin_sub_overflow(pa[i], pb[i], &dst[i]);
    else
      for (std::size_t i = s; i < e; ++i) o |= __builtin_add_overflow(pa[i], pb[i], &dst[i]);
    if (o) bad.store(true, std::memory_order_relaxed);
  });
  // The serial rescan in row order reports the lowest overflowing row where both inputs are valid;
  // an overflowing row with a NULL input gets 0 instead.
  if (bad.load()) {
    for (uint64_t i = 0; i < n; ++i) {
      int64_t r;
      const bool o = sub ? __builtin_sub_overflow(pa[i], pb[i], &r) : __builtin_add_overflow(pa[i], pb[i], &r);
      if (!o) continue;
      if ((!av.valid || av.valid[i]) && (!bv.valid || bv.valid[i]))
        return make_error(ErrorKind::InvalidInput, fmt::format("{}: row {} overflows the 64-bit range", fn, i));
      dst[i] = 0;
    }
  }
  // The output validity is built only when either input has NULLs; it is the AND of both.
  if (av.valid || bv.valid) {
    ByteBuffer v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((!av.valid || av.valid[i]) && (!bv.valid || bv.valid[i]));
    out.validity = std::move(v);
  }
  return out;
}

}  // namespace

Result<Column> decimal_from_float(const Frame& frame, std::string_view column, unsigned scale) {
  SV_TRY(check_scale(scale));
  SV_ASSIGN(DecimalRuns in, gather_runs(frame, column, true));
  Column out = i64_column(in.runs.elements, ColumnType::decimal(static_cast<uint8_t>(scale)));
  const double p = power_of_ten(scale);
  out.validity = float_to_decimal(in.runs, out.values<int64_t>(), [p](int64_t raw) {
    double x;
    // memcpy reinterprets the stored 8 bytes as a double without breaking aliasing rules.
    std::memcpy(&x, &raw, 8);
    return x * p;
  });
  return out;
}

// Each value u becomes u / 10^scale; for example, Decimal(2) 12345 gives 123.45, and Int64 divides
// by 1.
Result<Column> decimal_to_float(const Frame& frame, std::string_view column) {
  SV_ASSIGN(DecimalRuns in, gather_runs(frame, column, false));
  const uint64_t n = in.runs.elements;
  Column out(ColumnType::float64());
  out.len = n;
  out.data.resize(n * 8);
  double* dst = out.values<double>();
  const double p = power_of_ten(in.scale);
  parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
    in.runs.for_runs<int64_t>(b, e, [&](uint64_t rb, uint64_t re, const int64_t* src, const uint8_t*) {
      for (uint64_t i = 0; i < re - rb; ++i) dst[rb + i] = static_cast<double>(src[i]) / p;
    });
  });
  out.validity = joined_validity(in.runs);
  return out;
}

Result<Column> decimal_add(const Frame& frame, std::string_view a, std::string_view b) {
  return add_sub(frame, a, b, false);
}
Result<Column> decimal_sub(const Frame& frame, std::string_view a, std::string_view b) {
  return add_sub(frame, a, b, true);
}

// The scale is kept: Decimal(2) 150 (1.50) times 1.5 gives 225 (2.25). A factor that yields inf or
// NaN makes that row NULL.
Result<Column> decimal_mul_float(const Frame& frame, std::string_view column, double factor) {
  SV_ASSIGN(DecimalRuns in, gather_runs(frame, column, false));
  SV_TRY(check_scale(in.scale));
  Column out = i64_column(in.runs.elements, ColumnType::decimal(static_cast<uint8_t>(in.scale)));
  out.validity = float_to_decimal(in.runs, out.values<int64_t>(),
                                  [factor](int64_t v) { return factor * static_cast<double>(v); });
  return out;
}

Result<Column> decimal_round(const Frame& frame, std::string_view column, unsigned scale) {
  SV_TRY(check_scale(scale));
  SV_ASSIGN(DecimalRuns in, gather_runs(frame, column, false));
  SV_TRY(check_scale(in.scale));
  const ColumnPieces& runs = in.runs;
  const uint64_t n = runs.elements;
  Column out = i64_column(n, ColumnType::decimal(static_cast<uint8_t>(scale)));
  int64_t* dst = out.values<int64_t>();
  // The source validity serves all three branches; NULL rows are computed from whatever value they
  // store.
  out.validity = joined_validity(runs);
  // body(src, dst, count) over every run of rows, in parallel; returns
  // whether any call reported an overflow.
  auto each_run = [&](auto&& body) {
    std::atomic<bool> bad{false};
    parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
      bool o = false;
      runs.for_runs<int64_t>(b, e, [&](uint64_t rb, uint64_t re, const int64_t* src, const uint8_t*) {
        o |= body(src, dst + rb, re - rb);
      });
      if (o) bad.store(true, std::memory_order_relaxed);
    });
    return bad.load();
  };
  if (scale == in.scale) {
    each_run([](const int64_t* src, int64_t* d, uint64_t m) {
      std::memcpy(d, src, m * 8);
      return false;
    });
    return out;
  }
  // C++ division truncates, so r has u's sign. For example, with k = 2: 12345 gives q = 123, r =
  // 45, so 123; 12350 gives 124; -12350 gives -124.
  if (scale < in.scale) {
    // u / 10^k with the remainder rounded away from zero; never overflows.
    // Each k gets its own loop, so the division is by a constant.
    auto run = [&](auto k) {
      constexpr int64_t d = power_of_ten_i64(decltype(k)::value);
      constexpr int64_t half = d / 2;
      each_run([](const int64_t* src, int64_t* o, uint64_t m) {
        for (uint64_t i = 0; i < m; ++i) {
          const int64_t q = src[i] / d, r = src[i] % d;
          o[i] = q + (r >= half) - (r <= -half);
        }
        return false;
      });
    };
    // Both scales are at most 18 and scale is below in.scale, so the difference is within 1..18.
    dispatch_exponent(in.scale - scale, run);
    return out;
  }
  const int64_t m = power_of_ten_i64(scale - in.scale);
  const bool bad = each_run([m](const int64_t* src, int64_t* o, uint64_t count) {
    bool over = false;
    for (uint64_t i = 0; i < count; ++i) over |= __builtin_mul_overflow(src[i], m, &o[i]);
    return over;
  });
  // Unlike add_sub, this rescan reads validity per run through f; once a row fails, the loop
  // condition stops the scan of each later run.
  if (bad) {
    // The first valid row that overflows fails the call; NULL rows that do
    // take 0.
    std::optional<uint64_t> failed;
    runs.for_runs<int64_t>(0, n, [&](uint64_t rb, uint64_t re, const int64_t* src, const uint8_t* f) {
      for (uint64_t i = 0; i < re - rb && !failed; ++i) {
        int64_t r;
        if (!__builtin_mul_overflow(src[i], m, &r)) continue;
        if (!f || f[i]) failed = rb + i;
        else dst[rb + i] = 0;
      }
    });
    if (failed)
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("Rescaling row {} to scale {} overflows the 64-bit range", *failed, scale));
  }
  return out;
}

// Partial exact totals over chunks of 2^18 rows are added together and turned into a double only
// once, with the scale, so no rounding happens before the end; each run passes its validity to
// decimal_run_total.
Result<double> decimal_sum(const Frame& frame, std::string_view column) {
  SV_ASSIGN(DecimalRuns in, gather_runs(frame, column, false));
  const ColumnPieces& runs = in.runs;
  const DecimalTotal total = parallel_reduce<DecimalTotal>(
      runs.elements, 1 << 18, 0,
      [&](std::size_t b, std::size_t e) {
        DecimalTotal s = 0;
        runs.for_runs<int64_t>(b, e, [&](uint64_t rb, uint64_t re, const int64_t* src, const uint8_t* valid) {
          s += decimal_run_total(src, valid, re - rb);
        });
        return s;
      },
      [](DecimalTotal x, DecimalTotal y) { return x + y; });
  return decimal_total_value(total, in.scale);
}

// An Int64 column also gives -1 here, although other functions treat it as scale 0.
int32_t decimal_scale(const Frame& frame, std::string_view column) {
  const Schema& schema = *frame.schema;
  std::optional<std::size_t> at = schema.find(column);
  if (!at || *at >= schema.column_types.size()) return -1;
  const ColumnType t = schema.column_types[*at];
  return t.tag == TypeTag::Decimal ? t.scale : -1;
}

}  // namespace sorvan
