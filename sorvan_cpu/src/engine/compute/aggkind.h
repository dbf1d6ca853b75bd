// Aggregation kinds and the reader of host aggregation names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvan {

enum class AggKind : uint8_t {
  Sum = 0,
  Mean = 1,
  Min = 2,
  Max = 3,
  Count = 4,
  Std = 5,
  Unknown = 6,
};

// One requested aggregate: the source column and what to compute on it.
struct AggSpec {
  std::string column;
  AggKind kind = AggKind::Sum;
  // Leave NULL rows out (the engine's rule): Count counts valid rows; the
  // others aggregate valid rows only and give NULL for a group without any.
  // Clearing it makes NULL rows take part with the value in their slot.
  bool skip_null = true;
};

// "sum"; "avg" / "mean" / "average"; "min"; "max"; "count"; "std" / "stddev".
// ASCII letters are matched without regard to case, nothing is trimmed; any
// other text (the empty one included) gives AggKind::Unknown.
AggKind parse_agg_kind(std::string_view name);

}  // namespace sorvan
