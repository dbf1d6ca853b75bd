// Spill files: round trips over several blocks with NULLs, the exact byte
// layout, the block source and sink, hostile files, and scratch directories.
#include "engine/formats/spill/spill_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine/base/crc32c.h"
#include "engine/formats/spill/scratch_dir.h"
#include "engine/frame/schema.h"
#include "engine/pipeline/block_stream.h"
#include "block_streams.h"
#include "formats/payload/mutation_kit.h"
#include "formats/spill/frame_compare.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Three blocks of 5, 11 and 3 rows (no length a multiple of 8) over every
// type; NULLs in some blocks of some columns only.
Frame mixed_frame() {
  const std::vector<std::string> names = {"i", "f", "b", "s", "d", "ts", "j", "dec"};
  Frame frame;
  const uint64_t sizes[] = {5, 11, 3};
  int64_t base = 0;
  for (int k = 0; k < 3; ++k) {
    const uint64_t n = sizes[k];
    std::vector<int64_t> iv, dv, tv, decv;
    std::vector<double> fv;
    std::vector<uint8_t> bv, some_null(n, 1);
    std::vector<std::string> sv, jv;
    for (uint64_t r = 0; r < n; ++r) {
      const int64_t x = base + static_cast<int64_t>(r);
      iv.push_back(x * 1000003 - 7);
      // Row 1 of every block is NaN and row 2 is -0.0. These values match only when compared bit
      // for bit, not by ==.
      fv.push_back(r == 1 ? std::nan("") : r == 2 ? -0.0 : x * 0.5);
      bv.push_back(r % 3 == 0);
      // Every fourth row is empty text. Other rows hold r % 5 copies of one letter followed by a
      // two-byte UTF-8 sequence, so r = 5 gives that sequence alone.
      sv.push_back(r % 4 == 0 ? "" : std::string(r % 5, 'a' + (x % 26)) + "\xc3\xa9");
      dv.push_back(19000 + x);
      tv.push_back(-x * 86400000000LL);
      jv.push_back("{\"k\":" + std::to_string(x) + "}");
      decv.push_back(x * 125 - 300);
      // Rows with r % 3 == 1 (1, 4, 7, 10) are NULL. This mask goes on "i" in block 1, "b" in
      // block 2 and "s" in block 0.
      some_null[r] = (r % 3) != 1;
    }
    std::vector<Column> cols;
    cols.push_back(k == 1 ? with_validity(make_i64_column(iv), some_null) : make_i64_column(iv));
    cols.push_back(make_f64_column(fv));
    cols.push_back(k == 2 ? with_validity(make_bool_column(bv), some_null) : make_bool_column(bv));
    cols.push_back(k == 0 ? with_validity(make_text_column(sv), some_null) : make_text_column(sv));
    cols.push_back(make_i64_column(dv, ColumnType::date()));
    cols.push_back(make_i64_column(tv, ColumnType::timestamp()));
    cols.push_back(make_text_column(jv, ColumnType::json()));
    // A validity buffer of all ones carries no NULL.
    cols.push_back(k == 2 ? with_validity(make_i64_column(decv, ColumnType::decimal(2)), std::vector<uint8_t>(n, 1))
                          : make_i64_column(decv, ColumnType::decimal(2)));
    EXPECT_TRUE(add_block(frame, make_block(names, std::move(cols))).ok());
    // `base` carries on across blocks, so values keep rising over all 19 rows instead of
    // restarting each block.
    base += static_cast<int64_t>(n);
  }
  return frame;
}

// Copies 8 bytes at `at` in host byte order, with no bounds check. Callers keep at + 8 within the
// string.
uint64_t le64(const std::string& s, std::size_t at) {
  uint64_t v;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}
uint32_t le32(const std::string& s, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
// Overwrites 8 bytes in place in host byte order; the string must already reach at + 8.
void put64(std::string& s, std::size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); }

