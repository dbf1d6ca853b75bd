// Records from JSON, NDJSON and CSV bodies into one block of Float64 and
// Utf8 columns.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <cstring>

#include "engine/connectors/rest/json_body.h"
#include "engine/connectors/rest/reader.h"
#include "engine/connectors/rest/records.h"

using namespace sorvan;
using namespace sorvan::rest;

namespace {

// A cell as the tests compare it: NULL, a number or a text.
struct Cell {
  bool null = false;
  double num = 0;
  std::string text;
  static Cell nul() { return {true, 0, ""}; }
  Cell() = default;
  Cell(bool n, double d, std::string t) : null(n), num(d), text(std::move(t)) {}
  Cell(double d) : num(d) {}
  Cell(int d) : num(d) {}
  Cell(const char* t) : text(t) {}
};

Frame read(std::string_view body, RestFormat f) {
  auto r = frame_from_body(body, f);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : Frame();
}

// Checks column `name` of a one-block frame.
void expect_column(const Frame& f, const std::string& name, TypeTag type, const std::vector<Cell>& cells) {
  ASSERT_EQ(f.blocks.size(), 1u);
  auto idx = f.schema->find(name);
  ASSERT_TRUE(idx.has_value()) << name;
  const Column& c = f.blocks[0].columns[*idx];
  ASSERT_TRUE(c.check().ok()) << c.check().error();
  EXPECT_EQ(f.schema->column_types[*idx].tag, type) << name;
  ASSERT_EQ(c.dtype.tag, type) << name;
  ASSERT_EQ(c.len, cells.size()) << name;
  bool any_null = false;
  for (uint64_t r = 0; r < c.len; ++r) {
    const Cell& want = cells[r];
    any_null = any_null || want.null;
    EXPECT_EQ(!c.is_valid(r), want.null) << name << " row " << r;
    if (want.null) continue;
    if (type == TypeTag::Float64) {
      const double got = c.value_at<double>(r);
      if (std::isnan(want.num)) EXPECT_TRUE(std::isnan(got)) << name << " row " << r;
      else EXPECT_EQ(got, want.num) << name << " row " << r;
    } else {
      EXPECT_EQ(c.text(r), want.text) << name << " row " << r;
    }
  }
  // No validity buffer when nothing is NULL.
  EXPECT_EQ(c.validity.has_value(), any_null) << name;
}

std::vector<std::string> names(const Frame& f) { return f.schema->column_names; }

}  // namespace

TEST(RestJsonBody, ArrayOfObjects) {
  Frame f = read(R"([{"a":1,"b":"x"},{"a":2.5}])", RestFormat::Json);
  EXPECT_EQ(f.total_rows, 2u);
  EXPECT_EQ(names(f), (std::vector<std::string>{"a", "b"}));
  expect_column(f, "a", TypeTag::Float64, {1, 2.5});
  expect_column(f, "b", TypeTag::Utf8, {"x", Cell::nul()});
}

TEST(RestJsonBody, ValuesAndTheirColumnTypes) {
  Frame f = read(R"( [
    {"n": 1, "mix": 3.0, "flag": true, "nul": null, "nest": {"k": [1, 2.50, "s"]}, "s": "caf\u00e9 \ud83d\ude00"},
    {"n": -2e3, "mix": "t", "flag": false, "nul": null, "nest": [ ], "s": "a\"b\\c\/d\n\te"},
    {"n": nan, "mix": 1e21, "bad": 12abc, "s": "\u0041"},
    {"n": Infinity, "mix": -0.000001},
    {"n": "", "only_num": 7}
  ])",
                 RestFormat::Json);
  EXPECT_EQ(names(f), (std::vector<std::string>{"n", "mix", "flag", "nul", "nest", "s", "bad", "only_num"}));
  expect_column(f, "n", TypeTag::Utf8, {"1", "-2000", "NaN", "inf", ""});
  expect_column(f, "mix", TypeTag::Utf8, {"3", "t", "1000000000000000000000", "-0.000001", Cell::nul()});
  expect_column(f, "flag", TypeTag::Utf8, {"true", "false", Cell::nul(), Cell::nul(), Cell::nul()});
  expect_column(f, "nul", TypeTag::Float64, {Cell::nul(), Cell::nul(), Cell::nul(), Cell::nul(), Cell::nul()});
  expect_column(f, "nest", TypeTag::Utf8, {R"({"k":[1,2.5,"s"]})", "[]", Cell::nul(), Cell::nul(), Cell::nul()});
  expect_column(f, "s", TypeTag::Utf8,
                {"caf\xC3\xA9 \xF0\x9F\x98\x80", "a\"b\\c/d\n\te", "A", Cell::nul(), Cell::nul()});
  // A token that does not read as a number is a NULL cell, not 0.
  expect_column(f, "bad", TypeTag::Float64, {Cell::nul(), Cell::nul(), Cell::nul(), Cell::nul(), Cell::nul()});
  expect_column(f, "only_num", TypeTag::Float64, {Cell::nul(), Cell::nul(), Cell::nul(), Cell::nul(), 7});
}

