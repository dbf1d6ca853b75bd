// Reading the server's value texts and COPY text rows into columns.
#include "engine/connectors/postgres/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/base/calendar.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::pg;
using namespace sorvan::test;

// postgres_column_type maps a server type id to a column type; an id it does not list, such as
// 99999, falls back to Utf8 like the text-like types.
TEST(PgValues, TypeMapping) {
  struct Case { unsigned oid; TypeTag tag; };
  for (const Case& c : std::vector<Case>{{16, TypeTag::Boolean}, {20, TypeTag::Int64}, {21, TypeTag::Int64},
                                         {23, TypeTag::Int64}, {700, TypeTag::Float64}, {701, TypeTag::Float64},
                                         {1700, TypeTag::Float64}, {790, TypeTag::Float64}, {1082, TypeTag::Date},
                                         {1114, TypeTag::Timestamp}, {1184, TypeTag::Timestamp}, {114, TypeTag::Json},
                                         {3802, TypeTag::Json}, {25, TypeTag::Utf8}, {1043, TypeTag::Utf8},
                                         {2950, TypeTag::Utf8}, {17, TypeTag::Utf8}, {1083, TypeTag::Utf8},
                                         {1186, TypeTag::Utf8}, {1007, TypeTag::Utf8}, {99999, TypeTag::Utf8}})
    EXPECT_EQ(postgres_column_type(c.oid).tag, c.tag) << c.oid;
}

TEST(PgValues, Numbers) {
  // float4 reads as a float, widened exactly.
  EXPECT_EQ(read_float4("0.1"), static_cast<double>(0.1f));
  // 1.5 is exact in a float, so the widened value equals the double literal, unlike 0.1.
  EXPECT_EQ(read_float4("1.5"), 1.5);

  struct Money { const char* text; double want; };
  // read_money takes the sign from a leading minus or from parentheses and skips currency marks
  // and group separators. The cases show the decimal mark chosen by the text: "1.234,56 €" and
  // "1,5 kr" read a comma as the mark, while "$1.234" reads as 1.234, not as a thousand.
  for (const Money& m : std::vector<Money>{{"$1,234.56", 1234.56}, {"-$0.50", -0.5}, {"($3.00)", -3.0},
                                           {"$0.00", 0.0}, {"1.234,56 €", 1234.56}, {"¥1,234", 1234.0},
                                           {"$92,233,720,368,547,758.07", 92233720368547758.07}, {"1,5 kr", 1.5},
                                           {"$1.234", 1.234}})
    EXPECT_EQ(read_money(m.text), m.want) << m.text;
  // A currency sign with no digits gives no value.
  EXPECT_FALSE(read_money("$"));
}

TEST(PgValues, Calendar) {
  struct Case { const char* text; std::optional<int64_t> want; };
  // read_date counts days from 1970-01-01: 2000-02-29 is 10957 days to 2000-01-01 plus 59, giving
  // 11016. Dates that do not exist, year 0 BC, infinities, one-digit months or days, years past
  // the range and trailing text all give no value.
  for (const Case& c : std::vector<Case>{{"1970-01-01", 0},
                                         {"1969-12-31", -1},
                                         {"2000-02-29", 11016},
                                         {"0001-01-01 BC", days_from_civil(0, 1, 1)},
                                         {"0044-03-15 BC", days_from_civil(-43, 3, 15)},
                                         {"10000-01-01", days_from_civil(10000, 1, 1)},
                                         {"2001-02-29", std::nullopt},
                                         {"0000-01-01 BC", std::nullopt},
                                         {"infinity", std::nullopt},
                                         {"-infinity", std::nullopt},
                                         {"1970-1-1", std::nullopt},
                                         {"5874897-12-31", std::nullopt},
                                         {"1970-01-01x", std::nullopt}})
    EXPECT_EQ(read_date(c.text), c.want) << c.text;

  // read_timestamp subtracts the zone offset to reach UTC: 02:00:01.5+02 is 00:00:01.5, and 22:30
  // at -01:30 is the next midnight, 0. An offset may carry seconds, so +00:00:10 moves back ten
  // seconds. 24:00:00 is the next midnight, and a seventh fraction digit is cut, not rounded:
  // .1234567 gives 123456.
  for (const Case& c : std::vector<Case>{{"1970-01-01 00:00:01.5", 1500000},
                                         {"1969-12-31 23:59:59.999999", -1},
                                         {"1970-01-01 00:00:00", 0},
                                         {"1970-01-01 00:00:01.5+00", 1500000},
                                         {"1970-01-01 02:00:01.5+02", 1500000},
                                         {"1969-12-31 22:30:00-01:30", 0},
                                         {"1970-01-01 00:00:00+00:00:10", -10000000},
                                         {"1970-01-01 24:00:00", 86400000000},
                                         {"0001-01-01 00:00:00 BC", days_from_civil(0, 1, 1) * 86400000000},
                                         {"1970-01-01 00:00:00.1234567", 123456},
                                         {"1970-01-01 25:00:00", std::nullopt},
                                         {"1970-01-01 00:00", std::nullopt},
                                         {"1970-01-01 00:00:00.", std::nullopt},
                                         {"1970-01-01 00:00:00+0", std::nullopt},
                                         {"infinity", std::nullopt},
                                         {"1970-01-01", std::nullopt}})
    EXPECT_EQ(read_timestamp(c.text), c.want) << c.text;
}

