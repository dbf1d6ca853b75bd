// Feeds arbitrary bytes to the date pattern compiler: the first 8 bytes pick
// a day count, the rest is the pattern. A pattern that compiles must render
// every date of the calendar range without fault, and the column function
// must agree with rendering one date at a time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/calendar.h"
#include "engine/compute/functions/date.h"
#include "support/target.h"

SORVAN_FUZZ_TARGET(date_format)(const uint8_t* data, size_t size) {
  int64_t raw = 0;
  if (size >= 8) {
    std::memcpy(&raw, data, 8);
    data += 8;
    size -= 8;
  }
  std::string_view pattern(reinterpret_cast<const char*>(data), size);
  (void)sorvan::parse_date_unit(pattern);
  (void)sorvan::parse_date_part(pattern);
  auto compiled = sorvan::DatePattern::compile(pattern);
  if (!compiled.ok()) return 0;
  const int64_t lo = sorvan::calendar_min_days(), hi = sorvan::calendar_max_days();
  const int64_t span = hi - lo + 1;
  const int64_t days = lo + static_cast<int64_t>(static_cast<uint64_t>(raw) % static_cast<uint64_t>(span));
  std::string one;
  for (int64_t d : {days, lo, hi, int64_t{0}, int64_t{-1}}) {
    one.clear();
    compiled->render(d, one);
  }
  // The column path: the day and the raw value as Dates and as Timestamps.
  const std::vector<int64_t> values{days, raw};
  sorvan::Frame frame;
  std::vector<sorvan::Column> cols;
  cols.push_back(sorvan::make_i64_column(values, sorvan::ColumnType::date()));
  cols.push_back(sorvan::make_i64_column(values, sorvan::ColumnType::timestamp()));
  if (!sorvan::add_block(frame, sorvan::make_block({"d", "t"}, std::move(cols))).ok()) return 0;
  for (const char* name : {"d", "t"}) {
    auto out = sorvan::date_format(frame, name, *compiled);
    if (!out.ok()) __builtin_trap();
  }
  auto out = sorvan::date_format(frame, "d", *compiled);
  one.clear();
  compiled->render(days, one);
  if (out->text(0) != one) __builtin_trap();
  return 0;
}
