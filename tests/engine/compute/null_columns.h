// Columns with NULL rows, shared by the export tests of the NULL rule.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace sorvan::test {

// NULL where the optional is empty (the slot holds `filler`); make(values)
// builds the column.
template <class T, class Make>
inline Column nullable(const std::vector<std::optional<T>>& v, const T& filler, Make make) {
  std::vector<T> values;
  ByteBuffer valid(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    values.push_back(v[i].value_or(filler));
    valid[i] = v[i].has_value();
  }
  Column c = make(values);
  c.validity.emplace(std::move(valid));
  return c;
}

inline Column nullable_i64(const std::vector<std::optional<int64_t>>& v, int64_t filler = 0) {
  return nullable(v, filler, [](const std::vector<int64_t>& x) { return make_i64_column(x); });
}

inline Column nullable_f64(const std::vector<std::optional<double>>& v, double filler = 0) {
  return nullable(v, filler, [](const std::vector<double>& x) { return make_f64_column(x); });
}

inline Column nullable_text(const std::vector<std::optional<std::string>>& v) {
  return nullable(v, std::string(), [](const std::vector<std::string>& x) { return make_text_column(x); });
}

// A frame of one column cut into blocks of the given sizes.
inline Frame blocks_of(const std::string& name, const std::vector<std::optional<int64_t>>& v,
                       const std::vector<std::size_t>& sizes) {
  Frame f;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    std::vector<std::optional<int64_t>> part(v.begin() + at, v.begin() + at + n);
    at += n;
    std::vector<Column> cols;
    cols.push_back(nullable_i64(part, 1000));
    EXPECT_TRUE(add_block(f, make_block({name}, std::move(cols))).ok());
  }
  return f;
}

inline std::vector<uint8_t> flags_of(const Column& c) {
  if (!c.validity) return std::vector<uint8_t>(c.len, 1);
  return std::vector<uint8_t>(c.validity->begin(), c.validity->end());
}

}  // namespace sorvan::test
