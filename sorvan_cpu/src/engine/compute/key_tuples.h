// The one encoding of group-key tuples, used by every group-by path. A
// tuple of group keys is a list of exact 64-bit words, column by column:
// the column's key code (0 on a NULL row), then, for a column that may hold
// NULLs, its NULL flag (1: a value), so that all NULLs of a column are one
// key and none is a value. Its hash folds the words in that order, one at a
// time, from a fixed seed. Every group-by path encodes its tuples so: the
// in-memory and chunked ones as word columns (key_tuple_words, below), the
// streamed one row by row (fold_key_cell; there every column may hold NULLs
// and a text's code is its hash). The hash kit (hash_kit.h) numbers them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/parallel.h"
#include "engine/compute/hash_kit.h"

namespace sorvan::gbkit {

inline constexpr uint64_t kRowHashSeed = 0x243f6a8885a308d3ULL;
inline uint64_t fold_row_word(uint64_t h, uint64_t word) { return mix64(h ^ word) + 0x9e3779b97f4a7c15ULL; }
// One column's words of a row's tuple: its code, then its NULL flag.
inline uint64_t fold_key_cell(uint64_t h, uint64_t code, uint64_t flag) {
  return fold_row_word(fold_row_word(h, code), flag);
}

// Key tuples held as word columns: row r's tuple is (words[0][r],
// words[1][r], ...), in tuple order.
struct TupleWords {
  std::vector<Buffer<uint64_t>> words;

  // Per row of n: the fold of its words, in column order (rows in parallel).
  Buffer<uint64_t> row_hashes(uint64_t n) const {
    Buffer<uint64_t> out(n);
    parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        uint64_t h = kRowHashSeed;
        for (const auto& w : words) h = fold_row_word(h, w[r]);
        out[r] = h;
      }
    });
    return out;
  }
  // Whether rows a and b hold the same tuple.
  bool rows_equal(uint64_t a, uint64_t b) const {
    for (const auto& w : words)
      if (w[a] != w[b]) return false;
    return true;
  }
};

// The key tuples of rows [0, n) of the given columns, in tuple order: each
// column's exact codes (a text its group id among the column's texts, any
// other cell fixed_key_code), then its NULL flags when it has any. Tuples are
// then compared word by word, never as joined text.
inline TupleWords key_tuple_words(const std::vector<const FlatColumn*>& keys, uint64_t n) {
  TupleWords tuple;
  std::vector<Buffer<uint64_t>>& words = tuple.words;
  words.reserve(keys.size() * 2);
  auto nothing = [](std::size_t, uint64_t, uint64_t, const uint32_t*, std::size_t) {};
  for (const FlatColumn* key : keys) {
    const FlatColumn& c = *key;
    Buffer<uint64_t> code(n);
    if (c.dtype().is_variable()) {
      auto num = group_ranges<std::string_view>(
          n, [&](uint64_t r) { return c.text(r); }, [](std::string_view s) { return hash_bytes(s); }, TextEq{},
          nothing);
      parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) code[r] = num.group_of(r);
      });
    } else {
      parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) code[r] = fixed_key_code(c, r);
      });
    }
    if (!c.has_validity()) {
      words.push_back(std::move(code));
      continue;
    }
    Buffer<uint64_t> flags(n);
    parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        flags[r] = c.valid(r);
        if (!flags[r]) code[r] = 0;
      }
    });
    words.push_back(std::move(code));
    words.push_back(std::move(flags));
  }
  return tuple;
}

}  // namespace sorvan::gbkit