void put32(std::string& s, std::size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// Where the records of a file start (after the schema text and its checksum).
std::size_t records_start(const std::string& bytes) { return 20 + le32(bytes, 16) + 4; }

// Writes every checksum of a file anew after an edit, walking its records
// by their flag bytes, so a test reaches the checks behind the checksums.
void reseal_spill(std::string& s) {
  // The header is the magic (0–3), the column count (4), the row count (8) and the schema length
  // (16), then the schema text from byte 20.
  const std::size_t head = 20 + le32(s, 16);
  const uint32_t head_crc = crc32c(s.data(), head);
  // The header checksum covers all those bytes and is stored right after them.
  put32(s, head, head_crc);
  std::size_t at = head + 4;
  // There is one record per column, and the count comes from byte 4.
  for (uint32_t c = 0; c < le32(s, 4); ++c) {
    const std::size_t start = at;
    // A record is a type byte, an offsets flag and a NULL flag. Then come the data length and
    // data, the offset count and 4-byte offsets if flagged, the NULL length and bits if flagged,
    // an 8-byte column length, and a 4-byte checksum.
    const bool offsets = s[at + 1] == 1, nulls = s[at + 2] == 1;
    at += 3;
    at += 8 + le64(s, at);
    if (offsets) at += 8 + 4 * le64(s, at);
    if (nulls) at += 8 + le64(s, at);
    at += 8;
    // The seed chains the header checksum and the column index. A record's checksum is therefore
    // tied to its header and its position, and it then covers the record from its type byte up to
    // the checksum.
    const uint32_t seed = crc32c_extend_u32(crc32c_extend_u32(0, head_crc), c);
    put32(s, at, crc32c_extend(seed, s.data() + start, at - start));
    at += 4;
  }
}

}  // namespace

TEST(SpillFile, RoundTripKeepsNamesTypesOrderValuesAndNulls) {
  TempDir dir;
  const Frame frame = mixed_frame();
  auto size = write_spill_file(frame, dir.file("m.sns"));
  ASSERT_TRUE(size.ok()) << size.error();
  // The returned size must equal the bytes on disk.
  EXPECT_EQ(*size, std::filesystem::file_size(dir.file("m.sns")));
  auto back = read_spill_file(dir.file("m.sns"));
  ASSERT_TRUE(back.ok()) << back.error();
  // Three blocks are written but come back as one, so the checks below are over merged columns.
  EXPECT_EQ(back->blocks.size(), 1u);
  expect_same_frame(frame, *back);
  // Columns without a NULL come back without a validity buffer (also the
  // Decimal column whose one validity buffer held only ones).
  const Block& b = back->blocks[0];
  // f, d, ts, j and dec (1, 4, 5, 6, 7) held no NULL. i, b and s each had NULLs in one block only,
  // yet get a validity buffer over the whole column.
  for (std::size_t c : {1, 4, 5, 6, 7}) EXPECT_FALSE(b.columns[c].validity.has_value()) << c;
  for (std::size_t c : {0, 2, 3}) EXPECT_TRUE(b.columns[c].validity.has_value()) << c;
  EXPECT_EQ(type_name(back->schema->column_types[7]), "Decimal(2)");
}

TEST(SpillFile, BlockSourceAndSinkAgreeWithWholeFileReads) {
  TempDir dir;
  const Frame frame = mixed_frame();
  // Sink: blocks pushed one by one make the same file as a whole-frame write.
  SpillFileSink sink(dir.file("sink.sns"), frame.schema);
  auto src = test::frame_source(frame);
  auto moved = test::pump(*src, sink);
  ASSERT_TRUE(moved.ok()) << moved.error();
  // 19 is 5 + 11 + 3.
  EXPECT_EQ(*moved, 19u);
  ASSERT_TRUE(write_spill_file(frame, dir.file("whole.sns")).ok());
  // The pushed blocks must match the whole-frame write byte for byte.
  EXPECT_EQ(read_file(dir.file("sink.sns")), read_file(dir.file("whole.sns")));
  EXPECT_EQ(sink.bytes_written(), std::filesystem::file_size(dir.file("sink.sns")));
  // Source: blocks of 3, 4 and 8 rows cut the NULL bitmap off byte boundaries.
  for (uint64_t rows : {1, 3, 4, 8, 100}) {
    auto source = open_spill_source(dir.file("whole.sns"), rows);
    ASSERT_TRUE(source.ok()) << source.error();
    auto got = collect_frame(**source);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->blocks.size(), (19 + rows - 1) / rows);
    expect_same_frame(frame, *got);
  }
}

