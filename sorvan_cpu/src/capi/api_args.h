// Argument steps shared by the exports that read frame columns as doubles.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "engine/compute/arith.h"
#include "capi/helper.h"

namespace sorvan {

// A named column of `frame`, one double per frame row. A column name that is
// not usable text gives nullopt silently; a read error is printed as
// "{who} error: {error}".
inline std::optional<F64Values> f64_column_arg(const Frame& frame, const char* column, std::string_view who) {
  auto name = c_str_to_string(column);
  if (!name) return std::nullopt;
  auto v = read_f64_values(frame, *name);
  if (!v) {
    print_err("{} error: {}", who, v.error());
    return std::nullopt;
  }
  return std::move(v).value();
}

// Two named columns the same way; both names are converted before either
// column is read.
inline std::optional<std::pair<F64Values, F64Values>> f64_column_args(const Frame& frame, const char* a, const char* b,
                                                                       std::string_view who) {
  auto an = c_str_to_string(a);
  if (!an) return std::nullopt;
  auto bn = c_str_to_string(b);
  if (!bn) return std::nullopt;
  auto av = read_f64_values(frame, *an);
  if (!av) {
    print_err("{} error: {}", who, av.error());
    return std::nullopt;
  }
  auto bv = read_f64_values(frame, *bn);
  if (!bv) {
    print_err("{} error: {}", who, bv.error());
    return std::nullopt;
  }
  return std::make_pair(std::move(av).value(), std::move(bv).value());
}

}  // namespace sorvan
