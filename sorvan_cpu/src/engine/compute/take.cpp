#include "engine/compute/take.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "engine/base/parallel.h"
#include "engine/io/file_util.h"

namespace sorvan {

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
template <class Index>
Buffer<uint32_t> locate_blocks(const std::vector<uint64_t>& starts, std::span<const Index> pos) {
  const std::size_t nb = starts.size() - 1;
  const uint64_t rows = starts.back();
  Buffer<uint32_t> out(pos.size());
  advise_huge_pages(out.data(), out.size_bytes());
  parallel_for(pos.size(), kRowGrain, [&](std::size_t b, std::size_t e) {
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
    const Block& b = frame.blocks[i];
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

// What gather_column needs to find a position's (block, row).
template <class Index>
struct Locator {
  std::span<const Index> pos;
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

template <class Index>
Result<Column> gather_column(const Frame& frame, std::size_t index, ColumnType t, const Locator<Index>& loc,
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
    parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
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
    parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        const auto [blk, r] = loc.at(k);
        v[k] = blk == kOutside ? 0 : parts[blk].valid(r);
      }
    });
    out.validity = std::move(v);
  }
  return out;
}

// Where the positions lie: block starts, each position's block, and whether
// any lies past the last row.
template <class Index>
struct Located {
  std::vector<uint64_t> starts;
  Buffer<uint32_t> blocks;  // empty when the frame has one block
  bool any_outside = false;
  Locator<Index> locator(std::span<const Index> pos) const { return {pos, &starts, &blocks, starts.back()}; }
};

template <class Index>
Result<Located<Index>> locate(const Frame& frame, std::span<const Index> positions) {
  if (frame.blocks.size() >= kOutside) return make_error("Too many blocks to gather rows from");
  Located<Index> at;
  at.starts = block_starts(frame);
  const uint64_t rows = at.starts.back();
  at.any_outside = parallel_reduce<uint8_t>(
      positions.size(), kRowGrain, 0,
      [&](std::size_t b, std::size_t e) -> uint8_t {
        for (std::size_t k = b; k < e; ++k)
          if (positions[k] >= rows) return 1;
        return 0;
      },
      [](uint8_t l, uint8_t r) -> uint8_t { return l | r; }) != 0;
  if (frame.blocks.size() > 1) at.blocks = locate_blocks(at.starts, positions);
  return at;
}

template <class Index>
Result<Frame> take_rows_impl(const Frame& frame, std::span<const Index> positions) {
  const Schema& schema = *frame.schema;
  SV_ASSIGN(Located<Index> at, locate(frame, positions));
  const Locator<Index> loc = at.locator(positions);
  const std::size_t ncols = schema.paired_count();
  std::vector<std::optional<Result<Column>>> cols(ncols);
  parallel_each(ncols, [&](std::size_t i) {
    cols[i].emplace(gather_column(frame, i, schema.column_types[i], loc, at.any_outside));
  });
  Block block;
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

template <class Index>
Result<Column> take_column_impl(const Frame& frame, std::size_t index, std::span<const Index> positions) {
  if (index >= frame.schema->column_types.size()) return make_error("Column index out of range");
  SV_ASSIGN(Located<Index> at, locate(frame, positions));
  return gather_column(frame, index, frame.schema->column_types[index], at.locator(positions), at.any_outside);
}

}  // namespace

Result<Frame> take_rows(const Frame& frame, std::span<const uint64_t> positions) {
  return take_rows_impl(frame, positions);
}
Result<Frame> take_rows_u32(const Frame& frame, std::span<const uint32_t> positions) {
  return take_rows_impl(frame, positions);
}
Result<Column> take_column(const Frame& frame, std::size_t index, std::span<const uint64_t> positions) {
  return take_column_impl(frame, index, positions);
}
Result<Column> take_column_u32(const Frame& frame, std::size_t index, std::span<const uint32_t> positions) {
  return take_column_impl(frame, index, positions);
}

}  // namespace sorvan
