#include <cmath>
#include <limits>
#include <string>

#include "engine/render/ascii_table.h"
#include "engine/render/json_cells.h"
#include "capi/helper.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

Frame one_column_frame(const std::string& name, Column c) {
  std::vector<Column> cols;
  cols.push_back(std::move(c));
  return std::move(frame_from_block(make_block({name}, std::move(cols)))).value();
}

Frame example_frame() {
  Frame f;
  EXPECT_TRUE(add_block(f, id_name_block({1, 22}, {"alpha", "b"})).ok());
  return f;
}

std::string owned(char* s) {
  std::string out = s ? s : "<null>";
  sorvan_free_string(s);
  return out;
}

}  // namespace

TEST(Render, ExampleTableAndJsonTexts) {
  Frame f = example_frame();
  EXPECT_EQ(std::string(sorvan_manager_to_ascii(&f, 10)),
            "+---+----+-------+\n"
            "| # | id | name  |\n"
            "+---+----+-------+\n"
            "| 0 | 1  | alpha |\n"
            "| 1 | 22 | b     |\n"
            "+---+----+-------+\n"
            "\n[2 rows x 2 columns]\n");
  EXPECT_EQ(std::string(sorvan_manager_to_json(&f, 10)), R"([{"id":1,"name":"alpha"},{"id":22,"name":"b"}])");
  EXPECT_EQ(owned(sorvan_to_json_records(&f)), R"([{"id":1,"name":"alpha"},{"id":22,"name":"b"}])");
  EXPECT_EQ(owned(sorvan_to_json_arrays(&f)), R"([[1,"alpha"],[22,"b"]])");
}

TEST(Render, NullHandlesAndEmptyFrames) {
  EXPECT_EQ(sorvan_manager_to_ascii(nullptr, 5), nullptr);
  EXPECT_EQ(sorvan_manager_to_json(nullptr, 5), nullptr);
  EXPECT_EQ(sorvan_manager_to_json_range(nullptr, 0, 5), nullptr);
  EXPECT_EQ(sorvan_to_json_records(nullptr), nullptr);
  EXPECT_EQ(sorvan_to_json_arrays(nullptr), nullptr);

  Frame empty;
  ASSERT_TRUE(add_block(empty, id_name_block({}, {})).ok());
  std::string t = sorvan_manager_to_ascii(&empty, 10);
  EXPECT_EQ(t, "\n[Empty SorvaN DataFrame]\n");
  EXPECT_EQ(t.size(), 26u);
  EXPECT_EQ(std::string(sorvan_manager_to_json(&empty, 10)), "[]");
  EXPECT_EQ(owned(sorvan_to_json_records(&empty)), "[]");
  EXPECT_EQ(owned(sorvan_to_json_arrays(&empty)), "[]");
}

TEST(Render, FootersAndRowNumberWidth) {
  std::vector<int64_t> ids(100);
  std::vector<std::string> names(100, "x");
  for (int i = 0; i < 100; ++i) ids[i] = i;
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block(ids, names)).ok());

  std::string all = frame_to_ascii(f, 100);
  EXPECT_NE(all.find("| 99 | 99 | x    |\n"), std::string::npos);
  EXPECT_TRUE(all.ends_with("\n[100 rows x 2 columns]\n"));

  std::string top = frame_to_ascii(f, 99);
  EXPECT_TRUE(top.ends_with("\n... showing top 99 of 100 rows ...\n"));

  std::string ten = frame_to_ascii(f, 10);
  EXPECT_TRUE(ten.starts_with("+---+----+------+\n| # | id | name |\n"));

  EXPECT_EQ(frame_to_ascii(f, 0),
            "+---+----+------+\n"
            "| # | id | name |\n"
            "+---+----+------+\n"
            "+---+----+------+\n"
            "\n... showing top 0 of 100 rows ...\n");
}

TEST(Render, LongTextsAreCutAtFiftyBytes) {
  std::string long_name(60, 'n');
  std::string long_text(60, 'a');
  Frame f = one_column_frame(long_name, make_text_column({long_text}));
  std::string t = frame_to_ascii(f, 5);
  std::string cut_name = std::string(47, 'n') + "...";
  std::string cut_text = std::string(47, 'a') + "...";
  EXPECT_NE(t.find("| " + cut_name + " |"), std::string::npos);
  EXPECT_NE(t.find("| 0 | " + cut_text + " |"), std::string::npos);
  EXPECT_TRUE(t.starts_with("+---+" + std::string(52, '-') + "+\n"));

  // A cut never splits a character: 46 ASCII bytes then a 2-byte character
  // that would straddle byte 47.
  std::string mixed = std::string(46, 'a') + "\xC3\xA9" + std::string(20, 'b');
  Frame g = one_column_frame("t", make_text_column({mixed}));
  EXPECT_NE(frame_to_ascii(g, 5).find("| 0 | " + std::string(46, 'a') + "... "), std::string::npos);
}

