// The cells of a loaded column as texts, for the CSV tests.
#pragma once

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "engine/frame/column_view.h"
#include "engine/frame/frame.h"

namespace sorvan::test {

// Cells of a column with NULLs shown as "<null>".
inline std::vector<std::string> column_cells(const Frame& f, const std::string& name) {
  auto c = merged_column(f, name);
  EXPECT_TRUE(c.ok()) << c.error();
  std::vector<std::string> out;
  if (!c.ok()) return out;
  for (uint64_t i = 0; i < c->len; ++i) {
    if (!c->is_valid(i)) out.push_back("<null>");
    else if (c->dtype.is_variable()) out.emplace_back(c->text(i));
    else if (c->dtype.tag == TypeTag::Float64) out.push_back(fmt::format("{}", c->values<double>()[i]));
    else if (c->dtype.is_boolean()) out.push_back(c->data[i] ? "true" : "false");
    else out.push_back(std::to_string(c->values<int64_t>()[i]));
  }
  return out;
}

}  // namespace sorvan::test
