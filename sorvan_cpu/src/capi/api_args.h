// Argument steps shared by the exports that read frame columns as doubles.
#pragma once

#include <string_view>
#include <utility>

#include "engine/compute/arith.h"
#include "engine/base/result.h"

namespace sorvan {

// Two named columns of `frame`, one double per frame row each: the first read
// error (a missing or text column), reading `a` before `b`.
inline Result<std::pair<F64Values, F64Values>> read_f64_pair(const Frame& frame, std::string_view a,
                                                             std::string_view b) {
  auto av = read_f64_values(frame, a);
  if (!av) return av.take_error();
  auto bv = read_f64_values(frame, b);
  if (!bv) return bv.take_error();
  return std::make_pair(std::move(av).value(), std::move(bv).value());
}

}  // namespace sorvan
