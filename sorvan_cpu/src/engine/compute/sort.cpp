#include "engine/compute/sort.h"

#include <fmt/format.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

#include "engine/compute/math.h"
#include "engine/base/parallel.h"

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

// Frame rows are gathered straight from their blocks: a position maps to
// (block, row in block) through the blocks' start rows, so no column is ever
// merged first and a gather of ten rows touches ten rows.

constexpr uint32_t kOutside = UINT32_MAX;  // a position past the last row
// Text rows per task of the two text passes.
constexpr std::size_t kTextGrain = 1 << 14;

// Where each block's rows start, and the row count as the last entry.
std::vector<uint64_t> block_starts(const Frame& frame) {
  std::vector<uint64_t> starts;
  starts.reserve(frame.blocks.size() + 1);
  uint64_t at = 0;
  for (const auto& b : frame.blocks) {
    starts.push_back(at);
    at += b.rows;
  }
  starts.push_back(at);
  return starts;
}

// The block of every position (kOutside past the last row). Positions often
// come in runs inside one block (a slice, a filter's survivors), so the last
// block found is tried before the binary search.
Buffer<uint32_t> locate_blocks(const std::vector<uint64_t>& starts, std::span<const uint64_t> pos) {
  const std::size_t nb = starts.size() - 1;
  const uint64_t rows = starts.back();
  Buffer<uint32_t> out(pos.size());
  advise_huge_pages(out.data(), out.size_bytes());
  parallel_for(pos.size(), kGrain, [&](std::size_t b, std::size_t e) {
    std::size_t last = 0;
    for (std::size_t k = b; k < e; ++k) {
      const uint64_t p = pos[k];
      if (p >= rows) {
        out[k] = kOutside;
        continue;
      }
      if (p - starts[last] >= starts[last + 1] - starts[last]) {
        // The last block whose start is at most p: it holds p, since the
        // next start (or the row count) is above p.
        std::size_t lo = 0, len = nb;
        while (len > 1) {
          const std::size_t half = len / 2;
          lo = starts[lo + half] <= p ? lo + half : lo;
          len -= half;
        }
        last = lo;
      }
      out[k] = static_cast<uint32_t>(last);
    }
  });
  return out;
}

// One block's part of a column, with the bounds its buffers really have:
// values past `have` read as zero, texts with offsets out of order or past
// the data read as empty, and rows past a short validity list as NULL.
struct BlockPart {
  const uint8_t* data = nullptr;
  uint64_t data_size = 0;
  uint64_t have = 0;                 // rows holding a value (fixed) or an offset pair (text)
  const uint32_t* offsets = nullptr;
  const uint8_t* validity = nullptr;  // null: every row has a value
  uint64_t validity_have = 0;

  uint64_t fixed8(uint64_t r) const {
    uint64_t v = 0;
    if (r < have) std::memcpy(&v, data + r * 8, 8);
    return v;
  }
  uint8_t fixed1(uint64_t r) const { return r < have ? data[r] : 0; }
  std::string_view text(uint64_t r) const {
    if (r >= have) return {};
    const uint32_t s = offsets[r], e = offsets[r + 1];
    if (s > e || e > data_size) return {};
    return {reinterpret_cast<const char*>(data) + s, e - s};
  }
  uint8_t valid(uint64_t r) const { return !validity ? 1 : r < validity_have ? validity[r] : 0; }
};

std::vector<BlockPart> block_parts(const Frame& frame, std::size_t index, ColumnType t, bool& any_validity) {
  std::vector<BlockPart> parts(frame.blocks.size());
  any_validity = false;
  const uint64_t w = t.is_boolean() ? 1 : 8;
  for (std::size_t i = 0; i < frame.blocks.size(); ++i) {
    const VastaBlock& b = frame.blocks[i];
    if (index >= b.columns.size()) continue;  // a block lacking the column reads as zeros
    const Column& c = b.columns[index];
    BlockPart& part = parts[i];
    part.data = c.data.data();
    part.data_size = c.data.size();
    if (t.is_variable()) {
      if (c.offsets && !c.offsets->empty()) {
        part.offsets = c.offsets->data();
        part.have = std::min<uint64_t>(b.rows, c.offsets->size() - 1);
      }
    } else {
      part.have = std::min<uint64_t>(b.rows, c.data.size() / w);
    }
    if (c.validity) {
      any_validity = true;
      part.validity = c.validity->data();
      part.validity_have = std::min<uint64_t>(b.rows, c.validity->size());
    }
  }
  return parts;
}

// What take_column needs to find a position's (block, row).
struct Locator {
  std::span<const uint64_t> pos;
  const std::vector<uint64_t>* starts;
  const Buffer<uint32_t>* blocks;  // empty: the frame has one block
  uint64_t rows;

