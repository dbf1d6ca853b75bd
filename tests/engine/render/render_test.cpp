/*
 * Exercises the text renderers: the ASCII table with its row-number column, fifty-byte cuts,
 * character-aware padding and footers, and the per-cell texts of every column type. The JSON side
 * covers records and arrays, compact and indented layouts, de-duplicated record keys, lossy UTF-8
 * repair and damaged columns. Frames are built through the helpers below or assembled by hand when
 * a block must disagree with its schema. A last test checks that a free-standing CellValue renders
 * exactly like the same value read from a column.
 */
#include <cmath>
#include <optional>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/render/ascii_table.h"
#include "engine/render/json_cells.h"
#include "capi/helper.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

Frame one_column_frame(const std::string& name, Column c) {
  std::vector<Column> cols;
  cols.push_back(std::move(c));
  // value() assumes frame_from_block succeeded; a failing block would throw here rather than fail
  // an expectation.
  return std::move(frame_from_block(make_block({name}, std::move(cols)))).value();
}

Frame example_frame() {
  Frame f;
  // Two rows, ids 1 and 22 with names "alpha" and "b"; a failed add_block is reported but the
  // frame is still returned.
  EXPECT_TRUE(add_block(f, id_name_block({1, 22}, {"alpha", "b"})).ok());
  return f;
}

}  // namespace

TEST(Render, FootersAndRowNumberWidth) {
  std::vector<int64_t> ids(100);
  std::vector<std::string> names(100, "x");
  for (int i = 0; i < 100; ++i) ids[i] = i;
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block(ids, names)).ok());

  // A limit equal to the row count gives the "[rows x columns]" footer; row 99 shows that the "#"
  // column widens to two digits.
  std::string all = frame_to_ascii(f, 100);
  EXPECT_NE(all.find("| 99 | 99 | x    |\n"), std::string::npos);
  EXPECT_TRUE(all.ends_with("\n[100 rows x 2 columns]\n"));

  std::string top = frame_to_ascii(f, 99);
  // A limit below the row count replaces the footer with "showing top N of M rows".
  EXPECT_TRUE(top.ends_with("\n... showing top 99 of 100 rows ...\n"));

  std::string ten = frame_to_ascii(f, 10);
  // With ten rows shown the numbers 0..9 fit one digit, so the "#" column width follows the rows
  // shown, not the total.
  EXPECT_TRUE(ten.starts_with("+---+----+------+\n| # | id | name |\n"));

  // Limit 0 still prints the header between rules, then the closing rule with no body rows.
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
  // A 60-byte text keeps 47 bytes plus "...", 50 in all; the border's 52 dashes are those 50 plus
  // one space of padding on each side.
  std::string cut_name = std::string(47, 'n') + "...";
  std::string cut_text = std::string(47, 'a') + "...";
  EXPECT_NE(t.find("| " + cut_name + " |"), std::string::npos);
  EXPECT_NE(t.find("| 0 | " + cut_text + " |"), std::string::npos);
  EXPECT_TRUE(t.starts_with("+---+" + std::string(52, '-') + "+\n"));

  // A cut never splits a character: 46 ASCII bytes then a 2-byte character
  // that would straddle byte 47.
  std::string mixed = std::string(46, 'a') + "\xC3\xA9" + std::string(20, 'b');
  Frame g = one_column_frame("t", make_text_column({mixed}));
  // The 2-byte character would end at byte 48, past the 47 kept, so the cut falls back to 46 bytes
  // before adding "...".
  EXPECT_NE(frame_to_ascii(g, 5).find("| 0 | " + std::string(46, 'a') + "... "), std::string::npos);
}

