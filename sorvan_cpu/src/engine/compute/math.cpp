/*
 * Computes single-number aggregates of a column (sum, mean, min, max, sample standard deviation)
 * and a sample standard deviation over a flat double span. Each reduction splits the element index
 * range with parallel_reduce, and ColumnPieces::for_range walks the slices of each piece inside a
 * task's range. A nullable column is first narrowed to its valid elements, and the same aggregate
 * is then run again on the narrowed pieces. The standard deviation follows AggState's order: the
 * sum, then a deviation pass from the state's reference, then the extremes, which are fetched only
 * when the sum is not finite.
 */
#include "engine/compute/math.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/agg_state.h"
#include "engine/compute/exact_total.h"
#include "engine/frame/schema.h"

namespace sorvan {

namespace {

// Elements per task of the reductions: large enough to amortise scheduling,
// small enough to spread 10M rows over every core.

template <class T>
const T* as(const uint8_t* p) { return reinterpret_cast<const T*>(p); }

// Same type set as aggregates_by_value, under the name used inside this file.
bool is_numeric(ColumnType t) { return aggregates_by_value(t); }

// A Decimal column's divisor (1 for every other type).
double agg_value_divisor(ColumnType t) { return t.tag == TypeTag::Decimal ? power_of_ten(t.scale) : 1.0; }

double float_sum(const ColumnPieces& c) {
  return parallel_reduce<double>(
      c.elements, kRowGrain, -0.0,
      [&](std::size_t b, std::size_t e) {
        // -0.0 is the additive identity: a sum of -0.0 values stays -0.0, and an empty column sums
        // to -0.0, where a +0.0 start would give +0.0.
        double acc = -0.0;
        c.for_range(b, e, [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t) {
          const double* v = as<double>(d);
          for (uint64_t j = lb; j < le; ++j) acc += v[j];
        });
        return acc;
      },
      [](double l, double r) { return l + r; });
}

// Used for both Int64 and Decimal elements; each task and the combine step add in 128 bits, so the
// total is exact before any conversion.
__int128 int_sum(const ColumnPieces& c) {
  return parallel_reduce<__int128>(
      c.elements, kRowGrain, 0,
      [&](std::size_t b, std::size_t e) {
        __int128 acc = 0;
        c.for_range(b, e, [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t) {
          const int64_t* v = as<int64_t>(d);
          // 128-bit accumulation: no 64-bit sum can overflow it.
          for (uint64_t j = lb; j < le; ++j) acc += v[j];
        });
        return acc;
      },
      [](__int128 l, __int128 r) { return l + r; });
}

uint64_t true_count(const ColumnPieces& c) {
  return parallel_reduce<uint64_t>(
      c.elements, kRowGrain, 0,
      [&](std::size_t b, std::size_t e) {
        uint64_t acc = 0;
        c.for_range(b, e, [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t) {
          // Any non-zero byte counts as true.
          for (uint64_t j = lb; j < le; ++j) acc += d[j] != 0;
        });
        return acc;
      },
      [](uint64_t l, uint64_t r) { return l + r; });
}

using Deviations = AggState::Deviations;

// The deviations of the elements from ref, every element read as a double.
template <class Read>
Deviations deviations_from(const ColumnPieces& c, double ref, Read read) {
  // Each task builds its own Deviations and they are merged with +=; `read` decides how an
  // element's bytes become a double.
  return parallel_reduce<Deviations>(
      c.elements, kRowGrain, Deviations{},
      [&](std::size_t b, std::size_t e) {
        Deviations acc;
        c.for_range(b, e, [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t) {
          for (uint64_t j = lb; j < le; ++j) acc.add(read(d, j), ref);
        });
        return acc;
      },
      [](Deviations l, const Deviations& r) { return l += r; });
}

// The sample standard deviation of n values summing to `sum`, as AggState
// finishes it: `deviations(ref)` gives the values' deviations from ref,
// `extremes(st)` sets the state's minimum and maximum (read only when the
// sum is not finite: they tell NaN and infinite values from an overflow).
template <class Devs, class Extremes>
double sample_std_of(uint64_t n, double sum, Devs&& deviations, Extremes&& extremes) {
  AggState st;
  st.n = n;
  st.sum = sum;
  // Below two values no pass over the data is made.
  if (n < 2) return st.sample_std();
  st.begin_spread();
  // The deviations are taken from st.ref as it stands after begin_spread, so this call must follow
  // begin_spread.
  st.set_deviations(deviations(st.ref));
  st.end_spread();
  if (!std::isfinite(sum)) extremes(st);
  return st.sample_std();
}

template <class T, bool Max>
T extreme(const ColumnPieces& c, T identity) {
  // The identity is the starting value of each task and of the combine, so a column of only NaN
  // returns it unchanged: +inf for the Float64 minimum, -inf for the maximum.
  return parallel_reduce<T>(
      c.elements, kRowGrain, identity,
      [&](std::size_t b, std::size_t e) {
        T acc = identity;
        c.for_range(b, e, [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t) {
          const T* v = as<T>(d);
          // A NaN element compares false and leaves the accumulator alone.
          if constexpr (Max) {
            for (uint64_t j = lb; j < le; ++j) acc = v[j] > acc ? v[j] : acc;
          } else {
            for (uint64_t j = lb; j < le; ++j) acc = v[j] < acc ? v[j] : acc;
          }
        });
        return acc;
      },
      [](T l, T r) {
        if constexpr (Max) return r > l ? r : l;
        else return r < l ? r : l;
      });
}

// Callers handle zero elements first; with none, `ones == c.elements` would otherwise report a
// minimum of 1.
uint8_t bool_extreme(const ColumnPieces& c, bool want_max) {
  // Any true row makes the maximum 1; any false row makes the minimum 0.
  const uint64_t ones = true_count(c);
  if (want_max) return ones > 0;
  return ones == c.elements ? 1 : 0;
}

// The aggregates below read every element of the pieces; a column with NULL
// flags is first narrowed to its valid elements (columns without NULLs take
// no extra step).
template <class Agg>
double over_valid(const ColumnPieces& c, Agg agg) {
  // storage stays alive until agg returns, so any bytes valid_pieces places in it remain readable
  // during the aggregate. The recursive call depends on the narrowed pieces no longer being
  // nullable.
  ByteBuffer storage;
  return agg(valid_pieces(c, storage));
}

}  // namespace

bool aggregates_by_value(ColumnType t) {
  return t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64 || t.tag == TypeTag::Boolean ||
         t.tag == TypeTag::Decimal;
}

Status aggregate_type(ColumnType t, std::string_view column, std::string_view what) {
  if (aggregates_by_value(t)) return ok_status();
  return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}; {} reads Int64, Float64, Boolean and Decimal columns",
                                                 column, type_name(t), what));
}

