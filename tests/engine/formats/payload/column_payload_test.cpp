// The column payload record: exact bytes, round trips of every type, every
// truncation, hostile lengths and buffers that do not fit the type or rows.
#include "engine/formats/payload/column_payload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "engine/io/file_util.h"
#include "engine/io/mapped_file.h"
#include "test_util.h"

using namespace sorvan;
using sorvan::test::with_validity;

namespace {

std::vector<uint8_t> bytes_of(const ByteBuffer& b) { return std::vector<uint8_t>(b.begin(), b.end()); }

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

// A record gathered from pieces equals the record of the column those
// pieces make: exact rows of each piece, offsets rebased, NULL marks kept.
TEST(ColumnPayload, GatheredRecordEqualsTheRecordOfTheWholeColumn) {
  // One exact column gives the same bytes as encode_column_payload.
  for (const Column& c : {make_i64_column(std::vector<int64_t>{1, 2}),
                          with_validity(make_text_column({"ab", "", "c"}), {1, 0, 1}), Column(ColumnType::utf8())}) {
    SCOPED_TRACE(type_name(c.dtype));
    const Column* one[] = {&c};
    ByteBuffer out;
    ASSERT_TRUE(append_gathered_payload(out, c.dtype, one).ok());
    const ByteBuffer want = c.dtype.is_variable() && !c.offsets ? encode_column_payload(make_text_column({}))
                                                                  : encode_column_payload(c);
    EXPECT_EQ(bytes_of(out), bytes_of(want));
  }

  // Text: a piece whose offsets start inside its data, one without NULL
  // marks, one empty without offsets.
  Column a(ColumnType::utf8());
  append_bytes(a.data, "zzab");
  a.offsets.emplace(std::initializer_list<uint32_t>{2, 3, 4});
  a.len = 2;
  a.validity.emplace(std::initializer_list<uint8_t>{0, 1});
  Column b = make_text_column({"def"});
  Column empty(ColumnType::utf8());
  const Column* texts[] = {&a, &empty, &b};
  ByteBuffer out;
  ASSERT_TRUE(append_gathered_payload(out, ColumnType::utf8(), texts, 16).ok());
  EXPECT_GE(out.capacity(), out.size() + 16);
  auto back = decode_column_payload(ColumnType::utf8(), 3, out.span());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(sorvan::test::text_values(*back), (std::vector<std::string>{"a", "b", "def"}));
  EXPECT_EQ(sorvan::test::offsets_of(*back), (std::vector<uint32_t>{0, 1, 2, 5}));
  EXPECT_EQ(bytes_of(*back->validity), (std::vector<uint8_t>{0, 1, 1}));

  // Fixed width: only each piece's rows, not stale bytes past them.
  Column x = make_i64_column(std::vector<int64_t>{1, 2, 99});
  x.len = 2;
  Column y = make_i64_column(std::vector<int64_t>{3});
  const Column* ints[] = {&x, &y};
  out.clear();
  ASSERT_TRUE(append_gathered_payload(out, ColumnType::int64(), ints).ok());
  back = decode_column_payload(ColumnType::int64(), 3, out.span());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(sorvan::test::i64_values(*back), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(back->validity.has_value());
}

TEST(ColumnPayload, GatheringRefusesBrokenPieces) {
  Column decreasing(ColumnType::utf8());
  append_bytes(decreasing.data, "abc");
  decreasing.offsets.emplace(std::initializer_list<uint32_t>{0, 2, 1});
  decreasing.len = 2;
  Column past = make_text_column({"ab"});
  (*past.offsets)[1] = 5;
  Column short_data = make_i64_column(std::vector<int64_t>{1});
  short_data.len = 2;
  Column short_validity = with_validity(make_i64_column(std::vector<int64_t>{1, 2}), {1});
  Column text_rows_no_offsets(ColumnType::utf8());
  text_rows_no_offsets.len = 1;
  const Column ints = make_i64_column(std::vector<int64_t>{1});
  const Column text = make_text_column({"ok"});
  // Each broken piece follows a sound one of its type: the whole record is
  // refused and nothing is appended.
  struct Case {
    const char* name;
    ColumnType type;
    const Column* sound;
    const Column* broken;
  };
  const Case cases[] = {
      {"offsets decrease", ColumnType::utf8(), &text, &decreasing},
      {"offsets past the data", ColumnType::utf8(), &text, &past},
      {"text rows without offsets", ColumnType::utf8(), &text, &text_rows_no_offsets},
      {"data short", ColumnType::int64(), &ints, &short_data},
      {"validity short", ColumnType::int64(), &ints, &short_validity},
      {"another type", ColumnType::int64(), &ints, &text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    append_bytes(out, "xy");
    const Column* pieces[] = {c.sound, c.broken};
    EXPECT_FALSE(append_gathered_payload(out, c.type, pieces).ok());
    EXPECT_EQ(out.size(), 2u);
  }
}

namespace {

// Text pieces big enough that their buffers are handed on by reference and
// their offsets rebased over several runs: one starting at 0, one starting
// inside its data (rebased), one whose first offset happens to equal the
// text before it (kept as it is), one empty; NULL marks on some only.
struct BigTextPieces {
  Column a, b, c, empty{ColumnType::utf8()};
  std::vector<const Column*> all;

  BigTextPieces() {
    std::vector<std::string> va, vb, vc;
    for (int i = 0; i < 30000; ++i) va.push_back(std::to_string(i * 7));
    for (int i = 0; i < 20000; ++i) vb.push_back("b" + std::to_string(i));
    for (int i = 0; i < 20000; ++i) vc.push_back(std::string(std::size_t(i % 13), 'c'));
    a = make_text_column(va);
    // b: its rows follow 4 junk bytes and its offsets start at 4.
    Column bb = make_text_column(vb);
    b = Column(ColumnType::utf8());
    append_bytes(b.data, "junk");
    b.data.append(bb.data.data(), bb.data.size());
    b.offsets.emplace();
    for (uint32_t o : *bb.offsets) b.offsets->push_back(o + 4);
    b.len = bb.len;
    b.validity.emplace(std::size_t(b.len), uint8_t{1});
    for (uint64_t i = 0; i < b.len; i += 3) (*b.validity)[i] = 0;
    // c: offsets start where a's and b's text ends, after that many junk bytes.
    const uint32_t before = (*a.offsets)[a.len] + ((*b.offsets)[b.len] - 4);
    Column cc = make_text_column(vc);
    c = Column(ColumnType::utf8());
    c.data.assign(before, uint8_t{'#'});
    c.data.append(cc.data.data(), cc.data.size());
    c.offsets.emplace();
    for (uint32_t o : *cc.offsets) c.offsets->push_back(o + before);
    c.len = cc.len;
    all = {&a, &empty, &b, &c};
  }
};

bool refers_to(const ByteSegments& s, const uint8_t* p) {
  for (const auto& seg : s.segments())
    if (seg.data() == p) return true;
  return false;
}

}  // namespace

// The record handed on as segments (big buffers by reference) is the record
// written into memory, byte for byte.
TEST(ColumnPayload, SegmentedRecordEqualsTheRecordInMemory) {
  BigTextPieces t;
  auto plan = plan_gathered_payload(ColumnType::utf8(), t.all);
  ASSERT_TRUE(plan.ok()) << plan.error();
  ByteBuffer flat;
  ASSERT_TRUE(append_gathered_payload(flat, ColumnType::utf8(), t.all).ok());
  ASSERT_EQ(flat.size(), plan->size);

  ByteSegments segs;
  SegmentPayloadSink sink(segs);
  ASSERT_TRUE(write_gathered_payload(*plan, sink).ok());
  sink.finish();
  EXPECT_EQ(segs.size(), plan->size);
  EXPECT_EQ(bytes_of(segs.joined()), bytes_of(flat));
  // a's text and offsets and c's offsets go by reference; b's are rebased.
  EXPECT_TRUE(refers_to(segs, t.a.data.data()));
  EXPECT_TRUE(refers_to(segs, reinterpret_cast<const uint8_t*>(t.a.offsets->data() + 1)));
  EXPECT_TRUE(refers_to(segs, reinterpret_cast<const uint8_t*>(t.c.offsets->data() + 1)));
  EXPECT_FALSE(refers_to(segs, reinterpret_cast<const uint8_t*>(t.b.offsets->data() + 1)));

  auto back = decode_column_payload(ColumnType::utf8(), plan->rows, flat.span());
  ASSERT_TRUE(back.ok()) << back.error();
  std::vector<std::string> want;
  for (const Column* p : t.all) {
    auto v = sorvan::test::text_values(*p);
    want.insert(want.end(), v.begin(), v.end());
  }
  EXPECT_EQ(sorvan::test::text_values(*back), want);
  ASSERT_TRUE(back->validity.has_value());
  EXPECT_EQ((*back->validity)[t.a.len], 0);       // b's first row
  EXPECT_EQ((*back->validity)[t.a.len + 1], 1);
  EXPECT_EQ((*back->validity)[0], 1);             // a has no marks: valid

  // The record of a whole column likewise.
  ByteSegments whole;
  SegmentPayloadSink whole_sink(whole);
  ASSERT_TRUE(write_column_payload(t.a, whole_sink).ok());
  whole_sink.finish();
  EXPECT_EQ(bytes_of(whole.joined()), bytes_of(encode_column_payload(t.a)));
  EXPECT_TRUE(refers_to(whole, t.a.data.data()));
}

// Segments reach a file in order whatever their number and sizes (more than
// one writev batch, empty ones, one large one).
TEST(ColumnPayload, WriteSegmentsWritesEveryByteInOrder) {
  ByteSegments segs;
  ByteBuffer big(std::size_t{3} << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31 + 7);
  for (int i = 0; i < 1500; ++i) {
    ByteBuffer b;
    for (int k = 0; k < i % 5; ++k) b.push_back(uint8_t(i + k));
    segs.own(std::move(b));
    if (i == 700) segs.borrow(big.span());
  }
  const std::string path = ::testing::TempDir() + "/segments_" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const Status written = write_segments(fd, segs.segments());
  EXPECT_TRUE(written.ok()) << written.error();
  ::close(fd);
  auto file = MappedFile::open(path);
  ASSERT_TRUE(file.ok()) << file.error();
  const ByteBuffer want = segs.joined();
  ASSERT_EQ(file->size(), want.size());
  EXPECT_EQ(std::memcmp(file->data(), want.data(), want.size()), 0);
  ::unlink(path.c_str());
  const Status refused = write_segments(-1, segs.segments());
  EXPECT_EQ(refused.error_kind(), ErrorKind::Io);
  EXPECT_EQ(refused.error(), os_error_text(EBADF));
}