  // The block of position k (kOutside past the end) and the row inside it.
  std::pair<uint32_t, uint64_t> at(std::size_t k) const {
    const uint64_t p = pos[k];
    if (blocks->empty()) return {p < rows ? 0 : kOutside, p};
    const uint32_t b = (*blocks)[k];
    return {b, b == kOutside ? 0 : p - (*starts)[b]};
  }
};

Result<Column> take_column(const Frame& frame, std::size_t index, ColumnType t, const Locator& loc,
                           bool any_outside) {
  const std::size_t n = loc.pos.size();
  Column out(t);
  out.len = n;
  bool any_validity = false;
  const std::vector<BlockPart> parts = block_parts(frame, index, t, any_validity);
  if (t.is_variable()) {
    // Bytes per range, their running totals, then offsets and bytes in one
    // pass per range.
    const std::size_t ranges = (n + kTextGrain - 1) / kTextGrain;
    std::vector<uint64_t> base(ranges + 1, 0);
    parallel_each(ranges, [&](std::size_t c) {
      uint64_t sum = 0;
      for (std::size_t k = c * kTextGrain, e = std::min(n, k + kTextGrain); k < e; ++k) {
        const auto [b, r] = loc.at(k);
        if (b != kOutside) sum += parts[b].text(r).size();
      }
      base[c + 1] = sum;
    });
    for (std::size_t c = 0; c < ranges; ++c) base[c + 1] += base[c];
    if (base[ranges] > UINT32_MAX)
      return make_error(fmt::format("Column text exceeds 4 GiB in one block ({} bytes)", base[ranges]));
    Buffer<uint32_t> offs(n + 1);
    out.data.resize(base[ranges]);
    advise_huge_pages(out.data.data(), out.data.size());
    advise_huge_pages(offs.data(), offs.size_bytes());
    uint8_t* d = out.data.data();
    uint32_t* o = offs.data();
    o[0] = 0;
    parallel_each(ranges, [&](std::size_t c) {
      uint64_t at = base[c];
      for (std::size_t k = c * kTextGrain, e = std::min(n, k + kTextGrain); k < e; ++k) {
        const auto [b, r] = loc.at(k);
        if (b != kOutside) {
          const std::string_view s = parts[b].text(r);
          if (!s.empty()) std::memcpy(d + at, s.data(), s.size());
          at += s.size();
        }
        o[k + 1] = static_cast<uint32_t>(at);
      }
    });
    out.offsets = std::move(offs);
  } else {
    const bool one = t.is_boolean();
    out.data.resize(one ? n : n * 8);
    advise_huge_pages(out.data.data(), out.data.size());
    uint8_t* d = out.data.data();
    parallel_for(n, kGrain, [&](std::size_t b, std::size_t e) {
      if (one) {
        for (std::size_t k = b; k < e; ++k) {
          const auto [blk, r] = loc.at(k);
          d[k] = blk == kOutside ? 0 : parts[blk].fixed1(r);
        }
      } else {
        uint64_t* o = reinterpret_cast<uint64_t*>(d);
        for (std::size_t k = b; k < e; ++k) {
          const auto [blk, r] = loc.at(k);
          o[k] = blk == kOutside ? 0 : parts[blk].fixed8(r);
        }
      }
    });
  }
  if (any_validity || any_outside) {
    ByteBuffer v(n);
    parallel_for(n, kGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        const auto [blk, r] = loc.at(k);
        v[k] = blk == kOutside ? 0 : parts[blk].valid(r);
      }
    });
    out.validity = std::move(v);
  }
  return out;
}

}  // namespace

Result<Frame> take_rows(const Frame& frame, std::span<const uint64_t> positions) {
  const VastaSchema& schema = *frame.schema;
  const std::vector<uint64_t> starts = block_starts(frame);
  const uint64_t rows = starts.back();
  if (frame.blocks.size() >= kOutside) return make_error("Too many blocks to gather rows from");
  const bool any_outside = parallel_reduce<uint8_t>(
      positions.size(), kGrain, 0,
      [&](std::size_t b, std::size_t e) -> uint8_t {
        for (std::size_t k = b; k < e; ++k)
          if (positions[k] >= rows) return 1;
        return 0;
      },
      [](uint8_t l, uint8_t r) -> uint8_t { return l | r; }) != 0;
  const Buffer<uint32_t> blocks = frame.blocks.size() > 1 ? locate_blocks(starts, positions) : Buffer<uint32_t>();
  const Locator loc{positions, &starts, &blocks, rows};
  const std::size_t ncols = schema.paired_count();
  std::vector<std::optional<Result<Column>>> cols(ncols);
  parallel_each(ncols, [&](std::size_t i) {
    cols[i].emplace(take_column(frame, i, schema.column_types[i], loc, any_outside));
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
