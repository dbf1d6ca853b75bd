// Damaged copies of a file for the readers' integrity tests: every byte
// flipped, then seeded random damage (overwritten bytes, cuts, inserted and
// removed bytes, swapped and copied ranges), and the content comparison a
// mutant that reads must pass.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/frame/frame.h"

namespace sorvan::test {

// Same names, types, row count and NULL marks, and every value of a row that
// is not NULL bit for bit (a text byte for byte, a Boolean as true or false).
inline bool same_content(const Frame& a, const Frame& b) {
  if (a.schema->column_names != b.schema->column_names || a.total_rows != b.total_rows) return false;
  if (a.schema->column_types.size() != b.schema->column_types.size()) return false;
  for (std::size_t c = 0; c < a.schema->column_types.size(); ++c) {
    if (!(a.schema->column_types[c] == b.schema->column_types[c])) return false;
    auto x = merged_column_at(a, c);
    auto y = merged_column_at(b, c);
    if (!x.ok() || !y.ok() || !(x->dtype == y->dtype) || x->len != y->len) return false;
    for (uint64_t r = 0; r < x->len; ++r) {
      if (x->is_valid(r) != y->is_valid(r)) return false;
      if (!x->is_valid(r)) continue;
      if (x->dtype.is_variable()) {
        if (x->text(r) != y->text(r)) return false;
      } else if (x->dtype.is_boolean()) {
        if ((x->data[r] != 0) != (y->data[r] != 0)) return false;
      } else if (x->value_at<uint64_t>(r) != y->value_at<uint64_t>(r)) {
        return false;
      }
    }
  }
  return true;
}

using MutantFn = std::function<void(const std::string& what, std::span<const uint8_t> bytes)>;

// Calls `fn` with every single-byte flip of `file` (XOR 0x01 and 0xFF at
// each position), then with `random_count` mutants drawn from `seed`.
inline void for_each_mutant(std::span<const uint8_t> file, uint64_t seed, int random_count, const MutantFn& fn) {
  std::vector<uint8_t> m(file.begin(), file.end());
  for (std::size_t i = 0; i < file.size(); ++i)
    for (uint8_t x : {uint8_t{0x01}, uint8_t{0xFF}}) {
      m[i] ^= x;
      fn(fmt::format("byte {} ^ {:#04x}", i, x), m);
      m[i] ^= x;
    }
  if (file.empty()) return;
  std::mt19937_64 rng(seed);
  auto below = [&](std::size_t n) { return n == 0 ? std::size_t{0} : std::size_t(rng() % n); };
  for (int k = 0; k < random_count; ++k) {
    std::vector<uint8_t> v(file.begin(), file.end());
    std::string what;
    switch (rng() % 6) {
      case 0: {  // a few bytes overwritten
        const int n = 1 + int(rng() % 4);
        for (int j = 0; j < n; ++j) {
          const std::size_t at = below(v.size());
          v[at] = uint8_t(rng());
          what += fmt::format("set {} ", at);
        }
        break;
      }
      case 1: {  // cut
        const std::size_t at = below(v.size());
        v.resize(at);
        what = fmt::format("cut at {}", at);
        break;
      }
      case 2: {  // bytes inserted
        const std::size_t at = below(v.size() + 1), n = 1 + below(8);
        std::vector<uint8_t> extra(n);
        for (auto& b : extra) b = uint8_t(rng());
        v.insert(v.begin() + std::ptrdiff_t(at), extra.begin(), extra.end());
        what = fmt::format("{} bytes inserted at {}", n, at);
        break;
      }
      case 3: {  // bytes removed
        const std::size_t at = below(v.size()), n = 1 + below(std::min<std::size_t>(8, v.size() - at));
        v.erase(v.begin() + std::ptrdiff_t(at), v.begin() + std::ptrdiff_t(at + n));
        what = fmt::format("{} bytes removed at {}", n, at);
        break;
      }
      case 4: {  // two ranges of one length swapped
        const std::size_t n = 1 + below(std::min<std::size_t>(32, v.size() / 2));
        const std::size_t a = below(v.size() - 2 * n + 1);
        const std::size_t b = a + n + below(v.size() - a - 2 * n + 1);
        std::swap_ranges(v.begin() + std::ptrdiff_t(a), v.begin() + std::ptrdiff_t(a + n), v.begin() + std::ptrdiff_t(b));
        what = fmt::format("{} bytes at {} and {} swapped", n, a, b);
        break;
      }
      default: {  // a range copied over another
        const std::size_t n = 1 + below(std::min<std::size_t>(32, v.size()));
        const std::size_t from = below(v.size() - n + 1), to = below(v.size() - n + 1);
        std::memmove(v.data() + to, file.data() + from, n);
        what = fmt::format("{} bytes from {} copied to {}", n, from, to);
        break;
      }
    }
    fn("random: " + what, v);
  }
}

// What the mutants of one file did: failed, read the same content, or read
// something else (the first few kept with what was done to them).
struct MutantTally {
  int failed = 0;
  int same = 0;
  int different = 0;
  std::vector<std::string> differing;

  void fail() { ++failed; }
  void read(const std::string& what, bool same_as_original) {
    if (same_as_original) {
      ++same;
      return;
    }
    ++different;
    if (differing.size() < 10) differing.push_back(what);
  }
  std::string summary() const {
    std::string s = fmt::format("{} failed, {} read the same, {} read differently", failed, same, different);
    for (const std::string& w : differing) s += "\n  " + w;
    return s;
  }
};

}  // namespace sorvan::test