TEST(Render, PaddingCountsCharacters) {
  // "é" is 2 bytes but one character: width from bytes, padding by characters.
  Frame f = one_column_frame("c", make_text_column({"\xC3\xA9", "abc"}));
  std::string t = frame_to_ascii(f, 5);
  // The column is 3 wide from "abc"; the one-character "é" gets two padding spaces plus the
  // separator space.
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
  // The table shows four decimals, rounding the exact halves 0.03125 and 0.09375 to 0.0312 and
  // 0.0938; JSON keeps the shortest form and writes NaN and infinities as null.
  cases.push_back({make_f64_column(std::vector<double>{2.5, 3.14159265, -0.5, nan, inf, -inf, 0.03125, 0.09375}),
                   {"2.5000", "3.1416", "-0.5000", "NaN", "inf", "-inf", "0.0312", "0.0938"},
                   R"([{"v":2.5},{"v":3.14159265},{"v":-0.5},{"v":null},{"v":null},{"v":null},{"v":0.03125},{"v":0.09375}])"});
  // A decimal is a scaled integer: -5 at scale 2 is -0.05, and INT64_MIN prints in full without
  // overflowing.
  cases.push_back({make_i64_column(std::vector<int64_t>{-5, 12345, 7, INT64_MIN}, ColumnType::decimal(2)),
                   {"-0.05", "123.45", "0.07", "-92233720368547758.08"},
                   R"([{"v":-0.05},{"v":123.45},{"v":0.07},{"v":-92233720368547758.08}])"});
  cases.push_back({make_i64_column(std::vector<int64_t>{7}, ColumnType::decimal(0)), {"7"}, R"([{"v":7}])"});
  // Dates count days from 1970-01-01, so -1 is 1969-12-31; INT64_MAX lies outside the calendar and
  // falls back to the raw number, a JSON number too.
  cases.push_back({make_i64_column(std::vector<int64_t>{0, -1, INT64_MAX}, ColumnType::date()),
                   {"1970-01-01", "1969-12-31", "9223372036854775807"},
                   R"([{"v":"1970-01-01"},{"v":"1969-12-31"},{"v":9223372036854775807}])"});
  // Fractions are shown when not zero; instants before 1970 are texts too;
  // only instants outside the calendar's years fall back to the count.
  cases.push_back({make_i64_column(std::vector<int64_t>{1000000, -1000000, -1, 0, 1000001, -1500000, INT64_MIN},
                                   ColumnType::timestamp()),
                   {"1970-01-01 00:00:01", "1969-12-31 23:59:59", "1969-12-31 23:59:59.999999",
                    "1970-01-01 00:00:00", "1970-01-01 00:00:01.000001", "1969-12-31 23:59:58.500000",
                    "-9223372036854775808"},
                   R"([{"v":"1970-01-01 00:00:01"},{"v":"1969-12-31 23:59:59"},{"v":"1969-12-31 23:59:59.999999"},)"
                   R"({"v":"1970-01-01 00:00:00"},{"v":"1970-01-01 00:00:01.000001"},)"
                   R"({"v":"1969-12-31 23:59:58.500000"},{"v":-9223372036854775808}])"});
  // Any nonzero byte is true, so the stored 2 renders as true.
  cases.push_back({make_bool_column(std::vector<uint8_t>{1, 0, 2}), {"true", "false", "true"},
                   R"([{"v":true},{"v":false},{"v":true}])"});
  // Both outputs replace the invalid byte 0xFF with the replacement character; JSON escapes quote,
  // backslash, newline and \x01 but leaves "/" and \x7f as they are, and JSON-typed text is
  // emitted as a string, not inline.
  cases.push_back({make_text_column({"a\"b\\c\n\x01/\x7f", "bad\xFF!", "{\"k\":1}"}, ColumnType::json()),
                   {"a\"b\\c\n\x01/\x7f", "bad\xEF\xBF\xBD!", "{\"k\":1}"},
                   R"([{"v":"a\"b\\c\n\u0001/)" "\x7f" R"("},{"v":"bad)" "\xEF\xBF\xBD" R"(!"},{"v":"{\"k\":1}"}])"});
  for (auto& c : cases) {
    SCOPED_TRACE(type_name(c.col.dtype));
    // Table texts are checked per row before the column is moved into the frame below.
    for (std::size_t r = 0; r < c.ascii.size(); ++r) EXPECT_EQ(cell_text(c.col, r), c.ascii[r]) << "row " << r;
    Frame f = one_column_frame("v", std::move(c.col));
    // Offset 0 with a UINT64_MAX count renders every row.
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
  // Validity {0, 1} makes row 0 NULL although its slot holds 0.
  c.validity.emplace(ByteBuffer{0, 1});
  Frame f = one_column_frame("n", std::move(c));
  std::string t = frame_to_ascii(f, 5);
  // A NULL cell is blank in the table but null in both JSON forms.
  EXPECT_NE(t.find("| 0 |   |\n"), std::string::npos) << t;
  EXPECT_NE(t.find("| 1 | 5 |\n"), std::string::npos) << t;
  EXPECT_EQ(frame_to_json_records(f, 0, 5), R"([{"n":null},{"n":5}])");
  EXPECT_EQ(frame_to_json_arrays(f), "[[null],[5]]");
}

