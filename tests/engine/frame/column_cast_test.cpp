// Casts: values that do not convert become NULL, and one line per cast says
// how many there were (never counting the cells that were NULL already).
#include <gtest/gtest.h>

#include <cmath>

#include "engine/frame/column_cast.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

// Each case casts column v of a frame with one block per entry in blocks, then compares the
// captured stderr line and the flags of every row in frame order.
TEST(CastColumn, ValuesThatDoNotFitAreCountedInOneLine) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<Column> blocks;  // column "v" of each block
    ColumnType target;
    std::vector<uint8_t> valid;  // the result's flags over all rows, empty: no NULL
    std::string line;
  };
  // texts builds a Utf8 column and attaches validity flags only when some are given.
  auto texts = [](std::vector<std::string> t, std::vector<uint8_t> valid = {}) {
    Column c = make_text_column(t);
    if (!valid.empty()) c.validity.emplace(valid.data(), valid.size());
    return c;
  };
  std::vector<Case> cases;
  {
    std::vector<Column> b;
    // "1" and " 2 " fit; "a" and the 20-digit value do not; "x" is already NULL and is not
    // counted, so 2 misfits.
    b.push_back(texts({"1", "a", "x", " 2 ", "99999999999999999999"}, {1, 1, 0, 1, 1}));
    cases.push_back({"text to Int64: not a number, out of range; a NULL cell is not counted", std::move(b),
                     ColumnType::int64(), {1, 0, 0, 1, 0},
                     "[SorvaN Cast] column 'v': 2 values did not fit type Int64 and were read as NULL\n"});
  }
  {
    std::vector<Column> b;
    b.push_back(texts({"1.5", "", "abc"}));
    // Misfits from both blocks are summed into one line: "" and "abc", then "-"; by the flags,
    // "nan" and "2e400" convert.
    b.push_back(texts({"nan", "2e400", "-"}));
    cases.push_back({"text to Float64 over two blocks: one line for the column", std::move(b), ColumnType::float64(),
                     {1, 0, 0, 1, 1, 0},
                     "[SorvaN Cast] column 'v': 3 values did not fit type Float64 and were read as NULL\n"});
  }
  {
    std::vector<Column> b;
    // 2.5 fits; the first NaN sits in a valid cell and counts as a misfit; the second is flagged
    // NULL and is not counted.
    b.push_back(with_validity(make_f64_column(std::vector<double>{2.5, nan, nan}), {1, 1, 0}));
    // 1e300, +2^63 and -infinity do not fit, while -2^63 is exactly INT64_MIN; 1 + 3 = 4 misfits.
    b.push_back(make_f64_column(std::vector<double>{1e300, -9223372036854775808.0, 9223372036854775808.0, -INFINITY}));
    cases.push_back({"NaN and values beyond the 64-bit range to Int64 (-2^63 fits)", std::move(b), ColumnType::int64(),
                     {1, 0, 0, 0, 1, 0, 0},
                     "[SorvaN Cast] column 'v': 4 values did not fit type Int64 and were read as NULL\n"});
  }
  {
    std::vector<Column> b;
    b.push_back(texts({"1", "2", ""}, {1, 1, 0}));
    // Every non-NULL cell converts, so nothing is printed; the existing NULL stays NULL.
    cases.push_back({"every value converts: silent", std::move(b), ColumnType::int64(), {1, 1, 0}, ""});
  }
  {
    std::vector<Column> b;
    b.push_back(make_i64_column(std::vector<int64_t>{1, -3}));
    cases.push_back({"Int64 to Float64: silent", std::move(b), ColumnType::float64(), {}, ""});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f;
    for (Column& col : c.blocks) {
      std::vector<Column> one;
      one.push_back(std::move(col));
      ASSERT_TRUE(add_block(f, make_block({"v"}, std::move(one))).ok());
    }
    Status st;
    // The cast must succeed even when it turns values into NULL; misfits only produce the line.
    EXPECT_EQ(stderr_of([&] { st = cast_column(f, "v", c.target); }), c.line);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(f.schema->column_types[0], c.target);
    std::vector<uint8_t> valid;
    bool any_null = false;
    for (const Block& b : f.blocks)
      for (uint64_t r = 0; r < b.rows; ++r) {
        valid.push_back(b.columns[0].is_valid(r) ? 1 : 0);
        any_null = any_null || !b.columns[0].is_valid(r);
      }
    if (c.valid.empty()) {
      EXPECT_FALSE(any_null);
    } else {
      EXPECT_EQ(valid, c.valid);
    }
  }
}

TEST(CastColumn, AFailedCastPrintsNoMisfitLine) {
  // The second block has no offsets: the cast fails as a whole, the first
  // block's misfit is not reported, the frame stays as it was.
  Frame f;
  std::vector<Column> a;
  a.push_back(make_text_column({"x"}));
  ASSERT_TRUE(add_block(f, make_block({"v"}, std::move(a))).ok());
  std::vector<Column> b;
  b.push_back(make_text_column({"1"}));
  ASSERT_TRUE(add_block(f, make_block({"v"}, std::move(b))).ok());
  f.blocks[1].columns[0].offsets.reset();
  Status st;
  // The empty output shows the misfit line is printed only after every block has cast.
  EXPECT_EQ(stderr_of([&] { st = cast_column(f, "v", ColumnType::int64()); }), "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Cast failed in block for column 'v': Utf8 column missing offsets");
  EXPECT_EQ(f.schema->column_types[0], ColumnType::utf8());
}
