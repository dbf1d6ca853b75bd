// BSON documents turned into columns, without a server: schema from the
// first document, cells of every type into every column type, NULLs, texts
// of nested values, hostile documents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <bson/bson.h>
#include <fmt/format.h>

#include "engine/connectors/mongodb/bson_slots.h"
#include "engine/connectors/mongodb/bson_text.h"
#include "engine/connectors/mongodb/cells.h"
#include "engine/connectors/mongodb/namespace.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::mongodb;

namespace {

// Owns a list of documents built from relaxed extended JSON.
struct Docs {
  // Each pointer here is released with bson_destroy in the destructor, so the documents live
  // exactly as long as this Docs; a parse failure is reported through EXPECT_NE but its null
  // pointer is still stored.
  std::vector<BsonPtr> docs;
  explicit Docs(std::initializer_list<const char*> json) {
    for (const char* j : json) {
      bson_error_t err;
      // A length of -1 tells libbson the JSON is NUL-terminated, so it measures the text itself.
      bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(j), -1, &err);
      EXPECT_NE(b, nullptr) << j << ": " << err.message;
      docs.push_back(b);
    }
  }
  ~Docs() {
    for (bson_t* b : docs) bson_destroy(b);
  }
};

// The first document is used twice: start() fixes the columns from it, and the loop then appends
// it again as row 1 along with every later document. If finish() fails an empty Frame comes back,
// so a later col() call throws from at() instead of reading garbage.
Frame table_of(const Docs& d) {
  DocumentTable t;
  EXPECT_TRUE(t.start(d.docs.at(0)).ok());
  for (const bson_t* b : d.docs) EXPECT_TRUE(t.append(b).ok());
  auto f = t.finish();
  EXPECT_TRUE(f.ok());
  return f.ok() ? std::move(f).value() : Frame();
}

// Reads only the first block; the tests that use it build frames small enough for a single block.
const Column& col(const Frame& f, std::size_t i) { return f.blocks.at(0).columns.at(i); }

// Turns validity into 0/1 ints so a mismatch prints as a readable list.
std::vector<int> validity(const Column& c) {
  std::vector<int> v;
  for (uint64_t i = 0; i < c.len; ++i) v.push_back(c.is_valid(i) ? 1 : 0);
  return v;
}

// The display text of the single value of {"v": ...}.
std::string display_of(const char* json) {
  // The Docs is local, so the iterator and append_display_text must finish before this function
  // returns and the document is destroyed.
  Docs d({json});
  bson_iter_t it;
  // Positions the iterator on the top-level key "v"; nested keys are not searched.
  EXPECT_TRUE(bson_iter_init_find(&it, d.docs[0], "v"));
  std::string out;
  append_display_text(out, &it);
  return out;
}

}  // namespace

// Only the first dot splits, so "db.coll.x" gives database "db" and collection "coll.x", and "d.."
// gives "d" and ".". An empty database part and an empty or absent collection part fail with
// different messages.
TEST(MongoNamespace, SplitsAtTheFirstDot) {
  struct Case {
    const char* text;
    const char* db;
    const char* coll;
    const char* error;
  };
  const Case cases[] = {
      {"db.coll", "db", "coll", nullptr},
      {"db.coll.x", "db", "coll.x", nullptr},
      {"sales.eu.orders", "sales", "eu.orders", nullptr},
      {"d..", "d", ".", nullptr},
      {"", nullptr, nullptr, "Invalid format: expected 'database.collection'"},
      {".coll", nullptr, nullptr, "Invalid format: expected 'database.collection'"},
      {".", nullptr, nullptr, "Invalid format: expected 'database.collection'"},
      {"db", nullptr, nullptr, "Missing collection name: use 'database.collection' format"},
      {"db.", nullptr, nullptr, "Missing collection name: use 'database.collection' format"},
  };
  // Error cases compare only the message; success cases compare both parts.
  for (const Case& c : cases) {
    auto r = split_namespace(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error_value().message, c.error) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->database, c.db);
      EXPECT_EQ(r->collection, c.coll);
    }
  }
}

