// The frame the SQL tests query: five rows in two blocks.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "test_util.h"

namespace sorvan::test {

// Two blocks so that every step has to walk block boundaries:
//   id  price          name   d (Date)  qty (NULL in row 4)
//   1   10             Bob    19000     5
//   2   10 + 1e-13     bob    19001     3
//   3   10 + 1e-11     alice  19002     8
//   4   NaN            abc    19003     NULL
//   5   -2.5           a_c    19004     3
inline Frame sql_sample() {
  auto block = [](std::vector<int64_t> id, std::vector<double> price, std::vector<std::string> name,
                  std::vector<int64_t> d, std::vector<int64_t> qty, std::vector<uint8_t> qty_valid) {
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_f64_column(price));
    cols.push_back(make_text_column(name));
    cols.push_back(make_i64_column(d, ColumnType::date()));
    cols.push_back(make_i64_column(qty));
    cols.back().validity.emplace(qty_valid.data(), qty_valid.size());
    return make_block({"id", "price", "name", "d", "qty"}, std::move(cols));
  };
  Frame f;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(add_block(f, block({1, 2}, {10.0, 10.0 + 1e-13}, {"Bob", "bob"}, {19000, 19001}, {5, 3}, {1, 1})).ok());
  EXPECT_TRUE(add_block(f, block({3, 4, 5}, {10.0 + 1e-11, nan, -2.5}, {"alice", "abc", "a_c"},
                                 {19002, 19003, 19004}, {8, 0, 3}, {1, 0, 1}))
                  .ok());
  return f;
}

}  // namespace sorvan::test
