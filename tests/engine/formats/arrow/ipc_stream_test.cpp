#include "engine/formats/arrow/ipc_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/formats/arrow/flatbuf.h"
#include "test_util.h"

namespace sorvan {
using test::starts_with;
using test::validity_of;
using test::with_validity;
namespace {

Block block_of(std::vector<std::string> names, std::vector<Column> cols) {
  return make_block(std::move(names), std::move(cols));
}

Frame frame_of(std::vector<Block> blocks) {
  Frame f = empty_frame();
  for (auto& b : blocks) EXPECT_TRUE(add_block(f, std::move(b)).ok());
  return f;
}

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
  std::vector<Column> cols = test::plain_type_columns(
      {1, 0, 3}, {std::nan(""), 0.0, 2.5}, {1, 0, 1}, {"a", "", "ü€𝄞"}, {-1, 0, 19000}, {-5, 0, 1700000000000000},
      {"{\"k\":1}", "", "[]"});
  cols[0] = with_validity(std::move(cols[0]), {1, 0, 1});
  cols[1] = with_validity(std::move(cols[1]), {1, 0, 1});
  cols[2] = with_validity(std::move(cols[2]), {0, 1, 1});
  cols[3] = with_validity(std::move(cols[3]), {1, 1, 0});
  cols[4] = with_validity(std::move(cols[4]), {1, 0, 1});
  cols[5] = with_validity(std::move(cols[5]), {0, 1, 1});
  cols[6] = with_validity(std::move(cols[6]), {1, 0, 1});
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
  EXPECT_EQ(validity_of(c[0]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(c[0].value_at<int64_t>(0), 1);
  EXPECT_EQ(c[0].value_at<int64_t>(2), 3);

  EXPECT_EQ(c[1].dtype, ColumnType::float64());
  EXPECT_EQ(validity_of(c[1]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_TRUE(std::isnan(c[1].value_at<double>(0))) << "a NaN is a value, not a NULL";
  EXPECT_EQ(c[1].value_at<double>(2), 2.5);

  EXPECT_EQ(c[2].dtype, ColumnType::boolean());
  EXPECT_EQ(validity_of(c[2]), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(c[2].data[1], 0);
  EXPECT_EQ(c[2].data[2], 1);

  EXPECT_EQ(c[3].dtype, ColumnType::utf8());
  EXPECT_EQ(validity_of(c[3]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(c[3].text(0), "a");
  EXPECT_EQ(c[3].text(1), "");
  EXPECT_EQ(c[3].text(2), "") << "a NULL row holds no bytes";

  EXPECT_EQ(c[4].dtype, ColumnType::date());
  EXPECT_EQ(validity_of(c[4]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(c[4].value_at<int64_t>(0), -1);
  EXPECT_EQ(c[4].value_at<int64_t>(2), 19000);

  EXPECT_EQ(c[5].dtype, ColumnType::timestamp());
  EXPECT_EQ(validity_of(c[5]), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(c[5].value_at<int64_t>(1), 0);
  EXPECT_EQ(c[5].value_at<int64_t>(2), 1700000000000000);

  EXPECT_EQ(c[6].dtype, ColumnType::utf8()) << "Json travels as Utf8";
  EXPECT_EQ(validity_of(c[6]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(c[6].text(0), "{\"k\":1}");
  EXPECT_EQ(c[6].text(2), "[]");

  EXPECT_EQ(c[7].dtype, ColumnType::utf8());
  EXPECT_FALSE(c[7].validity);
  EXPECT_EQ(test::text_values(c[7]), (std::vector<std::string>{"", "", ""}));
  for (const Column& col : c) EXPECT_TRUE(col.check().ok()) << col.check().error();
}

// The schema message of a stream and the end marker after it: a stream
// with a schema and no record batch.
std::vector<uint8_t> schema_only(const std::vector<uint8_t>& stream) {
  uint32_t meta = 0;
  std::memcpy(&meta, stream.data() + 4, 4);
  std::vector<uint8_t> out(stream.begin(), stream.begin() + 8 + meta);
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}) out.push_back(b);
  return out;
}

// A stream whose batches hold no rows gives its schema's columns with no
// rows; one whose schema has no fields gives no columns.
TEST(IpcStream, StreamsWithoutRowsKeepTheSchemasColumns) {
  Frame none = round_trip(empty_frame());
  EXPECT_TRUE(none.blocks.empty());
  EXPECT_TRUE(none.schema->column_names.empty());
  EXPECT_EQ(none.total_rows, 0u);

  // A frame with columns but no block is sent with its schema's columns.
  Frame no_blocks = empty_frame();
  auto schema = std::make_shared<Schema>();
  schema->column_names = {"id", "name"};
  schema->column_types = {ColumnType::int64(), ColumnType::utf8()};
  no_blocks.schema = schema;
  Frame kept = round_trip(no_blocks);
  EXPECT_EQ(kept.total_rows, 0u);
  EXPECT_EQ(kept.schema->column_names, schema->column_names);
  EXPECT_EQ(kept.schema->column_types, schema->column_types);

  const std::vector<std::string> names = {"i", "f", "b", "s", "d", "ts", "js", "dec"};
  std::vector<Column> cols = test::plain_type_columns({}, {}, {}, {}, {}, {}, {});
  cols.push_back(make_i64_column(std::vector<int64_t>{}, ColumnType::decimal(2)));
  const Frame empty_block = frame_of({block_of(names, std::move(cols))});
  auto stream = frame_to_ipc_bytes(empty_block);
  ASSERT_TRUE(stream.ok()) << stream.error();
  Frame two_empty = frame_of({block_of({"x"}, {make_i64_column(std::vector<int64_t>{})}),
                              block_of({"x"}, {make_i64_column(std::vector<int64_t>{})})});
  auto two = frame_to_ipc_bytes(two_empty);
  ASSERT_TRUE(two.ok());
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto back = ipc_bytes_to_frame(c.bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->total_rows, 0u);
    ASSERT_EQ(back->blocks.size(), 1u);
    EXPECT_EQ(back->blocks[0].rows, 0u);
    EXPECT_EQ(back->schema->column_names, c.names);
    EXPECT_EQ(back->schema->column_types, c.types);
    for (const Column& col : back->blocks[0].columns) {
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
  Frame f = frame_of({block_of({"n", "s"}, {make_i64_column(std::vector<int64_t>{1, 2}), make_text_column({"a", "b"})}),
                      block_of({"n", "s"}, {make_i64_column(std::vector<int64_t>{}), make_text_column({})}),
                      block_of({"n", "s"}, {make_i64_column(std::vector<int64_t>{3}), make_text_column({"c"})})});
  Frame back = round_trip(f);
  ASSERT_EQ(back.blocks.size(), 2u);
  EXPECT_EQ(back.total_rows, 3u);
  EXPECT_EQ(test::i64_values(back.blocks[1].columns[0]), (std::vector<int64_t>{3}));
  for (const auto& b : back.blocks)
    for (const auto& c : b.columns) EXPECT_FALSE(c.validity);
}

// The stream in library memory is written byte for byte, padding included,
// over memory that still holds older bytes (a freed block of the same size
// is handed out again first).
TEST(IpcStream, StreamInLibraryMemoryIsTheSameBytes) {
  std::vector<Column> every = test::plain_type_columns({1, 0, 3}, {0.5, 0.0, 2.5}, {1, 0, 1}, {"a", "", "xyz"},
                                                       {-1, 0, 19000}, {-5, 0, 17}, {"{}", "", "[1]"});
  every[0] = with_validity(std::move(every[0]), {1, 0, 1});
  every[2] = with_validity(std::move(every[2]), {0, 1, 1});
  every[3] = with_validity(std::move(every[3]), {1, 1, 0});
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
      ByteBuffer dirty(want->size(), uint8_t{0xA5});
    }
    auto got = frame_to_ipc_buffer(c.frame);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), *want);
  }
}

TEST(IpcStream, DecimalTravelsAsItsValueInFloat64) {
  Column d = make_i64_column(std::vector<int64_t>{12345, -5, 0}, ColumnType::decimal(2));
  d = with_validity(std::move(d), {1, 1, 0});
  Frame back = round_trip(frame_of({block_of({"price"}, {std::move(d)})}));
  ASSERT_EQ(back.blocks.size(), 1u);
  const Column& c = back.blocks[0].columns[0];
  EXPECT_EQ(c.dtype, ColumnType::float64());
  EXPECT_DOUBLE_EQ(c.value_at<double>(0), 123.45);
  EXPECT_DOUBLE_EQ(c.value_at<double>(1), -0.05);
  EXPECT_EQ(validity_of(c), (std::vector<uint8_t>{1, 1, 0}));
}

// Columns that break their own invariants still encode every row: missing
// values are NULL, text without offsets is empty, damaged UTF-8 is repaired.
TEST(IpcStream, InconsistentColumnsEncodeEveryRow) {
  Column short_ints = make_i64_column(std::vector<int64_t>{7});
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
  EXPECT_EQ(validity_of(c[0]), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(c[0].value_at<int64_t>(0), 7);
  EXPECT_EQ(test::text_values(c[1]), (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(c[1].validity);
  EXPECT_EQ(test::text_values(c[2]), (std::vector<std::string>{"o\xEF\xBF\xBD", "x"}));
}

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
  Column s = make_text_column({"abc", "de"});
  Frame f = frame_of({block_of({"n", "s"}, {make_i64_column(std::vector<int64_t>{10, 20}), std::move(s)})});
  auto bytes = frame_to_ipc_bytes(f);
  EXPECT_TRUE(bytes.ok());
  return *bytes;
}

// One encapsulated message: continuation, length, flatbuffer, body.
void append_message(std::vector<uint8_t>& out, const std::vector<uint8_t>& meta, std::size_t body = 0) {
  const uint32_t head[2] = {0xFFFFFFFFu, static_cast<uint32_t>(meta.size())};
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(head), reinterpret_cast<const uint8_t*>(head) + 8);
  out.insert(out.end(), meta.begin(), meta.end());
  out.resize(out.size() + body, 0);
}

// A schema of one field of the given Arrow type id (its type table empty).
std::vector<uint8_t> one_field_schema(uint8_t type_id) {
  fb::Builder b;
  fb::Ref f = b.table();
  b.add_ref(f, 0, b.string("x"));
  b.add_u8(f, 1, 1);
  b.add_u8(f, 2, type_id);
  b.add_ref(f, 3, b.table());
  b.add_ref(f, 5, b.ref_vector({}));
  fb::Ref s = b.table();
  b.add_ref(s, 1, b.ref_vector({f}));
  fb::Ref m = b.table();
  b.add_i16(m, 0, 4);
  b.add_u8(m, 1, 1);
  b.add_ref(m, 2, s);
  return b.finish(m);
}

// A record batch of `rows` rows with the given field nodes and buffers.
std::vector<uint8_t> batch(int64_t rows, std::vector<int64_t> nodes, std::vector<int64_t> buffers,
                           int64_t body, bool compressed = false) {
  fb::Builder b;
  fb::Ref rb = b.table();
  b.add_i64(rb, 0, rows);
  b.add_ref(rb, 1, b.bytes_vector(nodes.data(), 16, nodes.size() / 2));
  b.add_ref(rb, 2, b.bytes_vector(buffers.data(), 16, buffers.size() / 2));
  if (compressed) {
    fb::Ref c = b.table();
    b.add_u8(c, 0, 0);
    b.add_ref(rb, 3, c);
  }
  fb::Ref m = b.table();
  b.add_i16(m, 0, 4);
  b.add_u8(m, 1, 3);
  b.add_ref(m, 2, rb);
  b.add_i64(m, 3, body);
  return b.finish(m);
}

TEST(IpcStream, BytesThatAreNoStreamFailAtTheReader) {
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
    EXPECT_TRUE(starts_with(r.error(), "IPC reader: ")) << r.error();
  }
}

TEST(IpcStream, EveryTruncationFailsCleanlyOrEndsAtAMessage) {
  const std::vector<uint8_t> full = sample_stream();
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = ipc_bytes_to_frame(std::span(full.data(), n));
    if (r.ok()) {
      // Only a cut right after a whole message reads as a stream's end.
      EXPECT_LE(r->total_rows, 2u);
      continue;
    }
    EXPECT_TRUE(starts_with(r.error(), "IPC reader: ") || starts_with(r.error(), "IPC read batch: ")) << r.error();
  }
  // And each byte flipped: never a crash, and any frame that comes out is sound.
  for (std::size_t i = 0; i < full.size(); ++i) {
    std::vector<uint8_t> bad = full;
    bad[i] ^= 0xA5;
    auto r = ipc_bytes_to_frame(bad);
    if (r.ok()) {
      for (const auto& b : r->blocks)
        for (const auto& c : b.columns) EXPECT_TRUE(c.check().ok()) << "byte " << i << ": " << c.check().error();
    }
  }
}

TEST(IpcStream, TextOffsetsOutsideTheirDataAreRefused) {
  const std::vector<uint8_t> full = sample_stream();
  const uint8_t offsets[] = {0, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0};
  auto at = std::search(full.begin(), full.end(), std::begin(offsets), std::end(offsets));
  ASSERT_NE(at, full.end());
  const std::size_t pos = static_cast<std::size_t>(at - full.begin());
  struct Case {
    std::size_t word;
    uint32_t value;
    std::string_view error;
  };
  for (const Case& c : {Case{2, 0x7FFFFFF0u, "IPC read batch: column 's': offsets 0..2147483632 outside its 5 bytes of text"},
                        Case{1, 4u, ""}, Case{1, 9u, "IPC read batch: column 's': offsets decrease"},
                        Case{0, 0xFFFFFFFFu, "IPC read batch: column 's': offsets -1..5 outside its 5 bytes of text"}}) {
    std::vector<uint8_t> bad = full;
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
  // A body larger than the cap.
  const std::vector<uint8_t> full = sample_stream();
  auto small = ipc_bytes_to_frame(full, 16);
  ASSERT_FALSE(small.ok());
  EXPECT_TRUE(starts_with(small.error(), "IPC read batch: message at byte ")) << small.error();
  EXPECT_NE(small.error().find("above the limit of 16"), std::string::npos) << small.error();

  // A batch of 2^40 rows of a type read as empty text: nothing in the body
  // backs the rows, so only the cap stops a 4 TB allocation.
  std::vector<uint8_t> s;
  append_message(s, one_field_schema(1 /* Null */));
  const int64_t huge = int64_t{1} << 40;
  append_message(s, batch(huge, {huge, 0}, {}, 0));
  auto r = ipc_bytes_to_frame(s, 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "IPC read batch: record batch of 1099511627776 rows would take more than the limit of "
                       "1048576 bytes");

  // A node count that does not match the batch.
  std::vector<uint8_t> t;
  append_message(t, one_field_schema(1));
  append_message(t, batch(3, {4, 0}, {}, 0));
  auto mismatch = ipc_bytes_to_frame(t);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "IPC read batch: column 'x' has 4 rows in a batch of 3");
}

TEST(IpcStream, CompressedBatchesAndMissingBuffersAreRefused) {
  std::vector<uint8_t> s;
  append_message(s, one_field_schema(2 /* Int, no width: read as empty text */));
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
  append_message(u, batch(1, {1, 0}, {0, 0, 0, 8, 8, 1 << 20}, 16), 16);  // text buffer past the body
  auto outside = ipc_bytes_to_frame(u);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "IPC read batch: column 'x': buffer 8..+1048576 outside the body of 16 bytes");
}

TEST(IpcStream, UnknownTypeIdsAndDeepNestingAreRefused) {
  std::vector<uint8_t> s;
  append_message(s, one_field_schema(99));
  auto r = ipc_bytes_to_frame(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "IPC reader: field type 99 is not an Arrow type");

  // A struct field nested 100 deep.
  fb::Builder b;
  fb::Ref inner = b.table();
  b.add_ref(inner, 0, b.string("leaf"));
  b.add_u8(inner, 2, 1);
  b.add_ref(inner, 5, b.ref_vector({}));
  for (int i = 0; i < 100; ++i) {
    fb::Ref f = b.table();
    b.add_ref(f, 0, b.string("s"));
    b.add_u8(f, 2, 13);
    b.add_ref(f, 3, b.table());
    b.add_ref(f, 5, b.ref_vector({inner}));
    inner = f;
  }
  fb::Ref sc = b.table();
  b.add_ref(sc, 1, b.ref_vector({inner}));
  fb::Ref m = b.table();
  b.add_i16(m, 0, 4);
  b.add_u8(m, 1, 1);
  b.add_ref(m, 2, sc);
  std::vector<uint8_t> deep;
  append_message(deep, b.finish(m));
  auto d = ipc_bytes_to_frame(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "IPC reader: fields nested too deep");
}

// Fields of types read as empty text still take their nodes and buffers, so
// the fields after them find their own: here a string-view field with one
// extra data buffer before an Int64 field.
TEST(IpcStream, FieldsAfterAViewFieldFindTheirBuffers) {
  fb::Builder b;
  fb::Ref view = b.table();
  b.add_ref(view, 0, b.string("v"));
  b.add_u8(view, 2, 24);  // Utf8View
  b.add_ref(view, 3, b.table());
  b.add_ref(view, 5, b.ref_vector({}));
  fb::Ref num = b.table();
  b.add_ref(num, 0, b.string("n"));
  b.add_u8(num, 2, 2);  // Int
  fb::Ref int_type = b.table();
  b.add_i32(int_type, 0, 64);
  b.add_u8(int_type, 1, 1);
  b.add_ref(num, 3, int_type);
  b.add_ref(num, 5, b.ref_vector({}));
  fb::Ref sc = b.table();
  b.add_ref(sc, 1, b.ref_vector({view, num}));
  fb::Ref m = b.table();
  b.add_i16(m, 0, 4);
  b.add_u8(m, 1, 1);
  b.add_ref(m, 2, sc);
  std::vector<uint8_t> s;
  append_message(s, b.finish(m));

  // Buffers: view validity, views, one variadic data buffer; n validity, n data.
  fb::Builder rb;
  fb::Ref r = rb.table();
  rb.add_i64(r, 0, 2);
  const int64_t nodes[] = {2, 0, 2, 0};
  rb.add_ref(r, 1, rb.bytes_vector(nodes, 16, 2));
  const int64_t bufs[] = {0, 0, 0, 32, 32, 0, 32, 0, 32, 16};
  rb.add_ref(r, 2, rb.bytes_vector(bufs, 16, 5));
  const int64_t counts[] = {1};
  rb.add_ref(r, 4, rb.bytes_vector(counts, 8, 1));
  fb::Ref msg = rb.table();
  rb.add_i16(msg, 0, 4);
  rb.add_u8(msg, 1, 3);
  rb.add_ref(msg, 2, r);
  rb.add_i64(msg, 3, 48);
  append_message(s, rb.finish(msg), 48);
  const int64_t values[] = {11, -22};
  std::memcpy(s.data() + s.size() - 16, values, 16);

  auto f = ipc_bytes_to_frame(s);
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->blocks.size(), 1u);
  EXPECT_EQ(test::text_values(f->blocks[0].columns[0]), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(test::i64_values(f->blocks[0].columns[1]), (std::vector<int64_t>{11, -22}));
}

}  // namespace
}  // namespace sorvan
