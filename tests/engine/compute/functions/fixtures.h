// Frames and result readers shared by the date, decimal and text function tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {

// A column of any 8-byte type from values, with NULL rows where `nulls` holds 0.
inline Column fixed_column(ColumnType t, const std::vector<int64_t>& v, std::vector<uint8_t> valid = {}) {
  Column c = make_i64_column(v, t);
  if (!valid.empty()) c.validity.emplace(valid.data(), valid.size());
  return c;
}
inline Column text_column(const std::vector<std::string>& v, std::vector<uint8_t> valid = {},
                          ColumnType t = ColumnType::utf8()) {
  Column c = make_text_column(v, t);
  if (!valid.empty()) c.validity.emplace(valid.data(), valid.size());
  return c;
}

// A frame with one block per entry of `blocks`, each holding the named columns.
inline Frame blocks_frame(std::vector<std::string> names, std::vector<std::vector<Column>> blocks) {
  Frame f;
  for (auto& cols : blocks) EXPECT_TRUE(add_block(f, make_block(names, std::move(cols))).ok());
  return f;
}
inline Frame one_column_frame(const std::string& name, Column c) {
  std::vector<std::vector<Column>> b(1);
  b[0].push_back(std::move(c));
  return blocks_frame({name}, std::move(b));
}

// The single column of a result frame (released), or nullopt when the call failed.
inline std::optional<Column> take_column(sorvan_frame* h) {
  if (!h) return std::nullopt;
  auto c = merged_column_at(*h, 0);
  EXPECT_TRUE(c.ok());
  std::optional<Column> out;
  if (c.ok()) out = std::move(c).value();
  EXPECT_EQ(h->blocks.size(), 1u);
  sorvan_free_manager(h);
  return out;
}

// Microseconds of a day.
inline constexpr int64_t kDayUs = 86'400'000'000LL;

// Columns "a" and "b" of 8-byte types in one block, "a" with NULL rows where
// `valid_a` holds 0.
inline Frame pair_frame(ColumnType ta, std::vector<int64_t> a, ColumnType tb, std::vector<int64_t> b,
                        std::vector<uint8_t> valid_a = {}) {
  std::vector<std::vector<Column>> blocks(1);
  blocks[0].push_back(fixed_column(ta, a, valid_a));
  blocks[0].push_back(fixed_column(tb, b));
  return blocks_frame({"a", "b"}, std::move(blocks));
}

// A one-column Float64 frame "x", with NULL rows where `valid` holds 0.
inline Frame f64_frame(const std::vector<double>& v, std::vector<uint8_t> valid = {}) {
  Column c = make_f64_column(v);
  if (!valid.empty()) c.validity.emplace(valid.data(), valid.size());
  return one_column_frame("x", std::move(c));
}

// Same value, NaN with NaN.
inline bool same_f64(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A Float64 column holding exactly `want` (NaN matching NaN).
inline void expect_f64(const Column& c, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(c.dtype, ColumnType::float64()) << what;
  auto got = f64_values(c);
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(same_f64(got[i], want[i])) << what << " row " << i << ": " << got[i];
}

}  // namespace sorvan::test