// Trace: the first document gives columns a (Int64 from its int32) and b (Utf8), skipping "_id".
// Row 2 has no "a", so that cell is NULL with slot 0; its int 7 in "b" is stored as the text "7",
// and its "c" is ignored because the schema is already fixed.
TEST(MongoCells, SchemaFromTheFirstDocumentAndMissingKeysAreNull) {
  Docs d({R"j({"_id": 1, "a": {"$numberInt": "5"}, "b": "x"})j", R"j({"b": {"$numberInt": "7"}, "c": true})j"});
  Frame f = table_of(d);
  ASSERT_EQ(f.schema->column_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.schema->column_types, (std::vector<ColumnType>{ColumnType::int64(), ColumnType::utf8()}));
  EXPECT_EQ(f.total_rows, 2u);
  EXPECT_EQ(validity(col(f, 0)), (std::vector<int>{1, 0}));
  EXPECT_EQ(test::i64_values(col(f, 0)), (std::vector<int64_t>{5, 0}));
  EXPECT_FALSE(col(f, 1).validity.has_value());  // no NULL, no buffer
  EXPECT_EQ(test::text_values(col(f, 1)), (std::vector<std::string>{"x", "7"}));
}

// Thirteen keys map to thirteen columns in document order, so column 4 is "t" and column 9 is
// "oid". The date of 1500 milliseconds is stored as 1500000, a factor of 1000.
TEST(MongoCells, ColumnTypesFromTheFirstValue) {
  Docs d({R"j({"f": 1.5, "i": {"$numberInt": "1"}, "l": {"$numberLong": "2"}, "b": false,
             "t": {"$date": {"$numberLong": "1500"}}, "o": {"k": 1}, "a": [1], "s": "x", "n": null,
             "oid": {"$oid": "0123456789abcdef01234567"}, "d": {"$numberDecimal": "1.5"},
             "ts": {"$timestamp": {"t": 1, "i": 2}}, "mk": {"$minKey": 1}})j"});
  Frame f = table_of(d);
  const std::vector<ColumnType> want = {
      ColumnType::float64(), ColumnType::int64(), ColumnType::int64(), ColumnType::boolean(),
      ColumnType::timestamp(), ColumnType::json(), ColumnType::json(), ColumnType::utf8(), ColumnType::utf8(),
      ColumnType::utf8(), ColumnType::utf8(), ColumnType::utf8(), ColumnType::utf8()};
  EXPECT_EQ(f.schema->column_types, want);
  EXPECT_EQ(test::i64_values(col(f, 4)), (std::vector<int64_t>{1500000}));
  EXPECT_EQ(test::text_values(col(f, 9)), (std::vector<std::string>{"0123456789abcdef01234567"}));
  // A null first value types the column Utf8 and is a NULL cell.
  EXPECT_EQ(validity(col(f, 8)), (std::vector<int>{0}));
}

