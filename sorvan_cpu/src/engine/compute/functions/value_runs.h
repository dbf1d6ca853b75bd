// An 8-byte column seen where it lies, block after block: the kernels walk a
// range of frame rows as runs of contiguous values, so a column that spans
// several blocks is never first copied into one buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/parallel.h"
#include "engine/compute/functions/column_parts.h"

namespace sorvan {

struct ValueRuns {
  std::vector<const int64_t*> values;  // per part: its first value
  std::vector<const uint8_t*> valid;   // per part: its flags, or nullptr
  std::vector<uint64_t> start;         // per part: its first frame row; one more entry: n
  uint64_t n = 0;
  bool nullable = false;  // some part has NULL flags

  // Parts must hold 8-byte values (the caller checks their types).
  static ValueRuns of(const ColumnParts& parts) {
    ValueRuns r;
    const std::size_t k = parts.parts.size();
    r.values.reserve(k);
    r.valid.reserve(k);
    r.start.reserve(k + 1);
    uint64_t at = 0;
    for (std::size_t i = 0; i < k; ++i) {
      const Column* c = parts.parts[i];
      r.values.push_back(reinterpret_cast<const int64_t*>(c->data.data()));
      r.valid.push_back(c->validity ? c->validity->data() : nullptr);
      r.nullable |= c->validity.has_value();
      r.start.push_back(at);
      at += parts.rows[i];
    }
    r.start.push_back(at);
    r.n = at;
    return r;
  }

  // fn(b, e, src, valid) for each run of rows [b, e) inside [from, to): src
  // points at row b's value, valid at its flag (nullptr: all valid).
  template <class Fn>
  void each(uint64_t from, uint64_t to, Fn&& fn) const {
    if (from >= to) return;
    std::size_t k = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), from) - start.begin()) - 1;
    while (from < to && k + 1 < start.size()) {
      const uint64_t end = std::min(to, start[k + 1]);
      if (end > from) {
        const uint64_t off = from - start[k];
        fn(from, end, values[k] + off, valid[k] ? valid[k] + off : nullptr);
        from = end;
      }
      ++k;
    }
  }

  // The joined NULL flags, or nullopt when no part has any.
  std::optional<ByteBuffer> validity() const {
    if (!nullable) return std::nullopt;
    ByteBuffer v(n);
    uint8_t* out = v.data();
    parallel_for(n, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
      each(b, e, [&](uint64_t rb, uint64_t re, const int64_t*, const uint8_t* f) {
        if (f) std::copy(f, f + (re - rb), out + rb);
        else std::fill(out + rb, out + re, uint8_t{1});
      });
    });
    return v;
  }
};

}  // namespace sorvan
