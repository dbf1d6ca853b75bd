#include "engine/compute/sort.h"

#include <fmt/format.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

#include "engine/compute/math.h"
#include "engine/compute/take.h"
#include "engine/base/parallel.h"

namespace sorvan {

namespace {

// Below this many keys a serial stable sort beats setting up the passes.
constexpr std::size_t kSerialKeys = 1 << 12;

// Stable LSD radix sort of (key, index) pairs over the key bits [lo, lo+bits).
template <class Index>
Buffer<uint64_t> radix_order(Buffer<uint64_t>& keys, unsigned lo, unsigned bits) {
  const std::size_t n = keys.size();
  const unsigned passes = (bits + 7) / 8;
  const unsigned dw = (bits + passes - 1) / passes;
  const std::size_t buckets = std::size_t{1} << dw;
  const uint64_t dmask = buckets - 1;
  const std::size_t chunks = std::clamp<std::size_t>(n / kRowGrain, 1, 256);
  const std::size_t per = (n + chunks - 1) / chunks;

  Buffer<uint64_t> k_alt(n);
  Buffer<Index> i_a(n), i_b(n);
  Buffer<uint64_t> out(n);
  advise_huge_pages(k_alt.data(), n * 8);
  advise_huge_pages(i_a.data(), n * sizeof(Index));
  advise_huge_pages(i_b.data(), n * sizeof(Index));
  advise_huge_pages(out.data(), n * 8);
  uint64_t* ks = keys.data();
  uint64_t* kd = k_alt.data();
  Index* is = nullptr;  // null: the identity order (nothing moved yet)
  Index* id = i_a.data();
  Index* spare = i_b.data();

  std::vector<uint64_t> count(chunks * buckets);
  // Passes whose digit varies; a digit shared by every key orders nothing.
  std::vector<unsigned> shifts;
  for (unsigned p = 0; p < passes; ++p) shifts.push_back(lo + p * dw);
  for (std::size_t p = 0; p < shifts.size(); ++p) {
    const unsigned shift = shifts[p];
    std::fill(count.begin(), count.end(), 0);
    parallel_each(chunks, [&](std::size_t c) {
      uint64_t* h = count.data() + c * buckets;
      const std::size_t b = c * per, e = std::min(n, b + per);
      for (std::size_t j = b; j < e; ++j) ++h[(ks[j] >> shift) & dmask];
    });
    bool trivial = false;
    for (std::size_t d = 0; d < buckets && !trivial; ++d) {
      uint64_t t = 0;
      for (std::size_t c = 0; c < chunks; ++c) t += count[c * buckets + d];
      if (t == n) trivial = true;
      else if (t != 0) break;
    }
    const bool last = p + 1 == shifts.size();
    if (trivial && !last) continue;
    uint64_t run = 0;
    for (std::size_t d = 0; d < buckets; ++d)
      for (std::size_t c = 0; c < chunks; ++c) {
        uint64_t t = count[c * buckets + d];
        count[c * buckets + d] = run;
        run += t;
      }
    parallel_each(chunks, [&](std::size_t c) {
      uint64_t* __restrict at = count.data() + c * buckets;
      const std::size_t b = c * per, e = std::min(n, b + per);
      const uint64_t* __restrict src = ks;
      if (last) {
        uint64_t* __restrict o = out.data();
        for (std::size_t j = b; j < e; ++j) o[at[(src[j] >> shift) & dmask]++] = is ? is[j] : j;
      } else {
        uint64_t* __restrict kdst = kd;
        Index* __restrict idst = id;
        for (std::size_t j = b; j < e; ++j) {
          const uint64_t k = src[j];
          const uint64_t pos = at[(k >> shift) & dmask]++;
          kdst[pos] = k;
          idst[pos] = is ? is[j] : static_cast<Index>(j);
        }
      }
    });
    if (!last) {
      std::swap(ks, kd);
      is = id;
      std::swap(id, spare);
    }
  }
  return out;
}

Buffer<uint64_t> identity_order(std::size_t n) {
  Buffer<uint64_t> out(n);
  advise_huge_pages(out.data(), n * 8);
  uint64_t* o = out.data();
  parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) o[j] = j;
  });
  return out;
}

// Stable bytewise order of texts; ties by position.
Buffer<uint64_t> text_order(const std::vector<std::string_view>& texts, bool descending) {
  Buffer<uint64_t> order = identity_order(texts.size());
  auto less = [&](uint64_t a, uint64_t b) {
    const int c = texts[a].compare(texts[b]);
    if (c != 0) return descending ? c > 0 : c < 0;
    return a < b;
  };
  if (order.size() < kSerialKeys) std::sort(order.begin(), order.end(), less);
  else tbb::parallel_sort(order.begin(), order.end(), less);
  return order;
}