double agg_sum(const ColumnPieces& c) {
  if (c.nullable) return over_valid(c, agg_sum);
  switch (c.dtype.tag) {
    case TypeTag::Float64: return float_sum(c);
    case TypeTag::Int64:
    case TypeTag::Decimal: {
      AggState st;
      st.exact = int_sum(c);
      // The exact 128-bit total is converted to double once, with the divisor exact_sum_scale
      // gives for this type.
      return st.total(exact_sum_scale(c.dtype, AggKind::Sum));
    }
    // Each true row adds 1, so the sum is the true count.
    case TypeTag::Boolean: return static_cast<double>(true_count(c));
    default: return 0.0;
  }
}

double agg_mean(const ColumnPieces& c) {
  if (c.nullable) return over_valid(c, agg_mean);
  if (!is_numeric(c.dtype)) return 0.0;
  AggState st;
  st.n = c.elements;
  st.sum = agg_sum(c);
  // finish yields no value without elements, and that case becomes 0.0.
  return st.finish(AggKind::Mean).value_or(0.0);
}

double agg_min(const ColumnPieces& c) {
  if (c.nullable) return over_valid(c, agg_min);
  switch (c.dtype.tag) {
    case TypeTag::Float64:
      if (c.elements == 0) return std::numeric_limits<double>::quiet_NaN();
      return extreme<double, false>(c, std::numeric_limits<double>::infinity());
    case TypeTag::Int64:
    case TypeTag::Decimal:
      if (c.elements == 0) return 0.0;
      // The integer extreme is found first and then divided once, so a Decimal(2) minimum stored
      // as -150 gives -1.5.
      return static_cast<double>(extreme<int64_t, false>(c, std::numeric_limits<int64_t>::max())) /
             agg_value_divisor(c.dtype);
    case TypeTag::Boolean:
      if (c.elements == 0) return 0.0;
      return bool_extreme(c, false);
    default: return 0.0;
  }
}