TEST(SpillFile, LayoutOfTextOffsetsNullBitsAndDecimalCode) {
  TempDir dir;
  // The text of two blocks: values of 1, 2 and 0 bytes, then 3 and 1 bytes.
  Frame frame;
  // Block 1 has row 1 of the Decimal NULL; block 2 has no NULL.
  ASSERT_TRUE(add_block(frame, make_block({"s", "v"}, [] {
                std::vector<Column> c;
                c.push_back(make_text_column({"a", "bc", ""}));
                c.push_back(with_validity(make_i64_column(std::vector<int64_t>{1, 2, 3}, ColumnType::decimal(2)), {1, 0, 1}));
                return c;
              }())).ok());
  ASSERT_TRUE(add_block(frame, make_block({"s", "v"}, [] {
                std::vector<Column> c;
                c.push_back(make_text_column({"def", "g"}));
                c.push_back(make_i64_column(std::vector<int64_t>{4, 5}, ColumnType::decimal(2)));
                return c;
              }())).ok());
  ASSERT_TRUE(write_spill_file(frame, dir.file("l.sns")).ok());
  const std::string bytes = read_file(dir.file("l.sns"));
  ASSERT_EQ(bytes.substr(0, 4), "SNS1");
  // The column count is 2, and the row count is 5 over both blocks.
  EXPECT_EQ(le32(bytes, 4), 2u);
  EXPECT_EQ(le64(bytes, 8), 5u);
  EXPECT_EQ(bytes.substr(20, le32(bytes, 16)),
            R"({"column_names":["s","v"],"column_types":["Utf8",{"Decimal":2}]})");
  const uint32_t head_crc = crc32c(bytes.data(), 20 + le32(bytes, 16));
  EXPECT_EQ(le32(bytes, 20 + le32(bytes, 16)), head_crc);
  std::size_t at = records_start(bytes);
  const std::size_t record0 = at;
  EXPECT_EQ(uint8_t(bytes[at]), 3);      // Utf8
  EXPECT_EQ(uint8_t(bytes[at + 1]), 1);  // offsets
  EXPECT_EQ(uint8_t(bytes[at + 2]), 0);  // no NULLs
  // The seven data bytes are all the text of both blocks joined: "a", "bc", "", "def", "g".
  EXPECT_EQ(le64(bytes, at + 3), 7u);
  EXPECT_EQ(bytes.substr(at + 11, 7), "abcdefg");
  // 18 is 3 flag bytes + an 8-byte length + 7 data bytes.
  at += 18;
  EXPECT_EQ(le64(bytes, at), 6u);
  std::vector<uint32_t> offs;
  for (int i = 0; i < 6; ++i) offs.push_back(le32(bytes, at + 8 + 4 * i));
  // Six offsets for five rows: each value's start plus the final end. Block 2's offsets carry on
  // from block 1's 3 bytes.
  EXPECT_EQ(offs, (std::vector<uint32_t>{0, 1, 3, 3, 6, 7}));
  // 8 for the count and 6 × 4 for the offsets.
  at += 8 + 24;
  EXPECT_EQ(le64(bytes, at), 5u);  // col_len
  at += 8;
  // The record's checksum: from the header's and the column's index.
  EXPECT_EQ(le32(bytes, at), crc32c_extend(crc32c_extend_u32(crc32c_extend_u32(0, head_crc), 0),
                                           bytes.data() + record0, at - record0));
  at += 4;
  const std::size_t record1 = at;
  // Type code 0x82 is the Decimal, with no offsets and NULL bits present. Its 40 data bytes are 5
  // rows × 8.
  EXPECT_EQ(uint8_t(bytes[at]), 0x82);
  EXPECT_EQ(uint8_t(bytes[at + 1]), 0);
  EXPECT_EQ(uint8_t(bytes[at + 2]), 1);
  EXPECT_EQ(le64(bytes, at + 3), 40u);
  at += 11 + 40;
  EXPECT_EQ(le64(bytes, at), 1u);          // null_len: one byte for five rows
  // In the file a set bit marks a NULL, the reverse of a validity byte. Block 2's rows add clear
  // bits.
  EXPECT_EQ(uint8_t(bytes[at + 8]), 0x02);  // bit 1 set: row 1 is NULL
  EXPECT_EQ(le64(bytes, at + 9), 5u);
  EXPECT_EQ(le32(bytes, at + 17), crc32c_extend(crc32c_extend_u32(crc32c_extend_u32(0, head_crc), 1),
                                                bytes.data() + record1, at + 17 - record1));
  // The file ends right after the last record's checksum.
  EXPECT_EQ(at + 21, bytes.size());
}

