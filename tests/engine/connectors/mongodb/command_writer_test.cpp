// The parts of the command executor and the frame writer that need no
// server: JSON -> BSON of commands, the number taken from a reply, and the
// document built from each row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <bson/bson.h>

#include "engine/base/json.h"
#include "engine/connectors/mongodb/command.h"
#include "engine/connectors/mongodb/writer.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::mongodb;

namespace {

// The document as canonical extended JSON (every type spelled out).
std::string canonical(const bson_t* b) {
  // The library allocates the returned string and the caller frees it with bson_free. A null
  // result gives an empty string rather than a std::string built from a null pointer.
  char* s = bson_as_canonical_extended_json(b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

// Parses the JSON, converts it into a fresh document and returns that document's canonical text.
// On failure it returns the first error: the parse error if there is one, otherwise the
// conversion's.
Result<std::string> command_bson(const char* json) {
  auto v = json::parse(json);
  if (!v) return v.error_value();
  bson_t b;
  bson_init(&b);
  auto st = json_to_bson_document(*v, &b);
  // The text is taken before the status is checked so that the document is destroyed on both
  // paths. After a failed conversion this text is simply discarded.
  std::string out = canonical(&b);
  bson_destroy(&b);
  if (!st) return st.error_value();
  return out;
}

}  // namespace

// Key order survives, so "z" stays before "a". Every integral JSON number up to INT64_MAX becomes
// an Int64, while 1.5 and the exponent form 1e2 become doubles (100.0). An object keyed "$oid"
// whose value could be no ObjectId is carried over as written.
TEST(MongoCommand, JsonToBsonKeepsOrderAndMakesEveryIntegerInt64) {
  auto r = command_bson(R"j({"z": 1, "a": -5, "f": 1.5, "e": 1e2, "s": "x", "b": true, "n": null,
                            "arr": [1, "y"], "o": {"$oid": "abc"}, "max": 9223372036854775807})j");
  ASSERT_TRUE(r.ok()) << r.error_value().message;
  EXPECT_EQ(*r,
            R"j({ "z" : { "$numberLong" : "1" }, "a" : { "$numberLong" : "-5" }, "f" : { "$numberDouble" : "1.5" }, )j"
            R"j("e" : { "$numberDouble" : "100.0" }, "s" : "x", "b" : true, "n" : null, )j"
            R"j("arr" : [ { "$numberLong" : "1" }, "y" ], "o" : { "$oid" : "abc" }, )j"
            R"j("max" : { "$numberLong" : "9223372036854775807" } })j");
}

TEST(MongoCommand, JsonThatIsNoDocumentOrDoesNotFitIsRefused) {
  const std::string wrap = "JSON\xE2\x86\x92" "BSON failed: ";
  struct Case {
    const char* json;
    std::string message;
  };
  // Any top-level value but an object is refused and named by its BSON type; a bare 5 is already
  // an Int64. Integers just outside the signed range are refused wherever they sit: at the top
  // level, in an array, or in a nested object. 9223372036854775808 is INT64_MAX + 1 and
  // -9223372036854775809 is INT64_MIN - 1. A key that decodes with a NUL byte cannot be a BSON
  // key.
  const Case cases[] = {
      {"[1]", wrap + "Could not be serialized to Document, got Array instead"},
      {"\"x\"", wrap + "Could not be serialized to Document, got String instead"},
      {"5", wrap + "Could not be serialized to Document, got Int64 instead"},
      {"5.5", wrap + "Could not be serialized to Document, got Double instead"},
      {"true", wrap + "Could not be serialized to Document, got Boolean instead"},
      {"null", wrap + "Could not be serialized to Document, got Null instead"},
      {R"j({"n": 18446744073709551615})j",
       wrap + "the integer 18446744073709551615 does not fit a signed 64-bit integer"},
      {R"j({"n": [9223372036854775808]})j",
       wrap + "the integer 9223372036854775808 does not fit a signed 64-bit integer"},
      {R"j({"n": {"m": -9223372036854775809}})j",
       wrap + "the integer -9223372036854775809 does not fit a signed 64-bit integer"},
      {R"j({"a\u0000b": 1})j", wrap + "a key holds a NUL byte"},
  };
  for (const Case& c : cases) {
    auto r = command_bson(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error_value().message, c.message) << c.json;
  }
}

TEST(MongoCommand, ReplyNumber) {
  struct Case {
    const char* reply;
    int64_t want;
  };
  const Case cases[] = {
      {R"j({"n": {"$numberInt": "3"}, "ok": 1.0})j", 3},
      {R"j({"ok": 1.0})j", 1},
      {R"j({"ok": {"$numberInt": "0"}})j", 0},
      {R"j({"n": {"$numberLong": "1099511627776"}, "ok": 1.0})j", 1099511627776},
      {R"j({"n": -2.7, "ok": 1.0})j", -2},
      {R"j({"n": {"$numberDouble": "NaN"}, "ok": 1.0})j", 0},
      {R"j({"n": 1e300})j", INT64_MAX},
      {R"j({"n": -1e300})j", INT64_MIN},
      {R"j({"n": "5", "ok": {"$numberInt": "7"}})j", 7},
      {R"j({"ok": "yes"})j", 0},
      {R"j({})j", 0},
  };
  for (const Case& c : cases) {
    bson_error_t err;
    // A length of -1 makes the library read the JSON up to its NUL. The document is heap-allocated
    // and freed by bson_destroy below.
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(c.reply), -1, &err);
    ASSERT_NE(b, nullptr) << c.reply;
    EXPECT_EQ(reply_number(b), c.want) << c.reply;
    bson_destroy(b);
  }
}

