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

inline std::vector<uint8_t> validity_of(const Column& c) {
  if (!c.validity) return {};
  return std::vector<uint8_t>(c.validity->begin(), c.validity->end());
}

// Runs fn with stderr captured; returns what it wrote.
}  // namespace sorvan::test