TEST(Render, DamagedCells) {
  Column shortf(ColumnType::float64());
  // A length of 1 with no data bytes or offsets renders "?" rather than reading out of bounds.
  shortf.len = 1;  // no data bytes
  EXPECT_EQ(cell_text(shortf, 0), "?");
  Column noofs(ColumnType::utf8());
  noofs.len = 1;
  EXPECT_EQ(cell_text(noofs, 0), "?");
  Column bad = make_text_column({"abc"});
  (*bad.offsets)[1] = 10;  // past the data
  // An end offset past the data renders "ERR"; in JSON every damaged cell becomes null.
  EXPECT_EQ(cell_text(bad, 0), "ERR");
  for (const Column* c : {&shortf, &noofs, &bad}) {
    std::string out;
    append_cell_json(out, *c, 0);
    EXPECT_EQ(out, "null");
  }
}

TEST(Render, RecordKeysAreUniqueAndInColumnOrder) {
  struct Case {
    std::vector<std::string> names, keys;
  };
  // Made keys add _2, _3 and so on, skipping any name a column already carries anywhere: in
  // {"k","k","k_2"} the second k becomes k_3.
  const Case cases[] = {
      {{"a", "b"}, {"a", "b"}},
      {{"k", "x", "k"}, {"k", "x", "k_2"}},
      {{"k", "k", "k"}, {"k", "k_2", "k_3"}},
      // A made key never takes a column's own name, wherever that column stands.
      {{"k", "k", "k_2"}, {"k", "k_3", "k_2"}},
      {{"k_2", "k", "k"}, {"k_2", "k", "k_3"}},
      {{"", ""}, {"", "_2"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(record_keys(c.names), c.keys) << fmt::format("{}", fmt::join(c.names, ","));
  std::string out;
  // The callback supplies a CellValue per row and column index; both columns are named "n", so the
  // same key rule yields n and n_2.
  append_json_records(out, {"n", "n"}, 1, [](uint64_t, std::size_t k) -> std::optional<CellValue> {
    CellValue v;
    v.i = static_cast<int64_t>(k);
    return v;
  });
  EXPECT_EQ(out, R"([{"n":0,"n_2":1}])");
}

TEST(Render, DuplicateNamesAndShortBlocks) {
  // Two columns named "k": the second keyed "k_2".
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1}));
  cols.push_back(make_i64_column(std::vector<int64_t>{2}));
  cols.push_back(make_i64_column(std::vector<int64_t>{3}));
  Frame f;
  f.blocks.push_back(make_block({"k", "x", "k"}, std::move(cols)));
  f.total_rows = 1;
  // The frame is assembled by hand, not through add_block, so its block can later be cut below the
  // schema's column count.
  f.schema = std::make_shared<const Schema>(
      Schema{{"k", "x", "k"}, {ColumnType::int64(), ColumnType::int64(), ColumnType::int64()}});
  EXPECT_EQ(frame_to_json_records(f, 0, 9), R"([{"k":1,"x":2,"k_2":3}])");
  EXPECT_EQ(frame_to_json_arrays(f), "[[1,2,3]]");

  // A block with fewer columns than the schema: null (JSON) and ERR (table).
  f.blocks[0].columns.pop_back();
  // After the last column is dropped, the missing cell renders as null in JSON and ERR in the
  // table.
  EXPECT_EQ(frame_to_json_arrays(f), "[[1,2,null]]");
  EXPECT_EQ(frame_to_json_records(f, 0, 9), R"([{"k":1,"x":2,"k_2":null}])");
  EXPECT_NE(frame_to_ascii(f, 9).find("| 0 | 1 | 2 | ERR |"), std::string::npos);
}