TEST(MongoWriterDocuments, ValuesOfEveryColumnType) {
  // Rows: values, then NULLs / edge values.
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{7, 7}));
  // Row 1 is NULL by its validity byte although its slot still holds 7, so validity, not data,
  // decides.
  cols.back().validity.emplace(std::initializer_list<uint8_t>{1, 0});  // a NULL whose slot holds 7
  cols.push_back(make_f64_column(std::vector<double>{1.5, -0.0}));
  // Any non-zero byte is true: the 2 of row 0 comes out as true.
  cols.push_back(make_bool_column(std::vector<uint8_t>{2, 0}));
  // Dates count days from 1970-01-01 and are written as text: 19723 days is 2024-01-01, and -1 is
  // 1969-12-31.
  cols.push_back(make_i64_column(std::vector<int64_t>{19723, -1}, ColumnType::date()));
  // Timestamps become BSON dates of the value divided by 1000 and rounded down: 1500999 gives
  // 1500, and -1 gives -1, not 0.
  cols.push_back(make_i64_column(std::vector<int64_t>{1500999, -1}, ColumnType::timestamp()));
  // Scale 2 puts the point two digits from the right: 12345 is 123.45 and -5 is -0.05.
  cols.push_back(make_i64_column(std::vector<int64_t>{12345, -5}, ColumnType::decimal(2)));
  // Row 1's text holds a byte that is not valid UTF-8; the expected document has an empty string
  // there.
  cols.push_back(make_text_column({"x", "a\xFF"}));
  // JSON columns are written as strings, not parsed into sub-documents.
  cols.push_back(make_text_column({R"j({"k":1})j", ""}, ColumnType::json()));
  // Day 0 is 1970-01-01; INT64_MAX days comes out as null.
  cols.push_back(make_i64_column(std::vector<int64_t>{0, INT64_MAX}, ColumnType::date()));
  const std::vector<std::string> names = {"i", "f", "b", "d", "t", "dec", "s", "j", "d2"};
  Block block = make_block(names, std::move(cols));
  Schema schema;
  schema.column_names = names;
  schema.column_types = {ColumnType::int64(), ColumnType::float64(), ColumnType::boolean(), ColumnType::date(),
                         ColumnType::timestamp(), ColumnType::decimal(2), ColumnType::utf8(), ColumnType::json(),
                         ColumnType::date()};
  auto builder = RowDocumentBuilder::for_schema(schema);
  ASSERT_TRUE(builder.ok());
  // bind attaches the block to the builder made from the schema. build then appends row r's fields
  // to a document the caller has initialised and must destroy.
  ASSERT_TRUE(builder->bind(block).ok());
  const char* want[] = {
      R"j({ "i" : { "$numberLong" : "7" }, "f" : { "$numberDouble" : "1.5" }, "b" : true, "d" : "2024-01-01", )j"
      R"j("t" : { "$date" : { "$numberLong" : "1500" } }, "dec" : { "$numberDecimal" : "123.45" }, "s" : "x", )j"
      R"j("j" : "{\"k\":1}", "d2" : "1970-01-01" })j",
      R"j({ "i" : null, "f" : { "$numberDouble" : "-0.0" }, "b" : false, "d" : "1969-12-31", )j"
      R"j("t" : { "$date" : { "$numberLong" : "-1" } }, "dec" : { "$numberDecimal" : "-0.05" }, "s" : "", )j"
      R"j("j" : "", "d2" : null })j",
  };
  for (uint64_t r = 0; r < 2; ++r) {
    bson_t doc;
    bson_init(&doc);
    builder->build(&doc, r);
    EXPECT_EQ(canonical(&doc), want[r]) << "row " << r;
    bson_destroy(&doc);
  }
}

