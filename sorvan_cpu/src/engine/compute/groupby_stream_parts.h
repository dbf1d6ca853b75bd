// What the streamed group-by's key shapes share: the request (columns read,
// values aggregated), cell readers, the key text column and the order of the
// groups by their first row. Included by the streamed group-by only.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include "engine/base/alloc.h"
#include "engine/base/calendar.h"
#include "engine/base/parallel.h"
#include "engine/compute/groupby.h"
#include "engine/compute/groupby_chunked.h"
#include "engine/compute/groupby_text.h"
#include "engine/compute/hash_kit.h"
#include "engine/compute/key_tuples.h"
#include "engine/compute/sort.h"
#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"
#include "engine/io/mapped_file.h"

namespace sorvan::gb_stream {

// Calls f(get) with get(row) -> the numeric reading of a cell. A text that
// is no number reads as 0.0 and, in a valid cell, is noted in `fault` (when
// given) as file row row0 + row.
template <class F>
void with_values(const Column& c, TextFault* fault, uint64_t row0, F&& f) {
  const uint8_t* raw = c.data.data();
  switch (c.dtype.tag) {
    case TypeTag::Float64:
      return f([raw](uint64_t r) {
        double v;
        std::memcpy(&v, raw + r * 8, 8);
        return v;
      });
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp:
      return f([raw](uint64_t r) {
        int64_t v;
        std::memcpy(&v, raw + r * 8, 8);
        return static_cast<double>(v);
      });
    case TypeTag::Decimal: {
      const double div = power_of_ten(c.dtype.scale);
      return f([raw, div](uint64_t r) {
        int64_t v;
        std::memcpy(&v, raw + r * 8, 8);
        return static_cast<double>(v) / div;
      });
    }
    case TypeTag::Boolean: return f([raw](uint64_t r) { return static_cast<double>(raw[r]); });
    case TypeTag::Utf8:
    case TypeTag::Json:
      return f([&c, fault, row0](uint64_t r) {
        const std::string_view t = c.text(r);
        if (const std::optional<double> v = text_number(t)) return *v;
        if (fault && c.is_valid(r)) fault->note(row0 + r, t);
        return 0.0;
      });
  }
}

// Scatters rows [begin, begin + n) of value column `c` to their slots:
// row begin + i goes to out[dest[i]], and, when `ok` is given, its valid
// flag to ok[dest[i]]. Row begin + i is file row row0 + i (for `fault`, as
// with_values).
inline void scatter_values(const Column& c, uint64_t begin, uint64_t n, const uint32_t* dest, double* out,
                           uint8_t* ok, TextFault* fault, uint64_t row0) {
  with_values(c, fault, row0 - begin, [&](auto get) {
    for (uint64_t i = 0; i < n; ++i) out[dest[i]] = get(begin + i);
  });
  if (!ok) return;
  if (c.validity) {
    const uint8_t* valid = c.validity->data();
    for (uint64_t i = 0; i < n; ++i) ok[dest[i]] = valid[begin + i];
  } else {
    for (uint64_t i = 0; i < n; ++i) ok[dest[i]] = 1;
  }
}

// Copies the 64-bit integers (a Decimal's unscaled values) of rows [begin,
// begin + n) of integer column `c` to their slots: row begin + i goes to out[dest[i]].
inline void scatter_units(const Column& c, uint64_t begin, uint64_t n, const uint32_t* dest, int64_t* out) {
  const uint8_t* raw = c.data.data() + begin * 8;
  for (uint64_t i = 0; i < n; ++i) std::memcpy(&out[dest[i]], raw + i * 8, 8);
}

// The arrays of a scatter batch carved out of one scratch block, each
// starting on its own cache line. The block is at least kLargeBlockBytes, so
// that the library's large block cache hands it, pages already mapped, to
// the next call; a block already large enough is reused as it is.
class ScratchCarver {
 public:
  // The bytes an array of `bytes` takes in the block.
  static uint64_t room(uint64_t bytes) { return (bytes + 63) & ~uint64_t{63}; }

  // `need`: the sum of room() of every array taken.
  ScratchCarver(ByteBuffer& block, uint64_t need) {
    if (block.capacity() < need) {
      block = ByteBuffer();
      block.reserve(std::max<std::size_t>(need, kLargeBlockBytes));
    }
    block.resize(need);
    at_ = block.data();
    end_ = at_ + need;
  }

  // The next array of `count` T (alignment 64).
  template <class T>
  T* take(uint64_t count) {
    uint8_t* p = at_;
    at_ += room(count * sizeof(T));
    assert(at_ <= end_);
    return reinterpret_cast<T*>(p);
  }

 private:
  uint8_t* at_ = nullptr;
  uint8_t* end_ = nullptr;
};

struct Request {
  std::vector<std::string> needed;       // distinct column names, group columns first
  std::vector<ColumnType> types;         // per needed column
  std::vector<std::size_t> footer_at;    // per needed column
  std::vector<std::size_t> key_at;       // per group column: needed index
  std::vector<std::size_t> value_cols;   // distinct needed indexes aggregated
  std::vector<std::size_t> value_of;     // per spec: index into value_cols
  std::vector<uint8_t> spread;           // per value column: a Std needs the squared deviations
  std::vector<uint8_t> extremes;         // per value column: a Min, Max or Std needs them
  std::vector<uint8_t> exact;            // per value column: its integers summed exactly (sums_exactly)
  std::vector<uint8_t> numeric;          // per value column: a spec other than Count reads its values
  // Per value column: its first text that is no number (numeric columns).
  std::unique_ptr<TextFault[]> faults;

