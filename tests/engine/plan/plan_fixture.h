// Shared fixtures of the lazy-plan tests: SRVN files written with small row
// groups, and frames read back as text rows.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/formats/srvn/writer.h"
#include "engine/frame/frame.h"

namespace sorvan::test {

// Writes the blocks as one SRVN file whose row groups hold `group_rows` rows
// (whole blocks: pass blocks of that size).
inline void write_srvn(const std::string& path, const std::vector<Block>& blocks, uint64_t group_rows) {
  ASSERT_FALSE(blocks.empty());
  std::vector<ColumnType> types;
  for (const auto& c : blocks[0].columns) types.push_back(c.dtype);
  auto w = create_srvn_writer(path, blocks[0].column_names, types);
  ASSERT_TRUE(w.ok()) << w.error();
  (*w)->row_group_rows = group_rows;
  for (const auto& b : blocks) {
    auto st = write_srvn_block(**w, b);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  auto st = finish_srvn_writer(**w);
  ASSERT_TRUE(st.ok()) << st.error();
}

// One cell as text: "null" for NULL; integers of every integer-backed type
// as their value; floats in shortest form; booleans as true/false.
inline std::string cell_text(const Column& c, uint64_t i) {
  if (!c.is_valid(i)) return "null";
  switch (c.dtype.tag) {
    case TypeTag::Float64: {
      double v = c.value_at<double>(i);
      return std::isnan(v) ? "NaN" : fmt::format("{}", v);
    }
    case TypeTag::Boolean: return c.data[i] ? "true" : "false";
    case TypeTag::Utf8:
    case TypeTag::Json: return std::string(c.text(i));
    default: return std::to_string(c.value_at<int64_t>(i));
  }
}

// The frame's rows, cells joined by '|', in block order; checks every block
// against the schema on the way.
inline std::vector<std::string> rows_of(const Frame& f) {
  std::vector<std::string> out;
  uint64_t total = 0;
  for (const auto& b : f.blocks) {
    EXPECT_EQ(b.columns.size(), f.schema->column_names.size());
    EXPECT_EQ(b.column_names, f.schema->column_names);
    for (uint64_t r = 0; r < b.rows; ++r) {
      std::string row;
      for (std::size_t k = 0; k < b.columns.size(); ++k) {
        EXPECT_EQ(b.columns[k].dtype, f.schema->column_types[k]);
        if (k) row += '|';
        row += cell_text(b.columns[k], r);
      }
      out.push_back(row);
    }
    total += b.rows;
  }
  EXPECT_EQ(total, f.total_rows);
  return out;
}

}  // namespace sorvan::test