// Documents key fields as JSON records do: no column is lost to another of
// the same name (a join keeps both sides' names), nor to a name that reads
// alike once repaired as UTF-8.
TEST(MongoWriterDocuments, RepeatedNamesKeepEveryColumn) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1}));
  cols.push_back(make_text_column({"mid"}));
  cols.push_back(make_i64_column(std::vector<int64_t>{3}));
  Block block = make_block({"a", "m", "a"}, std::move(cols));
  Schema schema;
  schema.column_names = {"a", "m", "a"};
  schema.column_types = {ColumnType::int64(), ColumnType::utf8(), ColumnType::int64()};
  auto builder = RowDocumentBuilder::for_schema(schema);
  ASSERT_TRUE(builder.ok());
  ASSERT_TRUE(builder->bind(block).ok());
  bson_t doc;
  bson_init(&doc);
  builder->build(&doc, 0);
  // The second "a" gets the suffix _2, so both values survive in column order.
  EXPECT_EQ(canonical(&doc), R"j({ "a" : { "$numberLong" : "1" }, "m" : "mid", "a_2" : { "$numberLong" : "3" } })j");
  bson_destroy(&doc);

  Schema bad;
  // The two names differ only in a byte that is not valid UTF-8. Once repaired they read alike, so
  // the second again takes _2.
  bad.column_names = {"x\xFF", "x\xFE"};
  bad.column_types = {ColumnType::int64(), ColumnType::int64()};
  std::vector<Column> two;
  two.push_back(make_i64_column(std::vector<int64_t>{1}));
  two.push_back(make_i64_column(std::vector<int64_t>{2}));
  Block b2 = make_block(bad.column_names, std::move(two));
  auto lossy = RowDocumentBuilder::for_schema(bad);
  ASSERT_TRUE(lossy.ok());
  ASSERT_TRUE(lossy->bind(b2).ok());
  bson_init(&doc);
  lossy->build(&doc, 0);
  EXPECT_EQ(canonical(&doc), "{ \"x\xEF\xBF\xBD\" : { \"$numberLong\" : \"1\" }, \"x\xEF\xBF\xBD_2\" : { \"$numberLong\" : \"2\" } }");
  bson_destroy(&doc);
}

TEST(MongoWriterDocuments, UnusableNamesAndBlocksAreRefused) {
  Schema schema;
  // A name with an embedded NUL cannot be a BSON key, so for_schema refuses the schema before any
  // block is bound.
  schema.column_names = {std::string("a\0b", 3)};
  schema.column_types = {ColumnType::int64()};
  EXPECT_FALSE(RowDocumentBuilder::for_schema(schema).ok());

  schema.column_names = {"a"};
  auto builder = RowDocumentBuilder::for_schema(schema);
  ASSERT_TRUE(builder.ok());
  Block short_block = make_block({"a"}, {make_i64_column(std::vector<int64_t>{1})});
  // bind checks the row count against the column's data: 2 rows over one stored value is refused.
  short_block.rows = 2;  // claims more rows than its data holds
  EXPECT_FALSE(builder->bind(short_block).ok());
  // A block with no columns is refused against a one-column schema as well.
  Block no_columns;
  no_columns.rows = 1;
  EXPECT_FALSE(builder->bind(no_columns).ok());
}