TEST(Render, PaddingCountsCharacters) {
  // "é" is 2 bytes but one character: width from bytes, padding by characters.
  Frame f = one_column_frame("c", make_text_column({"\xC3\xA9", "abc"}));
  std::string t = frame_to_ascii(f, 5);
  EXPECT_NE(t.find("| 0 | \xC3\xA9   |\n"), std::string::npos);
  EXPECT_NE(t.find("|  c  |"), std::string::npos);  // centred: floor(2/2) left
}

TEST(Render, CellTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Column col;
    std::vector<std::string> ascii;
    std::string json;  // records of column "v"
  };
  std::vector<Case> cases;
  cases.push_back({make_f64_column(std::vector<double>{2.5, 3.14159265, -0.5, nan, inf, -inf, 0.03125, 0.09375}),
                   {"2.5000", "3.1416", "-0.5000", "NaN", "inf", "-inf", "0.0312", "0.0938"},
                   R"([{"v":2.5},{"v":3.14159265},{"v":-0.5},{"v":null},{"v":null},{"v":null},{"v":0.03125},{"v":0.09375}])"});
  cases.push_back({make_i64_column(std::vector<int64_t>{-5, 12345, 7, INT64_MIN}, ColumnType::decimal(2)),
                   {"-0.05", "123.45", "0.07", "-92233720368547758.08"},
                   R"([{"v":-0.05},{"v":123.45},{"v":0.07},{"v":-92233720368547758.08}])"});
  cases.push_back({make_i64_column(std::vector<int64_t>{7}, ColumnType::decimal(0)), {"7"}, R"([{"v":7}])"});
  cases.push_back({make_i64_column(std::vector<int64_t>{0, -1, INT64_MAX}, ColumnType::date()),
                   {"1970-01-01", "1969-12-31", "9223372036854775807"},
                   R"([{"v":"1970-01-01"},{"v":"1969-12-31"},{"v":9223372036854775807}])"});
  cases.push_back({make_i64_column(std::vector<int64_t>{1500000, -1000000, -1, 0}, ColumnType::timestamp()),
                   {"1970-01-01 00:00:01", "1969-12-31 23:59:59", "-1", "1970-01-01 00:00:00"},
                   R"([{"v":"1970-01-01 00:00:01"},{"v":"1969-12-31 23:59:59"},{"v":-1},{"v":"1970-01-01 00:00:00"}])"});
  cases.push_back({make_bool_column(std::vector<uint8_t>{1, 0, 2}), {"true", "false", "true"},
                   R"([{"v":true},{"v":false},{"v":true}])"});
  cases.push_back({make_text_column({"a\"b\\c\n\x01/\x7f", "bad\xFF!", "{\"k\":1}"}, ColumnType::json()),
                   {"a\"b\\c\n\x01/\x7f", "bad\xEF\xBF\xBD!", "{\"k\":1}"},
                   R"([{"v":"a\"b\\c\n\u0001/)" "\x7f" R"("},{"v":"bad)" "\xEF\xBF\xBD" R"(!"},{"v":"{\"k\":1}"}])"});
  for (auto& c : cases) {
    SCOPED_TRACE(type_name(c.col.dtype));
    for (std::size_t r = 0; r < c.ascii.size(); ++r) EXPECT_EQ(cell_text(c.col, r), c.ascii[r]) << "row " << r;
    Frame f = one_column_frame("v", std::move(c.col));
    EXPECT_EQ(frame_to_json_records(f, 0, UINT64_MAX), c.json);
  }
}

TEST(Render, InvalidUtf8IsReplacedPerSequence) {
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98" "b"), "a\xEF\xBF\xBD" "b");      // truncated 4-byte sequence: one mark
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");        // overlong: each byte
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
}

TEST(Render, NullCellsAreEmptyAndJsonNull) {
  Column c = make_i64_column(std::vector<int64_t>{0, 5});
  c.validity.emplace(ByteBuffer{0, 1});
  Frame f = one_column_frame("n", std::move(c));
  std::string t = frame_to_ascii(f, 5);
  EXPECT_NE(t.find("| 0 |   |\n"), std::string::npos) << t;
  EXPECT_NE(t.find("| 1 | 5 |\n"), std::string::npos) << t;
  EXPECT_EQ(frame_to_json_records(f, 0, 5), R"([{"n":null},{"n":5}])");
  EXPECT_EQ(frame_to_json_arrays(f), "[[null],[5]]");
}

