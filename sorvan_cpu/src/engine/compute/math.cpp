#include "engine/compute/math.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/functions/decimal.h"
#include "engine/frame/schema.h"

namespace sorvan {

namespace {

// Elements per task of the reductions: large enough to amortise scheduling,
// small enough to spread 10M rows over every core.

template <class T>
const T* as(const uint8_t* p) { return reinterpret_cast<const T*>(p); }

bool is_numeric(ColumnType t) { return aggregates_by_value(t); }

// A Decimal column's divisor (1 for every other type).
double agg_value_divisor(ColumnType t) { return t.tag == TypeTag::Decimal ? power_of_ten(t.scale) : 1.0; }

double float_sum(const ColumnPieces& c) {
  return parallel_reduce<double>(
      c.elements, kRowGrain, -0.0,
      [&](std::size_t b, std::size_t e) {
        double acc = -0.0;
        c.for_range(b, e, [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t) {
          const double* v = as<double>(d);
          for (uint64_t j = lb; j < le; ++j) acc += v[j];
        });
        return acc;
      },
      [](double l, double r) { return l + r; });
}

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
          for (uint64_t j = lb; j < le; ++j) acc += d[j] != 0;
        });
        return acc;
      },
      [](uint64_t l, uint64_t r) { return l + r; });
}

// Sum of squared deviations from m, with every element read as a double.
template <class Read>
double squared_deviation(const ColumnPieces& c, double m, Read read) {
  return parallel_reduce<double>(
      c.elements, kRowGrain, -0.0,
      [&](std::size_t b, std::size_t e) {
        double acc = -0.0;
        c.for_range(b, e, [&](const uint8_t* d, uint64_t lb, uint64_t le, uint64_t) {
          for (uint64_t j = lb; j < le; ++j) {
            double x = read(d, j) - m;
            acc += x * x;
          }
        });
        return acc;
      },
      [](double l, double r) { return l + r; });
}

template <class T, bool Max>
T extreme(const ColumnPieces& c, T identity) {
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
    case TypeTag::Int64: return static_cast<double>(int_sum(c));
    case TypeTag::Decimal: return static_cast<double>(int_sum(c)) / agg_value_divisor(c.dtype);
    case TypeTag::Boolean: return static_cast<double>(true_count(c));
    default: return 0.0;
  }
}

double agg_mean(const ColumnPieces& c) {
  if (c.nullable) return over_valid(c, agg_mean);
  if (c.elements == 0 || !is_numeric(c.dtype)) return 0.0;
  return agg_sum(c) / static_cast<double>(c.elements);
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
  const uint64_t n = c.elements;
  if (n < 2 || !is_numeric(c.dtype)) return 0.0;
  const double m = agg_sum(c) / static_cast<double>(n);
  double q = 0;
  switch (c.dtype.tag) {
    case TypeTag::Float64:
      q = squared_deviation(c, m, [](const uint8_t* d, uint64_t j) { return as<double>(d)[j]; });
      break;
    case TypeTag::Int64:
      q = squared_deviation(c, m, [](const uint8_t* d, uint64_t j) { return static_cast<double>(as<int64_t>(d)[j]); });
      break;
    case TypeTag::Decimal: {
      const double div = agg_value_divisor(c.dtype);
      q = squared_deviation(c, m, [div](const uint8_t* d, uint64_t j) {
        return static_cast<double>(as<int64_t>(d)[j]) / div;
      });
      break;
    }
    default:
      q = squared_deviation(c, m, [](const uint8_t* d, uint64_t j) { return d[j] != 0 ? 1.0 : 0.0; });
      break;
  }
  return std::sqrt(q / static_cast<double>(n - 1));
}

// Float64 sum over a flat array (deterministic split on the pool).
static double sum_f64(std::span<const double> v) {
  return parallel_reduce<double>(
      v.size(), kRowGrain, -0.0,
      [&](std::size_t b, std::size_t e) {
        double acc = -0.0;
        for (std::size_t j = b; j < e; ++j) acc += v[j];
        return acc;
      },
      [](double l, double r) { return l + r; });
}

double sample_stddev_f64(std::span<const double> v) {
  const std::size_t k = v.size();
  if (k <= 1) return 0.0;
  const double m = sum_f64(v) / static_cast<double>(k);
  double q = parallel_reduce<double>(
      k, kRowGrain, -0.0,
      [&](std::size_t b, std::size_t e) {
        double acc = -0.0;
        for (std::size_t j = b; j < e; ++j) {
          double x = v[j] - m;
          acc += x * x;
        }
        return acc;
      },
      [](double l, double r) { return l + r; });
  return std::sqrt(q / static_cast<double>(k - 1));
}

}  // namespace sorvan