TEST(RestJsonBody, LenientAboutWhatIsNotARecord) {
  struct Case {
    const char* body;
    uint64_t rows;
  } cases[] = {
      {R"({"a": 1})", 0},                 // one object, not an array
      {"", 0},
      {"   ", 0},
      {"[]", 0},
      {R"([1, "x{\"a\":1}", [{"a":1}], null, {"a": 2}])", 1},  // non-objects skipped whole
      {R"([{}, {}])", 2},
      {R"([{"a":1}] trailing)", 1},       // what follows the array is not read
      {R"([{"a" 1}, {"a": 3}])", 2},      // a key without colon ends its object
      {R"([{"a": {"b": [}, {"a": 3}])", 2},  // a broken nested value ends at its own kind of bracket
      {"[{\"a\": \"x\x01y\"}, {\"a\": 3}]", 2},  // a string with a raw control byte is NULL
  };
  for (const Case& c : cases) {
    auto r = frame_from_body(c.body, RestFormat::Json);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
    EXPECT_EQ(r->total_rows, c.rows) << c.body;
  }
  Frame f = read("[{\"a\": \"x\x01y\", \"b\": 1}, {\"a\": \"ok\", \"b\": 2}]", RestFormat::Json);
  expect_column(f, "a", TypeTag::Utf8, {Cell::nul(), "ok"});
  expect_column(f, "b", TypeTag::Float64, {1, 2});
}

TEST(RestJsonBody, ABodyCutShortGivesNoRecords) {
  // A body that ends inside its value fails whole; one that ends where its
  // value ends is read, however malformed inside.
  struct Case {
    const char* body;
    RestFormat format;
    bool cut;
  } cases[] = {
      {R"([{"a":1},{"a":2},{"a":)", RestFormat::Json, true},  // inside a member
      {R"([{"a":1,"b)", RestFormat::Json, true},               // inside a key
      {R"([{"a":"tex)", RestFormat::Json, true},               // inside a string
      {R"([{"a":12)", RestFormat::Json, true},                 // after a number, inside the object
      {R"([{"a":[1,{"b":2})", RestFormat::Json, true},         // inside a nested value
      {R"([{"a":1},{"a":2})", RestFormat::Json, true},         // between elements
      {R"([{"a":1},)", RestFormat::Json, true},
      {R"([1, "ab)", RestFormat::Json, true},                  // inside an element that is no object
      {"[", RestFormat::Json, true},
      {R"([{"a":1},{"a":2}])", RestFormat::Json, false},
      {R"([{"a":1} , {"a" 2}] )", RestFormat::Json, false},     // malformed inside, but whole
      {R"({"a":1)", RestFormat::Json, false},                  // not an array: no records, not cut
      {"{\"a\":1}\n{\"a\":", RestFormat::Ndjson, true},         // the last line cut inside its object
      {"{\"a\":1}\n{\"a\":\"x", RestFormat::Ndjson, true},
      {"{\"a\":1}\n  {\"b", RestFormat::Ndjson, true},
      {"{\"a\":1}\n{\"a\":2", RestFormat::Ndjson, true},
      {"{\"a\":1}\n{\"a\":2}", RestFormat::Ndjson, false},      // a whole last line needs no line end
      {"{\"a\":1}\n{\"a\":\n", RestFormat::Ndjson, false},      // a line end closes the line: lenient
      {"{\"a\":\n{\"a\":2}\n", RestFormat::Ndjson, false},
      {"{\"a\":1}\n[1, 2", RestFormat::Ndjson, false},          // not an object line
  };
  for (const Case& c : cases) {
    const bool ndjson = c.format == RestFormat::Ndjson;
    auto r = frame_from_body(c.body, c.format);
    if (c.cut) {
      ASSERT_FALSE(r.ok()) << c.body << ": " << r->total_rows << " rows";
      EXPECT_EQ(r.error(), ndjson ? kNdjsonCut : kArrayCut) << c.body;
    } else {
      EXPECT_TRUE(r.ok()) << c.body << ": " << r.error();
    }
  }
  // The same in parallel ranges: many whole records, then a cut.
  for (bool ndjson : {false, true}) {
    std::string body = ndjson ? "" : "[";
    for (int i = 0; i < 500; ++i) body += std::string(ndjson ? "" : i ? "," : "") + R"({"n":)" + std::to_string(i) + "}\n";
    for (const std::string& end : {std::string(R"({"n":5)"), std::string(ndjson ? "" : "]")}) {
      const std::string text = body + end;
      const bool cut = end != (ndjson ? "" : "]");
      for (std::size_t range : {std::size_t{64}, text.size() + 1}) {
        auto r = read_json_records(text, ndjson, range);
        EXPECT_EQ(r.ok(), !cut) << (ndjson ? "ndjson" : "json") << ", range " << range << ", ending " << end;
      }
    }
  }
}

