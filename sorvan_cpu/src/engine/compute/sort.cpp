#include "engine/compute/sort.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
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
// From this many keys on, wide keys are split into buckets sorted in cache.
constexpr std::size_t kBucketSortKeys = std::size_t{1} << 16;

// Stable LSD radix sort of (key, index) pairs over the key bits [lo, lo+bits).
// With kRows, key j stands for row rows[j]: the rows ride along from the first
// pass, so the order comes out in rows without a gather afterwards. The
// result has `out_size` (>= n) entries, the first n written.
template <class Index, bool kRows>
Buffer<uint64_t> radix_order(Buffer<uint64_t>& keys, unsigned lo, unsigned bits, const uint64_t* rows,
                             std::size_t out_size) {
  const std::size_t n = keys.size();
  const unsigned passes = (bits + 7) / 8;
  const unsigned dw = (bits + passes - 1) / passes;
  const std::size_t buckets = std::size_t{1} << dw;
  const uint64_t dmask = buckets - 1;
  const std::size_t chunks = std::clamp<std::size_t>(n / kRowGrain, 1, 256);
  const std::size_t per = (n + chunks - 1) / chunks;

  Buffer<uint64_t> k_alt(n);
  Buffer<Index> i_a(n), i_b(n);
  Buffer<uint64_t> out(out_size);
  advise_huge_pages(k_alt.data(), n * 8);
  advise_huge_pages(i_a.data(), n * sizeof(Index));
  advise_huge_pages(i_b.data(), n * sizeof(Index));
  advise_huge_pages(out.data(), out_size * 8);
  uint64_t* ks = keys.data();
  uint64_t* kd = k_alt.data();
  Index* is = nullptr;  // null: the starting order (nothing moved yet)
  // Where key j of the starting order stands.
  auto start = [&](std::size_t j) -> uint64_t {
    if constexpr (kRows) return rows[j];
    else return j;
  };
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
        for (std::size_t j = b; j < e; ++j) o[at[(src[j] >> shift) & dmask]++] = is ? is[j] : start(j);
      } else {
        uint64_t* __restrict kdst = kd;
        Index* __restrict idst = id;
        for (std::size_t j = b; j < e; ++j) {
          const uint64_t k = src[j];
          const uint64_t pos = at[(k >> shift) & dmask]++;
          kdst[pos] = k;
          idst[pos] = is ? is[j] : static_cast<Index>(start(j));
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

Buffer<uint64_t> order_keys(Buffer<uint64_t>& keys, const uint64_t* rows, std::size_t out_size);

// Rows per bucket the first pass of the wide sort aims at: a bucket's keys
// and positions (and their second copies) stay in a core's cache while its
// remaining digits are sorted.
constexpr std::size_t kBucketRows = std::size_t{1} << 13;
// Above this many keys a bucket is split again in parallel.
constexpr std::size_t kBigBucketRows = std::size_t{1} << 16;
// Below this many keys a bucket is ordered by insertion.
constexpr std::size_t kInsertionRows = 32;
// A bucket whose keys vary in more bits than this is first split by its top
// digit; one varying in fewer takes a pass per digit.
constexpr unsigned kSplitBits = 16;

// The bits of the top digit that splits n keys varying in `bits` bits into
// buckets of about kBucketRows (at most 16 bits, at most `bits`).
unsigned top_digit_width(std::size_t n, unsigned bits) {
  unsigned dw = 1;
  while (dw < 16 && (n >> dw) > kBucketRows) ++dw;
  return std::min(dw, bits);
}

// Stable order of one bucket's keys over the key bits below `top`, in a
// core's cache: keys varying in few bits take a pass per 8-bit digit that
// varies, the counts of every digit taken in one read; keys varying in many
// are split by their top varying digit and each group ordered the same way.
// `k`/`ix` hold the bucket's keys and positions and `k2`/`ix2` are scratch
// of the same size (both are overwritten); the positions in order go to
// `out`.
template <class Index>
void order_bucket(uint64_t* k, Index* ix, uint64_t* k2, Index* ix2, std::size_t m, unsigned top, uint64_t* out) {
  if (m < kInsertionRows) {
    for (std::size_t i = 1; i < m; ++i) {
      const uint64_t key = k[i];
      const Index v = ix[i];
      std::size_t j = i;
      for (; j > 0 && k[j - 1] > key; --j) {
        k[j] = k[j - 1];
        ix[j] = ix[j - 1];
      }
      k[j] = key;
      ix[j] = v;
    }
    for (std::size_t i = 0; i < m; ++i) out[i] = ix[i];
    return;
  }
  const uint64_t mask = top >= 64 ? ~uint64_t{0} : (uint64_t{1} << top) - 1;
  uint64_t diff = 0;
  const uint64_t first = k[0] & mask;
  for (std::size_t i = 0; i < m; ++i) diff |= (k[i] & mask) ^ first;
  if (diff == 0) {
    for (std::size_t i = 0; i < m; ++i) out[i] = ix[i];
    return;
  }
  const unsigned lo = static_cast<unsigned>(__builtin_ctzll(diff));
  const unsigned hi = 63 - static_cast<unsigned>(__builtin_clzll(diff));
  if (hi - lo + 1 > kSplitBits) {
    // Many varying bits (spread Float64 keys, say): the top 8 of them split
    // the keys, keeping their order, into groups small enough that each is
    // ordered in one or two more steps, instead of a pass per digit over
    // all of them.
    const unsigned shift = hi - 7;
    uint32_t at[257] = {0};
    for (std::size_t i = 0; i < m; ++i) ++at[((k[i] >> shift) & 0xff) + 1];
    for (unsigned d = 0; d < 256; ++d) at[d + 1] += at[d];
    uint32_t from[257];
    std::memcpy(from, at, sizeof from);
    for (std::size_t i = 0; i < m; ++i) {
      const uint64_t key = k[i];
      const uint32_t pos = at[(key >> shift) & 0xff]++;
      k2[pos] = key;
      ix2[pos] = ix[i];
    }
    for (unsigned d = 0; d < 256; ++d) {
      const uint32_t b = from[d], g = from[d + 1] - b;
      if (g == 1) out[b] = ix2[b];
      else if (g > 1) order_bucket<Index>(k2 + b, ix2 + b, k + b, ix + b, g, shift, out + b);
    }
    return;
  }
  const unsigned passes = (hi - lo + 8) / 8;
  uint32_t count[8][256];
  std::memset(count, 0, sizeof(uint32_t) * 256 * passes);
  for (std::size_t i = 0; i < m; ++i) {
    const uint64_t key = k[i] >> lo;
    for (unsigned p = 0; p < passes; ++p) ++count[p][(key >> (8 * p)) & 0xff];
  }
  for (unsigned p = 0; p < passes; ++p) {
    const unsigned shift = lo + 8 * p;
    uint32_t* c = count[p];
    if (c[(k[0] >> shift) & 0xff] == m) {  // one digit value: nothing to order
      if (p + 1 == passes)
        for (std::size_t i = 0; i < m; ++i) out[i] = ix[i];
      continue;
    }
    uint32_t run = 0;
    for (unsigned d = 0; d < 256; ++d) {
      const uint32_t t = c[d];
      c[d] = run;
      run += t;
    }
    if (p + 1 == passes) {
      for (std::size_t i = 0; i < m; ++i) out[c[(k[i] >> shift) & 0xff]++] = ix[i];
      return;
    }
    for (std::size_t i = 0; i < m; ++i) {
      const uint64_t key = k[i];
      const uint32_t at = c[(key >> shift) & 0xff]++;
      k2[at] = key;
      ix2[at] = ix[i];
    }
    std::swap(k, k2);
    std::swap(ix, ix2);
  }
}

// Stable order of `n` keys varying in bits [lo, lo + bits), many of them:
// one parallel pass splits them by their top digit into buckets of about
// kBucketRows, keeping their order; each bucket is then ordered in cache on
// its own. Key j stands for row rows[j] (rows null: row j). The result has
// `out_size` (>= n) entries, the first n written. `keys` is used as scratch.
template <class Index>
Buffer<uint64_t> bucket_order(Buffer<uint64_t>& keys, unsigned lo, unsigned bits, const uint64_t* rows,
                              std::size_t out_size) {
  const std::size_t n = keys.size();
  const unsigned dw = top_digit_width(n, bits);
  const unsigned shift = lo + bits - dw;  // the top digit: bits [shift, shift + dw)
  const std::size_t buckets = std::size_t{1} << dw;
  const uint64_t dmask = buckets - 1;
  const std::size_t chunks = std::clamp<std::size_t>(n / (std::size_t{1} << 18), 1, 4 * pool_width());
  const std::size_t per = (n + chunks - 1) / chunks;

  Buffer<uint64_t> k_split(n);
  Buffer<Index> i_split(n);
  Buffer<uint64_t> out(out_size);
  advise_huge_pages(k_split.data(), n * 8);
  advise_huge_pages(i_split.data(), n * sizeof(Index));
  advise_huge_pages(out.data(), out_size * 8);
  const uint64_t* ks = keys.data();
  std::vector<uint64_t> count(chunks * buckets, 0);
  parallel_each(chunks, [&](std::size_t c) {
    uint64_t* h = count.data() + c * buckets;
    const std::size_t b = c * per, e = std::min(n, b + per);
    for (std::size_t j = b; j < e; ++j) ++h[(ks[j] >> shift) & dmask];
  });
  // Bucket d's rows from chunk c land after those of every earlier chunk.
  std::vector<uint64_t> bucket_at(buckets + 1);
  uint64_t run = 0;
  for (std::size_t d = 0; d < buckets; ++d) {
    bucket_at[d] = run;
    for (std::size_t c = 0; c < chunks; ++c) {
      const uint64_t t = count[c * buckets + d];
      count[c * buckets + d] = run;
      run += t;
    }
  }
  bucket_at[buckets] = run;
  parallel_each(chunks, [&](std::size_t c) {
    uint64_t* __restrict at = count.data() + c * buckets;
    uint64_t* __restrict kd = k_split.data();
    Index* __restrict id = i_split.data();
    const std::size_t b = c * per, e = std::min(n, b + per);
    for (std::size_t j = b; j < e; ++j) {
      const uint64_t key = ks[j];
      const uint64_t pos = at[(key >> shift) & dmask]++;
      kd[pos] = key;
      id[pos] = static_cast<Index>(rows ? rows[j] : j);
    }
  });
  // The buckets in parallel, each with scratch of its own size.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, buckets, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<uint64_t> k2;
    std::vector<Index> i2;
    for (std::size_t d = r.begin(); d < r.end(); ++d) {
      const std::size_t b = bucket_at[d], m = bucket_at[d + 1] - b;
      if (m == 0) continue;
      if (m > kBigBucketRows) {
        // A bucket this large (keys crowded in one range) is split again
        // the same way, over the bits that vary inside it.
        Buffer<uint64_t> bk(k_split.data() + b, m), br(m);
        for (std::size_t i = 0; i < m; ++i) br[i] = i_split[b + i];
        Buffer<uint64_t> o = order_keys(bk, br.data(), m);
        std::memcpy(out.data() + b, o.data(), m * 8);
        continue;
      }
      if (k2.size() < m) {
        k2.resize(m);
        i2.resize(m);
      }
      order_bucket<Index>(k_split.data() + b, i_split.data() + b, k2.data(), i2.data(), m, shift, out.data() + b);
    }
  });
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

// Whether the top digit of the bucket split spreads the keys: a sample of
// them is counted, and when one bucket would take more than a sixteenth of
// the keys, or twice its even share when there are at most sixteen, (Float64
// keys crowded in a few exponents, say) the split buys nothing and the
// passes over the whole list are faster.
bool top_digit_spreads(const uint64_t* k, std::size_t n, unsigned lo, unsigned bits) {
  constexpr std::size_t kSample = 4096;
  const unsigned dw = top_digit_width(n, bits);
  const unsigned shift = lo + bits - dw;
  const uint64_t dmask = (uint64_t{1} << dw) - 1;
  std::vector<uint32_t> count(std::size_t{1} << dw, 0);
  const std::size_t step = std::max<std::size_t>(1, n / kSample);
  std::size_t taken = 0;
  uint32_t most = 0;
  for (std::size_t j = 0; j < n; j += step, ++taken) most = std::max(most, ++count[(k[j] >> shift) & dmask]);
  // With few buckets (a few hundred thousand keys or less) even keys spread
  // evenly fill the fullest one past a sixteenth by chance: there a bucket
  // may take up to twice its even share.
  const std::size_t buckets = count.size();
  return uint64_t{most} * 16 <= taken || (buckets <= 16 && uint64_t{most} * buckets <= 2 * uint64_t{taken});
}

// Stable ascending order of `keys`, key j standing for row rows[j] (rows
// null: row j). The result has `out_size` (>= n) entries, the first n
// written. `keys` is used as scratch space.
Buffer<uint64_t> order_keys(Buffer<uint64_t>& keys, const uint64_t* rows, std::size_t out_size) {
  const std::size_t n = keys.size();
  auto in_rows = [&](Buffer<uint64_t> order) {
    if (rows) {
      uint64_t* o = order.data();
      parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j) o[j] = rows[o[j]];
      });
    }
    if (out_size != n) order.resize(out_size);
    return order;
  };
  if (n <= 1) return in_rows(identity_order(n));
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
  if (diff == 0) return in_rows(identity_order(n));
  if (n < kSerialKeys) {
    Buffer<uint64_t> order = identity_order(n);
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return k[a] < k[b]; });
    return in_rows(std::move(order));
  }
  const unsigned lo = static_cast<unsigned>(__builtin_ctzll(diff));
  const unsigned hi = 63 - static_cast<unsigned>(__builtin_clzll(diff));
  const unsigned bits = hi - lo + 1;
  // The index type holds every position the order may name.
  if (bits > 8 && n >= kBucketSortKeys && top_digit_spreads(k, n, lo, bits)) {
    if ((rows ? out_size : n) <= UINT32_MAX) return bucket_order<uint32_t>(keys, lo, bits, rows, out_size);
    return bucket_order<uint64_t>(keys, lo, bits, rows, out_size);
  }
  if (!rows) {
    if (n <= UINT32_MAX) return radix_order<uint32_t, false>(keys, lo, bits, nullptr, out_size);
    return radix_order<uint64_t, false>(keys, lo, bits, nullptr, out_size);
  }
  if (out_size <= UINT32_MAX) return radix_order<uint32_t, true>(keys, lo, bits, rows, out_size);
  return radix_order<uint64_t, true>(keys, lo, bits, rows, out_size);
}

