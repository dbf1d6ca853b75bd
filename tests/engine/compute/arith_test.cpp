// The processor routine of the element-wise series operations.
#include <gtest/gtest.h>

#include "engine/compute/arith.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(SeriesOps, ProcessorLengthCheckUsesDataBytes) {
  Column l = make_f64_column(std::vector<double>{1, 2, 3});
  Column r = make_f64_column(std::vector<double>{1, 2, 3});
  r.data.resize(16);  // damaged: fewer values than rows
  auto out = series_compute(l, r, SeriesOp::Sub);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Compute Error: Length mismatch in SUB operation (3 vs 2)");
  r.len = 2;
  EXPECT_EQ(series_compute(l, r, SeriesOp::Add).error(), "ADD Error: Column length mismatch (3 vs 2)");
}
