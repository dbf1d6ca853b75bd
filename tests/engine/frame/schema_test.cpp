/*
 * Tests the schema and CSV-option readers and the schema writers declared in
 * engine/frame/schema.h. parse_schema_json takes either an object with column_names and
 * column_types or a two-element array of names and types. Its errors are compared as exact text,
 * including the line and column where reading stopped. parse_csv_config fills each missing key
 * with its own default and fails the whole text on any bad value. schema_json output must read
 * back through parse_schema_json unchanged, while schema_to_json and frame_schema_json produce two
 * other JSON layouts, and type_code and type_from_code map column types to one-byte codes and
 * back.
 */
#include "engine/frame/schema.h"

#include "engine/base/json.h"
#include "test_util.h"

using namespace sorvan;

// The object form ignores keys it does not know, such as "extra" here. A Decimal type is written
// as an object holding its scale, while the other types are bare strings.
TEST(SchemaJson, ReadsTypesAndDecimalScale) {
  auto s = parse_schema_json(
      R"({"column_names":["id","price","when"],"column_types":["Int64",{"Decimal":2},"Timestamp"],"extra":1})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->column_names, (std::vector<std::string>{"id", "price", "when"}));
  ASSERT_EQ(s->column_types.size(), 3u);
  EXPECT_EQ(s->column_types[0], ColumnType::int64());
  EXPECT_EQ(s->column_types[1], ColumnType::decimal(2));
  EXPECT_EQ(s->column_types[2], ColumnType::timestamp());

  // The array form is positional: the first inner list holds the names and the second holds the
  // types.
  auto arr = parse_schema_json(R"([["a"],["Utf8"]])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->column_types[0], ColumnType::utf8());

  // A scale of 18 is the largest that is accepted; 19 fails in ErrorTexts below.
  auto widest = parse_schema_json(R"({"column_names":["a"],"column_types":[{"Decimal":18}]})");
  ASSERT_TRUE(widest.ok()) << widest.error();
  EXPECT_EQ(widest->column_types[0], ColumnType::decimal(18));
}

// Positions point to where reading stopped. For example, {"column_names":["a"]} is 22 characters
// long, so the missing column_types is reported at its closing brace, column 22.
TEST(SchemaJson, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"column_names":["a"]})", "missing field `column_types` at line 1 column 22"},
      {R"({"column_types":[]})", "missing field `column_names` at line 1 column 19"},
      {R"({"column_names":["a"],"column_types":["Decimal"]})",
       "invalid type: unit variant, expected newtype variant at line 1 column 47"},
      {R"({"column_names":["a"],"column_types":["Int32"]})",
       "unknown variant `Int32`, expected one of `Int64`, `Float64`, `Boolean`, `Utf8`, `Date`, `Timestamp`, "
       "`Json`, `Decimal` at line 1 column 45"},
      {R"({"column_names":["a"],"column_names":["b"],"column_types":[]})",
       "duplicate field `column_names` at line 1 column 42"},
      {R"({"column_names":[1],"column_types":[]})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"column_names":["a"],"column_types":[{"Decimal":300}]})",
       "invalid value: integer `300`, expected a Decimal scale (a whole number from 0 to 18) at line 1 column 52"},
      {R"({"column_names":["a"],"column_types":[{"Decimal":19}]})",
       "invalid value: Decimal scale 19, expected a scale of at most 18 at line 1 column 51"},
      // Every name needs its type and every type its name.
      {R"({"column_names":["a","b"],"column_types":["Int64"]})",
       "invalid length: 2 column names but 1 column types at line 1 column 51"},
      {R"([["a"],["Int64","Utf8"]])", "invalid length: 1 column names but 2 column types at line 1 column 24"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"column_names\":[\"a\"],\n\"column_types\":[]} x", "trailing characters at line 2 column 20"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
  };
  // ASSERT_FALSE stops at the first text that parses, and the text is printed to show which one it
  // was.
  for (const auto& c : cases) {
    auto r = parse_schema_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// The numbers are byte values: 59 is ';' and 39 is '\''. Without a key, quote_char defaults to
// '"', has_header to true and chunk_size to 16 << 20, which is 16777216 bytes.
TEST(CsvOptions, MissingKeysTakeDefaultsOneByOne) {
  auto full = parse_csv_config(R"({"delimiter":59,"quote_char":39,"has_header":false,"chunk_size":1048576})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->delimiter, ';');
  EXPECT_EQ(full->quote_char, '\'');
  EXPECT_FALSE(full->has_header);
  EXPECT_EQ(full->chunk_size, 1048576u);

  // Giving only the delimiter leaves every other field at its default, so defaults apply key by
  // key and not to the config as a whole.
  auto partial = parse_csv_config(R"({"delimiter":59})");
  ASSERT_TRUE(partial.ok()) << partial.error();
  EXPECT_EQ(partial->delimiter, ';');
  EXPECT_EQ(partial->quote_char, '"');
  EXPECT_TRUE(partial->has_header);
  EXPECT_EQ(partial->chunk_size, 16u << 20);

  auto empty = parse_csv_config("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->delimiter, ',');

  // The array form lists the fields in the order delimiter, quote_char, has_header, chunk_size (9
  // is a tab). All four are needed; [44, 34] fails in the next test.
  auto as_array = parse_csv_config("[9, 34, true, 1024]");
  ASSERT_TRUE(as_array.ok()) << as_array.error();
  EXPECT_EQ(as_array->delimiter, '\t');
  EXPECT_EQ(as_array->chunk_size, 1024u);
}

// Unlike the schema reader, an unknown key such as "quote" is an error here. A delimiter must be a
// number from 0 to 255, so even a one-character string like ";" fails, and the error names the
// number to use instead. Delimiter 10 fails because it is a line end.
TEST(CsvOptions, InvalidValuesFailTheWholeText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"delimiter":300})", "invalid value: integer `300`, expected "
         "a byte value (a whole number from 0 to 255), such as 59 for ';' at line 1 column 16"},
      {R"({"delimiter":-1})", "invalid value: integer `-1`, expected "
         "a byte value (a whole number from 0 to 255), such as 59 for ';' at line 1 column 15"},
      {R"({"delimiter":"x"})", "invalid type: string \"x\", expected "
         "a byte value (a whole number from 0 to 255), such as 120 for 'x' at line 1 column 16"},
      {R"({"has_header":1})", "invalid type: integer `1`, expected a boolean at line 1 column 15"},
      {R"({"chunk_size":1.5})", "invalid type: floating point `1.5`, expected a whole number of bytes at line 1 column 17"},
      {R"({"delimiter":44,"delimiter":44})", "duplicate field `delimiter` at line 1 column 30"},
      {"[44, 34]", "invalid length 2, expected struct CsvReaderConfig with 4 elements at line 1 column 8"},
      {"true", "invalid type: boolean `true`, expected struct CsvReaderConfig at line 1 column 4"},
      {R"({"delimiter":";"})", "invalid type: string \";\", expected "
         "a byte value (a whole number from 0 to 255), such as 59 for ';' at line 1 column 16"},
      {R"({"has_header":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 19"},
      {R"({"delimiter":44,"quote":39})",
       "unknown field `quote`, expected one of `delimiter`, `quote_char`, `has_header`, `chunk_size` at line 1 "
       "column 26"},
      {R"({"delimiter":10})", "invalid value: delimiter 10, expected a byte other than a line end at line 1 column 15"},
      {"garbage", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_csv_config(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// schema_to_json takes pairs of name and type code and writes a spaced array of name/type objects.
// 0x82 is written as Decimal(2), and a code with no type, such as 9, becomes "Unknown" instead of
// failing.
TEST(SchemaText, FileSchemaTemplate) {
  EXPECT_EQ(schema_to_json({}), "[]");
  EXPECT_EQ(schema_to_json({{"a", 0}, {"price", 0x82}, {"odd", 9}}),
            R"J([{"name": "a", "type": "Int64"},{"name": "price", "type": "Decimal(2)"},{"name": "odd", "type": "Unknown"}])J");
  // Names are escaped so the text stays JSON.
  EXPECT_EQ(schema_to_json({{"say \"hi\"", 3}}), R"([{"name": "say \"hi\"", "type": "Utf8"}])");
  // A name holding a newline must still give text that json::parse accepts.
  auto parsed = json::parse(schema_to_json({{"a\nb", 6}}));
  EXPECT_TRUE(parsed.ok());
}

// frame_schema_json writes a compact object under "columns" and escapes quotes in names. An empty
// Schema gives an empty list.
TEST(SchemaText, FrameSchemaAndRoundTrip) {
  Schema s;
  s.column_names = {"id", "amount", "t\"x"};
  s.column_types = {ColumnType::int64(), ColumnType::decimal(2), ColumnType::json()};
  EXPECT_EQ(frame_schema_json(s),
            R"J({"columns":[{"name":"id","type":"Int64"},{"name":"amount","type":"Decimal(2)"},{"name":"t\"x","type":"Json"}]})J");
  EXPECT_EQ(frame_schema_json(Schema{}), R"({"columns":[]})");
  // schema_json is the form that parse_schema_json reads, so names and types must survive the
  // round trip unchanged.
  auto back = parse_schema_json(schema_json(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->column_names, s.column_names);
  EXPECT_EQ(back->column_types, s.column_types);
}

// Decimal(2) and 0x82 map to each other in both directions. Codes 7 and 127 name no type, and code
// 5 is Timestamp.
TEST(SchemaText, TypeCodes) {
  EXPECT_EQ(type_code(ColumnType::decimal(2)), 0x82);
  EXPECT_EQ(type_code(ColumnType::json()), 6);
  EXPECT_EQ(type_from_code(0x82), ColumnType::decimal(2));
  EXPECT_FALSE(type_from_code(7).has_value());
  EXPECT_FALSE(type_from_code(127).has_value());
  EXPECT_EQ(code_type_name(5), "Timestamp");
}
