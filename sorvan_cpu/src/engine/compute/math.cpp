#include "engine/compute/math.h"

#include <fmt/format.h>

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/parallel.h"

namespace sorvan {

namespace {

// Elements per task of the reductions: large enough to amortise scheduling,
// small enough to spread 10M rows over every core.
constexpr std::size_t kGrain = 1 << 16;

uint64_t width_of(ColumnType t) {
  if (t.is_fixed8()) return 8;
  if (t.is_boolean()) return 1;
  return 0;
}

template <class T>
const T* as(const uint8_t* p) { return reinterpret_cast<const T*>(p); }

bool is_numeric(ColumnType t) {
  return t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64 || t.tag == TypeTag::Boolean;
}

double float_sum(const ColumnPieces& c) {
  return parallel_reduce<double>(
      c.elements, kGrain, -0.0,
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
      c.elements, kGrain, 0,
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
      c.elements, kGrain, 0,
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
      c.elements, kGrain, -0.0,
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
      c.elements, kGrain, identity,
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

}  // namespace

ColumnPieces column_pieces_at(const Frame& frame, std::size_t index) {
  ColumnPieces out;
  out.index = index;
  out.dtype = index < frame.schema->column_types.size() ? frame.schema->column_types[index] : ColumnType::utf8();
  out.width = width_of(out.dtype);
  if (out.width == 0) return out;
  uint64_t at = 0, row = 0;
  for (const auto& b : frame.blocks) {
    row += b.rows;
    if (index >= b.columns.size()) continue;
    const Column& col = b.columns[index];
    uint64_t n = std::min<uint64_t>(col.data.size() / out.width, col.len);
    n = std::min(n, b.rows);
    if (n == 0) continue;
    out.pieces.push_back({col.data.data(), at, n, row - b.rows, static_cast<std::size_t>(&b - frame.blocks.data())});
    at += n;
  }
  out.elements = at;
  return out;
}

Result<ColumnPieces> column_pieces(const Frame& frame, std::string_view name) {
  auto idx = frame.schema->find(name);
  if (!idx) return make_error(fmt::format("Column '{}' not found", name));
  return column_pieces_at(frame, *idx);
}

F64Values column_f64_at(const Frame& frame, std::size_t index, F64Rows rows, bool in_place) {
  const ColumnPieces c = column_pieces_at(frame, index);
  const TypeTag tag = c.dtype.tag;
  F64Values out;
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
    return out;
  }
  const uint64_t n = rows == F64Rows::Frame ? frame.total_rows : c.elements;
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
      const int64_t* v = as<int64_t>(d);
      for (uint64_t j = lb; j < le; ++j) dst[g + (j - lb)] = static_cast<double>(v[j]);
    } else {
      std::memcpy(dst + g, d + lb * 8, (le - lb) * 8);
    }
  };
  if (rows == F64Rows::Held) {
    parallel_for(n, kGrain, [&](std::size_t b, std::size_t e) { c.for_range(b, e, convert); });
  } else {
    // Pieces go to their frame rows; rows no piece supplies read 0.0.
    uint64_t covered = 0;
    for (const auto& p : c.pieces) {
      const Column& col = frame.blocks[p.block].columns[index];
      if (col.dtype.tag != tag || p.row >= n) continue;
      const uint64_t take = std::min(p.count, n - p.row);
      parallel_for(take, kGrain, [&](std::size_t b, std::size_t e) { convert(p.data, b, e, p.row + b); });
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
  if (!idx) return make_error(fmt::format("Column '{}' not found", name));
  return std::move(column_f64_at(frame, *idx, F64Rows::Held, false).owned);
}

double agg_sum(const ColumnPieces& c) {
  switch (c.dtype.tag) {
    case TypeTag::Float64: return float_sum(c);
    case TypeTag::Int64: return static_cast<double>(int_sum(c));
    case TypeTag::Boolean: return static_cast<double>(true_count(c));
    default: return 0.0;
  }
}

double agg_mean(const ColumnPieces& c) {
  if (c.elements == 0 || !is_numeric(c.dtype)) return 0.0;
  return agg_sum(c) / static_cast<double>(c.elements);
}

double agg_min(const ColumnPieces& c) {
  switch (c.dtype.tag) {
    case TypeTag::Float64:
      if (c.elements == 0) return std::numeric_limits<double>::quiet_NaN();
      return extreme<double, false>(c, std::numeric_limits<double>::infinity());
    case TypeTag::Int64:
      if (c.elements == 0) return 0.0;
      return static_cast<double>(extreme<int64_t, false>(c, std::numeric_limits<int64_t>::max()));
    case TypeTag::Boolean:
      if (c.elements == 0) return 0.0;
      return bool_extreme(c, false);
    default: return 0.0;
  }
}

double agg_max(const ColumnPieces& c) {
  switch (c.dtype.tag) {
    case TypeTag::Float64:
      if (c.elements == 0) return std::numeric_limits<double>::quiet_NaN();
      return extreme<double, true>(c, -std::numeric_limits<double>::infinity());
    case TypeTag::Int64:
      if (c.elements == 0) return 0.0;
      return static_cast<double>(extreme<int64_t, true>(c, std::numeric_limits<int64_t>::min()));
    case TypeTag::Boolean:
      if (c.elements == 0) return 0.0;
      return bool_extreme(c, true);
    default: return 0.0;
  }
}

double agg_std(const ColumnPieces& c) {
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
    default:
      q = squared_deviation(c, m, [](const uint8_t* d, uint64_t j) { return d[j] != 0 ? 1.0 : 0.0; });
      break;
  }
  return std::sqrt(q / static_cast<double>(n - 1));
}

double sum_f64(std::span<const double> v) {
  return parallel_reduce<double>(
      v.size(), kGrain, -0.0,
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
      k, kGrain, -0.0,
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