double agg_max(const ColumnPieces& c) {
  if (c.nullable) return over_valid(c, agg_max);
  switch (c.dtype.tag) {
    case TypeTag::Float64:
      if (c.elements == 0) return std::numeric_limits<double>::quiet_NaN();
      return extreme<double, true>(c, -std::numeric_limits<double>::infinity());
    case TypeTag::Int64:
    case TypeTag::Decimal:
      if (c.elements == 0) return 0.0;
      return static_cast<double>(extreme<int64_t, true>(c, std::numeric_limits<int64_t>::min())) /
             agg_value_divisor(c.dtype);
    case TypeTag::Boolean:
      if (c.elements == 0) return 0.0;
      return bool_extreme(c, true);
    default: return 0.0;
  }
}

double agg_std(const ColumnPieces& c) {
  if (c.nullable) return over_valid(c, agg_std);
  if (!is_numeric(c.dtype)) return 0.0;
  const double div = agg_value_divisor(c.dtype);
  auto deviations = [&](double ref) {
    switch (c.dtype.tag) {
      case TypeTag::Float64: return deviations_from(c, ref, [](const uint8_t* d, uint64_t j) { return as<double>(d)[j]; });
      case TypeTag::Int64:
        return deviations_from(c, ref,
                               [](const uint8_t* d, uint64_t j) { return static_cast<double>(as<int64_t>(d)[j]); });
      case TypeTag::Decimal:
        return deviations_from(
            c, ref, [div](const uint8_t* d, uint64_t j) { return static_cast<double>(as<int64_t>(d)[j]) / div; });
      default:
        return deviations_from(c, ref, [](const uint8_t* d, uint64_t j) { return d[j] != 0 ? 1.0 : 0.0; });
    }
  };
  // Only Float64 elements can be NaN or infinite.
  auto extremes = [&](AggState& st) {
    if (c.dtype.tag != TypeTag::Float64) return;
    // Reached only when the sum is not finite; min and max let AggState tell NaN or infinite
    // elements apart from an overflow of finite ones.
    st.min = agg_min(c);
    st.max = agg_max(c);
  };
  // With fewer than two elements, 0.0 is passed as the sum so no sum pass runs.
  return sample_std_of(c.elements, c.elements < 2 ? 0.0 : agg_sum(c), deviations, extremes);
}

// Float64 sum over a flat array (deterministic split on the pool).
static double sum_f64(std::span<const double> v) {
  return parallel_reduce<double>(
      v.size(), kRowGrain, -0.0,
      [&](std::size_t b, std::size_t e) {
        // Starts at -0.0 for the same reason as float_sum.
        double acc = -0.0;
        for (std::size_t j = b; j < e; ++j) acc += v[j];
        return acc;
      },
      [](double l, double r) { return l + r; });
}

double sample_stddev_f64(std::span<const double> v) {
  const std::size_t k = v.size();
  auto deviations = [&](double ref) {
    return parallel_reduce<Deviations>(
        k, kRowGrain, Deviations{},
        [&](std::size_t b, std::size_t e) {
          Deviations acc;
          for (std::size_t j = b; j < e; ++j) acc.add(v[j], ref);
          return acc;
        },
        [](Deviations l, const Deviations& r) { return l += r; });
  };
  // fmin and fmax ignore NaN operands, so NaN elements never set the extremes; this loop runs on
  // one thread.
  auto extremes = [&](AggState& st) {
    for (double x : v) {
      st.min = std::fmin(st.min, x);
      st.max = std::fmax(st.max, x);
    }
  };
  return sample_std_of(k, k < 2 ? 0.0 : sum_f64(v), deviations, extremes);
}

}  // namespace sorvan
