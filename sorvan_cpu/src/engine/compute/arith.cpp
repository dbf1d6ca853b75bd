/*
 * Runs Float64 arithmetic on pairs of columns, either on the GPU library for large inputs or in
 * parallel on the CPU, and edits frame columns in place by min-max scaling, filling NULL rows and
 * rounding. series_compute checks lengths and types through series_values, computes the values,
 * and then joins both NULL masks onto the result. fill_na_column and round_column share
 * numeric_column to find and type-check a column, then walk every block, changing only the blocks
 * whose column matches the schema's type.
 */
#include "engine/compute/arith.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/compare.h"
#include "engine/frame/schema.h"
#include "engine/gpu/loader.h"

namespace sorvan {

namespace {


// Mod has no kernel, so series_values keeps Mod on the CPU whatever the row count.
const char* gpu_kernel(SeriesOp op) {
  switch (op) {
    case SeriesOp::Add: return "gpu_add_f64";
    case SeriesOp::Sub: return "gpu_sub_f64";
    case SeriesOp::Mul: return "gpu_mul_f64";
    case SeriesOp::Div: return "gpu_div_f64";
    case SeriesOp::Mod: return nullptr;
  }
  return nullptr;
}

template <class F>
void elementwise(const double* a, const double* b, double* out, std::size_t n, F f) {
  // Ranges of kRowGrain rows run on the parallel pool, and each range writes only its own slice of
  // out.
  parallel_for(n, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = f(a[i], b[i]);
  });
}

}  // namespace

// A fresh Float64 column of n rows with no NULL flags; series_compute adds them afterwards.
static Column cpu_series(const double* a, const double* b, std::size_t n, SeriesOp op) {
  Column out(ColumnType::float64());
  out.data.resize(n * 8);
  out.len = n;
  double* o = out.values<double>();
  switch (op) {
    case SeriesOp::Add: add_f64(a, b, o, n); break;
    case SeriesOp::Sub: sub_f64(a, b, o, n); break;
    case SeriesOp::Mul: elementwise(a, b, o, n, [](double x, double y) { return x * y; }); break;
    case SeriesOp::Div: elementwise(a, b, o, n, [](double x, double y) { return x / y; }); break;
    case SeriesOp::Mod: elementwise(a, b, o, n, [](double x, double y) { return std::fmod(x, y); }); break;
  }
  return out;
}

// "ADD", "SUB", ...
static const char* series_op_text(SeriesOp op) {
  switch (op) {
    case SeriesOp::Add: return "ADD";
    case SeriesOp::Sub: return "SUB";
    case SeriesOp::Mul: return "MUL";
    case SeriesOp::Div: return "DIV";
    case SeriesOp::Mod: return "MOD";
  }
  return "";
}

void add_f64(const double* a, const double* b, double* out, std::size_t n) {
  elementwise(a, b, out, n, [](double x, double y) { return x + y; });
}
void sub_f64(const double* a, const double* b, double* out, std::size_t n) {
  elementwise(a, b, out, n, [](double x, double y) { return x - y; });
}

// The checks run in this order: row counts, then Float64 types, then the GPU road. The GPU road
// needs a kernel, at least gpu_rows rows, a loaded library and both buffers holding len doubles.
// Only the CPU road requires the two buffers to hold the same count of doubles, and it computes
// over that count.
static Result<Column> series_values(const Column& left, const Column& right, SeriesOp op, uint64_t gpu_rows) {
  const char* text = series_op_text(op);
  if (left.len != right.len)
    return make_error(fmt::format("{} Error: Column length mismatch ({} vs {})", text, left.len, right.len));
  if (left.dtype.tag != TypeTag::Float64 || right.dtype.tag != TypeTag::Float64)
    return make_error(fmt::format("{} Error: Operands must be Float64. Got ({}, {}). Please cast first.", text,
                                  type_name(left.dtype), type_name(right.dtype)));
  const std::size_t n = left.data.size() / 8, m = right.data.size() / 8;
  const char* kernel = gpu_kernel(op);
  if (kernel && left.len >= gpu_rows && gpu_available() && n >= left.len && m >= left.len)
    return gpu_binary_op({left.values<double>(), left.len}, {right.values<double>(), left.len}, kernel);
  if (n != m)
    return make_error(fmt::format("Compute Error: Length mismatch in {} operation ({} vs {})", text, n, m));
  return cpu_series(left.values<double>(), right.values<double>(), n, op);
}