TEST(RestJsonBody, RepeatedKeysKeepTheLastValue) {
  Frame f = read(R"([{"a":"first","a":"second","b":1,"b":"x","b":2},{"a":"third"}])", RestFormat::Json);
  expect_column(f, "a", TypeTag::Utf8, {"second", "third"});
  // b saw a text once, so it is Utf8; the row keeps its last value.
  expect_column(f, "b", TypeTag::Utf8, {"2", Cell::nul()});
}

TEST(RestJsonBody, KeysInChangingOrder) {
  Frame f = read(R"([{"a":1,"b":2},{"b":3,"a":4},{"c":5},{"a":6,"c":7,"b":8}])", RestFormat::Json);
  EXPECT_EQ(names(f), (std::vector<std::string>{"a", "b", "c"}));
  expect_column(f, "a", TypeTag::Float64, {1, 4, Cell::nul(), 6});
  expect_column(f, "b", TypeTag::Float64, {2, 3, Cell::nul(), 8});
  expect_column(f, "c", TypeTag::Float64, {Cell::nul(), Cell::nul(), 5, 7});
}

TEST(RestJsonBody, InvalidUtf8IsRepaired) {
  Frame f = read("[{\"s\": \"a\xFF" "b\", \"k\xC3\": 1}]", RestFormat::Json);
  expect_column(f, "s", TypeTag::Utf8, {"a\xEF\xBF\xBD" "b"});
  expect_column(f, "k\xEF\xBF\xBD", TypeTag::Float64, {1});
}

TEST(RestNdjsonBody, OneObjectPerLine) {
  Frame f = read("{\"a\":1,\"b\":\"x\"}\r\n\n  not json\n[1,2]\n  {}  \n{\"a\":\"y\"} trailing\n{\"b\":null}", RestFormat::Ndjson);
  EXPECT_EQ(f.total_rows, 4u);
  expect_column(f, "a", TypeTag::Utf8, {"1", Cell::nul(), "y", Cell::nul()});
  expect_column(f, "b", TypeTag::Utf8, {"x", Cell::nul(), Cell::nul(), Cell::nul()});
  auto none = frame_from_body("\n[1]\nx\n", RestFormat::Ndjson);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->total_rows, 0u);
}

TEST(RestCsvBody, HeaderFieldsAndNulls) {
  Frame f = read("x,y\n1,\n2,z", RestFormat::Csv);
  EXPECT_EQ(names(f), (std::vector<std::string>{"x", "y"}));
  expect_column(f, "x", TypeTag::Float64, {1, 2});
  expect_column(f, "y", TypeTag::Utf8, {Cell::nul(), "z"});
}

