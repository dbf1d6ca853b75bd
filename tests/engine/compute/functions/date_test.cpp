// The calendar's fast day-to-date conversion against its reference.
#include <gtest/gtest.h>

#include "engine/base/calendar.h"
#include "test_util.h"

using namespace sorvan;

namespace {

TEST(Calendar, FastCivilDateMatchesTheReference) {
  const int64_t lo = calendar_min_days(), hi = calendar_max_days();
  auto same = [](int64_t d) {
    const CivilDate a = civil_from_days(d), b = civil_from_days_in_range(d);
    return a.year == b.year && a.month == b.month && a.day == b.day;
  };
  // Steps of 7919 days cover the whole supported range sparsely.
  for (int64_t d = lo; d <= hi; d += 7919) ASSERT_TRUE(same(d)) << d;
  // Each base starts a window of 800 consecutive days, clipped at hi. The window at hi - 800
  // reaches the last supported day.
  for (int64_t base : {lo, int64_t{-719468}, int64_t{-1}, int64_t{0}, int64_t{11016}, hi - 800})
    for (int64_t d = base; d < base + 800 && d <= hi; ++d) ASSERT_TRUE(same(d)) << d;
}

}  // namespace