// ColumnBuilder parses each text by its ValueKind; a text that does not parse is stored as a NULL
// cell holding a zero value, as "infinity" among dates and "maybe" among bools show.
TEST(PgValues, BuilderMarksNullsAndUnreadableValues) {
  ColumnBuilder ints(ValueKind::Int);
  ints.append("1");
  ints.append("2");
  Column no_nulls = ints.finish();
  EXPECT_FALSE(no_nulls.validity) << "no validity buffer without NULLs";
  EXPECT_EQ(i64_values(no_nulls), (std::vector<int64_t>{1, 2}));

  ColumnBuilder dates(ValueKind::Date);
  dates.append("1970-01-02");
  dates.append_null();
  dates.append("infinity");
  dates.append("1969-12-31");
  Column d = dates.finish();
  ASSERT_TRUE(d.check().ok());
  ASSERT_TRUE(d.validity);
  // Validity holds one byte per row, 1 for a value: the explicit NULL and the unreadable
  // "infinity" are both 0.
  EXPECT_EQ(std::vector<uint8_t>(d.validity->begin(), d.validity->end()), (std::vector<uint8_t>{1, 0, 0, 1}));
  // NULL cells hold 0 in the data; 1970-01-02 is day 1.
  EXPECT_EQ(i64_values(d), (std::vector<int64_t>{1, 0, 0, -1}));

  ColumnBuilder texts(ValueKind::Text);
  // Finishing with no appends gives a valid zero-row column, and the same builder then takes three
  // more appends, so finish leaves it ready for a new column.
  Column empty = texts.finish();
  EXPECT_TRUE(empty.check().ok());
  EXPECT_EQ(empty.len, 0u);
  texts.append("");
  texts.append_null();
  texts.append("abc");
  Column t = texts.finish();
  ASSERT_TRUE(t.check().ok());
  // The NULL text reads back as empty, so only is_valid tells it apart from the empty value in row
  // 0.
  EXPECT_EQ(text_values(t), (std::vector<std::string>{"", "", "abc"}));
  EXPECT_TRUE(t.is_valid(0));
  EXPECT_FALSE(t.is_valid(1));

  ColumnBuilder bools(ValueKind::Bool);
  for (const char* s : {"t", "f", "maybe"}) bools.append(s);
  Column b = bools.finish();
  EXPECT_EQ(std::vector<uint8_t>(b.data.begin(), b.data.end()), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_FALSE(b.is_valid(2));
}

TEST(PgValues, CopyTextRows) {
  std::string out;
  unescape_copy_field("a\\tb\\nc\\\\d\\101\\x41\\q\\", out);
  EXPECT_EQ(out, "a\tb\nc\\dAAq\\");

  // CopyTextReader splits each row on tabs into one field per kind and reads \N as NULL; the
  // closing newline is optional, as the fourth row shows.
  CopyTextReader reader({ValueKind::Int, ValueKind::Text, ValueKind::Json});
  ASSERT_TRUE(reader.add_row("1\tplain\t{}\n").ok());
  ASSERT_TRUE(reader.add_row("\\N\t\\N\t\\N\n").ok());
  // An empty field in a text column is an empty value, not NULL.
  ASSERT_TRUE(reader.add_row("3\t\tx\n").ok());
  ASSERT_TRUE(reader.add_row("4\t\\\\N\t\"q\"").ok());  // the text \N, not NULL
  struct Bad { const char* row; const char* error; };
  // Rows are counted from 0, so after four good rows the next is row 4. A short or long row fails
  // as Corrupt and is not added, which keeps rows() at 4.
  for (const Bad& b : std::vector<Bad>{{"5\tshort\n", "COPY row 4 has 2 fields, expected 3"},
                                       {"5\ta\tb\tc\n", "COPY row 4 has more than 3 fields"}}) {
    auto st = reader.add_row(b.row);
    ASSERT_FALSE(st.ok()) << b.row;
    EXPECT_EQ(st.error(), b.error);
    EXPECT_EQ(st.error_kind(), ErrorKind::Corrupt);
  }
  EXPECT_EQ(reader.rows(), 4u);
  std::vector<Column> cols = reader.finish();
  ASSERT_EQ(cols.size(), 3u);
  for (const Column& c : cols) {
    ASSERT_TRUE(c.check().ok());
    EXPECT_EQ(c.len, 4u);
  }
  EXPECT_EQ(text_values(cols[1]), (std::vector<std::string>{"plain", "", "", "\\N"}));
  EXPECT_TRUE(cols[1].is_valid(2)) << "an empty text is a value";
  EXPECT_FALSE(cols[1].is_valid(1));
  EXPECT_EQ(cols[2].dtype.tag, TypeTag::Json);
  // The Json column keeps texts unchecked: "x" is stored though it is not JSON, and the NULL reads
  // back empty.
  EXPECT_EQ(text_values(cols[2]), (std::vector<std::string>{"{}", "", "x", "\"q\""}));
}

namespace {

// be writes the low `bytes` bytes of v, most significant first, the byte order binary COPY uses.
std::string be(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
// A field is its length as four big-endian bytes, then the bytes; kNullField is a length word with
// all bits set, which as a signed length is -1, the NULL marker.
std::string field(const std::string& bytes) { return be(bytes.size(), 4) + bytes; }
const std::string kNullField = be(0xFFFFFFFF, 4);
// The header is the 11-byte signature followed by a zero flags word and a zero header-extension
// length.
std::string header() { return std::string("PGCOPY\n\377\r\n\0", 11) + be(0, 4) + be(0, 4); }
// numeric: ndigits, weight, sign, dscale, base-10000 digits.
std::string numeric(std::vector<uint16_t> digits, int16_t weight, uint16_t sign, uint16_t dscale) {
  // Four big-endian 16-bit words for the header, then one word per base-10000 digit.
  std::string s = be(digits.size(), 2) + be(static_cast<uint16_t>(weight), 2) + be(sign, 2) + be(dscale, 2);
  for (uint16_t d : digits) s += be(d, 2);
  return s;
}

}  // namespace

TEST(PgValues, NumericBinary) {
  struct Case { std::string bytes; std::optional<double> want; };
  // read_numeric_binary scales the first digit by 10000^weight and each later one by a further
  // 1/10000: {123, 4560} at weight 0 is 123 + 0.456, and {5000} at weight -1 is 0.5, made negative
  // by sign 0x4000. Values past the double range give infinity, as 10000^1000 does. A digit of
  // 10000 or more, fewer digits than announced, an unknown sign word or a buffer shorter than the
  // header give no value.
  for (const Case& c : std::vector<Case>{{numeric({123, 4560}, 0, 0, 3), 123.456},
                                         {numeric({5000}, -1, 0x4000, 1), -0.5},
                                         {numeric({}, 0, 0, 0), 0.0},
                                         {numeric({1}, 2, 0, 0), 1e8},
                                         {numeric({1234, 5678, 9012, 3456, 7890}, 4, 0, 0), 12345678901234567890.0},
                                         {numeric({}, 0, 0xD000, 0), HUGE_VAL},
                                         {numeric({}, 0, 0xF000, 0), -HUGE_VAL},
                                         {numeric({1}, 1000, 0, 0), HUGE_VAL},
                                         // About 1e400 with 400 fraction digits: still past the range.
                                         {numeric(std::vector<uint16_t>(200, 1), 100, 0, 400), HUGE_VAL},
                                         {numeric({10000}, 0, 0, 0), std::nullopt},
                                         {numeric({1, 2}, 0, 0, 0).substr(0, 10), std::nullopt},
                                         {numeric({1}, 0, 0x1234, 0), std::nullopt},
                                         {"abc", std::nullopt}})
    EXPECT_EQ(read_numeric_binary(c.bytes), c.want);
  // Sign word 0xC000 with no digits reads as NaN.
  EXPECT_TRUE(std::isnan(*read_numeric_binary(numeric({}, 0, 0xC000, 0))));
}

TEST(PgValues, CopyBinaryTuples) {
  // Each column pairs the kind it is stored as with the binary form of its field; the form sets
  // how the field's bytes are read.
  const std::vector<ValueKind> kinds = {ValueKind::Int, ValueKind::Int, ValueKind::Float4, ValueKind::Date,
                                        ValueKind::Timestamp, ValueKind::Json, ValueKind::Text, ValueKind::Bool};
  const std::vector<BinaryForm> forms = {BinaryForm::Int2, BinaryForm::Int8, BinaryForm::Float4, BinaryForm::Date,
                                         BinaryForm::Timestamp, BinaryForm::Jsonb, BinaryForm::Bytes, BinaryForm::Bool};
  CopyBinaryReader reader(kinds, forms);
  uint32_t f15;
  const float fv = 1.5f;
  // The float's bit pattern is copied into an integer so be can write it as four big-endian bytes.
  std::memcpy(&f15, &fv, 4);
  // 2000-01-01 is day 10957; -1 us before 2000-01-01.
  const std::string row1 = be(8, 2) + field(be(0x8000, 2)) + field(be(static_cast<uint64_t>(-5), 8)) +
                           field(be(f15, 4)) + field(be(static_cast<uint32_t>(-10958), 4)) +
                           field(be(static_cast<uint64_t>(-946684800000000 + 1500000), 8)) +
                           field(std::string("\x01{\"a\": 1}")) + field("text") + field(std::string(1, '\x01'));
  const std::string row2 = be(8, 2) + kNullField + kNullField + kNullField + field(be(0x7FFFFFFF, 4)) +
                           field(be(0x7FFFFFFFFFFFFFFF, 8)) + field(std::string("\x02x")) + field("") + kNullField;
  ASSERT_TRUE(reader.add_bytes(header() + row1).ok());
  // A field count of 0xFFFF, -1 as a signed 16-bit word, is the trailer that ends the stream,
  // which ended() then reports.
  ASSERT_TRUE(reader.add_bytes(row2 + be(0xFFFF, 2)).ok());
  EXPECT_TRUE(reader.ended());
  // Malformed pieces are refused and append nothing.
  CopyBinaryReader bad(kinds, forms);
  EXPECT_FALSE(bad.add_bytes("PGCOPY").ok());
  CopyBinaryReader bad2(kinds, forms);
  ASSERT_TRUE(bad2.add_bytes(header()).ok());
  // The pieces are row 1 short by its last byte, a tuple announcing 3 fields for 8 columns, and a
  // field whose length runs past the piece. Each fails as Corrupt and adds nothing, so the reader
  // stays at zero rows.
  for (const std::string& piece : {row1.substr(0, row1.size() - 1), be(3, 2) + field("x"),
                                   be(8, 2) + be(0x7FFFFFF0, 4)}) {
    auto st = bad2.add_bytes(piece);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error_kind(), ErrorKind::Corrupt);
  }
  EXPECT_EQ(bad2.rows(), 0u);
  for (const Column& c : bad2.finish()) EXPECT_EQ(c.len, 0u);

  std::vector<Column> cols = reader.finish();
  ASSERT_EQ(cols.size(), 8u);
  for (const Column& c : cols) {
    ASSERT_TRUE(c.check().ok());
    ASSERT_EQ(c.len, 2u);
  }
  // 0x8000 read as a signed int2 is -32768, widened into the Int64 column.
  EXPECT_EQ(cols[0].value_at<int64_t>(0), -32768);
  EXPECT_EQ(cols[1].value_at<int64_t>(0), -5);
  EXPECT_EQ(cols[2].value_at<double>(0), 1.5);
  // Binary dates count from 2000-01-01, so -10958 days lands on 10957 - 10958 = -1 since 1970; the
  // timestamp's 946684800 seconds before 2000 cancel the same way, leaving 1500000.
  EXPECT_EQ(cols[3].value_at<int64_t>(0), -1);
  EXPECT_EQ(cols[4].value_at<int64_t>(0), 1500000);
  EXPECT_EQ(cols[5].dtype.tag, TypeTag::Json);
  EXPECT_EQ(cols[5].text(0), "{\"a\": 1}");
  EXPECT_EQ(cols[6].text(0), "text");
  EXPECT_EQ(cols[7].data[0], 1);
  // Row 2: NULLs, infinities and an unknown jsonb version are NULL cells;
  // the empty text is a value.
  for (std::size_t c : {0, 1, 2, 3, 4, 5, 7}) EXPECT_FALSE(cols[c].is_valid(1)) << c;
  EXPECT_TRUE(cols[6].is_valid(1));
  EXPECT_EQ(cols[6].text(1), "");
}

TEST(PgValues, CopyBinaryFieldsMustFitTheirType) {
  // A field whose size is not its type's is a broken stream, never a NULL
  // cell: the whole read fails, naming the column.
  struct Case {
    BinaryForm form;
    ValueKind kind;
    std::string bytes;
    const char* error;  // nullptr: read
  };
  // Fixed-size forms demand exactly their byte count. Numeric needs its 8-byte header plus two
  // bytes per announced digit, so {1, 2} is 12 bytes, and two extra bytes give the 14 in the
  // error.
  const std::vector<Case> cases = {
      {BinaryForm::Int4, ValueKind::Int, be(7, 8), "column 'c' (int4) has a field of 8 bytes, its type has 4"},
      {BinaryForm::Int4, ValueKind::Int, be(7, 4), nullptr},
      {BinaryForm::Int2, ValueKind::Int, be(7, 4), "column 'c' (int2) has a field of 4 bytes, its type has 2"},
      {BinaryForm::Int8, ValueKind::Int, be(7, 4), "column 'c' (int8) has a field of 4 bytes, its type has 8"},
      {BinaryForm::Bool, ValueKind::Bool, "", "column 'c' (bool) has a field of 0 bytes, its type has 1"},
      {BinaryForm::Float8, ValueKind::Float8, be(0, 4), "column 'c' (float8) has a field of 4 bytes, its type has 8"},
      {BinaryForm::Date, ValueKind::Date, be(0, 8), "column 'c' (date) has a field of 8 bytes, its type has 4"},
      {BinaryForm::Timestamp, ValueKind::Timestamp, be(0, 4),
       "column 'c' (timestamp) has a field of 4 bytes, its type has 8"},
      {BinaryForm::Numeric, ValueKind::Numeric, numeric({1, 2}, 0, 0, 0), nullptr},
      {BinaryForm::Numeric, ValueKind::Numeric, numeric({1, 2}, 0, 0, 0) + "xy",
       "column 'c' (numeric) has a field of 14 bytes that announces 2 digits"},
      {BinaryForm::Numeric, ValueKind::Numeric, "abc",
       "column 'c' (numeric) has a field of 3 bytes, shorter than its 8-byte header"},
      // Types of any size: any field reads.
      {BinaryForm::Bytes, ValueKind::Text, std::string(100, 'x'), nullptr},
      {BinaryForm::Jsonb, ValueKind::Json, "\x01{}", nullptr},
  };
  for (const Case& c : cases) {
    // Each stream holds one row: an int4 id and then the field under test. The column names given
    // here let errors name column 'c'.
    CopyBinaryReader reader({ValueKind::Int, c.kind}, {BinaryForm::Int4, c.form}, ResultBudget(0), {"id", "c"});
    auto st = reader.add_bytes(header() + be(2, 2) + field(be(1, 4)) + field(c.bytes) + be(0xFFFF, 2));
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(reader.rows(), 1u);
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error_kind(), ErrorKind::Corrupt);
    // Errors carry the "COPY binary data: " prefix and the 0-based row, and the failing row is not
    // counted.
    EXPECT_EQ(st.error(), std::string("COPY binary data: ") + c.error + " (row 0)");
    EXPECT_EQ(reader.rows(), 0u);
  }
}