TEST(RestCsvBody, QuotingLineEndsAndWidths) {
  Frame f = read("\xEF\xBB\xBF" "a,\"b,c\",d\r\n\r\n"
                 "1.5,\"q\"\"uote\",\"\"\r\n"
                 "\"2\",\"multi\nline\",7,extra,fields\r"
                 "-3e2\n"
                 "inf,,\n",
                 RestFormat::Csv);
  EXPECT_EQ(names(f), (std::vector<std::string>{"a", "b,c", "d"}));
  EXPECT_EQ(f.total_rows, 4u);
  expect_column(f, "a", TypeTag::Float64, {1.5, 2, -300, INFINITY});
  expect_column(f, "b,c", TypeTag::Utf8, {"q\"uote", "multi\nline", Cell::nul(), Cell::nul()});
  // A quoted empty field in a numeric column is NULL as well.
  expect_column(f, "d", TypeTag::Float64, {Cell::nul(), 7, Cell::nul(), Cell::nul()});
}

TEST(RestCsvBody, TextColumnsKeepFieldsAsWritten) {
  Frame f = read("id,v\n007,1.50\nx,2\n", RestFormat::Csv);
  expect_column(f, "id", TypeTag::Utf8, {"007", "x"});
  expect_column(f, "v", TypeTag::Float64, {1.5, 2});
}

TEST(RestCsvBody, RepeatedHeaderNamesKeepTheLastField) {
  Frame f = read("a,b,a\n1,2,3\n", RestFormat::Csv);
  EXPECT_EQ(names(f), (std::vector<std::string>{"a", "b"}));
  expect_column(f, "a", TypeTag::Float64, {3});
  expect_column(f, "b", TypeTag::Float64, {2});
}

TEST(RestCsvBody, HeaderOnlyAndUnterminatedQuotes) {
  for (const char* body : {"a,b\n", "a,b", "", "\n\n"}) {
    auto r = frame_from_body(body, RestFormat::Csv);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->total_rows, 0u) << body;
  }
  auto open = frame_from_body("a\n1\n\"never closed\n", RestFormat::Csv);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error(), "rest_reader: CSV body: Unterminated quoted field opened at line 3");
}

TEST(RestCsvBody, ManyBlocksJoinIntoOne) {
  // Far more than one chunk of the CSV reader, so blocks are joined.
  std::string body = "n,s\n";
  const int rows = 2'000'000;
  for (int i = 0; i < rows; ++i) {
    body += std::to_string(i);
    body += i % 1000 == 999 ? ",\n" : ",s" + std::to_string(i % 7) + "\n";
  }
  auto r = frame_from_body(body, RestFormat::Csv);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->blocks.size(), 1u);
  const Column& n = r->blocks[0].columns[0];
  const Column& s = r->blocks[0].columns[1];
  ASSERT_EQ(n.len, static_cast<uint64_t>(rows));
  ASSERT_TRUE(s.check().ok());
  for (int i : {0, 999, 1000, 1234567, rows - 1}) {
    EXPECT_EQ(n.value_at<double>(i), i);
    EXPECT_EQ(s.is_valid(i), i % 1000 != 999) << i;
    if (s.is_valid(i)) { EXPECT_EQ(s.text(i), "s" + std::to_string(i % 7)) << i; }
  }
}

TEST(RestCsvBody, TextAfterTheSampleTurnsAColumnToText) {
  // The first records guess "n" as numbers; a text far down corrects that,
  // silently, and the earlier fields stay as written.
  std::string body = "n,m\n";
  for (int i = 0; i < 5000; ++i) body += std::to_string(i) + ".0," + std::to_string(i) + "\n";
  body += "x,5\n";
  testing::internal::CaptureStderr();
  auto r = frame_from_body(body, RestFormat::Csv);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.ok()) << r.error();
  const Column& n = r->blocks[0].columns[0];
  const Column& m = r->blocks[0].columns[1];
  ASSERT_EQ(n.dtype.tag, TypeTag::Utf8);
  ASSERT_EQ(m.dtype.tag, TypeTag::Float64);
  EXPECT_EQ(n.text(0), "0.0");
  EXPECT_EQ(n.text(4999), "4999.0");
  EXPECT_EQ(n.text(5000), "x");
  EXPECT_EQ(m.value_at<double>(5000), 5);
}

