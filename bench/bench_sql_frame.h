// The frame the SQL connector benchmarks (bench/postgres.cpp, bench/mysql.cpp)
// write: id Int64, price Float64, name Utf8, day Date, ts Timestamp, in
// blocks of 250,000 rows, the same rows for the same count on every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/frame/frame.h"

namespace bench {

inline sorvan::Frame make_sql_frame(uint64_t rows) {
  using namespace sorvan;
  const uint64_t block_rows = 250000;
  std::mt19937_64 rng(42);
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  Frame f;
  for (uint64_t start = 0; start < rows; start += block_rows) {
    const uint64_t n = std::min(block_rows, rows - start);
    std::vector<int64_t> id(n), day(n), ts(n);
    std::vector<double> price(n);
    std::vector<std::string> name(n);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t r = rng();
      id[i] = static_cast<int64_t>(start + i);
      price[i] = static_cast<double>(r % 100000) / 100.0;
      name[i] = std::string(words[(r >> 24) % 8]) + std::to_string((r >> 32) % 1000);
      day[i] = 18000 + static_cast<int64_t>((r >> 40) % 2000);
      ts[i] = 1600000000000000 + static_cast<int64_t>(start + i) * 1000 + static_cast<int64_t>((r >> 44) % 1000);
    }
    Block b = make_block({"id", "price", "name", "day", "ts"},
                              {make_i64_column(id), make_f64_column(price), make_text_column(name),
                               make_i64_column(day, ColumnType::date()), make_i64_column(ts, ColumnType::timestamp())});
    if (!add_block(f, std::move(b)).ok()) std::abort();
  }
  return f;
}


}  // namespace bench