// Stable bytewise order of texts; ties by position; rows `valid` flags NULL
// after all others, in their order.
Buffer<uint64_t> text_order(const std::vector<std::string_view>& texts, bool descending,
                            std::span<const uint8_t> valid) {
  uint64_t valued = texts.size();
  Buffer<uint64_t> order =
      valid.empty() ? identity_order(texts.size()) : valued_then_null_rows(valid, texts.size(), valued);
  auto less = [&](uint64_t a, uint64_t b) {
    const int c = texts[a].compare(texts[b]);
    if (c != 0) return descending ? c > 0 : c < 0;
    return a < b;
  };
  // The positions start ascending, so ties by position keep input order.
  uint64_t* first = order.data();
  uint64_t* last = first + valued;
  if (valued < kSerialKeys) std::sort(first, last, less);
  else tbb::parallel_sort(first, last, less);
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

ByteBuffer sort_key_validity(const Frame& frame, std::size_t index, uint64_t begin, uint64_t count) {
  uint64_t rows = 0;
  for (const auto& b : frame.blocks) rows += b.rows;
  begin = std::min(begin, rows);
  const uint64_t end = begin + std::min(count, rows - begin);
  // Each block's overlap with [begin, end): its NULL flags and how many
  // rows they cover.
  struct Part {
    uint64_t at, from, n;  // output offset, first block row, rows
    const uint8_t* flags;  // null: every row holds a value
    uint64_t have;         // rows the flags cover
  };
  std::vector<Part> parts;
  bool any_null = false;
  uint64_t b0 = 0;
  for (const auto& b : frame.blocks) {
    const uint64_t b1 = b0 + b.rows;
    const uint64_t lo = std::max(b0, begin), hi = std::min(b1, end);
    if (lo < hi) {
      Part part{lo - begin, lo - b0, hi - lo, nullptr, 0};
      if (index < b.columns.size() && b.columns[index].validity) {
        const ByteBuffer& v = *b.columns[index].validity;
        part.flags = v.data();
        part.have = std::min<uint64_t>(v.size(), b.rows);
        const uint64_t seen_end = std::min(part.have, part.from + part.n);
        if (seen_end < part.from + part.n ||
            std::memchr(part.flags + part.from, 0, seen_end - part.from) != nullptr)
          any_null = true;
      }
      parts.push_back(part);
    }
    b0 = b1;
  }
  if (!any_null) return ByteBuffer();
  ByteBuffer out(end - begin);
  uint8_t* o = out.data();
  for (const Part& part : parts) {
    parallel_for(part.n, kRowGrain, [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) {
        const uint64_t r = part.from + i;
        o[part.at + i] = !part.flags || (r < part.have && part.flags[r] != 0);
      }
    });
  }
  return out;
}

