#include "engine/formats/arrow/ipc_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/formats/arrow/flatbuf.h"
#include "test_util.h"

namespace sorvan {
namespace {

Column with_nulls(Column c, std::vector<uint8_t> valid) {
  c.validity.emplace(valid.data(), valid.size());
  return c;
}

VastaBlock block_of(std::vector<std::string> names, std::vector<Column> cols) {
  return make_block(std::move(names), std::move(cols));
}

Frame frame_of(std::vector<VastaBlock> blocks) {
  Frame f = empty_frame();
  for (auto& b : blocks) EXPECT_TRUE(add_block(f, std::move(b)).ok());
  return f;
}

Frame round_trip(const Frame& f) {
  auto bytes = frame_to_ipc_bytes(f);
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  auto back = ipc_bytes_to_frame(*bytes);
  EXPECT_TRUE(back.ok()) << back.error();
  return back.ok() ? std::move(back).value() : empty_frame();
}

std::vector<uint8_t> validity_of(const Column& c) {
  if (!c.validity) return {};
  return std::vector<uint8_t>(c.validity->begin(), c.validity->end());
}

// The acceptance frame: every type with NULLs, NaN as a value, Date -1, a text
// column of empty strings.
TEST(IpcStream, RoundTripKeepsValuesAndNullsOfEveryType) {
  std::vector<Column> cols = test::plain_type_columns(
      {1, 0, 3}, {std::nan(""), 0.0, 2.5}, {1, 0, 1}, {"a", "", "ü€𝄞"}, {-1, 0, 19000}, {-5, 0, 1700000000000000},
      {"{\"k\":1}", "", "[]"});
  cols[0] = with_nulls(std::move(cols[0]), {1, 0, 1});
  cols[1] = with_nulls(std::move(cols[1]), {1, 0, 1});
  cols[2] = with_nulls(std::move(cols[2]), {0, 1, 1});
  cols[3] = with_nulls(std::move(cols[3]), {1, 1, 0});
  cols[4] = with_nulls(std::move(cols[4]), {1, 0, 1});
  cols[5] = with_nulls(std::move(cols[5]), {0, 1, 1});
  cols[6] = with_nulls(std::move(cols[6]), {1, 0, 1});
  cols.push_back(make_text_column({"", "", ""}));
  Frame f = frame_of({block_of({"i", "f", "b", "s", "d", "ts", "js", "empty"}, std::move(cols))});

  Frame back = round_trip(f);
  ASSERT_EQ(back.blocks.size(), 1u);
  ASSERT_EQ(back.total_rows, 3u);
  const auto& c = back.blocks[0].columns;
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(back.blocks[0].column_names,
            (std::vector<std::string>{"i", "f", "b", "s", "d", "ts", "js", "empty"}));

  EXPECT_EQ(c[0].dtype, ColumnType::int64());
  EXPECT_EQ(validity_of(c[0]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(c[0].value_at<int64_t>(0), 1);
  EXPECT_EQ(c[0].value_at<int64_t>(2), 3);

  EXPECT_EQ(c[1].dtype, ColumnType::float64());
  EXPECT_EQ(validity_of(c[1]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_TRUE(std::isnan(c[1].value_at<double>(0))) << "a NaN is a value, not a NULL";
  EXPECT_EQ(c[1].value_at<double>(2), 2.5);

  EXPECT_EQ(c[2].dtype, ColumnType::boolean());
  EXPECT_EQ(validity_of(c[2]), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(c[2].data[1], 0);
  EXPECT_EQ(c[2].data[2], 1);

  EXPECT_EQ(c[3].dtype, ColumnType::utf8());
  EXPECT_EQ(validity_of(c[3]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(c[3].text(0), "a");
  EXPECT_EQ(c[3].text(1), "");
  EXPECT_EQ(c[3].text(2), "") << "a NULL row holds no bytes";

  EXPECT_EQ(c[4].dtype, ColumnType::date());
  EXPECT_EQ(validity_of(c[4]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(c[4].value_at<int64_t>(0), -1);
  EXPECT_EQ(c[4].value_at<int64_t>(2), 19000);

  EXPECT_EQ(c[5].dtype, ColumnType::timestamp());
  EXPECT_EQ(validity_of(c[5]), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(c[5].value_at<int64_t>(1), 0);
  EXPECT_EQ(c[5].value_at<int64_t>(2), 1700000000000000);

  EXPECT_EQ(c[6].dtype, ColumnType::utf8()) << "Json travels as Utf8";
  EXPECT_EQ(validity_of(c[6]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(c[6].text(0), "{\"k\":1}");
  EXPECT_EQ(c[6].text(2), "[]");

  EXPECT_EQ(c[7].dtype, ColumnType::utf8());
  EXPECT_FALSE(c[7].validity);
  EXPECT_EQ(test::text_values(c[7]), (std::vector<std::string>{"", "", ""}));
  for (const Column& col : c) EXPECT_TRUE(col.check().ok()) << col.check().error();
}

}  // namespace
}  // namespace sorvan