TEST(Render, NullCellsOfEveryType) {
  // Every slot holds a value; validity alone says NULL.
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 1}));
  cols.push_back(make_f64_column(std::vector<double>{0.0, 1.5}));
  cols.push_back(make_bool_column(std::vector<uint8_t>{0, 1}));
  cols.push_back(make_text_column({"", "x"}));
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 1}, ColumnType::date()));
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 1}, ColumnType::timestamp()));
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 1}, ColumnType::decimal(1)));
  cols.push_back(make_text_column({"{}", "[]"}, ColumnType::json()));
  // Row 0 of every column is NULL, whatever its slot holds.
  for (auto& c : cols) c.validity.emplace(ByteBuffer{0, 1});
  Frame f = test::frame_of({"i", "f", "b", "s", "d", "t", "m", "j"}, std::move(cols));
  EXPECT_EQ(frame_to_json_arrays(f),
            R"([[null,null,null,null,null,null,null,null],)"
            R"([1,1.5,true,"x","1970-01-02","1970-01-01 00:00:00.000001",0.1,"[]"]])");
  EXPECT_EQ(frame_to_json_records(f, 0, 1),
            R"([{"i":null,"f":null,"b":null,"s":null,"d":null,"t":null,"m":null,"j":null}])");
  const std::string table = frame_to_ascii(f, 5);
  const std::size_t at = table.find("| 0 |");
  ASSERT_NE(at, std::string::npos) << table;
  // Everything after "| 0 |" on row 0 is spaces and bars, so NULL cells are blank for every type.
  const std::string row0 = table.substr(at + 5, table.find('\n', at) - at - 5);
  EXPECT_EQ(row0.find_first_not_of(" |"), std::string::npos) << table;
}

TEST(Render, IndentedRecords) {
  Frame f = example_frame();
  // The indented layout uses two spaces per level and ": " between key and value.
  EXPECT_EQ(frame_to_json_records(f, 0, UINT64_MAX, JsonLayout::Indented),
            "[\n"
            "  {\n"
            "    \"id\": 1,\n"
            "    \"name\": \"alpha\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": 22,\n"
            "    \"name\": \"b\"\n"
            "  }\n"
            "]");
  // An offset of 5 lies past both rows, giving an empty array even when indented.
  EXPECT_EQ(frame_to_json_records(f, 5, 1, JsonLayout::Indented), "[]");
  // Rows without columns are empty objects.
  Frame bare;
  Block b;
  b.rows = 2;
  // A block with rows but no columns is accepted, and each of its rows renders as an empty object.
  ASSERT_TRUE(add_block(bare, std::move(b)).ok());
  EXPECT_EQ(frame_to_json_records(bare, 0, 9, JsonLayout::Indented), "[\n  {},\n  {}\n]");
  EXPECT_EQ(frame_to_json_records(bare, 0, 9), "[{},{}]");
}

TEST(Render, CellValuesRenderLikeColumnCells) {
  struct Case {
    CellValue value;
    Column column;
  };
  // Builds a CellValue of a given kind; only the field that kind uses matters for the comparison.
  auto cell = [](CellValue::Kind k, int64_t i, double f = 0, std::string_view t = {}, unsigned scale = 0) {
    CellValue v;
    v.kind = k;
    v.i = i;
    v.f = f;
    v.text = t;
    v.scale = scale;
    return v;
  };
  using K = CellValue::Kind;
  std::vector<Case> cases;
  cases.push_back({cell(K::Int64, -7), make_i64_column(std::vector<int64_t>{-7})});
  cases.push_back({cell(K::Float64, 0, 0.1), make_f64_column(std::vector<double>{0.1})});
  cases.push_back({cell(K::Float64, 0, std::nan("")), make_f64_column(std::vector<double>{std::nan("")})});
  cases.push_back({cell(K::Boolean, 1), make_bool_column(std::vector<uint8_t>{1})});
  cases.push_back({cell(K::Text, 0, 0, "a\xFF"), make_text_column({"a\xFF"})});
  cases.push_back({cell(K::Date, -1), make_i64_column(std::vector<int64_t>{-1}, ColumnType::date())});
  cases.push_back({cell(K::Timestamp, -1), make_i64_column(std::vector<int64_t>{-1}, ColumnType::timestamp())});
  // The scale travels in the value itself: 12345 at scale 2 must match a decimal(2) column cell.
  cases.push_back({cell(K::Decimal, 12345, 0, {}, 2), make_i64_column(std::vector<int64_t>{12345}, ColumnType::decimal(2))});
  for (const auto& c : cases) {
    std::string a, b;
    append_value_json(a, c.value);
    append_cell_json(b, c.column, 0);
    EXPECT_EQ(a, b) << type_name(c.column.dtype);
  }
  std::string out;
  // A callback returning nullopt renders null, and timestamp -1 is one microsecond before 1970.
  append_json_records(out, {"t", "n"}, 1, [&](uint64_t, std::size_t k) -> std::optional<CellValue> {
    if (k == 1) return std::nullopt;
    return cell(K::Timestamp, -1);
  });
  EXPECT_EQ(out, R"([{"t":"1969-12-31 23:59:59.999999","n":null}])");
}