Buffer<uint64_t> valued_then_null_rows(std::span<const uint8_t> valid, std::size_t n, uint64_t& valued) {
  const std::size_t have = std::min(valid.size(), n);
  const uint8_t* v = valid.data();
  const std::size_t chunks = std::clamp<std::size_t>(n / kRowGrain, 1, 256);
  const std::size_t per = (n + chunks - 1) / chunks;
  // Rows holding a value in each chunk, then each chunk's first output slot
  // for its values and for its NULL rows.
  std::vector<uint64_t> count(chunks, 0);
  parallel_each(chunks, [&](std::size_t c) {
    const std::size_t b = std::min(n, c * per), e = std::min(n, b + per);
    uint64_t k = 0;
    for (std::size_t j = b; j < std::min(e, have); ++j) k += v[j] != 0;
    count[c] = k;
  });
  uint64_t total = 0;
  for (uint64_t k : count) total += k;
  valued = total;
  Buffer<uint64_t> out(n);
  advise_huge_pages(out.data(), n * 8);
  uint64_t* o = out.data();
  std::vector<uint64_t> value_at(chunks), null_at(chunks);
  uint64_t values_before = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    const uint64_t b = std::min<uint64_t>(n, c * per);
    value_at[c] = values_before;
    null_at[c] = total + (b - values_before);
    values_before += count[c];
  }
  parallel_each(chunks, [&](std::size_t c) {
    const std::size_t b = std::min(n, c * per), e = std::min(n, b + per);
    uint64_t vi = value_at[c], ni = null_at[c];
    for (std::size_t j = b; j < e; ++j) {
      if (j < have && v[j] != 0) o[vi++] = j;
      else o[ni++] = j;
    }
  });
  return out;
}