// Trace for "i": row 1 is Int64, and row 2's -2.7 widens the column to Float64. Rows 3 ("12") and
// 4 (true) fit nothing, which gives two misfits. For "t", the int 5 and the text "x" are two
// misfits, but the null in row 4 is not.
TEST(MongoCells, LaterValuesOfOtherTypes) {
  // Column types come from row 1; rows 2.. bring other types. A double
  // widens the Int64 column (a boolean after that fits no more); what fits
  // nothing is NULL and counted.
  Docs d({R"j({"i": {"$numberLong": "1"}, "f": 1.5, "b": true, "t": {"$date": {"$numberLong": "0"}}, "s": null})j",
          R"j({"i": -2.7, "f": {"$numberInt": "3"}, "b": {"$numberInt": "2"}, "t": 5, "s": 2.5})j",
          R"j({"i": "12", "f": true, "b": 1.0, "t": "x", "s": 1.0})j",
          R"j({"i": true, "f": {"$numberLong": "-4"}, "b": {"$numberLong": "0"}, "t": null})j",
          R"j({"i": 1e300, "f": null, "b": null, "s": {"$numberLong": "9007199254740993"}})j",
          R"j({"i": -1e300, "s": 0.0001})j",
          R"j({"i": {"$numberDouble": "NaN"}, "s": {"$numberDouble": "-Infinity"}})j"});
  // The table is built here rather than through table_of because t must stay alive for
  // report_misfits below.
  DocumentTable t;
  ASSERT_TRUE(t.start(d.docs.at(0)).ok());
  for (const bson_t* b : d.docs) ASSERT_TRUE(t.append(b).ok());
  auto made = t.finish();
  ASSERT_TRUE(made.ok());
  const Frame& f = *made;
  EXPECT_EQ(f.schema->column_types,
            (std::vector<ColumnType>{ColumnType::float64(), ColumnType::float64(), ColumnType::boolean(),
                                     ColumnType::timestamp(), ColumnType::utf8()}));
  const Column& i = col(f, 0);
  // Rows 5 and 6 show that 1e300 and -1e300 fit after widening, and that NaN is a valid value
  // rather than NULL.
  EXPECT_EQ(validity(i), (std::vector<int>{1, 1, 0, 0, 1, 1, 1}));
  const std::vector<double> iv = test::f64_values(i);
  EXPECT_EQ(iv[0], 1.0);
  EXPECT_EQ(iv[1], -2.7);
  EXPECT_EQ(iv[4], 1e300);
  EXPECT_EQ(iv[5], -1e300);
  EXPECT_TRUE(std::isnan(iv[6]));

  const Column& fl = col(f, 1);
  // In "f", the int32 3 and int64 -4 fit Float64; true in row 3 is a misfit, the null in row 5 is
  // NULL, and rows 6 and 7 lack the key.
  EXPECT_EQ(validity(fl), (std::vector<int>{1, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(test::f64_values(fl)[1], 3.0);
  EXPECT_EQ(test::f64_values(fl)[3], -4.0);

  const Column& b = col(f, 2);
  EXPECT_EQ(validity(b), (std::vector<int>{1, 1, 0, 1, 0, 0, 0}));
  // Row 1's int32 2 reads as true and row 4's int64 0 as false, while the double 1.0 in row 3 did
  // not fit Boolean and left slot 0.
  EXPECT_EQ(std::vector<uint8_t>(b.data.begin(), b.data.begin() + 4), (std::vector<uint8_t>{1, 1, 0, 0}));

  EXPECT_EQ(validity(col(f, 3)), (std::vector<int>{1, 0, 0, 0, 0, 0, 0}));

  const Column& s = col(f, 4);
  // Row 1's null made the column Utf8 and is NULL; row 4 has no "s" key.
  EXPECT_EQ(validity(s), (std::vector<int>{0, 1, 1, 0, 1, 1, 1}));
  const std::vector<std::string> st = test::text_values(s);
  EXPECT_EQ(st[1], "2.5");
  EXPECT_EQ(st[2], "1");
  // 2^53 + 1 keeps every digit because an int64 is written as text, not through a double.
  EXPECT_EQ(st[4], "9007199254740993");
  EXPECT_EQ(st[5], "0.0001");
  // Negative infinity is written as "-inf".
  EXPECT_EQ(st[6], "-inf");

  // One line per column that had misfits; missing keys and nulls are none.
  EXPECT_EQ(test::stderr_of([&] { t.report_misfits(); }),
            "[SorvaN MongoDB] column 'i': 2 values did not fit type Float64 and were read as NULL\n"
            "[SorvaN MongoDB] column 'f': 1 values did not fit type Float64 and were read as NULL\n"
            "[SorvaN MongoDB] column 'b': 1 values did not fit type Boolean and were read as NULL\n"
            "[SorvaN MongoDB] column 't': 2 values did not fit type Timestamp and were read as NULL\n");
}

// Each case runs its own table over documents of the form {"v": value}, so the widening order of a
// single column can be traced.
TEST(MongoCells, WideningKeepsEveryValueExactOrCountsIt) {
  // Each case: the values of one key in document order -> the column's type,
  // its cells ("null" for NULL) and its misfits.
  struct Case {
    std::vector<const char*> values;
    ColumnType type;
    std::vector<std::string> cells;
    uint64_t misfits;
  };
  // Used by no case below; the cases spell the same number inline.
  const std::string big = "9007199254740993";  // 2^53 + 1: no double holds it
  // Trace of the third case: 2^53 + 1 is stored while the column is Int64, and the later 0.5
  // widens it. That row then becomes NULL and one misfit, while 2^53 converts exactly. In the last
  // case the decimal fits Float64 not at all and is the single misfit, while the null is not
  // counted.
  const std::vector<Case> cases = {
      // Whole doubles stored as int32 by a JavaScript writer.
      {{R"({"$numberInt": "0"})", "0.25", "2.75", "-1.5"}, ColumnType::float64(), {"0", "0.25", "2.75", "-1.5"}, 0},
      {{R"({"$numberInt": "7"})", R"({"$numberLong": "-3"})"}, ColumnType::int64(), {"7", "-3"}, 0},
      // An int64 read before the widening that no double holds.
      {{R"({"$numberLong": "9007199254740993"})", R"({"$numberLong": "9007199254740992"})", "0.5"},
       ColumnType::float64(), {"null", "9007199254740992", "0.5"}, 1},
      // ... and one read after it.
      {{"0.5", R"({"$numberLong": "-9007199254740993"})", R"({"$numberLong": "-9007199254740992"})"},
       ColumnType::float64(), {"0.5", "null", "-9007199254740992"}, 1},
      {{R"({"$numberLong": "9223372036854775807"})", "1.5"}, ColumnType::float64(), {"null", "1.5"}, 1},
      {{R"({"$numberInt": "1"})", "null", R"({"$numberDecimal": "1.5"})", "2.5"}, ColumnType::float64(),
       {"1", "null", "null", "2.5"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> json;
    // For example "0.25" becomes the document {"v": 0.25}.
    for (const char* v : c.values) json.push_back(std::string(R"({"v": )") + v + "}");
    std::vector<BsonPtr> docs;
    for (const std::string& j : json) {
      bson_error_t err;
      docs.push_back(bson_new_from_json(reinterpret_cast<const uint8_t*>(j.c_str()), -1, &err));
      ASSERT_NE(docs.back(), nullptr) << j << ": " << err.message;
    }
    DocumentTable t;
    ASSERT_TRUE(t.start(docs[0]).ok());
    for (const bson_t* b : docs) ASSERT_TRUE(t.append(b).ok());
    auto f = t.finish();
    ASSERT_TRUE(f.ok());
    const std::string what = json.front() + "...";
    EXPECT_EQ(f->schema->column_types[0], c.type) << what;
    const Column& out = col(*f, 0);
    std::vector<std::string> cells;
    // Doubles print with 17 significant digits, so a converted integer that lost precision would
    // show up in the cell text rather than round away.
    for (uint64_t r = 0; r < out.len; ++r) {
      if (!out.is_valid(r)) cells.push_back("null");
      else if (c.type == ColumnType::int64()) cells.push_back(std::to_string(out.value_at<int64_t>(r)));
      else cells.push_back(fmt::format("{:.17g}", out.value_at<double>(r)));
    }
    EXPECT_EQ(cells, c.cells) << what;
    const std::string lines = test::stderr_of([&] { t.report_misfits(); });
    // A column with no misfits prints nothing at all, not a line with zero.
    EXPECT_EQ(lines, c.misfits == 0 ? std::string()
                                    : fmt::format("[SorvaN MongoDB] column 'v': {} values did not fit type {} and "
                                                  "were read as NULL\n",
                                                  c.misfits, type_name(c.type)))
        << what;
    for (bson_t* b : docs) bson_destroy(b);
  }
}

// Milliseconds are scaled to microseconds: -1 becomes -1000, while INT64_MAX times 1000 has no
// int64 value and so becomes NULL.
TEST(MongoCells, DatetimeOutsideTheMicrosecondRangeIsNull) {
  Docs d({R"j({"t": {"$date": {"$numberLong": "-1"}}})j", R"j({"t": {"$date": {"$numberLong": "9223372036854775807"}}})j"});
  Frame f = table_of(d);
  EXPECT_EQ(validity(col(f, 0)), (std::vector<int>{1, 0}));
  EXPECT_EQ(test::i64_values(col(f, 0))[0], -1000);
}

// In both lists the second document has a key, but it is never appended. Once start() finds no
// columns, finish() gives a frame with no blocks, no rows and no column names.
TEST(MongoCells, OnlyIdOrEmptyFirstDocumentGivesTheEmptyFrame) {
  for (auto docs : {std::vector<const char*>{R"j({"_id": 1})j", R"j({"_id": 2, "a": 1})j"},
                    std::vector<const char*>{"{}", R"j({"a": 1})j"}}) {
    bson_error_t err;
    DocumentTable t;
    bson_t* first = bson_new_from_json(reinterpret_cast<const uint8_t*>(docs[0]), -1, &err);
    ASSERT_TRUE(t.start(first).ok());
    EXPECT_TRUE(t.no_columns());
    auto f = t.finish();
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->blocks.empty());
    EXPECT_EQ(f->total_rows, 0u);
    EXPECT_TRUE(f->schema->column_names.empty());
    bson_destroy(first);
  }
}

// Trace: "a" reads 1 (the first "a" of row 1), then 3 (the first "a" of row 2); row 3 has no "a",
// giving NULL with slot 0. "b" reads "x", "y" and then an empty text for the NULL row.
TEST(MongoCells, RepeatedAndReorderedKeys) {
  // The first document repeats "a": one column; later documents: the first
  // "a" counts, other key orders and "_id" anywhere are fine.
  Docs d({R"j({"a": 1, "_id": 0, "b": "x", "a": 2})j", R"j({"b": "y", "a": 3, "a": 4})j", R"j({"_id": 5, "z": 1})j"});
  Frame f = table_of(d);
  ASSERT_EQ(f.schema->column_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(test::i64_values(col(f, 0)), (std::vector<int64_t>{1, 3, 0}));
  EXPECT_EQ(validity(col(f, 0)), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(test::text_values(col(f, 1)), (std::vector<std::string>{"x", "y", ""}));
}

TEST(MongoCells, NestedValuesAsJsonText) {
  // Inside nested values 1.0 keeps its ".0", int32 and int64 print as plain numbers, and NaN
  // becomes null; other BSON types print in extended JSON form.
  Docs d({R"j({"a": [{"$oid": "0123456789abcdef01234567"}, {"$date": {"$numberLong": "1500"}}, 1.0, 2.5,
                   {"$numberInt": "1"}, {"$numberLong": "2"}, null, "q\"", true, {"k": {"$numberDouble": "NaN"}}],
             "o": {"bin": {"$binary": {"base64": "AQID", "subType": "00"}}, "dec": {"$numberDecimal": "1.23"},
                   "ts": {"$timestamp": {"t": 7, "i": 3}}, "re": {"$regularExpression": {"pattern": "a.c", "options": "i"}},
                   "code": {"$code": "f()"}, "sym": {"$symbol": "s"}, "min": {"$minKey": 1}, "max": {"$maxKey": 1},
                   "u": {"$undefined": true}}})j",
          R"j({"a": "x", "o": []})j"});
  Frame f = table_of(d);
  EXPECT_EQ(f.schema->column_types, (std::vector<ColumnType>{ColumnType::json(), ColumnType::json()}));
  const std::vector<std::string> a = test::text_values(col(f, 0));
  EXPECT_EQ(a[0],
            R"j([{"$oid":"0123456789abcdef01234567"},{"$date":{"$numberLong":"1500"}},1.0,2.5,1,2,null,"q\"",true,{"k":null}])j");
  EXPECT_EQ(a[1], "x");  // a string stays its text, even in a Json column
  const std::vector<std::string> o = test::text_values(col(f, 1));
  EXPECT_EQ(o[0],
            R"j({"bin":{"$binary":{"base64":"AQID","subType":"00"}},"dec":{"$numberDecimal":"1.23"},)j"
            R"j("ts":{"$timestamp":{"t":7,"i":3}},"re":{"$regularExpression":{"pattern":"a.c","options":"i"}},)j"
            R"j("code":{"$code":"f()"},"sym":{"$symbol":"s"},"min":{"$minKey":1},"max":{"$maxKey":1},)j"
            R"j("u":{"$undefined":true}})j");
  // An empty array in the second row prints as "[]" in the Json column.
  EXPECT_EQ(o[1], "[]");
}

// Top-level display differs from the nested JSON above: 1.0 prints "1", NaN prints "NaN" and the
// object id is lowercased. Most special types get a bracketed label, while code keeps only its
// source and drops any scope.
TEST(MongoCells, DisplayTextsOfTopLevelValues) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"j({"v": 1.0})j", "1"},
      {R"j({"v": -0.5})j", "-0.5"},
      {R"j({"v": 1e21})j", "1000000000000000000000"},
      {R"j({"v": {"$numberDouble": "NaN"}})j", "NaN"},
      {R"j({"v": {"$numberDouble": "Infinity"}})j", "inf"},
      {R"j({"v": {"$numberInt": "-3"}})j", "-3"},
      {R"j({"v": false})j", "false"},
      {R"j({"v": null})j", "null"},
      {R"j({"v": {"$oid": "0123456789ABCDEF01234567"}})j", "0123456789abcdef01234567"},
      {R"j({"v": {"$date": {"$numberLong": "1500"}}})j", "DateTime(1500)"},
      {R"j({"v": {"$numberDecimal": "-12.50"}})j", "-12.50"},
      {R"j({"v": {"$binary": {"base64": "AQID", "subType": "04"}}})j", "Binary(0x04, AQID)"},
      {R"j({"v": {"$timestamp": {"t": 7, "i": 3}}})j", "Timestamp(7, 3)"},
      {R"j({"v": {"$regularExpression": {"pattern": "a.c", "options": "i"}}})j", "/a.c/i"},
      {R"j({"v": {"$code": "f()"}})j", "f()"},
      {R"j({"v": {"$code": "g()", "$scope": {"x": 1}}})j", "g()"},
      {R"j({"v": {"$symbol": "s"}})j", "Symbol(s)"},
      {R"j({"v": {"$minKey": 1}})j", "MinKey"},
      {R"j({"v": {"$maxKey": 1}})j", "MaxKey"},
      {R"j({"v": {"$undefined": true}})j", "undefined"},
      {R"j({"v": {"a": [1, {"b": 2.0}]}})j", R"j({"a":[1,{"b":2.0}]})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_of(c.json), c.text) << c.json;
}

// Every 3 input bytes give 4 characters. One leftover byte gives 2 characters plus "==", and two
// leftover bytes give 3 characters plus "=".
TEST(MongoCells, Base64Padding) {
  const uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  const char* want[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (std::size_t n = 0; n <= 6; ++n) {
    std::string out;
    append_base64(out, bytes, n);
    EXPECT_EQ(out, want[n]) << n;
  }
}

TEST(MongoCells, InvalidUtf8IsRepairedAndDeepNestingGivesEmptyText) {
  // {"s": "a\xFF", "n": [[[...]]]} built by hand.
  bson_t doc;
  bson_init(&doc);
  bson_append_utf8(&doc, "s", 1, "a\xFF", 2);
  bson_append_utf8(&doc, "k\xFE", 2, "v", 1);
  // 150 nested arrays.
  std::vector<BsonSlot> levels(151);
  bson_t* parent = &doc;
  for (int i = 0; i < 150; ++i) {
    // The outermost array takes the key "n"; each inner array is element "0" of its parent.
    bson_append_array_begin(parent, i == 0 ? "n" : "0", 1, &levels[i].doc);
    parent = &levels[i].doc;
  }
  // Arrays are closed innermost first, each into its own parent, because libbson needs a child
  // closed before its parent can be closed.
  for (int i = 149; i >= 0; --i) bson_append_array_end(i == 0 ? &doc : &levels[i - 1].doc, &levels[i].doc);
  DocumentTable t;
  ASSERT_TRUE(t.start(&doc).ok());
  ASSERT_TRUE(t.append(&doc).ok());
  auto f = t.finish();
  ASSERT_TRUE(f.ok());
  // Columns are s, the repaired key, then n, so index 1 is "k" followed by U+FFFD.
  EXPECT_EQ(f->schema->column_names[1], "k\xEF\xBF\xBD");
  EXPECT_EQ(test::text_values(col(*f, 0)), (std::vector<std::string>{"a\xEF\xBF\xBD"}));
  // The 150-level array is too deep to be written, so its cell is an empty text.
  EXPECT_EQ(test::text_values(col(*f, 2)), (std::vector<std::string>{""}));
  bson_destroy(&doc);
}

TEST(MongoCells, CorruptDocumentsAreRefusedWithoutAddingARow) {
  Docs d({R"j({"a": 1, "b": "x"})j"});
  DocumentTable t;
  ASSERT_TRUE(t.start(d.docs[0]).ok());
  ASSERT_TRUE(t.append(d.docs[0]).ok());
  // A copy whose second element claims a string longer than the document.
  std::vector<uint8_t> bytes(bson_get_data(d.docs[0]), bson_get_data(d.docs[0]) + d.docs[0]->len);
  // That is the 4-byte document length, then "a" as a type byte, the key "a\0" and an int32, then
  // "b"'s type byte and key "b\0": the next byte starts "b"'s string length.
  const std::size_t b_len_at = 4 + (1 + 2 + 4) + (1 + 2);  // after "a" int32 and "b" key
  // The string length becomes 127, far past the 21-byte document.
  bytes[b_len_at] = 0x7F;
  bson_t bad;
  ASSERT_TRUE(bson_init_static(&bad, bytes.data(), bytes.size()));
  auto st = t.append(&bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error_value().kind, ErrorKind::Corrupt);
  // The refused append leaves the row count at 1, the row appended before it.
  EXPECT_EQ(t.rows(), 1u);
  DocumentTable fresh;
  // start() also checks the document before taking a schema from it.
  EXPECT_FALSE(fresh.start(&bad).ok());
  auto f = t.finish();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->total_rows, 1u);
}

TEST(MongoCells, BlocksUnderABudgetWidenTogetherAndARefusedRowAddsNothing) {
  // Under a budget of 1 MiB a block holds at most 128 KiB: 40,000 Int64 rows
  // take several. A double after them widens the column in every block, a
  // value no double holds (2^53 + 1, in the first block) is NULL and
  // counted.
  auto int_doc = [](int64_t v) {
    bson_t* b = bson_new();
    BSON_APPEND_INT64(b, "i", v);
    BSON_APPEND_UTF8(b, "s", "t");
    return BsonPtr(b);
  };
  std::vector<BsonPtr> docs;
  docs.push_back(int_doc(9007199254740993LL));
  for (int64_t r = 1; r < 40000; ++r) docs.push_back(int_doc(r));
  bson_t* last = bson_new();
  BSON_APPEND_DOUBLE(last, "i", 0.5);
  docs.push_back(last);
  // A budget of 1048576 bytes; the test's comment gives the 128 KiB block limit.
  DocumentTable t{ResultBudget(1 << 20)};
  ASSERT_TRUE(t.start(docs[0]).ok());
  for (const bson_t* b : docs) ASSERT_TRUE(t.append(b).ok());
  auto made = t.finish();
  ASSERT_TRUE(made.ok()) << made.error();
  // 40,000 Int64 rows take 320,000 bytes against 131,072 per block, so at least three blocks are
  // needed.
  EXPECT_GT(made->blocks.size(), 2u);
  EXPECT_EQ(made->total_rows, docs.size());
  std::vector<double> values;
  std::vector<int> valid;
  for (const Block& b : made->blocks) {
    ASSERT_EQ(b.columns.at(0).dtype, ColumnType::float64());
    const std::vector<double> v = test::f64_values(b.columns[0]);
    values.insert(values.end(), v.begin(), v.end());
    for (int x : validity(b.columns[0])) valid.push_back(x);
  }
  ASSERT_EQ(values.size(), docs.size());
  // Row 0 held 2^53 + 1, which the widening to Float64 could not keep.
  EXPECT_EQ(valid[0], 0);
  for (std::size_t r = 1; r + 1 < docs.size(); ++r) ASSERT_EQ(values[r], static_cast<double>(r));
  EXPECT_EQ(values.back(), 0.5);
  const std::string err = test::stderr_of([&] { t.report_misfits(); });
  EXPECT_EQ(err, "[SorvaN MongoDB] column 'i': 1 values did not fit type Float64 and were read as NULL\n");
  for (bson_t* b : docs) bson_destroy(b);

  // Rows past the budget: the row that does not fit fails with the budget's
  // line and adds nothing.
  DocumentTable small{ResultBudget(256 << 10)};
  bson_t* big = bson_new();
  const std::string text(1000, 'x');
  BSON_APPEND_UTF8(big, "s", text.c_str());
  ASSERT_TRUE(small.start(big).ok());
  Status st = ok_status();
  while (st.ok() && small.rows() < 100000) st = small.append(big);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(test::starts_with(st.error(), "the result outgrew the memory budget of 262144 bytes after ")) << st.error();
  const uint64_t rows = small.rows();
  auto part = small.finish();
  ASSERT_TRUE(part.ok());
  // finish() after a refusal still gives every row accepted before it.
  EXPECT_EQ(part->total_rows, rows);
  for (const Block& b : part->blocks) EXPECT_TRUE(b.columns.at(0).check().ok());
  bson_destroy(big);
}
