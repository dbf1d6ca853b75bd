// The column payload record: exact bytes, round trips of every type, every
// truncation, hostile lengths and buffers that do not fit the type or rows.
#include "engine/formats/payload/column_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/io/file_util.h"
#include "test_util.h"

using namespace sorvan;

namespace {

std::vector<uint8_t> bytes_of(const ByteBuffer& b) { return std::vector<uint8_t>(b.begin(), b.end()); }

Column with_validity(Column c, std::vector<uint8_t> v) {
  c.validity.emplace(v.data(), v.size());
  return c;
}

// A record assembled field by field.
struct RecordBuilder {
  ByteBuffer b;
  RecordBuilder& u8(uint8_t v) { put_le<1>(b, v); return *this; }
  RecordBuilder& u32(uint32_t v) { put_le<4>(b, v); return *this; }
  RecordBuilder& u64(uint64_t v) { put_le<8>(b, v); return *this; }
  RecordBuilder& raw(std::string_view s) { append_bytes(b, s); return *this; }
  std::span<const uint8_t> span() const { return b.span(); }
};

void expect_same_column(const Column& a, const Column& b) {
  EXPECT_EQ(a.dtype, b.dtype);
  EXPECT_EQ(a.len, b.len);
  EXPECT_EQ(bytes_of(a.data), bytes_of(b.data));
  ASSERT_EQ(a.offsets.has_value(), b.offsets.has_value());
  if (a.offsets) {
    EXPECT_EQ(std::vector<uint32_t>(a.offsets->begin(), a.offsets->end()),
              std::vector<uint32_t>(b.offsets->begin(), b.offsets->end()));
  }
  ASSERT_EQ(a.validity.has_value(), b.validity.has_value());
  if (a.validity) {
    EXPECT_EQ(bytes_of(*a.validity), bytes_of(*b.validity));
  }
}

}  // namespace

TEST(ColumnPayload, EncodesTheDocumentedBytes) {
  // An empty column: data_len 0, no offsets, no validity: ten zero bytes.
  EXPECT_EQ(bytes_of(encode_column_payload(Column(ColumnType::int64()))), std::vector<uint8_t>(10, 0));

  // Plain fixed-width column: 8 + data + 2 bytes.
  Column ints = make_i64_column(std::vector<int64_t>{1, -1});
  std::vector<uint8_t> want = {16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0};
  EXPECT_EQ(bytes_of(encode_column_payload(ints)), want);
  EXPECT_EQ(column_payload_size(ints), want.size());

  // A text column of zero rows keeps its single offset 0.
  Column empty_text = make_text_column({});
  ASSERT_TRUE(empty_text.offsets.has_value());
  want = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes_of(encode_column_payload(empty_text)), want);
  auto back = decode_column_payload(ColumnType::utf8(), 0, encode_column_payload(empty_text).span());
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(back->offsets.has_value());
  EXPECT_EQ(back->offsets->size(), 1u);
  EXPECT_EQ((*back->offsets)[0], 0u);

  // Text with NULLs: data, offsets, validity bytes as stored.
  Column text = with_validity(make_text_column({"ab", "", "c"}), {1, 0, 1});
  want = {3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 1, 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
          1, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  ByteBuffer appended;
  append_bytes(appended, "xy");
  append_column_payload(appended, text);
  EXPECT_EQ(bytes_of(encode_column_payload(text)), want);
  EXPECT_EQ(std::vector<uint8_t>(appended.begin() + 2, appended.end()), want);
  EXPECT_EQ(column_payload_size(text), want.size());
}