Buffer<uint64_t> argsort_u64_keys_nulls_last(Buffer<uint64_t>& keys, std::span<const uint8_t> valid) {
  if (valid.empty()) return argsort_u64_keys(keys);
  const std::size_t n = keys.size();
  uint64_t valued = 0;
  Buffer<uint64_t> rows = valued_then_null_rows(valid, n, valued);
  if (valued == n) return argsort_u64_keys(keys);
  // Only the values are sorted: their keys packed in row order, each standing
  // for its row; the NULL rows follow as they are.
  Buffer<uint64_t> packed(valued);
  advise_huge_pages(packed.data(), valued * 8);
  {
    const uint64_t* k = keys.data();
    const uint64_t* r = rows.data();
    uint64_t* p = packed.data();
    parallel_for(valued, kRowGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) p[i] = k[r[i]];
    });
  }
  keys = Buffer<uint64_t>();
  Buffer<uint64_t> out = order_keys(packed, rows.data(), n);
  std::memcpy(out.data() + valued, rows.data() + valued, (n - valued) * 8);
  return out;
}

Buffer<uint64_t> argsort_u64_keys(Buffer<uint64_t>& keys) { return order_keys(keys, nullptr, keys.size()); }

Buffer<uint64_t> argsort_f64(std::span<const double> values, bool descending, std::span<const uint8_t> valid) {
  Buffer<uint64_t> keys(values.size());
  advise_huge_pages(keys.data(), values.size() * 8);
  const uint64_t flip = descending ? ~uint64_t{0} : 0;
  uint64_t* dst = keys.data();
  parallel_for(values.size(), kRowGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) dst[j] = f64_sort_key(values[j]) ^ flip;
  });
  return argsort_u64_keys_nulls_last(keys, valid);
}

Buffer<uint64_t> argsort_column(const Frame& frame, std::size_t index, bool descending) {
  const ColumnType t =
      index < frame.schema->column_types.size() ? frame.schema->column_types[index] : ColumnType::int64();
  const ByteBuffer valid = sort_key_validity(frame, index);
  if (t.is_variable()) return text_order(text_views(frame, index), descending, valid.span());
  Buffer<uint64_t> keys = typed_keys(frame, index, t, descending);
  return argsort_u64_keys_nulls_last(keys, valid.span());
}

Result<Frame> sort_frame(const Frame& frame, std::string_view column, bool descending) {
  auto idx = frame.schema->find(column);
  if (!idx) return make_error(fmt::format("Column '{}' not found", column));
  Buffer<uint64_t> order = argsort_column(frame, *idx, descending);
  return take_rows(frame, order);
}

}  // namespace sorvan