TEST(SpillFile, FrameWithoutBlocksReadsAsOneEmptyBlock) {
  TempDir dir;
  Frame frame;
  frame.schema = std::make_shared<const Schema>(
      schema_from_fields({{"a", ColumnType::int64()}, {"s", ColumnType::utf8()}}));
  ASSERT_TRUE(write_spill_file(frame, dir.file("e.sns")).ok());
  const std::string bytes = read_file(dir.file("e.sns"));
  const std::size_t at = records_start(bytes);
  // The Int64 record has 3 flag bytes, an 8-byte length and no data, so its column length sits at
  // +11. The record ends at +23, after an 8-byte length and a 4-byte checksum.
  EXPECT_EQ(le64(bytes, at + 3), 0u);       // Int64 buf_len
  EXPECT_EQ(le64(bytes, at + 11), 0u);      // its col_len
  EXPECT_EQ(le64(bytes, at + 23 + 3), 0u);  // Utf8 buf_len
  // Even an empty text column stores one offset.
  EXPECT_EQ(le64(bytes, at + 23 + 11), 1u);  // off_count
  EXPECT_EQ(le32(bytes, at + 23 + 19), 0u);  // the single offset 0
  auto back = read_spill_file(dir.file("e.sns"));
  ASSERT_TRUE(back.ok()) << back.error();
  // A file of zero rows reads back as one empty block rather than none.
  EXPECT_EQ(back->total_rows, 0u);
  ASSERT_EQ(back->blocks.size(), 1u);
  EXPECT_EQ(back->blocks[0].columns.size(), 2u);
  EXPECT_EQ(back->schema->column_names, (std::vector<std::string>{"a", "s"}));
}