  TextFault* fault_of(std::size_t v) const { return numeric[v] ? &faults[v] : nullptr; }
  // The scale of an exact value column, for its totals.
  std::optional<unsigned> exact_scale(std::size_t v) const {
    if (!exact[v]) return std::nullopt;
    return types[value_cols[v]].scale;
  }
  // The first value column holding a text that is no number fails the call.
  Status text_status() const {
    for (std::size_t v = 0; v < value_cols.size(); ++v)
      if (numeric[v] && faults[v].any())
        return faults[v].error(fmt::format("Streaming GroupBy: column '{}'", needed[value_cols[v]]));
    return ok_status();
  }
};

// Calls f(code) with code(row) -> the exact 64-bit key code of a fixed-width
// cell (0/1 for a Boolean; Float64 with every NaN one code and -0.0 as 0.0).
template <class F>
void with_key_codes(const Column& c, F&& f) {
  const uint8_t* raw = c.data.data();
  if (c.dtype.is_boolean()) return f([raw](uint64_t r) { return uint64_t{raw[r] != 0}; });
  if (c.dtype.tag == TypeTag::Float64)
    return f([raw](uint64_t r) {
      double d;
      std::memcpy(&d, raw + r * 8, 8);
      if (std::isnan(d)) return uint64_t{0x7ff8000000000000ULL};
      if (d == 0) return uint64_t{0};
      uint64_t v;
      std::memcpy(&v, &d, 8);
      return v;
    });
  return f([raw](uint64_t r) {
    uint64_t v;
    std::memcpy(&v, raw + r * 8, 8);
    return v;
  });
}

// The Utf8 key column of `groups` groups: text(g, out) appends group g's key
// text to out and tells whether it has one (false: a NULL cell). Written a
// range of groups per task, then joined.
template <class Text>
Result<Column> key_text_column(const std::string& name, std::size_t groups, Text&& text) {
  constexpr std::size_t kRange = std::size_t{1} << 14;
  const std::size_t ranges = (groups + kRange - 1) / kRange;
  std::vector<std::string> part(ranges);
  Buffer<uint32_t> offs(groups + 1);
  offs[0] = 0;
  ByteBuffer valid(groups);
  std::vector<uint8_t> nulls(ranges, 0);
  parallel_each(ranges, [&](std::size_t i) {
    std::string& out = part[i];
    for (std::size_t g = i * kRange; g < std::min(groups, (i + 1) * kRange); ++g) {
      valid[g] = text(g, out) ? 1 : 0;
      if (!valid[g]) nulls[i] = 1;
      offs[g + 1] = static_cast<uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
    }
  });
  std::vector<uint64_t> base(ranges + 1, 0);
  for (std::size_t i = 0; i < ranges; ++i) base[i + 1] = base[i] + part[i].size();
  if (base[ranges] > UINT32_MAX)
    return make_error(ErrorKind::Unsupported, fmt::format("group texts of '{}' exceed 4 GiB", name));
  Column c(ColumnType::utf8());
  c.len = groups;
  c.data.resize(base[ranges]);
  parallel_each(ranges, [&](std::size_t i) {
    if (!part[i].empty()) std::memcpy(c.data.data() + base[i], part[i].data(), part[i].size());
    const uint32_t add = static_cast<uint32_t>(base[i]);
    for (std::size_t g = i * kRange; g < std::min(groups, (i + 1) * kRange); ++g) offs[g + 1] += add;
  });
  c.offsets.emplace(std::move(offs));
  if (std::find(nulls.begin(), nulls.end(), 1) != nulls.end()) c.validity.emplace(std::move(valid));
  return c;
}

// The positions, partition (high word) and group there (low word), of the
// groups of every partition in the order of their first row; `firsts(p)`
// gives partition p's first rows, per group.
template <class Firsts>
Buffer<uint64_t> order_by_first_row(std::size_t parts, Firsts&& firsts) {
  std::vector<std::size_t> at(parts + 1, 0);
  for (std::size_t p = 0; p < parts; ++p) at[p + 1] = at[p] + firsts(p).size();
  const std::size_t groups = at[parts];
  Buffer<uint64_t> all(groups);
  parallel_each(parts, [&](std::size_t p) { std::copy(firsts(p).begin(), firsts(p).end(), all.begin() + at[p]); });
  Buffer<uint64_t> order = argsort_u64_keys(all);
  Buffer<uint64_t> where(groups);
  parallel_for(groups, std::size_t{1} << 15, [&](std::size_t s, std::size_t e) {
    for (std::size_t g = s; g < e; ++g) {
      const uint64_t slot = order[g];
      const std::size_t p = std::upper_bound(at.begin(), at.end(), slot) - at.begin() - 1;
      where[g] = (uint64_t{p} << 32) | (slot - at[p]);
    }
  });
  return where;
}

}  // namespace sorvan::gb_stream
