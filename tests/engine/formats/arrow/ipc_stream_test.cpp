/*
 * Tests the Arrow IPC stream codec in both directions. Frames built from Blocks of Columns are
 * encoded with frame_to_ipc_bytes, frame_to_ipc_buffer or the piecewise IpcStreamEncoder, and
 * ipc_bytes_to_frame decodes them, optionally under a memory budget and with DecodeNotes.
 * Round-trip tests compare dtypes, values and validity after decode. Later tests build streams by
 * hand with the fixture's message builders and expect malformed, oversized or unsupported input to
 * fail with an exact error line instead of allocating or crashing. Budget tests rely on one
 * FixedDecodeBudget being charged across every batch and name of a stream, and staying charged
 * after the decode returns.
 */
#include "engine/formats/arrow/ipc_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "engine/formats/arrow/flatbuf.h"
#include "formats/arrow/ipc_fixture.h"
#include "test_util.h"

namespace sorvan {
using test::append_message;
using test::batch;
using test::one_field_schema;
using test::starts_with;
using test::validity_of;
using test::with_validity;
namespace {

// Names and columns pair by position: names[i] labels cols[i].
Block block_of(std::vector<std::string> names, std::vector<Column> cols) {
  return make_block(std::move(names), std::move(cols));
}

// Starts from empty_frame and appends each block through add_block; a refused block raises a
// non-fatal failure and the loop goes on, so later assertions report what the frame actually
// holds.
Frame frame_of(std::vector<Block> blocks) {
  Frame f = empty_frame();
  for (auto& b : blocks) EXPECT_TRUE(add_block(f, std::move(b)).ok());
  return f;
}

// Encodes, then decodes; each failed step is a non-fatal failure carrying its error text. A failed
// decode yields empty_frame, so the caller's size assertions report the mismatch rather than
// reading a failed result.
Frame round_trip(const Frame& f) {
  auto bytes = frame_to_ipc_bytes(f);
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  auto back = ipc_bytes_to_frame(*bytes);
  EXPECT_TRUE(back.ok()) << back.error();
  return back.ok() ? std::move(back).value() : empty_frame();
}

// The acceptance frame: every type with NULLs, NaN as a value, Date -1, a text
// column of empty strings.
TEST(IpcStream, RoundTripKeepsValuesAndNullsOfEveryType) {
  // Seven columns of three rows in the order the names below give: int64, float64, boolean, text,
  // date, timestamp and json. The NaN in row 0 of the float column is marked valid below, so it
  // has to come back as a value.
  std::vector<Column> cols = test::plain_type_columns(
      {1, 0, 3}, {std::nan(""), 0.0, 2.5}, {1, 0, 1}, {"a", "", "ü€𝄞"}, {-1, 0, 19000}, {-5, 0, 1700000000000000},
      {"{\"k\":1}", "", "[]"});
  // In each list 1 is valid and 0 is NULL. The NULL rows fall at different positions in different
  // columns, so a bitmap attached to the wrong column would show.
  cols[0] = with_validity(std::move(cols[0]), {1, 0, 1});
  cols[1] = with_validity(std::move(cols[1]), {1, 0, 1});
  // The boolean NULL sits on row 0, whose value is 1. The decoded bitmap therefore cannot simply
  // mirror the values.
  cols[2] = with_validity(std::move(cols[2]), {0, 1, 1});
  cols[3] = with_validity(std::move(cols[3]), {1, 1, 0});
  cols[4] = with_validity(std::move(cols[4]), {1, 0, 1});
  // The timestamp NULL hides the negative value -5 in row 0.
  cols[5] = with_validity(std::move(cols[5]), {0, 1, 1});
  cols[6] = with_validity(std::move(cols[6]), {1, 0, 1});
  // An eighth column of only empty strings with no validity bitmap; it must come back with no
  // bitmap and three empty values.
  cols.push_back(make_text_column({"", "", ""}));
  Frame f = frame_of({block_of({"i", "f", "b", "s", "d", "ts", "js", "empty"}, std::move(cols))});

  Frame back = round_trip(f);
  ASSERT_EQ(back.blocks.size(), 1u);
  ASSERT_EQ(back.total_rows, 3u);
  const auto& c = back.blocks[0].columns;
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(back.blocks[0].column_names,
            (std::vector<std::string>{"i", "f", "b", "s", "d", "ts", "js", "empty"}));

  EXPECT_EQ(c[0].dtype, ColumnType::int64());
  // validity_of lists one 1 or 0 per row, the same shape as the lists passed to with_validity.
  EXPECT_EQ(validity_of(c[0]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(c[0].value_at<int64_t>(0), 1);
  EXPECT_EQ(c[0].value_at<int64_t>(2), 3);

  EXPECT_EQ(c[1].dtype, ColumnType::float64());
  EXPECT_EQ(validity_of(c[1]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_TRUE(std::isnan(c[1].value_at<double>(0))) << "a NaN is a value, not a NULL";
  EXPECT_EQ(c[1].value_at<double>(2), 2.5);

  EXPECT_EQ(c[2].dtype, ColumnType::boolean());
  EXPECT_EQ(validity_of(c[2]), (std::vector<uint8_t>{0, 1, 1}));
  // Decoded booleans take one byte per row in data. Row 0 is NULL, so only rows 1 and 2 are
  // compared.
  EXPECT_EQ(c[2].data[1], 0);
  EXPECT_EQ(c[2].data[2], 1);

  EXPECT_EQ(c[3].dtype, ColumnType::utf8());
  EXPECT_EQ(validity_of(c[3]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(c[3].text(0), "a");
  EXPECT_EQ(c[3].text(1), "");
  // The input row 2 held "ü€𝄞" but is NULL, so after decode it reads as empty text.
  EXPECT_EQ(c[3].text(2), "") << "a NULL row holds no bytes";

  EXPECT_EQ(c[4].dtype, ColumnType::date());
  EXPECT_EQ(validity_of(c[4]), (std::vector<uint8_t>{1, 0, 1}));
  // Day -1, the day before 1970-01-01, fits the 32-bit day encoding that the date test below
  // exercises.
  EXPECT_EQ(c[4].value_at<int64_t>(0), -1);
  EXPECT_EQ(c[4].value_at<int64_t>(2), 19000);

  EXPECT_EQ(c[5].dtype, ColumnType::timestamp());
  EXPECT_EQ(validity_of(c[5]), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(c[5].value_at<int64_t>(1), 0);
  EXPECT_EQ(c[5].value_at<int64_t>(2), 1700000000000000);

  // The json type is not kept: the round trip returns a plain utf8 column.
  EXPECT_EQ(c[6].dtype, ColumnType::utf8()) << "Json travels as Utf8";
  EXPECT_EQ(validity_of(c[6]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(c[6].text(0), "{\"k\":1}");
  EXPECT_EQ(c[6].text(2), "[]");

  EXPECT_EQ(c[7].dtype, ColumnType::utf8());
  // A column with no NULLs comes back without a validity buffer at all.
  EXPECT_FALSE(c[7].validity);
  EXPECT_EQ(test::text_values(c[7]), (std::vector<std::string>{"", "", ""}));
  // check() verifies each decoded column's own invariants.
  for (const Column& col : c) EXPECT_TRUE(col.check().ok()) << col.check().error();
}

// The schema message of a stream and the end marker after it: a stream
// with a schema and no record batch.
std::vector<uint8_t> schema_only(const std::vector<uint8_t>& stream) {
  // Assumes the stream opens with its schema message: 4 marker bytes, a 4-byte metadata length at
  // offset 4, then that many bytes of metadata and no body. The first message therefore ends at 8
  // + meta; for meta = 120 the kept prefix is bytes 0..127.
  uint32_t meta = 0;
  // memcpy reads the length without an unaligned load.
  std::memcpy(&meta, stream.data() + 4, 4);
  std::vector<uint8_t> out(stream.begin(), stream.begin() + 8 + meta);
  // Appends the continuation marker followed by a zero length, which the Arrow stream format reads
  // as the end of the stream. With meta = 120 the result is 136 bytes.
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}) out.push_back(b);
  return out;
}

// A stream whose batches hold no rows gives its schema's columns with no
// rows; one whose schema has no fields gives no columns.
TEST(IpcStream, StreamsWithoutRowsKeepTheSchemasColumns) {
  // A frame with no blocks and no schema columns gives back the same: no blocks, no names, zero
  // rows.
  Frame none = round_trip(empty_frame());
  EXPECT_TRUE(none.blocks.empty());
  EXPECT_TRUE(none.schema->column_names.empty());
  EXPECT_EQ(none.total_rows, 0u);

  // A frame with columns but no block is sent with its schema's columns.
  Frame no_blocks = empty_frame();
  // The schema is set directly with no block behind it; its names and types alone must survive the
  // trip.
  auto schema = std::make_shared<Schema>();
  schema->column_names = {"id", "name"};
  schema->column_types = {ColumnType::int64(), ColumnType::utf8()};
  no_blocks.schema = schema;
  Frame kept = round_trip(no_blocks);
  EXPECT_EQ(kept.total_rows, 0u);
  EXPECT_EQ(kept.schema->column_names, schema->column_names);
  EXPECT_EQ(kept.schema->column_types, schema->column_types);

  // "dec" is a decimal(2) column; the cases below expect it back as float64, and "js" back as
  // utf8.
  const std::vector<std::string> names = {"i", "f", "b", "s", "d", "ts", "js", "dec"};
  // Empty lists give zero-row columns of the seven plain types.
  std::vector<Column> cols = test::plain_type_columns({}, {}, {}, {}, {}, {}, {});
  cols.push_back(make_i64_column(std::vector<int64_t>{}, ColumnType::decimal(2)));
  // One block of eight zero-row columns. Its stream is the schema followed by a batch of no rows,
  // and schema_only below trims that batch away.
  const Frame empty_block = frame_of({block_of(names, std::move(cols))});
  auto stream = frame_to_ipc_bytes(empty_block);
  ASSERT_TRUE(stream.ok()) << stream.error();
  // Two zero-row blocks with one int column.
  Frame two_empty = frame_of({block_of({"x"}, {make_i64_column(std::vector<int64_t>{})}),
                              block_of({"x"}, {make_i64_column(std::vector<int64_t>{})})});
  auto two = frame_to_ipc_bytes(two_empty);
  ASSERT_TRUE(two.ok());
  // Each case pairs stream bytes with the names and types the decode must report. The types also
  // record the mappings decimal to float64 and json to utf8.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<std::string> names;
    std::vector<ColumnType> types;
  } cases[] = {
      {"a schema alone", schema_only(*stream), names,
       {ColumnType::int64(), ColumnType::float64(), ColumnType::boolean(), ColumnType::utf8(), ColumnType::date(),
        ColumnType::timestamp(), ColumnType::utf8(), ColumnType::float64()}},
      {"one batch of no rows", *stream, names,
       {ColumnType::int64(), ColumnType::float64(), ColumnType::boolean(), ColumnType::utf8(), ColumnType::date(),
        ColumnType::timestamp(), ColumnType::utf8(), ColumnType::float64()}},
      {"two batches of no rows", *two, {"x"}, {ColumnType::int64()}},
  };
  // Each case must decode to exactly one zero-row block, even the stream that carries a schema and
  // no batch. The decoded frame must then re-encode with the same columns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto back = ipc_bytes_to_frame(c.bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->total_rows, 0u);
    // A single empty block is expected whether the stream has zero, one or two batches of no rows,
    // so callers always find the columns in blocks[0].
    ASSERT_EQ(back->blocks.size(), 1u);
    EXPECT_EQ(back->blocks[0].rows, 0u);
    EXPECT_EQ(back->schema->column_names, c.names);
    EXPECT_EQ(back->schema->column_types, c.types);
    for (const Column& col : back->blocks[0].columns) {
      // Every decoded column has len 0 and still passes check().
      EXPECT_EQ(col.len, 0u);
      EXPECT_TRUE(col.check().ok()) << col.check().error();
    }
    // What decodes encodes again to the same columns.
    Frame again = round_trip(*back);
    EXPECT_EQ(again.schema->column_names, c.names);
    EXPECT_EQ(again.schema->column_types, c.types);
  }
}

TEST(IpcStream, BlocksStayBlocksAndColumnsWithoutNullsGetNoValidity) {
  // Three blocks, the middle one with no rows.
  Frame f = frame_of({block_of({"n", "s"}, {make_i64_column(std::vector<int64_t>{1, 2}), make_text_column({"a", "b"})}),
                      block_of({"n", "s"}, {make_i64_column(std::vector<int64_t>{}), make_text_column({})}),
                      block_of({"n", "s"}, {make_i64_column(std::vector<int64_t>{3}), make_text_column({"c"})})});
  Frame back = round_trip(f);
  // The empty middle block is not kept, so the third block's row 3 turns up in blocks[1] and the
  // total stays 3.
  ASSERT_EQ(back.blocks.size(), 2u);
  EXPECT_EQ(back.total_rows, 3u);
  EXPECT_EQ(test::i64_values(back.blocks[1].columns[0]), (std::vector<int64_t>{3}));
  // Neither column has a NULL in any block, so no validity buffer is produced for any of them.
  for (const auto& b : back.blocks)
    for (const auto& c : b.columns) EXPECT_FALSE(c.validity);
}

// The stream in library memory is written byte for byte, padding included,
// over memory that still holds older bytes (a freed block of the same size
// is handed out again first).
TEST(IpcStream, StreamInLibraryMemoryIsTheSameBytes) {
  // The same seven types as the acceptance test, without the NaN. Only three columns get NULLs, so
  // columns with and without bitmaps mix in one batch.
  std::vector<Column> every = test::plain_type_columns({1, 0, 3}, {0.5, 0.0, 2.5}, {1, 0, 1}, {"a", "", "xyz"},
                                                       {-1, 0, 19000}, {-5, 0, 17}, {"{}", "", "[1]"});
  every[0] = with_validity(std::move(every[0]), {1, 0, 1});
  every[2] = with_validity(std::move(every[2]), {0, 1, 1});
  every[3] = with_validity(std::move(every[3]), {1, 1, 0});
  // 13 rows make the bit-packed boolean values span two bytes with the second only partly used, so
  // the unused bits and the padding after them must match too. Rows 0, 3, 6, 9 and 12 are true.
  std::vector<uint8_t> bits(13);
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i % 3 == 0);
  const struct {
    const char* what;
    Frame frame;
  } cases[] = {
      {"every type with NULLs, 3 rows", frame_of({block_of({"i", "f", "b", "s", "d", "ts", "js"}, std::move(every))})},
      {"13 booleans and 13 texts", frame_of({block_of({"b", "s"}, {make_bool_column(bits),
                                                                  make_text_column(std::vector<std::string>(13, "ab"))})})},
      {"text without rows", frame_of({block_of({"s"}, {make_text_column({})})})},
      {"two blocks", frame_of({block_of({"n"}, {make_i64_column(std::vector<int64_t>{7})}),
                               block_of({"n"}, {make_i64_column(std::vector<int64_t>{8, 9})})})},
      {"no blocks", empty_frame()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto want = frame_to_ipc_bytes(c.frame);
    ASSERT_TRUE(want.ok()) << want.error();
    {
      // The buffer is filled with a nonzero byte and freed at the end of the scope, so the
      // allocation below can reuse memory that does not already hold zeros.
      ByteBuffer dirty(want->size(), uint8_t{0xA5});
    }
    // Encodes straight into library memory rather than a std::vector.
    auto got = frame_to_ipc_buffer(c.frame);
    ASSERT_TRUE(got.ok()) << got.error();
    // The comparison is byte for byte, not decoded values, so any padding byte left unwritten
    // fails here.
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), *want);
  }
}

// Written piece by piece, in pieces of any size, the stream is the same
// bytes: every type, NULLs, decimals, repaired columns, text whose offsets do
// not start at 0, bitmaps cut inside a byte.
TEST(IpcStream, StreamedPieceByPieceIsTheSameBytes) {
  std::vector<Column> every = test::plain_type_columns({1, 0, 3}, {0.5, 0.0, 2.5}, {1, 0, 1}, {"a", "", "xyz"},
                                                       {-1, 0, 19000}, {-5, 0, 17}, {"{}", "", "[1]"});
  // Every plain column gets a NULL on row 1.
  for (auto& c : every) c = with_validity(std::move(c), {1, 0, 1});
  // A decimal(2) column with its NULL on row 2, so decimal conversion is exercised alongside a
  // bitmap.
  every.push_back(with_validity(make_i64_column(std::vector<int64_t>{12345, -5, 7}, ColumnType::decimal(2)), {1, 1, 0}));
  // 1001 rows are 125 full bytes plus one bit, so both bitmaps end with a byte cut after its first
  // bit.
  std::vector<uint8_t> bits(1001), valid(1001);
  // Rows where i % 7 == 0 are NULL and rows where i % 3 == 0 are true; row 21 is both, row 0 too.
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i % 3 == 0), valid[i] = i % 7 != 0;
  // Rows "ab", "c", "def" whose offsets start at 4, past text no row holds.
  Column shifted = make_text_column({"skip", "ab", "c", "def"});
  // The offsets make "skip" (bytes 0..3) unreachable: row 0 is bytes 4..6 "ab", row 1 is 6..7 "c",
  // row 2 is 7..10 "def".
  shifted.offsets.emplace(Buffer<uint32_t>{4, 6, 7, 10});
  // len 3 drops the fourth offset pair from the column.
  shifted.len = 3;
  Column bad_text = make_text_column({"ok", "x"});
  // Byte 1 of the packed text "okx" is the 'k' of row 0; overwriting it leaves that row invalid
  // UTF-8.
  bad_text.data[1] = 0xFF;
  // Built by hand and not through add_block: the int column holds 1 value for a block of 2 rows,
  // and the text is damaged, so the encoder has to repair both.
  Block broken;
  broken.column_names = {"i", "t"};
  broken.columns.push_back(make_i64_column(std::vector<int64_t>{7}));
  broken.columns.push_back(std::move(bad_text));
  broken.rows = 2;
  Frame repaired = empty_frame();
  repaired.blocks.push_back(std::move(broken));
  // total_rows is set by hand because add_block is bypassed.
  repaired.total_rows = 2;
  std::vector<std::pair<const char*, Frame>> cases;
  cases.emplace_back("every type with NULLs", frame_of({block_of({"i", "f", "b", "s", "d", "ts", "js", "dec"},
                                                                 std::move(every))}));
  cases.emplace_back("1001 booleans with NULLs", frame_of({block_of({"b"}, {with_validity(make_bool_column(bits), valid)})}));
  cases.emplace_back("text from offset 4", frame_of({block_of({"s"}, {std::move(shifted)})}));
  cases.emplace_back("columns that need repair", std::move(repaired));
  cases.emplace_back("blocks with and without rows",
                     frame_of({block_of({"n"}, {make_i64_column(std::vector<int64_t>{7})}),
                               block_of({"n"}, {make_i64_column(std::vector<int64_t>{})}),
                               block_of({"n"}, {make_i64_column(std::vector<int64_t>{8, 9})})}));
  cases.emplace_back("no blocks", empty_frame());
  for (auto& [what, frame] : cases) {
    SCOPED_TRACE(what);
    auto want = frame_to_ipc_bytes(frame);
    ASSERT_TRUE(want.ok()) << want.error();
    // One shared const copy of the frame feeds every encoder in the inner loop.
    auto shared = std::make_shared<const Frame>(frame);
    // Piece sizes 1, 3 and 7 cut through words, offsets and bitmap bytes. 4096 and the whole size
    // cover large pieces and a single piece.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, want->size()}) {
      auto enc = IpcStreamEncoder::make(shared);
      ASSERT_TRUE(enc.ok()) << enc.error();
      // The encoder knows the full stream size before writing anything, and it must equal the
      // one-shot encoding's size.
      ASSERT_EQ((*enc)->size(), want->size());
      std::vector<uint8_t> got;
      // Each next() is expected to fill its whole span and advance written() by that much. The
      // last request is shortened to what remains: a 100-byte stream in pieces of 7 takes 14
      // pieces of 7 and one of 2.
      while ((*enc)->written() < (*enc)->size()) {
        std::vector<uint8_t> part(std::min<uint64_t>(piece, (*enc)->size() - (*enc)->written()));
        (*enc)->next(part);
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_TRUE(got == *want) << "pieces of " << piece;
    }
  }
  // cases[3] is the repaired frame.
  auto enc = IpcStreamEncoder::make(std::make_shared<const Frame>(cases[3].second));
  ASSERT_TRUE(enc.ok());
  // held_bytes includes the repaired copies the encoder keeps of damaged columns, so it is
  // positive for this frame.
  EXPECT_GT((*enc)->held_bytes(), 0u) << "the repaired copies count";
}

TEST(IpcStream, DecimalTravelsAsItsValueInFloat64) {
  // decimal(2) stores scaled integers: 12345 means 123.45 and -5 means -0.05. The 0 in row 2 is
  // NULL.
  Column d = make_i64_column(std::vector<int64_t>{12345, -5, 0}, ColumnType::decimal(2));
  d = with_validity(std::move(d), {1, 1, 0});
  Frame back = round_trip(frame_of({block_of({"price"}, {std::move(d)})}));
  ASSERT_EQ(back.blocks.size(), 1u);
  const Column& c = back.blocks[0].columns[0];
  // On the wire a decimal becomes its value in float64, so it decodes as float64, not as decimal.
  EXPECT_EQ(c.dtype, ColumnType::float64());
  EXPECT_DOUBLE_EQ(c.value_at<double>(0), 123.45);
  EXPECT_DOUBLE_EQ(c.value_at<double>(1), -0.05);
  EXPECT_EQ(validity_of(c), (std::vector<uint8_t>{1, 1, 0}));
}

// A Date travels as 32-bit days: the range's ends and NULL rows (whatever
// their slot holds) go through; a day beyond it is refused with its row,
// never cut.
TEST(IpcStream, DatesBeyondThirtyTwoBitsAreRefusedNotCut) {
  // lo and hi are the ends of int32. 1 << 40 sits in row 2, which is NULL, so its slot is not
  // range-checked.
  const int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  Column ok = with_validity(make_i64_column(std::vector<int64_t>{lo, hi, int64_t{1} << 40}, ColumnType::date()), {1, 1, 0});
  Frame back = round_trip(frame_of({block_of({"d"}, {std::move(ok)})}));
  ASSERT_EQ(back.blocks.size(), 1u);
  EXPECT_EQ(back.blocks[0].columns[0].value_at<int64_t>(0), lo);
  EXPECT_EQ(back.blocks[0].columns[0].value_at<int64_t>(1), hi);

  // The row is the frame's: the second block's second row is row 5.
  for (const int64_t day : {hi + 1, lo - 1, int64_t{99999999999}}) {
    // Wraps values as a date column without validity.
    auto dates = [](std::vector<int64_t> v) { return make_i64_column(v, ColumnType::date()); };
    auto bytes = frame_to_ipc_bytes(frame_of({block_of({"d"}, {dates({0, 1, 2})}), block_of({"d"}, {dates({0, day})})}));
    // Each out-of-range day makes the whole encode fail; no truncated value is written.
    ASSERT_FALSE(bytes.ok()) << day;
    EXPECT_EQ(bytes.error(), fmt::format("RecordBatch build: column 'd' row 5: the date {} days from 1970-01-01 is "
                                         "outside what an Arrow Date32 can hold", day));
  }
}

// Columns that break their own invariants still encode every row: missing
// values are NULL, text without offsets is empty, damaged UTF-8 is repaired.
TEST(IpcStream, InconsistentColumnsEncodeEveryRow) {
  // One value for a two-row block, so row 1 has no value at all.
  Column short_ints = make_i64_column(std::vector<int64_t>{7});
  // A utf8 column constructed without any offsets.
  Column no_offsets(ColumnType::utf8());
  Column bad_text = make_text_column({"ok", "x"});
  bad_text.data[1] = 0xFF;  // "o\xFF"
  Block b;
  b.column_names = {"i", "s", "t"};
  b.columns.push_back(std::move(short_ints));
  b.columns.push_back(std::move(no_offsets));
  b.columns.push_back(std::move(bad_text));
  b.rows = 2;
  Frame f = empty_frame();
  f.blocks.push_back(std::move(b));
  f.total_rows = 2;
  Frame back = round_trip(f);
  ASSERT_EQ(back.blocks.size(), 1u);
  const auto& c = back.blocks[0].columns;
  // The missing int row comes back as NULL, and the present value 7 is kept.
  EXPECT_EQ(validity_of(c[0]), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(c[0].value_at<int64_t>(0), 7);
  // Text without offsets comes back as two empty strings, not as NULLs.
  EXPECT_EQ(test::text_values(c[1]), (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(c[1].validity);
  // The bad byte becomes the three-byte UTF-8 form of U+FFFD, and the rest of the row is kept.
  EXPECT_EQ(test::text_values(c[2]), (std::vector<std::string>{"o\xEF\xBF\xBD", "x"}));
}

// Two columns against one name; the encoder refuses it and names block 0 with both counts.
TEST(IpcStream, BlockWithMoreColumnsThanNamesIsABuildError) {
  Block b;
  b.column_names = {"a"};
  b.columns.push_back(make_i64_column(std::vector<int64_t>{1}));
  b.columns.push_back(make_i64_column(std::vector<int64_t>{2}));
  b.rows = 1;
  Frame f = empty_frame();
  f.blocks.push_back(std::move(b));
  auto r = frame_to_ipc_bytes(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "RecordBatch build: block 0 has 2 columns but 1 names");
}

// --- hostile streams -----------------------------------------------------------

std::vector<uint8_t> sample_stream() {
  // A known-good two-row stream, an int column n and a text column s holding "abc" and "de", used
  // as the base for the corruption tests below.
  Column s = make_text_column({"abc", "de"});
  Frame f = frame_of({block_of({"n", "s"}, {make_i64_column(std::vector<int64_t>{10, 20}), std::move(s)})});
  auto bytes = frame_to_ipc_bytes(f);
  EXPECT_TRUE(bytes.ok());
  return *bytes;
}

TEST(IpcStream, BytesThatAreNoStreamFailAtTheReader) {
  // Empty input, too few bytes, and 64 bytes that are no stream all have to be refused by the
  // reader stage.
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      {1, 2, 3},
      std::vector<uint8_t>(64, 0xAB),
      {0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0x7F},  // 2 GB of metadata announced
      {0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0},  // root offset far out
  };
  for (const auto& in : inputs) {
    auto r = ipc_bytes_to_frame(in);
    ASSERT_FALSE(r.ok());
    // Every refusal carries the reader-stage prefix.
    EXPECT_TRUE(starts_with(r.error(), "IPC reader: ")) << r.error();
  }
}

TEST(IpcStream, EveryTruncationFailsCleanlyOrEndsAtAMessage) {
  const std::vector<uint8_t> full = sample_stream();
  // Tries every prefix of the stream, from 0 bytes up to one byte short of the whole.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = ipc_bytes_to_frame(std::span(full.data(), n));
    // A cut that happens to fall on a message boundary reads as a shorter complete stream. It can
    // then hold at most the 2 rows of the full stream.
    if (r.ok()) {
      // Only a cut right after a whole message reads as a stream's end.
      EXPECT_LE(r->total_rows, 2u);
      continue;
    }
    // Any other cut fails in the reader or in the batch stage, each told apart by its prefix.
    EXPECT_TRUE(starts_with(r.error(), "IPC reader: ") || starts_with(r.error(), "IPC read batch: ")) << r.error();
  }
  // And each byte flipped: never a crash, and any frame that comes out is
  // sound (text a flip damaged is repaired, with its line).
  test::stderr_of([&] {
    for (std::size_t i = 0; i < full.size(); ++i) {
      std::vector<uint8_t> bad = full;
      // XOR with a nonzero mask always changes the byte, so each position is damaged exactly once.
      bad[i] ^= 0xA5;
      auto r = ipc_bytes_to_frame(bad);
      // A flip may still decode, for instance inside text bytes. Then every column must pass
      // check().
      if (r.ok()) {
        for (const auto& b : r->blocks)
          for (const auto& c : b.columns) EXPECT_TRUE(c.check().ok()) << "byte " << i << ": " << c.check().error();
      }
    }
  });
}

TEST(IpcStream, TextOffsetsOutsideTheirDataAreRefused) {
  const std::vector<uint8_t> full = sample_stream();
  const uint8_t offsets[] = {0, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0};
  // Finds the text column's offset buffer in the body by its exact bytes; pos is where its first
  // 32-bit word starts.
  auto at = std::search(full.begin(), full.end(), std::begin(offsets), std::end(offsets));
  ASSERT_NE(at, full.end());
  const std::size_t pos = static_cast<std::size_t>(at - full.begin());
  struct Case {
    std::size_t word;
    uint32_t value;
    std::string_view error;
  };
  // Each case overwrites one offset word. The range errors name the first and last offsets, so
  // with word 1 set to 9 those stay 0..5 inside the data and the refusal is for the drop from 9 to
  // 5. Word 0 set to all ones is read as -1.
  for (const Case& c : {Case{2, 0x7FFFFFF0u, "IPC read batch: column 's': offsets 0..2147483632 outside its 5 bytes of text"},
                        Case{1, 4u, ""}, Case{1, 9u, "IPC read batch: column 's': offsets decrease"},
                        Case{0, 0xFFFFFFFFu, "IPC read batch: column 's': offsets -1..5 outside its 5 bytes of text"}}) {
    std::vector<uint8_t> bad = full;
    // memcpy writes the word in host byte order, the same order the std::search bytes were matched
    // in.
    std::memcpy(bad.data() + pos + 4 * c.word, &c.value, 4);
    auto r = ipc_bytes_to_frame(bad);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();  // "abcd" + "e": still inside the data
      EXPECT_EQ(test::text_values(r->blocks[0].columns[1]), (std::vector<std::string>{"abcd", "e"}));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(IpcStream, AnnouncedSizesAboveTheCapAreRefusedBeforeAllocating) {
  // A body larger than the cap (which the schema's field fits).
  std::vector<uint8_t> big;
  // A one-field Bool schema with its type id given as a number.
  append_message(big, one_field_schema(6 /* Bool */));
  append_message(big, batch(8, {8, 0}, {0, 0, 0, 1}, 4096), 4096);
  // The limit of 1024 is below the 4096-byte body announced, so the batch fails before its body is
  // allocated. The error names the message's byte offset.
  auto small = ipc_bytes_to_frame(big, 1024);
  ASSERT_FALSE(small.ok());
  EXPECT_TRUE(starts_with(small.error(), "IPC read batch: message at byte ")) << small.error();
  EXPECT_NE(small.error().find("above the limit of 1024"), std::string::npos) << small.error();

  // A node count that does not match the batch.
  std::vector<uint8_t> t;
  append_message(t, one_field_schema(6 /* Bool */));
  append_message(t, batch(3, {4, 0}, {0, 0, 0, 8}, 8), 8);
  auto mismatch = ipc_bytes_to_frame(t);
  ASSERT_FALSE(mismatch.ok());
  // The field node announces 4 rows against a batch of 3, and the column is refused by name.
  EXPECT_EQ(mismatch.error(), "IPC read batch: column 'x' has 4 rows in a batch of 3");
}

// A Bool column takes a bit a row on the wire and a byte decoded, its
// validity the same: batches that each fit the budget are refused once,
// together, they would pass it, before anything is allocated for that batch.
TEST(IpcStream, OneBudgetHoldsForTheWholeStream) {
  // 8000 bool rows pack into 8000 / 8 = 1000 bytes per buffer on the wire, but decode to 8000
  // bytes of values plus 8000 of validity, 16000 per batch.
  const int64_t rows = 8000;  // 1000 bytes of values, 1000 of validity
  std::vector<uint8_t> s;
  append_message(s, one_field_schema(6 /* Bool */));
  for (int k = 0; k < 6; ++k) {
    // The message itself carries no body bytes; the next line appends the 2000-byte body of both
    // buffers.
    append_message(s, batch(rows, {rows, 1}, {0, 1000, 1000, 1000}, 2000), 0);
    // All-ones bytes make every row true and valid.
    s.resize(s.size() + 2000, 0xFF);
  }
  // Each batch decodes to 16000 bytes; six take 96000, beside what the
  // schema and the six blocks keep (a schema alone keeps it for one block).
  std::vector<uint8_t> alone;
  append_message(alone, one_field_schema(6));
  // A separate budget measures what the schema message alone takes.
  FixedDecodeBudget schema_budget(1 << 20);
  ASSERT_TRUE(ipc_bytes_to_frame(alone, schema_budget).ok());
  // The schema's charge already covers one block's record, so five more complete the six blocks;
  // kept is everything besides the 96000 value bytes.
  const uint64_t kept = schema_budget.taken() + 5 * block_record_bytes({"x"});
  // Checks that the schema charges more than one block record, so kept is more than the block
  // records alone.
  ASSERT_GT(schema_budget.taken(), block_record_bytes({"x"}));
  // Exactly 96000 + kept succeeds.
  auto whole = ipc_bytes_to_frame(s, 96000 + kept);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->total_rows, 6u * rows);
  // With 90000 the sixth batch would pass the budget. The error names the 8000-row batch and its
  // byte offset.
  auto r = ipc_bytes_to_frame(s, 90000);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "IPC read batch: record batch of 8000 rows at byte ")) << r.error();
  EXPECT_NE(r.error().find("would take the decoded stream past its memory budget of 90000 bytes"),
            std::string::npos) << r.error();
  // One byte under the exact total fails, so the block records are part of the charge and not
  // slack.
  auto just_short = ipc_bytes_to_frame(s, 96000 + kept - 1);
  EXPECT_FALSE(just_short.ok()) << "what the blocks keep counts";
  // A budget shared by two streams holds for both together.
  FixedDecodeBudget shared(150000);
  // The first decode leaves 96000 + kept taken on the shared budget after it returns.
  ASSERT_TRUE(ipc_bytes_to_frame(s, shared).ok());
  EXPECT_EQ(shared.taken(), 96000u + kept);
  // The charge of the first decode is not released, so the second decode of the same stream no
  // longer fits in 150000.
  EXPECT_FALSE(ipc_bytes_to_frame(s, shared).ok());
}

// Column names are kept by the field list, the frame's schema and every
// block: a long name repeated by many small batches is charged each time, and
// a stream whose names pass the budget fails with one line.
TEST(IpcStream, ColumnNamesCountAgainstTheBudget) {
  // A 64 KiB name: 65536 bytes.
  const std::string name(64 << 10, 'n');
  const std::vector<uint8_t> schema =
      test::schema_of([&](fb::Builder& b) { return std::vector<fb::Ref>{test::plain_field(b, name, 6 /* Bool */)}; });
  // Builds a stream of the long-named Bool schema, then `batches` one-row batches each followed by
  // an 8-byte body of 0x01 bytes, then the end marker.
  auto stream_of = [&](int batches) {
    std::vector<uint8_t> s;
    append_message(s, schema);
    for (int k = 0; k < batches; ++k) {
      append_message(s, batch(1, {1, 0}, {0, 0, 0, 1}, 8), 0);
      s.resize(s.size() + 8, 0x01);
    }
    test::append_end(s);
    return s;
  };
  // What each decoded block keeps for the long name.
  const uint64_t per_block = block_record_bytes({name});
  struct Case {
    const char* what;
    int batches;
    uint64_t budget;
    std::string error;  // empty: decodes
  };
  // With a budget of exactly 65536 the schema alone already passes it, since its name takes the
  // whole 65536 bytes before anything else is counted. Ten blocks fit in 13 block records' worth;
  // a hundred do not, because the same name is charged again for each block.
  const Case cases[] = {
      {"the schema alone passes", 0, 64 << 10, "IPC reader: a schema of 1 fields with 65536 bytes of names would "
                                               "take the decoded stream past its memory budget of 65536 bytes"},
      {"ten blocks fit", 10, 13 * per_block, ""},
      {"a hundred blocks do not", 100, 13 * per_block, "IPC read batch: record batch of 1 rows at byte "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = ipc_bytes_to_frame(stream_of(c.batches), c.budget);
    if (c.error.empty()) {
      ASSERT_TRUE(f.ok()) << f.error();
      EXPECT_EQ(f->total_rows, static_cast<uint64_t>(c.batches));
      EXPECT_EQ(f->blocks.size(), static_cast<std::size_t>(c.batches));
      continue;
    }
    ASSERT_FALSE(f.ok());
    // Only the prefix is compared; the batch error goes on with a byte offset.
    EXPECT_TRUE(starts_with(f.error(), c.error)) << f.error();
    // The error stays short even though the name is 65536 bytes.
    EXPECT_LT(f.error().size(), 200u) << "the refusal does not repeat the name";
  }
}

// Text that is not valid UTF-8 is repaired and counted per column over the
// whole stream (not per batch), dictionary rows by the value they use; the
// decode without notes prints one line per such column.
TEST(IpcStream, RepairedTextIsCountedPerColumnForTheStream) {
  std::vector<uint8_t> s;
  append_message(s, one_field_schema(5 /* Utf8 */));
  // In this batch "\xFF\xFE" and the cut-off "\xC3" are 2 bad values; "ok" is valid.
  test::append_text_batch(s, {"\xFF\xFE", "ok", "\xC3"});
  // In this batch the three-byte value is 1 bad value and "\xC3\xA9" is valid, so the stream has 3
  // bad values in total.
  test::append_text_batch(s, {"\xED\xA0\x80", "fine", "\xC3\xA9"});
  test::append_end(s);

  FixedDecodeBudget budget(1 << 20);
  DecodeNotes notes;
  std::string err;
  auto f = test::captured(err, [&] { return ipc_bytes_to_frame(s, budget, notes); });
  ASSERT_TRUE(f.ok()) << f.error();
  // When notes are passed nothing is printed; the counts go to the notes instead.
  EXPECT_EQ(err, "") << "with notes the caller reports";
  // repaired() holds one count per column, and this schema has one column.
  EXPECT_EQ(notes.repaired(), (std::vector<uint64_t>{3}));
  // Each bad byte of "\xFF\xFE" becomes its own U+FFFD.
  EXPECT_EQ(test::text_values(f->blocks[0].columns[0]),
            (std::vector<std::string>{"\xEF\xBF\xBD\xEF\xBF\xBD", "ok", "\xEF\xBF\xBD"}));
  EXPECT_EQ(test::text_values(f->blocks[1].columns[0]),
            (std::vector<std::string>{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "fine", "\xC3\xA9"}));
  // Two pieces of one stream gathered in one notes object.
  ASSERT_TRUE(ipc_bytes_to_frame(s, budget, notes).ok());
  // Counts add up in the same notes object: 3 + 3 = 6.
  EXPECT_EQ(notes.repaired(), (std::vector<uint64_t>{6}));

  // Without notes the decode prints one line for the column, with its count of 3 for this stream.
  auto alone = test::captured(err, [&] { return ipc_bytes_to_frame(s); });
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(err, "[SorvaN Core] IPC column 'x': 3 values were not valid UTF-8 and were repaired (U+FFFD)\n");

  // Valid text prints nothing; a dictionary value repaired counts for each
  // row that uses it.
  const std::vector<uint8_t> dict_schema =
      test::schema_of([](fb::Builder& b) { return std::vector<fb::Ref>{test::dictionary_field(b, "s", 7, 8)}; });
  std::vector<uint8_t> d;
  append_message(d, dict_schema);
  // Dictionary 7 holds "a" at index 0 and the bad "\xFF" at index 1.
  test::append_dictionary(d, 7, {"a", "\xFF"});
  // Rows 0 and 2 use the bad index 1, so 2 repairs; -1 is a NULL row and counts nothing.
  test::append_indices(d, {1, 0, 1, -1});
  // The delta appends "\xC3" as index 2.
  test::append_dictionary(d, 7, {"\xC3"}, /*delta=*/true);
  // Index 2 and index 1 are both bad values, adding 2 for a total of 4.
  test::append_indices(d, {2, 1, 0});
  test::append_end(d);
  DecodeNotes dict_notes;
  auto df = test::captured(err, [&] { return ipc_bytes_to_frame(d, budget, dict_notes); });
  ASSERT_TRUE(df.ok()) << df.error();
  EXPECT_EQ(dict_notes.repaired(), (std::vector<uint64_t>{4}));
  // The second block: index 2 and index 1 repaired, index 0 "a" as is.
  EXPECT_EQ(test::text_values(df->blocks[1].columns[0]),
            (std::vector<std::string>{"\xEF\xBF\xBD", "\xEF\xBF\xBD", "a"}));
  // The valid text of sample_stream prints nothing without notes.
  auto clean = test::captured(err, [&] { return ipc_bytes_to_frame(sample_stream()); });
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(err, "");
}

TEST(IpcStream, CompressedBatchesAndMissingBuffersAreRefused) {
  std::vector<uint8_t> s;
  append_message(s, one_field_schema(6 /* Bool */));
  // The batch carries a compression flag, and it is refused as a whole.
  append_message(s, batch(1, {1, 0}, {0, 0, 0, 8}, 8, /*compressed=*/true), 8);
  auto r = ipc_bytes_to_frame(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "IPC read batch: compressed record batches are not supported");

  std::vector<uint8_t> t;
  append_message(t, one_field_schema(5 /* Utf8 */));
  append_message(t, batch(1, {1, 0}, {0, 0, 0, 8}, 8), 8);  // two of the three buffers
  auto missing = ipc_bytes_to_frame(t);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "IPC read batch: record batch has 2 buffers, its fields need more");

  std::vector<uint8_t> u;
  append_message(u, one_field_schema(5));
  // The third buffer starts at byte 8 with length 1 << 20, far past the 16-byte body; the error
  // shows it as offset plus length.
  append_message(u, batch(1, {1, 0}, {0, 0, 0, 8, 8, 1 << 20}, 16), 16);  // text buffer past the body
  auto outside = ipc_bytes_to_frame(u);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "IPC read batch: column 'x': buffer 8..+1048576 outside the body of 16 bytes");
}

// Types no column holds, each named in the line; the schema is refused
// before any batch is read.
TEST(IpcStream, UnknownAndUnmappedTypesAreRefusedByName) {
  std::vector<uint8_t> s;
  // 99 is outside Arrow's type union, so the field is refused at the schema.
  append_message(s, one_field_schema(99));
  auto r = ipc_bytes_to_frame(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "IPC reader: field type 99 is not an Arrow type");

  // A field of the type id with an empty type table (the format's defaults).
  const std::pair<uint8_t, const char*> refused[] = {
      {1, "Null"}, {2, "UInt of 0 bits"}, {4, "Binary"}, {7, "Decimal128(0, 0)"}, {9, "Time32(ms)"},
      {11, "Interval"}, {12, "List"}, {13, "Struct"}, {15, "FixedSizeBinary(0)"}, {18, "Duration(ms)"},
      {19, "LargeBinary"}, {22, "RunEndEncoded"}, {23, "BinaryView"}, {24, "Utf8View"},
  };
  // Only a schema is appended, so each refusal comes from the schema stage.
  for (const auto& [id, name] : refused) {
    std::vector<uint8_t> t;
    append_message(t, one_field_schema(id));
    auto f = ipc_bytes_to_frame(t);
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_EQ(f.error(), std::string("IPC reader: column 'x' has the Arrow type ") + name +
                             ", which no column type holds");
  }
  // The defaults of the mapped ones: Float16, Date64, Timestamp(s).
  for (const auto& [id, type] : {std::pair<uint8_t, ColumnType>{3, ColumnType::float64()},
                                 {8, ColumnType::date()}, {10, ColumnType::timestamp()}}) {
    std::vector<uint8_t> t;
    append_message(t, one_field_schema(id));
    auto f = ipc_bytes_to_frame(t);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->schema->column_types, std::vector<ColumnType>{type});
  }
}

// Rows of a Null column cost no body bytes: a stream of a few hundred bytes
// announcing 6 x 100 M of them is refused at its schema, nothing allocated.
TEST(IpcStream, ManyRowsOfANullColumnAreRefusedAtTheSchema) {
  std::vector<uint8_t> s;
  append_message(s, one_field_schema(1 /* Null */));
  // Six batches of 100000000 rows each with an empty body; the refusal comes from the Null field
  // in the schema before any of them is read.
  for (int k = 0; k < 6; ++k) append_message(s, batch(100000000, {100000000, 100000000}, {}, 0));
  auto r = ipc_bytes_to_frame(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "IPC reader: column 'x' has the Arrow type Null, which no column type holds");
}

// Values a column type cannot hold fail with a line naming column, value and row.
TEST(IpcStream, ValuesOutsideTheColumnTypeAreRefused) {
  // Builds a schema message of one field "x" whose type table holds only the 16-bit param. The
  // cases use it as the Timestamp unit (0 seconds, 1 milliseconds, 3 nanoseconds) and as the Date
  // unit (1 milliseconds, so Date64).
  auto typed_schema = [](uint8_t type_id, int16_t param) {
    fb::Builder b;
    fb::Ref f = b.table();
    b.add_ref(f, 0, b.string("x"));
    b.add_u8(f, 1, 1);
    b.add_u8(f, 2, type_id);
    fb::Ref t = b.table();
    b.add_i16(t, 0, param);
    b.add_ref(f, 3, t);
    b.add_ref(f, 5, b.ref_vector({}));
    fb::Ref sc = b.table();
    b.add_ref(sc, 1, b.ref_vector({f}));
    fb::Ref m = b.table();
    b.add_i16(m, 0, 4);
    b.add_u8(m, 1, 1);
    b.add_ref(m, 2, sc);
    return b.finish(m);
  };
  struct Case {
    uint8_t type_id;
    int16_t param;
    int64_t value;
    const char* error;  // empty: read as `want`
    int64_t want;
  };
  // Timestamps are converted to microseconds. Seconds and milliseconds that overflow are refused.
  // Nanoseconds are rounded down: -1 ns and -1000 ns give -1 µs, and 999 ns gives 0. Date64 must
  // be whole days: -86400000 ms is day -1, while -1 ms is refused.
  const Case cases[] = {
      {10, 0, INT64_MAX / 1000, "IPC read batch: column 'x': Timestamp(s) value 9223372036854775 in row 2 is outside "
                                "the range of microseconds", 0},
      {10, 1, INT64_MIN / 10, "IPC read batch: column 'x': Timestamp(ms) value -922337203685477580 in row 2 is "
                              "outside the range of microseconds", 0},
      {10, 3, -1, "", -1},
      {10, 3, -1000, "", -1},
      {10, 3, 999, "", 0},
      {8, 1, -86400000, "", -1},
      {8, 1, -1, "IPC read batch: column 'x': Date64 value -1 in row 2 is not a whole day", 0},
      {8, 1, int64_t{4294967296} * 86400000, "IPC read batch: column 'x': Date64 value 371085174374400000 in row 2 is "
                                             "outside the range of dates", 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> s;
    append_message(s, typed_schema(c.type_id, c.param));
    // A two-row batch whose 16-byte body is appended by hand below, with 0 for row 1 and the case
    // value for row 2 counted from 1.
    append_message(s, batch(2, {2, 0}, {0, 0, 0, 16}, 16), 0);
    const int64_t values[2] = {0, c.value};
    // The values go in host byte order, as the decoder reads them as 64-bit words.
    const auto* p = reinterpret_cast<const uint8_t*>(values);
    s.insert(s.end(), p, p + 16);
    auto f = ipc_bytes_to_frame(s);
    if (*c.error) {
      ASSERT_FALSE(f.ok()) << c.value;
      EXPECT_EQ(f.error(), c.error);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error();
    // Index 1 holds the converted case value.
    EXPECT_EQ(f->blocks[0].columns[0].value_at<int64_t>(1), c.want) << c.value;
  }
}

// Dictionary-encoded text written by hand: values, deltas, replacements,
// and the lies a dictionary stream can tell.
TEST(IpcStream, DictionariesAreFollowedAndCheckedAgainstTheirIndices) {
  const std::vector<uint8_t> schema =
      test::schema_of([](fb::Builder& b) { return std::vector<fb::Ref>{test::dictionary_field(b, "s", 7, 8)}; });
  // Wraps a body between the dictionary schema and the end marker.
  auto stream = [&](const std::function<void(std::vector<uint8_t>&)>& body) {
    std::vector<uint8_t> s;
    append_message(s, schema);
    body(s);
    test::append_end(s);
    return s;
  };
  // Renders NULL rows as "null" so a row list shows both values and NULLs.
  auto rows = [](const Column& c) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < c.len; ++i) out.push_back(c.is_valid(i) ? std::string(c.text(i)) : "null");
    return out;
  };
  auto good = ipc_bytes_to_frame(stream([](std::vector<uint8_t>& s) {
    // Dictionary 7 starts as "a", "b"; indices 0, -1, 1 read a, null, b.
    test::append_dictionary(s, 7, {"a", "b"});
    test::append_indices(s, {0, -1, 1});
    // The delta adds "c" as index 2, so the next batch can mix old and new values.
    test::append_dictionary(s, 7, {"c"}, /*delta=*/true);
    test::append_indices(s, {2, 0});
    // A dictionary without delta replaces the values, so index 0 now means "z".
    test::append_dictionary(s, 7, {"z"});
    test::append_indices(s, {0});
  }));
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_EQ(good->blocks.size(), 3u);
  EXPECT_EQ(rows(good->blocks[0].columns[0]), (std::vector<std::string>{"a", "null", "b"}));
  EXPECT_EQ(rows(good->blocks[1].columns[0]), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(rows(good->blocks[2].columns[0]), (std::vector<std::string>{"z"}));
  // Every row NULL needs no dictionary.
  auto nulls = ipc_bytes_to_frame(stream([](std::vector<uint8_t>& s) { test::append_indices(s, {-1, -1}); }));
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_EQ(rows(nulls->blocks[0].columns[0]), (std::vector<std::string>{"null", "null"}));

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> body;
    std::string error;
  };
  const std::string big(1 << 20, 'x');
  // Each body breaks one rule the decoder checks. The row number in the first error counts from 1.
  // The last stream is about 1 MiB, but its 100 references to one 1 MiB value would decode to 100
  // MiB, past the 16 MiB budget.
  const Case cases[] = {
      {"index past the values",
       [](std::vector<uint8_t>& s) {
         test::append_dictionary(s, 7, {"a"});
         test::append_indices(s, {0, 1});
       },
       "IPC read batch: column 's': dictionary index 1 in row 2 lies outside its 1 values"},
      {"no dictionary yet",
       [](std::vector<uint8_t>& s) { test::append_indices(s, {0}); },
       "IPC read batch: column 's': no dictionary (id 7) came before its batch"},
      {"a delta first",
       [](std::vector<uint8_t>& s) { test::append_dictionary(s, 7, {"a"}, true); },
       "IPC read batch: delta of dictionary 7 before the dictionary"},
      {"a dictionary no column uses",
       [](std::vector<uint8_t>& s) { test::append_dictionary(s, 8, {"a"}); },
       "IPC read batch: dictionary batch 8 that no column uses"},
      {"one value of 1 MiB, 100 rows of it",
       [&](std::vector<uint8_t>& s) {
         test::append_dictionary(s, 7, {big});
         test::append_indices(s, std::vector<int8_t>(100, 0));
       },
       "IPC read batch: record batch of 100 rows at byte 1048960 would take the decoded stream past its memory "
       "budget of 16777216 bytes"},
  };
  for (const Case& c : cases) {
    // Every case decodes under a 16 MiB budget, the 16777216 bytes in the last error.
    auto f = ipc_bytes_to_frame(stream(c.body), std::size_t{16} << 20);
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_EQ(f.error(), c.error) << c.what;
  }
  // The schema says whether batches need dictionaries first.
  EXPECT_TRUE(*ipc_stream_has_dictionaries(schema_only(stream([](std::vector<uint8_t>&) {}))));
  EXPECT_FALSE(*ipc_stream_has_dictionaries(sample_stream()));
}

}  // namespace
}  // namespace sorvan