TEST(SpillFile, HostileFilesFailWithTheFieldThatBreaks) {
  TempDir dir;
  ASSERT_TRUE(write_spill_file(mixed_frame(), dir.file("ok.sns")).ok());
  const std::string good = read_file(dir.file("ok.sns"));
  // Record offsets below are counted from here.
  const std::size_t rec = records_start(good);  // first record: the Int64 column "i"
  // Edits marked `reseal` get their checksums written anew, to reach the
  // structural check behind them.
  struct Damage {
    const char* what;
    std::function<void(std::string&)> edit;
    std::string error;  // expected prefix
    bool reseal = false;
  };
  const Damage cases[] = {
      {"bad magic", [](std::string& s) { s.replace(0, 4, "\x01\x02\x03\x04"); },
       "Invalid spill file magic: [1, 2, 3, 4]"},
      {"earlier layout", [](std::string& s) { s[3] = '0'; }, "Invalid spill file magic: [83, 78, 83, 48]"},
      {"cut inside nrows", [](std::string& s) { s.resize(11); }, "read nrows: failed to fill whole buffer"},
      {"empty file", [](std::string& s) { s.clear(); }, "read magic: failed to fill whole buffer"},
      {"schema length past the end", [](std::string& s) { s[16] = '\xff'; s[17] = '\xff'; s[18] = '\xff'; },
       "read schema: failed to fill whole buffer"},
      {"huge data length", [&](std::string& s) { put64(s, rec + 3, uint64_t{1} << 62); },
       "read buffer: failed to fill whole buffer"},
      {"huge offset count", [&](std::string& s) {
         // The Utf8 column "s" is the fourth record: find it by walking the
         // fixed-width ones (8 + 8 + 1 bytes a row of 19 rows, "i" and "b" with
         // NULL bits, each record ending in its checksum).
         std::size_t at = rec;
         // The "i" record is 11 bytes + 19 × 8 data bytes + an 8-byte NULL length + 3 NULL bytes
         // for 19 rows + an 8-byte column length + a 4-byte checksum.
         at += 11 + 19 * 8 + 8 + 3 + 8 + 4;  // i (with nulls)
         at += 11 + 19 * 8 + 8 + 4;          // f
         at += 11 + 19 + 8 + 3 + 8 + 4;      // b (with nulls)
         // The offset count sits after the record's 11 bytes and its data, whose length is read at
         // at + 3.
         put64(s, at + 11 + le64(s, at + 3), uint64_t{1} << 61);
       },
       "read offsets: failed to fill whole buffer"},
      {"type differs from the schema", [&](std::string& s) { s[rec] = 1; },
       "column 'i' is stored as Float64, its schema says Int64"},
      {"unknown type code", [&](std::string& s) { s[rec] = 9; }, "column 'i' has the unknown type code 9"},
      {"flag byte 2", [&](std::string& s) { s[rec + 2] = 2; }, "column 'i' has the flag bytes 0 and 2"},
      {"trailing byte", [](std::string& s) { s.push_back('x'); }, "1 bytes follow the last column record"},
      {"row count differs", [](std::string& s) { put64(s, 8, 18); }, "spill header checksum mismatch"},
      {"row count differs, resealed", [](std::string& s) { put64(s, 8, 18); },
       "column 'i' holds 152 data bytes for 18 rows", true},
      {"schema not UTF-8", [](std::string& s) { s[21] = '\xff'; }, "schema utf8: ", true},
      {"schema not JSON", [](std::string& s) { s[20] = '['; }, "schema parse: ", true},
      {"header checksum", [](std::string& s) { s[records_start(s) - 1] ^= 1; }, "spill header checksum mismatch"},
      {"a value", [&](std::string& s) { s[rec + 11] ^= 1; }, "column 'i' checksum mismatch"},
      {"a record checksum", [&](std::string& s) { s[rec + 11 + 19 * 8 + 8 + 3 + 8] ^= 0x80; },
       "column 'i' checksum mismatch"},
  };
  for (const Damage& d : cases) {
    std::string bytes = good;
    d.edit(bytes);
    if (d.reseal) reseal_spill(bytes);
    auto r = read_spill_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_FALSE(r.ok()) << d.what;
    // Only a prefix is compared, because the UTF-8 and JSON messages go on with parser text.
    EXPECT_EQ(r.error().substr(0, d.error.size()), d.error) << d.what << ": " << r.error();
    write_file(dir.file("bad.sns"), bytes);
    // Reading the damaged file from disk must fail with the same message as reading it from
    // memory.
    auto f = read_spill_file(dir.file("bad.sns"));
    ASSERT_FALSE(f.ok()) << d.what;
    EXPECT_EQ(f.error(), r.error()) << d.what;
  }
  // Every cut of the file fails (never a frame with fewer rows).
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto r = read_spill_bytes(reinterpret_cast<const uint8_t*>(good.data()), n);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_NE(r.error().find("failed to fill whole buffer"), std::string::npos) << n << ": " << r.error();
  }
}