TEST(ColumnPayload, RoundTripsEveryType) {
  std::vector<Column> cases;
  cases.push_back(make_i64_column(std::vector<int64_t>{1, INT64_MIN, INT64_MAX}));
  cases.push_back(with_validity(make_f64_column(std::vector<double>{0.5, 0.0, -0.0}), {1, 0, 1}));
  cases.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1, 1}));
  cases.push_back(with_validity(make_text_column({"\xC3\xA9t\xC3\xA9", "", "x"}), {0, 1, 1}));
  cases.push_back(make_i64_column(std::vector<int64_t>{19000, -1}, ColumnType::date()));
  cases.push_back(make_i64_column(std::vector<int64_t>{1700000000123456}, ColumnType::timestamp()));
  cases.push_back(make_text_column({"{\"k\":1}", "[]"}, ColumnType::json()));
  cases.push_back(with_validity(make_i64_column(std::vector<int64_t>{12345, 0}, ColumnType::decimal(2)), {1, 0}));
  cases.push_back(Column(ColumnType::utf8()));  // zero rows, no offsets at all
  for (const Column& c : cases) {
    SCOPED_TRACE(type_name(c.dtype));
    for (auto texts : {PayloadErrorTexts::Record, PayloadErrorTexts::Fields}) {
      auto back = decode_column_payload(c.dtype, c.len, encode_column_payload(c).span(), texts);
      ASSERT_TRUE(back.ok()) << back.error();
      expect_same_column(*back, c);
    }
  }
}

TEST(ColumnPayload, FlagsOtherThanOneMeanAbsentAndTrailingBytesAreIgnored) {
  // Int64, 1 row, offsets flag 2, validity flag 7, then garbage.
  RecordBuilder r;
  r.u64(8).u64(42).u8(2).u8(7).raw("trailing");
  auto c = decode_column_payload(ColumnType::int64(), 1, r.span());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_FALSE(c->offsets.has_value());
  EXPECT_FALSE(c->validity.has_value());
  EXPECT_EQ(c->value_at<int64_t>(0), 42);
}

// Every proper prefix of a full record (offsets and validity present) fails,
// with the field it ran into, and never yields a partial column.
TEST(ColumnPayload, EveryTruncationFails) {
  Column text = with_validity(make_text_column({"ab", "c"}), {1, 0});
  const ByteBuffer full = encode_column_payload(text);
  // Field boundaries: data_len [0,8) data [8,11) flag 11 count [12,16)
  // offsets [16,28) flag 28 validity_len [29,37) validity [37,39).
  ASSERT_EQ(full.size(), 39u);
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const auto prefix = full.span().first(n);
    auto rec = decode_column_payload(ColumnType::utf8(), 2, prefix, PayloadErrorTexts::Record);
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error(), "SRVNVER1: unexpected EOF");
    EXPECT_EQ(rec.error_kind(), ErrorKind::Corrupt);
    const char* want = n < 8 ? "Unexpected EOF (u64)"
                       : n < 11 ? "Unexpected EOF (bytes)"
                       : n < 12 ? "Unexpected EOF (u8)"
                       : n < 28 ? "Unexpected EOF (u32)"
                       : n < 29 ? "Unexpected EOF (u8)"
                       : n < 37 ? "Unexpected EOF (u64)"
                                : "Unexpected EOF (bytes)";
    auto fields = decode_column_payload(ColumnType::utf8(), 2, prefix, PayloadErrorTexts::Fields);
    ASSERT_FALSE(fields.ok());
    EXPECT_EQ(fields.error(), want);
  }
  // A record ending right after the offsets lacks the validity flag.
  Column plain = make_text_column({"ab"});
  const ByteBuffer rec = encode_column_payload(plain);
  const auto cut = rec.span().first(rec.size() - 1);
  EXPECT_EQ(decode_column_payload(ColumnType::utf8(), 1, cut).error(), "SRVNVER1: unexpected EOF");
  EXPECT_EQ(decode_column_payload(ColumnType::utf8(), 1, cut, PayloadErrorTexts::Fields).error(),
            "Unexpected EOF (u8)");
}