TEST(Render, DamagedCells) {
  Column shortf(ColumnType::float64());
  shortf.len = 1;  // no data bytes
  EXPECT_EQ(cell_text(shortf, 0), "?");
  Column noofs(ColumnType::utf8());
  noofs.len = 1;
  EXPECT_EQ(cell_text(noofs, 0), "?");
  Column bad = make_text_column({"abc"});
  (*bad.offsets)[1] = 10;  // past the data
  EXPECT_EQ(cell_text(bad, 0), "ERR");
  EXPECT_TRUE(cell_to_json_value(bad, 0).is_null());
  EXPECT_TRUE(cell_to_json_value(shortf, 0).is_null());
}

TEST(Render, JsonRanges) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2}, {"a", "b"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({}, {})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({3, 4}, {"c", "d"})).ok());
  EXPECT_EQ(std::string(sorvan_manager_to_json_range(&f, 1, 2)), R"([{"id":2,"name":"b"},{"id":3,"name":"c"}])");
  EXPECT_EQ(std::string(sorvan_manager_to_json_range(&f, 3, 100)), R"([{"id":4,"name":"d"}])");
  EXPECT_EQ(std::string(sorvan_manager_to_json_range(&f, 4, 1)), "[]");
  EXPECT_EQ(std::string(sorvan_manager_to_json_range(&f, UINT64_MAX, UINT64_MAX)), "[]");
  EXPECT_EQ(std::string(sorvan_manager_to_json(&f, UINT64_MAX)).size(),
            std::string(R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"},{"id":4,"name":"d"}])").size());
  // A multi-block table numbers rows across the whole frame.
  EXPECT_NE(frame_to_ascii(f, 10).find("| 3 | 4  | d    |"), std::string::npos);
}

TEST(Render, DuplicateNamesAndShortBlocks) {
  // Two columns named "k": one key at the first position with the second value.
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1}));
  cols.push_back(make_i64_column(std::vector<int64_t>{2}));
  cols.push_back(make_i64_column(std::vector<int64_t>{3}));
  Frame f;
  f.blocks.push_back(make_block({"k", "x", "k"}, std::move(cols)));
  f.total_rows = 1;
  f.schema = std::make_shared<const VastaSchema>(
      VastaSchema{{"k", "x", "k"}, {ColumnType::int64(), ColumnType::int64(), ColumnType::int64()}});
  EXPECT_EQ(frame_to_json_records(f, 0, 9), R"([{"k":3,"x":2}])");
  EXPECT_EQ(frame_to_json_arrays(f), "[[1,2,3]]");

  // A block with fewer columns than the schema: null (JSON) and ERR (table).
  f.blocks[0].columns.pop_back();
  EXPECT_EQ(frame_to_json_arrays(f), "[[1,2,null]]");
  EXPECT_EQ(frame_to_json_records(f, 0, 9), R"([{"k":null,"x":2}])");
  EXPECT_NE(frame_to_ascii(f, 9).find("| 0 | 1 | 2 | ERR |"), std::string::npos);
}

TEST(Render, DecodedColumnsAsRecords) {
  std::map<std::string, DecodedColumn> cols;
  DecodedColumn ints;
  ints.kind = DecodedColumn::Kind::Int64;
  ints.ints = {1, 2, 3};
  ints.validity = {1, 0, 1};
  DecodedColumn dates;
  dates.kind = DecodedColumn::Kind::Date;
  dates.ints = {0};
  DecodedColumn ts;
  ts.kind = DecodedColumn::Kind::Timestamp;
  ts.ints = {-1, 1500000};
  DecodedColumn fl;
  fl.kind = DecodedColumn::Kind::Float64;
  fl.floats = {std::nan(""), 1.0};
  cols.emplace("i", ints);
  cols.emplace("d", dates);
  cols.emplace("t", ts);
  cols.emplace("f", fl);
  EXPECT_EQ(column_values_to_json_records({"i", "d", "t", "f", "missing"}, cols, 2),
            R"([{"i":1,"d":"1970-01-01","t":-1,"f":null,"missing":null},)"
            R"({"i":null,"d":null,"t":"1970-01-01 00:00:01","f":1.0,"missing":null}])");
  EXPECT_EQ(column_values_to_json_records({"i"}, cols, 0), "[]");
}

TEST(Render, CellValueTimestampRules) {
  // Before 1970 and not a whole second: frames show the integer, SRVN rows
  // the second the instant falls in.
  CellValue ts;
  ts.kind = CellValue::Kind::Timestamp;
  ts.i = -1;
  std::string out;
  write_json_value(out, cell_value_to_json(ts));
  EXPECT_EQ(out, "-1");
  out.clear();
  write_json_value(out, cell_value_to_json(ts, TimestampText::FloorSecond));
  EXPECT_EQ(out, R"("1969-12-31 23:59:59")");
}