// Every row's text of column `index`, block order; damaged rows read empty.
std::vector<std::string_view> text_views(const Frame& frame, std::size_t index) {
  std::vector<std::string_view> out;
  out.reserve(frame.total_rows);
  for (const auto& b : frame.blocks) {
    const std::size_t base = out.size();
    out.resize(base + b.rows);
    if (index >= b.columns.size()) continue;
    const Column& c = b.columns[index];
    if (!c.offsets) continue;
    const auto& o = *c.offsets;
    const uint64_t rows = std::min<uint64_t>(b.rows, o.size() > 0 ? o.size() - 1 : 0);
    const char* d = reinterpret_cast<const char*>(c.data.data());
    parallel_for(rows, kRowGrain, [&](std::size_t s, std::size_t e) {
      for (std::size_t r = s; r < e; ++r)
        if (o[r] <= o[r + 1] && o[r + 1] <= c.data.size()) out[base + r] = std::string_view(d + o[r], o[r + 1] - o[r]);
    });
  }
  return out;
}

// One unsigned sort key per row of column `index`, block order.
Buffer<uint64_t> typed_keys(const Frame& frame, std::size_t index, ColumnType t, bool descending) {
  uint64_t rows = 0;
  for (const auto& b : frame.blocks) rows += b.rows;
  Buffer<uint64_t> keys(rows);
  advise_huge_pages(keys.data(), rows * 8);
  const uint64_t flip = descending ? ~uint64_t{0} : 0;
  uint64_t at = 0;
  for (const auto& b : frame.blocks) {
    uint64_t* dst = keys.data() + at;
    const uint64_t n = b.rows;
    at += n;
    const Column* c = index < b.columns.size() ? &b.columns[index] : nullptr;
    const uint64_t w = t.is_boolean() ? 1 : 8;
    const uint64_t have = c ? std::min<uint64_t>(n, c->data.size() / w) : 0;
    const uint8_t* d = c ? c->data.data() : nullptr;
    // Rows the block does not hold read as zero.
    const uint64_t zero = (t.tag == TypeTag::Float64 ? f64_sort_key(0.0)
                           : t.is_boolean()          ? 0
                                                     : i64_sort_key(0)) ^ flip;
    parallel_for(n, kRowGrain, [&](std::size_t s, std::size_t e) {
      for (std::size_t r = s; r < e; ++r) {
        uint64_t k;
        if (r >= have) { dst[r] = zero; continue; }
        if (t.tag == TypeTag::Float64) {
          double v;
          std::memcpy(&v, d + r * 8, 8);
          k = f64_sort_key(v);
        } else if (t.is_boolean()) {
          k = d[r] != 0;
        } else {
          int64_t v;
          std::memcpy(&v, d + r * 8, 8);
          k = i64_sort_key(v);
        }
        dst[r] = k ^ flip;
      }
    });
  }
  return keys;
}

}  // namespace

Buffer<uint64_t> argsort_u64_keys(Buffer<uint64_t>& keys) {
  const std::size_t n = keys.size();
  if (n <= 1) return identity_order(n);
  const uint64_t* k = keys.data();
  const uint64_t first = k[0];
  const uint64_t diff = parallel_reduce<uint64_t>(
      n, kRowGrain, 0,
      [&](std::size_t b, std::size_t e) {
        uint64_t acc = 0;
        for (std::size_t j = b; j < e; ++j) acc |= k[j] ^ first;
        return acc;
      },
      [](uint64_t l, uint64_t r) { return l | r; });
  if (diff == 0) return identity_order(n);
  if (n < kSerialKeys) {
    Buffer<uint64_t> order = identity_order(n);
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return k[a] < k[b]; });
    return order;
  }
  const unsigned lo = static_cast<unsigned>(__builtin_ctzll(diff));
  const unsigned hi = 63 - static_cast<unsigned>(__builtin_clzll(diff));
  if (n <= UINT32_MAX) return radix_order<uint32_t>(keys, lo, hi - lo + 1);
  return radix_order<uint64_t>(keys, lo, hi - lo + 1);
}

Buffer<uint64_t> argsort_f64(std::span<const double> values, bool descending) {
  Buffer<uint64_t> keys(values.size());
  advise_huge_pages(keys.data(), values.size() * 8);
  const uint64_t flip = descending ? ~uint64_t{0} : 0;
  uint64_t* dst = keys.data();
  parallel_for(values.size(), kRowGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) dst[j] = f64_sort_key(values[j]) ^ flip;
  });
  return argsort_u64_keys(keys);
}

Buffer<uint64_t> argsort_column(const Frame& frame, std::size_t index, bool descending) {
  const ColumnType t =
      index < frame.schema->column_types.size() ? frame.schema->column_types[index] : ColumnType::int64();
  if (t.is_variable()) return text_order(text_views(frame, index), descending);
  Buffer<uint64_t> keys = typed_keys(frame, index, t, descending);
  return argsort_u64_keys(keys);
}

Result<Frame> sort_frame(const Frame& frame, std::string_view column, bool descending) {
  auto idx = frame.schema->find(column);
  if (!idx) return make_error(fmt::format("Column '{}' not found", column));
  Buffer<uint64_t> order = argsort_column(frame, *idx, descending);
  return take_rows(frame, order);
}

}  // namespace sorvan
