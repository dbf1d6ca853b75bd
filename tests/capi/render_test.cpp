// The table and JSON text exports: example frames, NULL handles and empty
// frames, row ranges, and the records of a join.
#include <gtest/gtest.h>

#include <string>

#include "engine/compute/join.h"
#include "engine/formats/srvn/frame_writer.h"
#include "engine/render/ascii_table.h"
#include "engine/render/json_cells.h"
#include "capi/helper.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Two rows, ids 1 and 22 with names "alpha" and "b", so the cell widths differ within each column.
Frame example_frame() {
  Frame f;
  EXPECT_TRUE(add_block(f, id_name_block({1, 22}, {"alpha", "b"})).ok());
  return f;
}

// Copies a string returned by the C API, or "<null>" when it is NULL so that a failing call shows
// up in the test message, then passes the pointer to sorvan_free_string.
std::string owned_text(char* s) {
  std::string out = s ? s : "<null>";
  sorvan_free_string(s);
  return out;
}

}  // namespace

TEST(Render, ExampleTableAndJsonTexts) {
  Frame f = example_frame();
  // Each column is padded to its widest cell, here "alpha" against the 4-letter header, after a
  // leading row-number column. A blank line comes before the row and column counts.
  EXPECT_EQ(std::string(sorvan_manager_to_ascii(&f, 10)),
            "+---+----+-------+\n"
            "| # | id | name  |\n"
            "+---+----+-------+\n"
            "| 0 | 1  | alpha |\n"
            "| 1 | 22 | b     |\n"
            "+---+----+-------+\n"
            "\n[2 rows x 2 columns]\n");
  EXPECT_EQ(std::string(sorvan_manager_to_json(&f, 10)), R"([{"id":1,"name":"alpha"},{"id":22,"name":"b"}])");
  EXPECT_EQ(owned_text(sorvan_to_json_records(&f)), R"([{"id":1,"name":"alpha"},{"id":22,"name":"b"}])");
  // The arrays layout drops the keys and keeps the column order.
  EXPECT_EQ(owned_text(sorvan_to_json_arrays(&f)), R"([[1,"alpha"],[22,"b"]])");
}

TEST(Render, NullHandlesAndEmptyFrames) {
  EXPECT_EQ(sorvan_manager_to_ascii(nullptr, 5), nullptr);
  EXPECT_EQ(sorvan_manager_to_json(nullptr, 5), nullptr);
  EXPECT_EQ(sorvan_manager_to_json_range(nullptr, 0, 5), nullptr);
  EXPECT_EQ(sorvan_to_json_records(nullptr), nullptr);
  EXPECT_EQ(sorvan_to_json_arrays(nullptr), nullptr);

  Frame empty;
  // A frame whose only block has zero rows counts as empty.
  ASSERT_TRUE(add_block(empty, id_name_block({}, {})).ok());
  std::string t = sorvan_manager_to_ascii(&empty, 10);
  EXPECT_EQ(t, "\n[Empty SorvaN DataFrame]\n");
  // One newline, the 24-character marker and one more newline give 26.
  EXPECT_EQ(t.size(), 26u);
  EXPECT_EQ(std::string(sorvan_manager_to_json(&empty, 10)), "[]");
  EXPECT_EQ(owned_text(sorvan_to_json_records(&empty)), "[]");
  EXPECT_EQ(owned_text(sorvan_to_json_arrays(&empty)), "[]");
}

TEST(Render, JsonRanges) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2}, {"a", "b"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({}, {})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({3, 4}, {"c", "d"})).ok());
  // Start and count run over the whole frame. Rows 0-1 are in the first block, the empty block
  // adds none, and rows 2-3 are in the third, so (1, 2) gives b and c across the block boundary.
  EXPECT_EQ(std::string(sorvan_manager_to_json_range(&f, 1, 2)), R"([{"id":2,"name":"b"},{"id":3,"name":"c"}])");
  // A count past the end is cut to the rows that are left, so starting at row 3 gives only d.
  EXPECT_EQ(std::string(sorvan_manager_to_json_range(&f, 3, 100)), R"([{"id":4,"name":"d"}])");
  EXPECT_EQ(std::string(sorvan_manager_to_json_range(&f, 4, 1)), "[]");
  // Start plus count here exceeds the 64-bit range, yet the result is still an empty array.
  EXPECT_EQ(std::string(sorvan_manager_to_json_range(&f, UINT64_MAX, UINT64_MAX)), "[]");
  EXPECT_EQ(std::string(sorvan_manager_to_json(&f, UINT64_MAX)).size(),
            std::string(R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"},{"id":4,"name":"d"}])").size());
  // A multi-block table numbers rows across the whole frame.
  EXPECT_NE(frame_to_ascii(f, 10).find("| 3 | 4  | d    |"), std::string::npos);
}

// A join keeps both sides' names: every renderer of records keeps every
// column, the repeated ones under their made keys.
TEST(Render, RecordsOfAJoinKeepBothSidesColumns) {
  Frame left, right;
  ASSERT_TRUE(add_block(left, make_block({"i", "x"}, {make_i64_column(std::vector<int64_t>{1, 2}),
                                                      make_f64_column(std::vector<double>{0.5, 1.5})})).ok());
  ASSERT_TRUE(add_block(right, make_block({"i", "x"}, {make_i64_column(std::vector<int64_t>{2, 1}),
                                                       make_text_column({"b", "a"})})).ok());
  // The right side lists i as 2, 1, yet the records below follow the left side's order 1, 2.
  auto joined = hash_join_frames(left, right, "i", "i");
  ASSERT_TRUE(joined.ok()) << joined.error();
  ASSERT_EQ(joined->schema->column_names, (std::vector<std::string>{"i", "x", "i", "x"}));
  // A repeated name gets the suffix "_2" in records, so no key repeats. The right side's x is
  // text, hence "a" and "b".
  const std::string records = R"([{"i":1,"x":0.5,"i_2":1,"x_2":"a"},{"i":2,"x":1.5,"i_2":2,"x_2":"b"}])";
  sorvan_frame* h = &*joined;
  EXPECT_EQ(std::string(sorvan_manager_to_json(h, 10)), records);
  EXPECT_EQ(owned_text(sorvan_to_json_records(h)), records);
  EXPECT_EQ(std::string(sorvan_manager_to_json_range(h, 1, 1)), R"([{"i":2,"x":1.5,"i_2":2,"x_2":"b"}])");
  // Indented records nest by two spaces per level and put a space after each colon. Range (1, 1)
  // picks the second record.
  EXPECT_EQ(frame_to_json_records(*joined, 1, 1, JsonLayout::Indented),
            "[\n  {\n    \"i\": 2,\n    \"x\": 1.5,\n    \"i_2\": 2,\n    \"x_2\": \"b\"\n  }\n]");
  // The file queries render the same records.
  TempDir dir;
  const std::string path = dir.file("joined.srvn");
  ASSERT_TRUE(write_frame_srvn(*joined, path).ok());
  // Read back from the file, the head renders the same compact records, with the repeated names
  // renamed the same way.
  EXPECT_EQ(std::string(sorvan_read_head(path.c_str(), 10)), records);
  // The SQL export renders in the indented layout, and LIMIT 1 keeps the first record.
  EXPECT_EQ(std::string(sorvan_query_sql(path.c_str(), "SELECT * FROM t LIMIT 1")),
            "[\n  {\n    \"i\": 1,\n    \"x\": 0.5,\n    \"i_2\": 1,\n    \"x_2\": \"a\"\n  }\n]");
}