Result<Column> series_compute(const Column& left, const Column& right, SeriesOp op, uint64_t gpu_rows) {
  // Values are computed first and the NULL flags joined afterwards, so a NULL row still holds the
  // op applied to whatever its slots contain.
  SV_ASSIGN(Column out, series_values(left, right, op, gpu_rows));
  carry_validity(out, both_valid(left.validity ? &*left.validity : nullptr,
                                 right.validity ? &*right.validity : nullptr, out.len));
  return out;
}

Result<F64Values> read_f64_values(const Frame& frame, std::string_view name) {
  auto idx = frame.schema->find(name);
  // A name whose index lies past column_types is reported as missing.
  if (!idx || *idx >= frame.schema->column_types.size())
    return make_error(fmt::format("Column '{}' not found", name));
  return column_f64_at(frame, *idx, F64Rows::Frame, true, true);
}

// Min and max come from a parallel reduction that starts at {+inf, -inf}, and fmin/fmax pass over
// NaN values. For 2, 4, 6 the range is 4 and the result is 0, 0.5, 1; for 5, 5 the range is 0 and
// every row gives 0.
Column minmax_scale(std::span<const double> v, std::span<const uint8_t> valid) {
  Column out(ColumnType::float64());
  const std::size_t n = v.size();
  out.data.resize(n * 8);
  out.len = n;
  if (n == 0) return out;
  const bool nulls = valid.size() != 0;
  // At most n flags are copied from valid.
  if (nulls) out.validity.emplace(valid.data(), std::min(n, valid.size()));
  if (nulls && out.validity->size() < n) out.validity->resize(n);  // rows past the flags are NULL
  struct MinMax {
    double lo, hi;
  };
  const double inf = std::numeric_limits<double>::infinity();
  MinMax mm = parallel_reduce<MinMax>(
      n, kRowGrain, MinMax{inf, -inf},
      [&](std::size_t b, std::size_t e) {
        MinMax m{inf, -inf};
        if (!nulls) {
          for (std::size_t i = b; i < e; ++i) {
            m.lo = std::fmin(m.lo, v[i]);
            m.hi = std::fmax(m.hi, v[i]);
          }
          return m;
        }
        // This reads the copied and padded flags, so rows past valid's end are left out of min and
        // max.
        const uint8_t* ok = out.validity->data();
        for (std::size_t i = b; i < e; ++i) {
          if (!ok[i]) continue;
          m.lo = std::fmin(m.lo, v[i]);
          m.hi = std::fmax(m.hi, v[i]);
        }
        return m;
      },
      [](MinMax a, MinMax b) { return MinMax{std::fmin(a.lo, b.lo), std::fmax(a.hi, b.hi)}; });
  const double range = mm.hi - mm.lo;
  double* o = out.values<double>();
  if (range == 0) {
    std::fill(o, o + n, 0.0);
    return out;
  }
  // NULL rows are scaled from their slots as well; their flags keep them NULL.
  parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) o[i] = (v[i] - mm.lo) / range;
  });
  return out;
}

