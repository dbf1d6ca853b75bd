#include "engine/compute/sort.h"

#include <fmt/format.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

#include "engine/compute/math.h"
#include "engine/core/parallel.h"

namespace sorvan {

namespace {

constexpr std::size_t kGrain = 1 << 16;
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
  const std::size_t chunks = std::clamp<std::size_t>(n / kGrain, 1, 256);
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
  parallel_for(n, kGrain, [&](std::size_t b, std::size_t e) {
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
    parallel_for(rows, kGrain, [&](std::size_t s, std::size_t e) {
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
    parallel_for(n, kGrain, [&](std::size_t s, std::size_t e) {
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
      n, kGrain, 0,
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
  parallel_for(values.size(), kGrain, [&](std::size_t b, std::size_t e) {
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

// ---- take_rows -------------------------------------------------------------------

namespace {

// A fixed-width column of the whole frame as one array: the block's own data
// when one block holds every row intact, else a gathered copy (rows a block
// lacks read as zero bytes).
struct FlatFixed {
  const uint8_t* data = nullptr;
  ByteBuffer owned;
};

FlatFixed flat_fixed(const Frame& frame, std::size_t index, uint64_t w, uint64_t rows) {
  FlatFixed f;
  if (frame.blocks.size() == 1) {
    const auto& b = frame.blocks[0];
    if (index < b.columns.size() && b.columns[index].data.size() >= rows * w) {
      f.data = b.columns[index].data.data();
      return f;
    }
  }
  f.owned.resize(rows * w);
  uint64_t at = 0;
  for (const auto& b : frame.blocks) {
    const uint64_t want = b.rows * w;
    uint64_t have = 0;
    if (index < b.columns.size()) {
      have = std::min<uint64_t>(want, b.columns[index].data.size());
      if (have) std::memcpy(f.owned.data() + at, b.columns[index].data.data(), have);
    }
    if (have < want) std::memset(f.owned.data() + at + have, 0, want - have);
    at += want;
  }
  f.data = f.owned.data();
  return f;
}

// Validity of the whole frame, or an empty buffer when no block has one.
ByteBuffer flat_validity(const Frame& frame, std::size_t index, uint64_t rows) {
  bool any = false;
  for (const auto& b : frame.blocks)
    if (index < b.columns.size() && b.columns[index].validity) any = true;
  if (!any) return {};
  ByteBuffer v(rows, uint8_t{1});
  uint64_t at = 0;
  for (const auto& b : frame.blocks) {
    if (index < b.columns.size() && b.columns[index].validity) {
      const auto& src = *b.columns[index].validity;
      const uint64_t have = std::min<uint64_t>(b.rows, src.size());
      if (have) std::memcpy(v.data() + at, src.data(), have);
      // Rows past a short validity list are NULL.
      if (have < b.rows) std::memset(v.data() + at + have, 0, b.rows - have);
    }
    at += b.rows;
  }
  return v;
}

Result<Column> take_column(const Frame& frame, std::size_t index, ColumnType t, uint64_t rows,
                           std::span<const uint64_t> pos, bool any_outside) {
  const std::size_t n = pos.size();
  Column out(t);
  out.len = n;
  if (t.is_variable()) {
    const std::vector<std::string_view> texts = text_views(frame, index);
    Buffer<uint32_t> offs(n + 1);
    // Lengths first, then the running totals.
    Buffer<uint64_t> start(n + 1);
    parallel_for(n, kGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) start[k + 1] = pos[k] < rows ? texts[pos[k]].size() : 0;
    });
    start[0] = 0;
    for (std::size_t k = 0; k < n; ++k) start[k + 1] += start[k];
    if (start[n] > UINT32_MAX)
      return make_error(fmt::format("Column text exceeds 4 GiB in one block ({} bytes)", start[n]));
    out.data.resize(start[n]);
    uint8_t* d = out.data.data();
    uint32_t* o = offs.data();
    o[0] = 0;
    parallel_for(n, kGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        o[k + 1] = static_cast<uint32_t>(start[k + 1]);
        if (pos[k] < rows) {
          const std::string_view s = texts[pos[k]];
          if (!s.empty()) std::memcpy(d + start[k], s.data(), s.size());
        }
      }
    });
    out.offsets = std::move(offs);
  } else {
    const uint64_t w = t.is_boolean() ? 1 : 8;
    FlatFixed src = flat_fixed(frame, index, w, rows);
    out.data.resize(n * w);
    advise_huge_pages(out.data.data(), n * w);
    uint8_t* d = out.data.data();
    parallel_for(n, kGrain, [&](std::size_t b, std::size_t e) {
      if (w == 8) {
        const uint64_t* s = reinterpret_cast<const uint64_t*>(src.data);
        uint64_t* o = reinterpret_cast<uint64_t*>(d);
        for (std::size_t k = b; k < e; ++k) o[k] = pos[k] < rows ? s[pos[k]] : 0;
      } else {
        for (std::size_t k = b; k < e; ++k) d[k] = pos[k] < rows ? src.data[pos[k]] : 0;
      }
    });
  }
  ByteBuffer valid = flat_validity(frame, index, rows);
  if (!valid.empty() || any_outside) {
    ByteBuffer v(n);
    parallel_for(n, kGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k)
        v[k] = pos[k] < rows ? (valid.empty() ? 1 : valid[pos[k]]) : 0;
    });
    out.validity = std::move(v);
  }
  return out;
}

}  // namespace

Result<Frame> take_rows(const Frame& frame, std::span<const uint64_t> positions) {
  const VastaSchema& schema = *frame.schema;
  uint64_t rows = 0;
  for (const auto& b : frame.blocks) rows += b.rows;
  const bool any_outside = parallel_reduce<uint8_t>(
      positions.size(), kGrain, 0,
      [&](std::size_t b, std::size_t e) -> uint8_t {
        for (std::size_t k = b; k < e; ++k)
          if (positions[k] >= rows) return 1;
        return 0;
      },
      [](uint8_t l, uint8_t r) -> uint8_t { return l | r; }) != 0;
  const std::size_t ncols = schema.paired_count();
  std::vector<std::optional<Result<Column>>> cols(ncols);
  parallel_each(ncols, [&](std::size_t i) {
    cols[i].emplace(take_column(frame, i, schema.column_types[i], rows, positions, any_outside));
  });
  VastaBlock block;
  block.column_names.assign(schema.column_names.begin(), schema.column_names.begin() + ncols);
  block.rows = positions.size();
  for (auto& c : cols) {
    if (!c->ok()) return c->take_error();
    block.columns.push_back(std::move(*c).value());
  }
  Frame out;
  out.schema = frame.schema;
  out.total_rows = positions.size();
  out.blocks.push_back(std::move(block));
  return out;
}

Result<Frame> sort_frame(const Frame& frame, std::string_view column, bool descending) {
  auto idx = frame.schema->find(column);
  if (!idx) return make_error(fmt::format("Column '{}' not found", column));
  Buffer<uint64_t> order = argsort_column(frame, *idx, descending);
  return take_rows(frame, order);
}

}  // namespace sorvan