TEST(SpillFile, TextOffsetsThatFallOrRunPastTheDataAreRefused) {
  TempDir dir;
  ASSERT_TRUE(write_spill_file(frame_of_column("s", make_text_column({"ab", "c", "def"})), dir.file("t.sns")).ok());
  const std::string good = read_file(dir.file("t.sns"));
  // The four offsets start after the 11 record bytes, the 6 data bytes ("abcdef") and the 8-byte
  // offset count.
  const std::size_t offs = records_start(good) + 11 + 6 + 8;  // the four offsets 0, 2, 3, 6
  // A changed offset fails the checksum; written anew, the offsets' own
  // checks still refuse it.
  struct Case {
    uint32_t index, value;
    const char* error;
  } cases[] = {
      {1, 4, "column 's' has falling offsets at row 1"},
      {3, 5, "column 's' has offsets from 0 to 5 over 6 bytes"},
      {0, 1, "column 's' has offsets from 1 to 6 over 6 bytes"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    std::memcpy(bytes.data() + offs + 4 * c.index, &c.value, 4);
    auto unsealed = read_spill_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_FALSE(unsealed.ok());
    // The checksum is checked before the offsets, so the unsealed edit reports only the mismatch.
    EXPECT_EQ(unsealed.error(), "column 's' checksum mismatch");
    reseal_spill(bytes);
    auto r = read_spill_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The resealed file must fail as Corrupt and not as some other error kind.
    EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt);
    // The in-place view checks every offset when it opens.
    auto v = SpillView::over(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), c.error);
  }
}

// A small file of every kind of record: two Int64 columns of one shape
// (records that could trade places), text with NULLs, Boolean, Decimal.
Frame mutation_fixture() {
  std::vector<Column> cols;
  // "salary" and "bonus" are both three Int64 rows, so their records have the same size.
  cols.push_back(make_i64_column(std::vector<int64_t>{1000, 2000, 3000}));
  cols.push_back(make_i64_column(std::vector<int64_t>{999999, 7, -1}));
  // The text data is 2 + 0 + 5 = 7 bytes, with row 1 NULL.
  cols.push_back(with_validity(make_text_column({"ab", "", "\xC3\xA9t\xC3\xA9"}), {1, 0, 1}));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1}));
  cols.push_back(with_validity(make_i64_column(std::vector<int64_t>{12345, 0, -7}, ColumnType::decimal(2)), {1, 1, 0}));
  return frame_of({"salary", "bonus", "s", "b", "dec"}, std::move(cols));
}

// Each reader of a damaged file either refuses it as corrupt or reads
// exactly the frame that was written: the whole-file read, the block
// source and the mapped view.
void check_spill_mutant(const Frame& original, const std::string& what, std::span<const uint8_t> bytes,
                        MutantTally& tally) {
  auto whole = read_spill_bytes(bytes.data(), bytes.size());
  auto view = SpillView::over(bytes.data(), bytes.size());
  // The block source is asked for blocks of two rows, so the three rows span two blocks.
  auto source = open_spill_source_bytes(bytes.data(), bytes.size(), 2);
  ASSERT_EQ(view.ok(), whole.ok()) << what;
  // All three readers must agree on whether the file is accepted.
  ASSERT_EQ(source.ok(), whole.ok()) << what;
  if (!whole.ok()) {
    // A refusal must be Corrupt; any other error kind fails the test.
    ASSERT_EQ(whole.error_kind(), ErrorKind::Corrupt) << what << ": " << whole.error();
    tally.fail();
    return;
  }
  auto streamed = collect_frame(**source);
  ASSERT_TRUE(streamed.ok()) << what;
  // A mutant counts as the same only if both full reads match the original. The view is checked
  // only by its row count.
  tally.read(what, same_content(original, *whole) && same_content(original, *streamed) &&
                       view->rows() == original.total_rows);
}