// Lengths no record of this size can hold fail before anything is reserved
// (a reservation of that size would abort the test process).
TEST(ColumnPayload, HugeLengthsFailWithoutReserving) {
  struct Case {
    const char* name;
    RecordBuilder rec;
    const char* fields_text;
  };
  std::vector<Case> cases;
  cases.push_back({"data_len", RecordBuilder{}.u64(UINT64_MAX).u8(0).u8(0), "Unexpected EOF (bytes)"});
  cases.push_back({"data_len past end by one", RecordBuilder{}.u64(3).raw("ab"), "Unexpected EOF (bytes)"});
  cases.push_back({"offsets_count", RecordBuilder{}.u64(0).u8(1).u32(UINT32_MAX).u32(0), "Unexpected EOF (u32)"});
  cases.push_back({"validity_len", RecordBuilder{}.u64(0).u8(0).u8(1).u64(UINT64_MAX - 3), "Unexpected EOF (bytes)"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_column_payload(ColumnType::utf8(), 0, c.rec.span()).error(), "SRVNVER1: unexpected EOF");
    EXPECT_EQ(decode_column_payload(ColumnType::utf8(), 0, c.rec.span(), PayloadErrorTexts::Fields).error(),
              c.fields_text);
  }
}

// Buffers that parse but do not fit the type and row count are refused: a
// column built from them would be read out of bounds.
TEST(ColumnPayload, BuffersMustFitTypeAndRows) {
  struct Case {
    const char* name;
    ColumnType type;
    uint64_t rows;
    Column col;  // encoded as given
    const char* detail;
  };
  auto text_with_offsets = [](std::string data, std::vector<uint32_t> offs) {
    Column c(ColumnType::utf8());
    append_bytes(c.data, data);
    c.offsets.emplace(offs.data(), offs.size());
    return c;
  };
  std::vector<Case> cases;
  cases.push_back({"offsets past the data", ColumnType::utf8(), 2, text_with_offsets("abc", {0, 1, 4}),
                   "offsets end at 4, past the 3 data bytes"});
  cases.push_back({"offsets decrease", ColumnType::utf8(), 2, text_with_offsets("abc", {0, 2, 1}),
                   "offsets decrease at entry 2"});
  cases.push_back({"too few offsets", ColumnType::json(), 3, text_with_offsets("abc", {0, 1, 3}),
                   "3 offsets for 3 rows"});
  cases.push_back({"text rows without offsets", ColumnType::utf8(), 1, Column(ColumnType::utf8()),
                   "1 rows of Utf8 without offsets"});
  cases.push_back({"Int64 data short", ColumnType::int64(), 3, make_i64_column(std::vector<int64_t>{1, 2}),
                   "16 data bytes for 3 rows of Int64"});
  cases.push_back({"Decimal data long", ColumnType::decimal(2), 1, make_i64_column(std::vector<int64_t>{1, 2}),
                   "16 data bytes for 1 rows of Decimal(2)"});
  cases.push_back({"row count beyond the buffers", ColumnType::int64(), 5,
                   make_i64_column(std::vector<int64_t>{1, 2, 3}), "24 data bytes for 5 rows of Int64"});
  cases.push_back({"rows overflow the width", ColumnType::float64(), UINT64_MAX / 4, Column(ColumnType::float64()),
                   "0 data bytes for 4611686018427387903 rows of Float64"});
  cases.push_back({"Boolean data short", ColumnType::boolean(), 4, make_bool_column(std::vector<uint8_t>{1, 0}),
                   "2 data bytes for 4 rows of Boolean"});
  cases.push_back({"offsets on Int64", ColumnType::int64(), 0, text_with_offsets("", {0}), "offsets on a Int64 column"});
  cases.push_back({"validity short", ColumnType::int64(), 2,
                   with_validity(make_i64_column(std::vector<int64_t>{1, 2}), {1}), "1 validity bytes for 2 rows"});
  cases.push_back({"validity on empty text", ColumnType::utf8(), 0, with_validity(Column(ColumnType::utf8()), {0}),
                   "1 validity bytes for 0 rows"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteBuffer rec = encode_column_payload(c.col);
    auto r = decode_column_payload(c.type, c.rows, rec.span());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt);
    EXPECT_EQ(r.error(), std::string("SRVNVER1: corrupt column payload: ") + c.detail);
    EXPECT_EQ(decode_column_payload(c.type, c.rows, rec.span(), PayloadErrorTexts::Fields).error(),
              std::string("Corrupt column payload: ") + c.detail);
  }
}
