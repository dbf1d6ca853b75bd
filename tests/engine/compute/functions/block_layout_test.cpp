// The date and decimal functions read a column block by block where it lies:
// every block layout of the same rows (one block, empty blocks, one-row
// blocks, NULL flags in some blocks only, ranges that cross blocks) gives the
// same result as the rows in one block, errors naming the same row.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/compute/functions/date.h"
#include "engine/compute/functions/decimal.h"
#include "fixtures.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

constexpr uint64_t kRows = 70'000;  // more than one parallel range

// The rows split into blocks of the given sizes (the sizes sum to the row
// count); a block holds NULL flags when one of its rows is NULL or
// `flags_everywhere` is set.
Frame layout(ColumnType t, const std::vector<int64_t>& v, const std::vector<uint8_t>& valid,
             const std::vector<uint64_t>& sizes, bool flags_everywhere) {
  std::vector<std::vector<Column>> blocks;
  uint64_t at = 0;
  for (uint64_t s : sizes) {
    // The layouts derive their block sizes from this count. For example, 70,000 / 997 gives 70
    // small blocks of 997 rows (69,790 rows) and a last block of 210.
    std::vector<int64_t> part(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + s));
    std::vector<uint8_t> flags;
    // With an empty `valid`, no block gets NULL flags, even when `flags_everywhere` is set.
    if (!valid.empty()) {
      flags.assign(valid.begin() + static_cast<std::ptrdiff_t>(at), valid.begin() + static_cast<std::ptrdiff_t>(at + s));
      bool any_null = false;
      for (uint8_t f : flags) any_null |= f == 0;
      // Clearing the flags makes fixed_column skip the validity buffer, so a block whose rows are
      // all valid carries no flags unless `flags_everywhere` asks for them.
      if (!any_null && !flags_everywhere) flags.clear();
    }
    Column c = fixed_column(t, part, flags);
    if (c.validity && c.validity->empty() && s == 0) c.validity.reset();
    blocks.emplace_back();
    blocks.back().push_back(std::move(c));
    at += s;
  }
  // Each block holds one column, and blocks_frame names it "c"; blocks of zero rows are added like
  // any other.
  return blocks_frame({"c"}, std::move(blocks));
}

// One way to split the same rows. `what` labels failures through SCOPED_TRACE, `sizes` are the
// block row counts in order, and `flags_everywhere` is passed to layout().
struct Layout {
  const char* what;
  std::vector<uint64_t> sizes;
  bool flags_everywhere;
};

// Every size list sums to kRows. For example, 0 + 30,000 + 0 + 0 + 40,000 + 0, and 65,535 + 2 +
// 4,463. The second of these also forces flags onto every block.
std::vector<Layout> layouts() {
  std::vector<uint64_t> small(kRows / 997, 997);
  small.push_back(kRows - small.size() * 997);
  return {
      {"one block", {kRows}, false},
      {"one row, then the rest", {1, kRows - 1}, false},
      {"empty blocks between", {0, 30'000, 0, 0, kRows - 30'000, 0}, false},
      {"a block boundary inside a parallel range", {65'535, 2, kRows - 65'537}, true},
      {"many small blocks", small, false},
  };
}

// Valid rows (absent flags: all) and their values must agree.
void expect_same(const Column& got, const Column& want, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.len, want.len);
  ASSERT_EQ(got.dtype, want.dtype);
  // A column without flags counts every row as valid, so a result with all-one flags matches one
  // with none. Values of NULL rows are never compared.
  auto flag = [](const Column& c, uint64_t i) { return !c.validity || (*c.validity)[i] != 0; };
  for (uint64_t i = 0; i < want.len; ++i) {
    ASSERT_EQ(flag(got, i), flag(want, i)) << "row " << i;
    if (!flag(want, i)) continue;
    if (want.dtype.is_variable()) ASSERT_EQ(got.text(i), want.text(i)) << "row " << i;
    else ASSERT_EQ(got.values<int64_t>()[i], want.values<int64_t>()[i]) << "row " << i;
  }
}

using ColumnFn = std::function<Result<Column>(const Frame&)>;