namespace {

// Frames equal in names, types, NULLs and values (numbers bit for bit).
void expect_same_frame(const Frame& a, const Frame& b, const std::string& what) {
  ASSERT_EQ(a.schema->column_names, b.schema->column_names) << what;
  ASSERT_EQ(a.total_rows, b.total_rows) << what;
  if (a.total_rows == 0) return;
  for (std::size_t c = 0; c < a.schema->column_names.size(); ++c) {
    const Column& x = a.blocks[0].columns[c];
    const Column& y = b.blocks[0].columns[c];
    ASSERT_EQ(x.dtype.tag, y.dtype.tag) << what << " column " << c;
    ASSERT_EQ(x.validity.has_value(), y.validity.has_value()) << what << " column " << c;
    for (uint64_t r = 0; r < x.len; ++r) {
      ASSERT_EQ(x.is_valid(r), y.is_valid(r)) << what << " column " << c << " row " << r;
      if (!x.is_valid(r)) continue;
      if (x.dtype.tag == TypeTag::Utf8) ASSERT_EQ(x.text(r), y.text(r)) << what << " column " << c << " row " << r;
      else ASSERT_EQ(std::memcmp(x.data.data() + r * 8, y.data.data() + r * 8, 8), 0) << what << " row " << r;
    }
  }
}

// Records whose keys, kinds and text vary along the body, with strings that
// look like element boundaries.
std::string varied_records(bool ndjson, int records, uint32_t seed, bool traps) {
  std::string out = ndjson ? "" : "[";
  uint32_t s = seed;
  auto next = [&] { return s = s * 1664525u + 1013904223u; };
  for (int i = 0; i < records; ++i) {
    if (!ndjson && i) out += next() % 3 ? "," : " ,\n ";
    if (!ndjson && next() % 17 == 0) out += "7, \"x\", [1,{\"a\":2}], ";
    out += "{\"id\": " + std::to_string(i);
    if (next() % 2) out += traps ? ", \"s\": \"a}, {b\\\"c}\"" : ", \"s\": \"a\\\"b\"";
    if (next() % 3 == 0) out += ", \"late_" + std::to_string(i / 50) + "\": " + std::to_string(i);
    switch (next() % 5) {
      case 0: out += ", \"m\": 1.5"; break;
      case 1: if (i > records / 2) out += ", \"m\": \"t\""; break;
      case 2: out += ", \"m\": null"; break;
      case 3: out += traps ? ", \"m\": {\"k\": [1, \"}, {\"]}" : ", \"m\": {\"k\": [1]}"; break;
      default: break;
    }
    out += "}";
    if (ndjson) out += next() % 4 ? "\n" : "\r\n\n";
  }
  if (!ndjson) out += "]";
  return out;
}

}  // namespace

TEST(RestJsonBody, ParallelRangesReadLikeOnePass) {
  for (bool ndjson : {false, true}) {
    // Seed 1 has no text that looks like an element boundary, so every
    // guessed range start holds; the others make guesses fail.
    for (uint32_t seed : {1u, 2u, 3u}) {
      const std::string body = varied_records(ndjson, 3000, seed, seed != 1);
      auto whole = read_json_records(body, ndjson, body.size() + 1);
      ASSERT_TRUE(whole.ok()) << whole.error();
      ASSERT_EQ(whole->total_rows, 3000u);
      for (std::size_t range : {64, 1000, 20000}) {
        auto parts = read_json_records(body, ndjson, range);
        ASSERT_TRUE(parts.ok()) << parts.error();
        expect_same_frame(*whole, *parts, (ndjson ? "ndjson" : "json") + std::string(" range ") + std::to_string(range));
      }
    }
  }
  // Malformed and odd bodies read the same as well.
  for (std::string body : {std::string(R"([{"a":1}, {"a": "}, {", "b":2}, {"a":3},)"), std::string(R"([{"a":1}] , {"a":2}, {"a":3}])"),
                           std::string(R"([{"a":1},{"a":2},{"a":{"x":1},{"a":4}])"), std::string(R"(x[{"a":1},{"a":2}])")}) {
    auto whole = read_json_records(body, false, body.size() + 1);
    auto parts = read_json_records(body, false, 3);
    ASSERT_EQ(whole.ok(), parts.ok()) << body;
    if (whole.ok()) expect_same_frame(*whole, *parts, body);
    else EXPECT_EQ(whole.error(), parts.error()) << body;
  }
}