TEST(PgValues, CopyReadersStopAtTheirBudget) {
  // The columns are weighed every 1,024 rows: 1,024 rows of an Int64 and a
  // four-byte text hold 8 + 4 + 4 bytes each, past a cap of 10,000.
  const std::string message = "the result outgrew the memory budget of 10000 bytes after 1024 rows";
  CopyTextReader text({ValueKind::Int, ValueKind::Text}, ResultBudget(10000));
  Status st = ok_status();
  uint64_t added = 0;
  // added counts the failing call too, so 1024 means the 1024th row is the one whose check crossed
  // the cap: 1024 × 16 = 16384 bytes against 10000.
  while (st.ok() && added < 5000) {
    st = text.add_row("1\tabcd\n");
    ++added;
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), message);
  EXPECT_EQ(added, 1024u);

  CopyBinaryReader binary({ValueKind::Int, ValueKind::Text}, {BinaryForm::Int8, BinaryForm::Bytes},
                          ResultBudget(10000));
  std::string bytes = header();
  for (int i = 0; i < 5000; ++i) bytes += be(2, 2) + field(be(1, 8)) + field("abcd");
  // All 5000 rows arrive in one piece, yet the reader stops at the first check and keeps the 1024
  // rows it had read.
  st = binary.add_bytes(bytes);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), message);
  EXPECT_EQ(binary.rows(), 1024u);
  // Under the cap (or without one) the same rows read.
  CopyTextReader roomy({ValueKind::Int, ValueKind::Text}, ResultBudget(1 << 20));
  // 2048 rows of 16 bytes weigh 32768, well under 1 << 20.
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(roomy.add_row("1\tabcd\n").ok());
}