namespace {

// `value` as the unscaled integer of a Decimal(scale) cell, rounded half away
// from zero; nothing when it is not finite or lies outside 64 bits.
std::optional<int64_t> decimal_units(double value, unsigned scale) {
  // For example, 2.5 at scale 0 gives 3, -2.5 gives -3, and 1.5 at scale 2 gives 150.
  const double scaled = std::round(value * power_of_ten(scale));
  // 2^63 is exact as a double: the range test needs no rounding.
  if (!std::isfinite(scaled) || scaled >= 9223372036854775808.0 || scaled < -9223372036854775808.0)
    return std::nullopt;
  return static_cast<int64_t>(scaled);
}

// The schema position of `name` read as numbers, or the error of a missing
// column or of a type not read as numbers.
Result<std::size_t> numeric_column(const Frame& frame, std::string_view name) {
  auto idx = frame.schema->find(name);
  if (!idx || *idx >= frame.schema->column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", name));
  SV_TRY(require_f64_column(frame.schema->column_types[*idx], name));
  return *idx;
}

}  // namespace

Status fill_na_column(Frame& frame, std::string_view name, double value) {
  SV_ASSIGN(const std::size_t i, numeric_column(frame, name));
  const ColumnType t = frame.schema->column_types[i];
  const int64_t as_int = saturating_i64(value);
  std::optional<int64_t> units;
  // The Decimal fill is worked out before any block is touched, so a value that does not fit
  // leaves the frame unchanged.
  if (t.tag == TypeTag::Decimal) {
    units = decimal_units(value, t.scale);
    if (!units)
      return make_error(ErrorKind::Type,
                        fmt::format("Column '{}' is {}; {} does not fit it", name, type_name(t), value));
  }
  for (auto& b : frame.blocks) {
    if (i >= b.columns.size()) continue;
    Column& c = b.columns[i];
    // A block without flags has no NULL rows, and a block whose column type differs from the
    // schema is skipped.
    if (!c.validity || c.dtype != t) continue;
    // Only rows covered by both the data and the flags are visited.
    const std::size_t n = std::min<std::size_t>(c.data.size() / 8, c.validity->size());
    uint8_t* valid = c.validity->data();
    if (c.dtype.tag == TypeTag::Float64) {
      double* d = c.values<double>();
      for (std::size_t j = 0; j < n; ++j)
        if (!valid[j]) { d[j] = value; valid[j] = 1; }
    } else {
      // Int64 takes the saturated truncation (3.7 becomes 3, NaN becomes 0); Decimal(2) takes
      // units, so 3.7 becomes 370.
      const int64_t fill = units ? *units : as_int;
      int64_t* d = c.values<int64_t>();
      for (std::size_t j = 0; j < n; ++j)
        if (!valid[j]) { d[j] = fill; valid[j] = 1; }
    }
  }
  return ok_status();
}

namespace {

// x rounded to a multiple of p (p > 0), halves away from zero; nothing when
// the result leaves 64 bits.
std::optional<int64_t> round_units(int64_t x, __int128 p) {
  // The work is done in 128 bits so that q * p cannot overflow before the range test. Division
  // truncates toward zero: 1250 with p 100 gives q 12 and r 50, and 2r >= p moves q to 13, giving
  // 1300; -1250 gives -1300, and 1249 gives 1200.
  const __int128 v = x;
  __int128 q = v / p, r = v % p;
  if (r < 0) r = -r;
  if (2 * r >= p) q += v < 0 ? -1 : 1;
  const __int128 out = q * p;
  if (out > INT64_MAX || out < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(out);
}

}  // namespace

Status round_column(Frame& frame, std::string_view name, int32_t decimals) {
  SV_ASSIGN(const std::size_t i, numeric_column(frame, name));
  const ColumnType t = frame.schema->column_types[i];
  if (t.tag == TypeTag::Decimal) {
    // Round the unscaled integers to a multiple of 10^(scale - decimals); a
    // cell whose rounding leaves 64 bits stays as it was.
    const int64_t drop = static_cast<int64_t>(t.scale) - decimals;
    // For Decimal(4) at 2 places, drop is 2 and p is 100, so unscaled 12345 (1.2345) becomes
    // 12300.
    if (drop <= 0) return ok_status();
    // Past 10^20 every int64 is below half a step and rounds to 0 alike.
    __int128 p = 1;
    for (int64_t k = 0; k < drop && k < 20; ++k) p *= 10;
    for (auto& b : frame.blocks) {
      if (i >= b.columns.size()) continue;
      Column& c = b.columns[i];
      if (c.dtype != t) continue;
      int64_t* d = c.values<int64_t>();
      const std::size_t n = c.data.size() / 8;
      parallel_for(n, kRowGrain, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j)
          if (auto r = round_units(d[j], p)) d[j] = *r;
      });
    }
    return ok_status();
  }
  if (t.tag != TypeTag::Float64) return ok_status();  // Int64 holds whole numbers only
  // For negative places divide by the exact power instead of multiplying by
  // its inexact inverse: 1234.5 at -1 gives 1230 exactly.
  const bool negative = decimals < 0;
  // Negating INT32_MIN is done in 64 bits, giving 2^31, which the clamp holds to INT32_MAX.
  const int64_t places = negative ? std::min<int64_t>(-static_cast<int64_t>(decimals), INT32_MAX) : decimals;
  const double power = power_of_ten(static_cast<unsigned>(places));
  if (!std::isfinite(power) || power == 0.0) return ok_status();  // nothing representable to round to
  for (auto& b : frame.blocks) {
    if (i >= b.columns.size()) continue;
    Column& c = b.columns[i];
    // Blocks whose column is not Float64 are skipped.
    if (c.dtype.tag != TypeTag::Float64) continue;
    double* d = c.values<double>();
    const std::size_t n = c.data.size() / 8;
    parallel_for(n, kRowGrain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        const double x = d[j];
        const double scaled = negative ? x / power : x * power;
        // A value that is NaN or infinite, or that overflows when scaled, stays as it was. At -2
        // places, 1250 becomes 12.5, rounds to 13 and is written back as 1300.
        if (!std::isfinite(scaled)) continue;
        const double r = negative ? std::round(scaled) * power : std::round(scaled) / power;
        if (std::isfinite(r)) d[j] = r;
      }
    });
  }
  return ok_status();
}

}  // namespace sorvan