// The one-block frame is the reference for every layout. Each function must succeed on both
// frames, so the inputs must not make any listed function fail.
void compare_layouts(ColumnType t, const std::vector<int64_t>& v, const std::vector<uint8_t>& valid,
                     const std::vector<std::pair<const char*, ColumnFn>>& fns) {
  const Frame one = layout(t, v, valid, {kRows}, false);
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.what);
    const Frame f = layout(t, v, valid, l.sizes, l.flags_everywhere);
    for (const auto& [name, fn] : fns) {
      auto want = fn(one);
      auto got = fn(f);
      ASSERT_TRUE(want.ok()) << name << ": " << want.error_value().message;
      ASSERT_TRUE(got.ok()) << name << ": " << got.error_value().message;
      expect_same(*got, *want, name);
    }
  }
}

TEST(BlockLayouts, DateFunctionsAgreeWithOneBlock) {
  std::vector<int64_t> stamps(kRows);
  std::vector<uint8_t> valid(kRows);
  for (uint64_t i = 0; i < kRows; ++i) {
    // Dates from -3000 to +3000 years around 1970, some outside the calendar.
    stamps[i] = (static_cast<int64_t>(i * 7919 % 2'000'000) - 1'000'000) * kDayUs + static_cast<int64_t>(i % 86'400) * 1'000'000;
    // Rows with i % 1013 == 5 take the extremes: odd rows get INT64_MAX (row 5) and even rows get
    // INT64_MIN (row 1018). Extraction and formatting must still succeed on them.
    if (i % 1013 == 5) stamps[i] = i % 2 ? INT64_MAX : INT64_MIN;
    // Rows 3, 20, 37 and so on are NULL.
    valid[i] = i % 17 != 3;
  }
  // The pattern is compiled once, and the "format" function captures it by reference.
  auto pattern = DatePattern::compile("%Y/%m/%d %a");
  ASSERT_TRUE(pattern.ok());
  std::vector<std::pair<const char*, ColumnFn>> fns = {
      {"year", [](const Frame& f) { return date_extract(f, "c", DatePart::Year); }},
      {"month", [](const Frame& f) { return date_extract(f, "c", DatePart::Month); }},
      {"day", [](const Frame& f) { return date_extract(f, "c", DatePart::Day); }},
      {"weekday", [](const Frame& f) { return date_extract(f, "c", DatePart::Weekday); }},
      {"format", [&](const Frame& f) { return date_format(f, "c", *pattern); }},
  };
  compare_layouts(ColumnType::timestamp(), stamps, valid, fns);
  compare_layouts(ColumnType::timestamp(), stamps, {}, fns);  // no NULLs anywhere

  // Shifting: values that cannot overflow.
  std::vector<int64_t> days(kRows);
  // Days run from -1,000,000 at row 0 to 1,169,969 at row 69,999, so adding 3 or -40,000 stays far
  // from the 64-bit limits.
  for (uint64_t i = 0; i < kRows; ++i) days[i] = static_cast<int64_t>(i * 31) - 1'000'000;
  const std::vector<std::pair<const char*, ColumnFn>> add = {
      {"date + 3", [](const Frame& f) { return date_add(f, "c", 3); }},
      {"date - 40000", [](const Frame& f) { return date_add(f, "c", -40'000); }},
  };
  compare_layouts(ColumnType::date(), days, valid, add);
  compare_layouts(ColumnType::date(), days, {}, add);
}

TEST(BlockLayouts, DateAddOverflowNamesTheFirstValidRowAndNullRowsDoNotCount) {
  std::vector<int64_t> days(kRows, 100);
  std::vector<uint8_t> valid(kRows, 1);
  days[2] = INT64_MAX;  // NULL: never fails
  valid[2] = 0;
  // Both valid rows overflow on +1. The error must name row 40,000, the earlier one, counted in
  // frame rows: in "empty blocks between" it is row 10,000 of its block.
  days[40'000] = INT64_MAX;
  days[69'000] = INT64_MAX;
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.what);
    auto r = date_add(layout(ColumnType::date(), days, valid, l.sizes, l.flags_everywhere), "c", 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_value().message, "Adding 1 days to row 40000 leaves the 64-bit range");
  }
  days[40'000] = days[69'000] = 7;
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.what);
    auto r = date_add(layout(ColumnType::date(), days, valid, l.sizes, l.flags_everywhere), "c", 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r->validity)[2], 0);
    // 7 + 1 = 8.
    EXPECT_EQ(r->values<int64_t>()[40'000], 8);
  }
}

TEST(BlockLayouts, DecimalFunctionsAgreeWithOneBlock) {
  std::vector<int64_t> raw(kRows), units(kRows);
  std::vector<uint8_t> valid(kRows);
  for (uint64_t i = 0; i < kRows; ++i) {
    double x = (static_cast<double>(i % 100'003) - 50'000.0) / 7.0;
    // Row 11 (odd) holds NaN and row 4110 (even) holds -infinity; both conversions must still
    // succeed.
    if (i % 4099 == 11) x = i % 2 ? std::numeric_limits<double>::quiet_NaN() : -INFINITY;
    // The double's bytes are copied into the int64 vector so that fixed_column can build a Float64
    // column from them. Row 0 holds -50,000 / 7.
    std::memcpy(&raw[i], &x, 8);
    // i is unsigned 64-bit, so the product wraps without error. The modulo maps it into
    // 0..2,000,000, giving units from -1,000,000 to 1,000,000.
    units[i] = static_cast<int64_t>(i * 2654435761u % 2'000'001) - 1'000'000;
    valid[i] = i % 13 != 6;
  }
  const std::vector<std::pair<const char*, ColumnFn>> from_float = {
      {"from float, scale 2", [](const Frame& f) { return decimal_from_float(f, "c", 2); }},
      {"from float, scale 0", [](const Frame& f) { return decimal_from_float(f, "c", 0); }},
  };
  compare_layouts(ColumnType::float64(), raw, valid, from_float);
  compare_layouts(ColumnType::float64(), raw, {}, from_float);

  const std::vector<std::pair<const char*, ColumnFn>> on_decimals = {
      {"to float", [](const Frame& f) { return decimal_to_float(f, "c"); }},
      {"times 1.5", [](const Frame& f) { return decimal_mul_float(f, "c", 1.5); }},
      {"round to 0", [](const Frame& f) { return decimal_round(f, "c", 0); }},
      {"round to 3", [](const Frame& f) { return decimal_round(f, "c", 3); }},
      {"round to 6", [](const Frame& f) { return decimal_round(f, "c", 6); }},
  };
  compare_layouts(ColumnType::decimal(3), units, valid, on_decimals);
  compare_layouts(ColumnType::decimal(3), units, {}, on_decimals);

  for (bool nulls : {true, false}) {
    // With nulls false, the flags are empty and no block carries a validity buffer.
    const std::vector<uint8_t> flags = nulls ? valid : std::vector<uint8_t>{};
    // The exact sum is kept in 128 bits and divided by 1000 once. The equality is exact, so
    // decimal_sum must round the same way on every layout.
    __int128 want = 0;
    for (uint64_t i = 0; i < kRows; ++i)
      if (!nulls || valid[i]) want += units[i];
    for (const Layout& l : layouts()) {
      SCOPED_TRACE(l.what);
      auto s = decimal_sum(layout(ColumnType::decimal(3), units, flags, l.sizes, l.flags_everywhere), "c");
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(*s, static_cast<double>(want) / 1000.0);
    }
  }
}

TEST(BlockLayouts, DecimalRoundOverflowNamesTheFirstValidRow) {
  std::vector<int64_t> units(kRows, 5);
  std::vector<uint8_t> valid(kRows, 1);
  units[1] = INT64_MAX / 10;  // NULL: takes 0 instead of failing
  valid[1] = 0;
  units[65'536] = INT64_MIN / 10;
  // Rescaling scale 1 to 18 multiplies by 10^17: 5 becomes 5 × 10^17, which fits, but INT64_MIN/10
  // and INT64_MAX/10 do not.
  units[69'999] = INT64_MAX / 10;
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.what);
    auto r = decimal_round(layout(ColumnType::decimal(1), units, valid, l.sizes, l.flags_everywhere), "c", 18);
    ASSERT_FALSE(r.ok());
    // Row 65,536 comes before 69,999, so it is named. In the boundary layout it is the second row
    // of the two-row block.
    EXPECT_EQ(r.error_value().message, "Rescaling row 65536 to scale 18 overflows the 64-bit range");
  }
  units[65'536] = units[69'999] = 5;
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.what);
    auto r = decimal_round(layout(ColumnType::decimal(1), units, valid, l.sizes, l.flags_everywhere), "c", 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r->validity)[1], 0);
    // The NULL row holds 0 even though INT64_MAX/10 × 100 would overflow.
    EXPECT_EQ(r->values<int64_t>()[1], 0);
    // Scale 1 to 3 multiplies by 100: 5 becomes 500.
    EXPECT_EQ(r->values<int64_t>()[69'999], 500);
  }
}

}  // namespace