// Targeted damage to every part of a file: each is refused, with the line
// that names it.
TEST(SpillFile, DamageToAnyPartIsRefused) {
  TempDir dir;
  ASSERT_TRUE(write_spill_file(mutation_fixture(), dir.file("m.sns")).ok());
  const std::string good = read_file(dir.file("m.sns"));
  const std::size_t rec = records_start(good);
  // 47 = 3 flag bytes + an 8-byte length + 24 data bytes (3 rows × 8) + an 8-byte column length +
  // a 4-byte checksum.
  const std::size_t rec_len = 3 + 8 + 24 + 8 + 4;  // either Int64 record
  const std::size_t schema_at = 20;
  const std::string schema = good.substr(schema_at, le32(good, 16));
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"the form mark set back", [](std::string& s) { s[3] = '0'; }, "Invalid spill file magic: [83, 78, 83, 48]"},
      {"column count", [](std::string& s) { s[4] ^= 1; }, "spill header checksum mismatch"},
      {"row count", [](std::string& s) { s[8] ^= 1; }, "spill header checksum mismatch"},
      {"a name in the schema", [&](std::string& s) { s[schema_at + schema.find("salary")] = 'S'; },
       "spill header checksum mismatch"},
      {"two names swapped",
       [&](std::string& s) {
         const std::size_t a = schema_at + schema.find("\"s\""), b = schema_at + schema.find("\"b\"");
         // Swaps the one-letter names "s" and "b" inside their quotes; the schema keeps its
         // length.
         std::swap(s[a + 1], s[b + 1]);
       },
       "spill header checksum mismatch"},
      {"a type in the schema", [&](std::string& s) { s.replace(schema_at + schema.find("Int64"), 5, "Date\""); },
       "spill header checksum mismatch"},
      {"header checksum", [&](std::string& s) { s[rec - 4] ^= 0x10; }, "spill header checksum mismatch"},
      {"a value", [&](std::string& s) { s[rec + 11] ^= 0x01; }, "column 'salary' checksum mismatch"},
      {"a record's checksum", [&](std::string& s) { s[rec + rec_len - 1] ^= 0x01; }, "column 'salary' checksum mismatch"},
      {"the two Int64 records swapped",
       [&](std::string& s) {
         const std::string first = s.substr(rec, rec_len);
         // Both checksums still cover their own bytes. They fail because each seed includes the
         // column index.
         s.replace(rec, rec_len, s.substr(rec + rec_len, rec_len));
         s.replace(rec + rec_len, rec_len, first);
       },
       "column 'salary' checksum mismatch"},
      {"a record from another file", [&](std::string& s) {
         // The same record under another header: its checksum is bound to the header's.
         std::string other = s;
         // Renaming "bonus" and resealing gives a header with a valid checksum. The records kept
         // from `s` were sealed against the old header checksum.
         other[schema_at + schema.find("bonus")] = 'B';
         reseal_spill(other);
         s = other.substr(0, rec) + s.substr(rec);
       },
       "column 'salary' checksum mismatch"},
      {"NULL bits", [&](std::string& s) { s[s.size() - 4 - 8 - 1] ^= 0x02; }, "column 'dec' checksum mismatch"},
      {"a text offset", [&](std::string& s) { s[rec + 2 * rec_len + 11 + 7 + 8 + 4] ^= 0x01; }, "column 's' checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.edit(bytes);
    // Every edit must actually change the bytes, so no case passes with the good file.
    ASSERT_NE(bytes, good);
    auto r = read_spill_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt);
  }
}

// No damaged file reads as other content: every byte flipped, and a few
// thousand seeded random mutants.
TEST(SpillFile, MutantsFailOrReadTheSameFrame) {
  TempDir dir;
  const Frame original = mutation_fixture();
  ASSERT_TRUE(write_spill_file(original, dir.file("m.sns")).ok());
  const std::string good = read_file(dir.file("m.sns"));
  MutantTally tally;
  // A fixed seed makes every run draw the same 3000 random mutants.
  for_each_mutant({reinterpret_cast<const uint8_t*>(good.data()), good.size()}, 0x5EED5, 3000,
                  [&](const std::string& what, std::span<const uint8_t> bytes) {
                    check_spill_mutant(original, what, bytes, tally);
                  });
  EXPECT_EQ(tally.different, 0) << tally.summary();
  // Byte flips alone give two failures per byte if refused, so more than 3000 failures is
  // expected.
  EXPECT_GT(tally.failed, 3000) << tally.summary();
}

