// Argument steps shared by several exports: two frame columns read as
// doubles (the arithmetic and GPU exports), the failure of an aggregation
// object (the two hash group-by exports).
#pragma once

#include <string_view>
#include <utility>

#include "capi/error_table.h"
#include "engine/base/result.h"
#include "engine/compute/arith.h"
#include "engine/compute/groupby_request.h"
#include "engine/frame/frame.h"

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

// An aggregation object's failure (parse_agg_request) through the export's
// rows: not JSON or not an object, a value that is not text, an unknown
// function.
template <Stage NotJson, Stage NotText, Stage Unknown>
Frame* agg_request_failure(const AggRequestError& bad) {
  switch (bad.fault) {
    case AggRequestFault::NotJson: return fail<NotJson>(bad.error);
    case AggRequestFault::NotText: return fail<NotText>(bad.column);
    case AggRequestFault::Unknown: break;
  }
  return fail<Unknown>(bad.function, bad.column);
}

}  // namespace sorvan