// The mapped view hands out the same values, texts and NULLs as a whole-file
// read; a missing or empty file fails as opening does.
TEST(SpillFile, ViewReadsTheRecordsInPlace) {
  TempDir dir;
  const Frame frame = mixed_frame();
  ASSERT_TRUE(write_spill_file(frame, dir.file("m.sns")).ok());
  auto back = read_spill_file(dir.file("m.sns"));
  auto view = SpillView::open(dir.file("m.sns"));
  ASSERT_TRUE(back.ok() && view.ok()) << (view.ok() ? back.error() : view.error());
  ASSERT_EQ(view->rows(), back->total_rows);
  EXPECT_EQ(view->schema()->column_names, back->schema->column_names);
  const Block& b = back->blocks[0];
  for (std::size_t c = 0; c < b.columns.size(); ++c) {
    const Column& col = b.columns[c];
    SCOPED_TRACE(c);
    // The view gives a NULL pointer exactly when the whole-file read has no validity buffer.
    EXPECT_EQ(view->nulls(c) != nullptr, col.validity.has_value());
    for (uint64_t r = 0; r < view->rows(); ++r) {
      if (const uint8_t* m = view->nulls(c)) {
        // In the view a set bit means NULL, so it is compared with is_valid inverted.
        EXPECT_EQ(((m[r / 8] >> (r % 8)) & 1) == 0, col.is_valid(r)) << r;
      }
      if (col.dtype.is_variable()) {
        uint32_t o[2];
        // Offsets r and r + 1 are read together as 8 bytes, giving the value's start and end.
        std::memcpy(o, view->offsets(c) + r * 4, 8);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(view->data(c)) + o[0], o[1] - o[0]), col.text(r)) << r;
      } else if (col.dtype.is_boolean()) {
        EXPECT_EQ(view->data(c)[r] != 0, col.data[r] != 0) << r;
      } else {
        // Fixed-width values are compared as raw 8-byte slots.
        EXPECT_EQ(std::memcmp(view->data(c) + r * 8, col.data.data() + r * 8, 8), 0) << r;
      }
    }
  }
  auto missing = SpillView::open(dir.file("none.sns"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_kind(), ErrorKind::NotFound);
  write_file(dir.file("empty.sns"), "");
  auto empty = SpillView::open(dir.file("empty.sns"));
  ASSERT_FALSE(empty.ok());
  // An empty file fails with the same message the whole-file reader gives.
  EXPECT_EQ(empty.error(), "read magic: failed to fill whole buffer");
}

TEST(SpillFile, OpenAndCreateFailuresCarryTheSystemReason) {
  TempDir dir;
  auto missing = read_spill_file(dir.file("none.sns"));
  ASSERT_FALSE(missing.ok());
  // The message carries the system's text and error number after the operation's name.
  EXPECT_EQ(missing.error(), "spill open: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error_kind(), ErrorKind::NotFound);
  auto directory = read_spill_file(dir.path().string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "spill open: Is a directory (os error 21)");
  // A missing parent directory makes creation fail as NotFound.
  auto create = write_spill_file(mixed_frame(), dir.file("no/such/dir/x.sns"));
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error(), "spill create: No such file or directory (os error 2)");
  EXPECT_EQ(create.error_kind(), ErrorKind::NotFound);
}

TEST(ScratchDir, PrivateAndRemovedWithEverythingInIt) {
  TempDir root;
  std::string path;
  {
    auto d = ScratchDir::create(root.path().string());
    ASSERT_TRUE(d.ok()) << d.error();
    path = d->path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read, write or enter the directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(path.rfind(root.path().string() + "/sorvan-spill-", 0), 0u);
    write_file(d->file("a.sns"), "x");
    // A second directory under the same root gets a different path.
    auto other = ScratchDir::create(root.path().string());
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->path(), path);
  }
  // Leaving the scope removes each directory along with the file inside it, so the root is left
  // empty.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
  // A root that does not exist fails with the "spill directory: " prefix.
  auto bad = ScratchDir::create(root.file("missing"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("spill directory: ", 0), 0u) << bad.error();
}
