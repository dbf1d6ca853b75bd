// CSV reader: records and fields, NULLs, chunking, the block source, memory
// use and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/formats/csv/block_source.h"
#include "engine/formats/csv/chunk_parser.h"
#include "engine/formats/csv/reader.h"
#include "engine/frame/schema.h"
#include "formats/csv/column_cells.h"
#include "test_util.h"

namespace sorvan {
namespace {

using test::column_cells;

using test::TempDir;

// Builds a mutable Schema and hands it out as a SchemaPtr, so tests can set names and types in one
// call.
SchemaPtr make_schema(std::vector<std::string> names, std::vector<ColumnType> types) {
  auto s = std::make_shared<Schema>();
  s->column_names = std::move(names);
  s->column_types = std::move(types);
  return s;
}

// Runs the in-memory block source to its end and returns the frame or the first error, for tests
// that check errors.
Result<Frame> read_text(const std::string& text, const SchemaPtr& schema, CsvReaderConfig cfg = {}) {
  auto source = CsvBlockSource::over_text(text, schema, cfg);
  return collect_frame(*source);
}

// For tests that expect success. A failure is recorded and an empty Frame returned, rather than
// taking the value of a failed result, so the checks after it simply fail.
Frame parse_text(const std::string& text, const SchemaPtr& schema, CsvReaderConfig cfg = {}) {
  auto f = read_text(text, schema, cfg);
  EXPECT_TRUE(f.ok()) << f.error();
  return f.ok() ? std::move(f).value() : Frame{};
}

using Cells = std::vector<std::string>;

TEST(CsvRecords, LineEndsRaggedRowsAndBlankLines) {
  const SchemaPtr s = make_schema({"a", "b", "c"}, {ColumnType::int64(), ColumnType::utf8(), ColumnType::utf8()});
  struct Case {
    const char* name;
    std::string text;
    Cells a, b, c;
  };
  // Each case lists the expected cells of columns a, b and c. Blank lines, including those before
  // the header, are skipped, and short rows fill their missing fields with NULL.
  const std::vector<Case> cases = {
      {"header only", "a,b,c\n", {}, {}, {}},
      {"header without line end", "a,b,c", {}, {}, {}},
      {"crlf", "a,b,c\r\n1,x,y\r\n2,z,w\r\n", {"1", "2"}, {"x", "z"}, {"y", "w"}},
      {"cr alone ends records", "a,b,c\r1,x,y\r2,z,w\r", {"1", "2"}, {"x", "z"}, {"y", "w"}},
      {"cr alone without a last one", "a,b,c\r1,x,y\r2,z,w", {"1", "2"}, {"x", "z"}, {"y", "w"}},
      {"mixed line ends", "a,b,c\n1,x,y\r\n2,z,w\r3,u,v\n", {"1", "2", "3"}, {"x", "z", "u"}, {"y", "w", "v"}},
      {"no final newline", "a,b,c\n1,x,y\n2,z,w", {"1", "2"}, {"x", "z"}, {"y", "w"}},
      {"short rows get NULLs", "a,b,c\n1\n2,q\n", {"1", "2"}, {"<null>", "q"}, {"<null>", "<null>"}},
      {"blank lines are not records", "\na,b,c\n\n1,x,y\n\r\n\r\n3,u,v\n\n", {"1", "3"}, {"x", "u"}, {"y", "v"}},
      {"empty fields are NULL", "a,b,c\n,,\n1,x,\n", {"<null>", "1"}, {"<null>", "x"}, {"<null>", "<null>"}},
      {"byte-order mark", "\xEF\xBB\xBF" "a,b,c\n1,x,y\n", {"1"}, {"x"}, {"y"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The same expectations apply at three chunk sizes: 5 bytes cuts inside most records, while 16
    // MiB keeps each text whole. The rows must not depend on where the chunks are cut.
    for (uint64_t cs : {uint64_t{0}, uint64_t{5}, uint64_t{16} << 20}) {
      SCOPED_TRACE(cs);
      CsvReaderConfig cfg;
      cfg.chunk_size = cs;
      Frame f = parse_text(k.text, s, cfg);
      // total_rows counts data rows only, never the header.
      EXPECT_EQ(f.total_rows, k.a.size());
      EXPECT_EQ(column_cells(f, "a"), k.a);
      EXPECT_EQ(column_cells(f, "b"), k.b);
      EXPECT_EQ(column_cells(f, "c"), k.c);
    }
  }
  // Without a header, a byte-order mark is still not data.
  CsvReaderConfig no_header;
  no_header.has_header = false;
  Frame f = parse_text("\xEF\xBB\xBF" "7,x,y\n", s, no_header);
  EXPECT_EQ(column_cells(f, "a"), Cells{"7"});
}

TEST(CsvRecords, QuotedFieldsFollowRfc4180) {
  const SchemaPtr s = make_schema({"id", "t", "u"}, {ColumnType::int64(), ColumnType::utf8(), ColumnType::utf8()});
  // Row 5 has a quoted empty field for t and an unquoted empty one at the end for u. The first
  // reads as the empty text, the second as NULL.
  const std::string text =
      "id,t,u\n"
      "1,\"a,b\",plain\n"
      "2,\"say \"\"hi\"\"\",\"\"\n"
      "3,\"two\nlines\",\"x\r\ny\"\r\n"
      "4,mid\"quote,\"closed\"tail\n"
      "5,\"\",\n";
  Frame f = parse_text(text, s);
  EXPECT_EQ(column_cells(f, "id"), (Cells{"1", "2", "3", "4", "5"}));
  // A quote inside an unquoted field is an ordinary byte; bytes after a
  // closing quote stay in the field.
  EXPECT_EQ(column_cells(f, "t"), (Cells{"a,b", "say \"hi\"", "two\nlines", "mid\"quote", ""}));
  // Line ends inside quotes stay in the value as written, CRLF included.
  EXPECT_EQ(column_cells(f, "u"), (Cells{"plain", "", "x\r\ny", "closedtail", "<null>"}));
}

TEST(CsvRecords, FaultsNameTheirLine) {
  const SchemaPtr s = make_schema({"a", "b"}, {ColumnType::int64(), ColumnType::utf8()});
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unterminated quote", "a,b\n1,x\n2,\"open\n3,y\n", "Unterminated quoted field opened at line 3"},
      {"unterminated quote in the header", "a,\"b\n1,x\n", "Unterminated quoted field opened at line 1"},
      {"unterminated quote after a quoted newline", "a,b\n1,\"x\ny\"\n2,\"z\n",
       "Unterminated quoted field opened at line 4"},
      {"unterminated quote after cr line ends", "a,b\r1,x\r2,\"open", "Unterminated quoted field opened at line 3"},
      {"too many fields", "a,b\n1,x\n2,y,z\n", "Line 3 has 3 fields, more than the 2 columns of the schema"},
      {"too many fields after crlf", "a,b\r\n1,x\r\n\r\n2,y,\r\n",
       "Line 4 has 3 fields, more than the 2 columns of the schema"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (uint64_t cs : {uint64_t{0}, uint64_t{3}, uint64_t{16} << 20}) {
      SCOPED_TRACE(cs);
      CsvReaderConfig cfg;
      cfg.chunk_size = cs;
      auto f = read_text(k.text, s, cfg);
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error_kind(), ErrorKind::Corrupt);
      // The kind and text must be the same at every chunk size, so the reported line does not
      // depend on which chunk met the fault.
      EXPECT_EQ(f.error(), k.error);
    }
  }
}

// A schema shorter than the header names the file's leading columns: the
// rest of each record is not read, and only a record wider than the header
// (or, without a wider header, than the schema) is an error.
TEST(CsvRecords, SchemaShorterThanTheHeaderReadsTheLeadingColumns) {
  const SchemaPtr s = make_schema({"a"}, {ColumnType::int64()});
  struct Case {
    const char* name;
    std::string text;
    bool header;
    Cells a;            // the rows read
    std::string error;  // or the error
  };
  // A record may be as wide as the header, or as wide as the schema when the header is no wider
  // than it or absent. A quoted header field holding the delimiter counts as one field, so 1,2
  // fits the two-field header of that case.
  const std::vector<Case> cases = {
      {"two fields, one named", "a,b\n1,x\n2,y\n", true, {"1", "2"}, ""},
      {"short and full records", "a,b,c\n1,x,y\n2\n3,z\n", true, {"1", "2", "3"}, ""},
      {"blank lines before the header", "\n\r\na,b\n1,\"x,y\"\n", true, {"1"}, ""},
      {"a quoted header field holding the delimiter", "\"a,b\",c\n1,2\n", true, {"1"}, ""},
      {"a record wider than the header", "a,b,c\n1,x,y\n2,x,y,z\n", true, {},
       "Line 3 has 4 fields, more than the 3 fields of the header"},
      {"a header no wider than the schema", "a\n1\n2,x\n", true, {}, "Line 3 has 2 fields, more than the 1 columns of the schema"},
      {"no header", "1,x\n", false, {}, "Line 1 has 2 fields, more than the 1 columns of the schema"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (uint64_t cs : {uint64_t{0}, uint64_t{3}, uint64_t{16} << 20}) {
      SCOPED_TRACE(cs);
      CsvReaderConfig cfg;
      cfg.chunk_size = cs;
      cfg.has_header = k.header;
      auto f = read_text(k.text, s, cfg);
      if (!k.error.empty()) {
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error_kind(), ErrorKind::Corrupt);
        EXPECT_EQ(f.error(), k.error);
        continue;
      }
      ASSERT_TRUE(f.ok()) << f.error();
      // The frame's schema keeps only the schema's column, not the header's extra names.
      EXPECT_EQ(f->schema->column_names, (std::vector<std::string>{"a"}));
      EXPECT_EQ(column_cells(*f, "a"), k.a);
    }
  }
}

TEST(CsvRecords, QuoteCharAndDelimiterOptions) {
  const SchemaPtr s = make_schema({"a", "b"}, {ColumnType::utf8(), ColumnType::float64()});
  CsvReaderConfig cfg;
  cfg.delimiter = ';';
  cfg.quote_char = '\'';
  // The 1,5 misfit is reported on stderr. Capturing it keeps the test output quiet; the text is
  // not checked here.
  testing::internal::CaptureStderr();
  Frame f = parse_text("a;b\n'x;y';1,5\n\"q\";2.5\n", s, cfg);
  testing::internal::GetCapturedStderr();
  // With ' as the quote char, double quotes are ordinary bytes and stay in the value.
  EXPECT_EQ(column_cells(f, "a"), (Cells{"x;y", "\"q\""}));
  EXPECT_EQ(column_cells(f, "b"), (Cells{"<null>", "2.5"}));  // 1,5 is not a number
}

TEST(CsvRecords, HeaderSkippedOnlyInFirstChunk) {
  const SchemaPtr s = make_schema({"id"}, {ColumnType::int64()});
  std::string text = "id\n";
  for (int i = 0; i < 50; ++i) text += std::to_string(i) + "\n";
  CsvReaderConfig cfg;
  // Seven-byte chunks split the 51 lines over many chunks, so a header dropped from every chunk
  // would lose rows.
  cfg.chunk_size = 7;
  Frame f = parse_text(text, s, cfg);
  ASSERT_EQ(f.total_rows, 50u);
  EXPECT_GT(f.blocks.size(), 5u);
  auto ids = column_cells(f, "id");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[i], std::to_string(i));
  // Without a header, the line id becomes the first row. It does not read as Int64, so it yields
  // one NULL and one misfit report.
  cfg.has_header = false;
  testing::internal::CaptureStderr();
  Frame all = parse_text(text, s, cfg);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Core] CSV column 'id': 1 values did not fit type Int64 and were read as NULL\n");
  EXPECT_EQ(all.total_rows, 51u);
  EXPECT_EQ(column_cells(all, "id")[0], "<null>");
}

TEST(CsvChunks, CutsNeverFallInsideQuotes) {
  // Every record holds quoted line ends right where a naive cut would land.
  std::string text;
  // Each record spans three physical lines. Its quoted field holds LF, CRLF, doubled quotes and a
  // lone CR, and reads back with the quotes made single and every line end kept.
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + ",\"line\nbreak\r\nand \"\"quote\"\"\r\"\n";
  const SchemaPtr s = make_schema({"id", "t"}, {ColumnType::int64(), ColumnType::utf8()});
  CsvReaderConfig cfg;
  cfg.has_header = false;
  // Chunk sizes from one byte to 1 MiB must all give the same 2000 rows.
  for (uint64_t cs : {0ull, 1ull, 13ull, 100ull, 70000ull, 1ull << 20}) {
    SCOPED_TRACE(cs);
    cfg.chunk_size = cs;
    Frame f = parse_text(text, s, cfg);
    ASSERT_EQ(f.total_rows, 2000u);
    auto ids = column_cells(f, "id");
    auto t = column_cells(f, "t");
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(ids[i], std::to_string(i));
      ASSERT_EQ(t[i], "line\nbreak\r\nand \"quote\"\r");
    }
  }
}

TEST(CsvChunks, ChunksHoldOnlyWholeRecords) {
  // A chunk that ends inside a quoted field gives back the rows before it and
  // says where the open record starts.
  const Schema s = *make_schema({"a", "b"}, {ColumnType::int64(), ColumnType::utf8()});
  CsvReaderConfig cfg;
  cfg.has_header = false;
  // The record 1,x plus its line end fills bytes 0 to 3. The open record therefore starts at byte
  // 4 and its quote at byte 6, after 2 and the comma. Only the complete first row is in the block.
  csv::ChunkResult r = csv::parse_chunk("1,x\n2,\"y\n", s, cfg, false);
  EXPECT_EQ(r.stop, csv::ChunkStop::OpenQuote);
  EXPECT_EQ(r.record_at, 4u);
  EXPECT_EQ(r.quote_at, 6u);
  ASSERT_EQ(r.block.rows, 1u);
  for (const auto& c : r.block.columns) EXPECT_TRUE(c.check().ok());
  EXPECT_EQ(r.block.columns[1].text(0), "x");
}

TEST(CsvSource, BlocksInFileOrderThenEndOrTheSameError) {
  const SchemaPtr s = make_schema({"id"}, {ColumnType::int64()});
  std::string text = "id\n";
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "\n";
  CsvReaderConfig cfg;
  cfg.chunk_size = 64;  // many batches of chunks
  auto source = CsvBlockSource::over_text(text, s, cfg);
  int64_t expect = 0;
  std::size_t blocks = 0;
  for (;;) {
    auto b = source->next();
    ASSERT_TRUE(b.ok()) << b.error();
    // An ok result with no block marks the end of the source.
    if (!*b) break;
    ++blocks;
    const Column& c = (*b)->columns[0];
    for (uint64_t i = 0; i < c.len; ++i) ASSERT_EQ(c.values<int64_t>()[i], expect++);
  }
  EXPECT_EQ(expect, 5000);
  // More than 100 blocks shows that the ids stayed in order across many chunks.
  EXPECT_GT(blocks, 100u);
  // After the end, next() keeps returning ok with no block.
  auto again = source->next();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());

  // A fault deep in the text: the blocks before it may come out, then the
  // error, and the same error on every later call.
  const std::string bad_text = text + "1,2\n";  // the source reads the caller's text in place
  auto bad = CsvBlockSource::over_text(bad_text, s, cfg);
  std::optional<std::string> error;
  // The loop is bounded, so a source that never reports the error cannot hang the test. Every ok
  // result before the error must carry a block.
  for (int k = 0; k < 10000 && !error; ++k) {
    auto b = bad->next();
    if (!b.ok()) error = b.error();
    else ASSERT_TRUE(b->has_value());
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "Line 5002 has 2 fields, more than the 1 columns of the schema");
  auto later = bad->next();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), *error);
}

TEST(CsvNulls, ColumnsWithoutNullsHaveNoValidity) {
  const SchemaPtr s = make_schema(
      {"a", "b", "c", "d", "e", "f", "g", "h"},
      {ColumnType::int64(), ColumnType::float64(), ColumnType::boolean(), ColumnType::utf8(), ColumnType::date(),
       ColumnType::timestamp(), ColumnType::json(), ColumnType::decimal(3)});
  CsvReaderConfig cfg;
  cfg.has_header = false;
  // One full record has no NULL in any column, so no column carries a validity vector.
  Frame full = parse_text("1,2.5,true,x,2024-01-01,2024-01-01 00:00:00,{},1.5\n", s, cfg);
  ASSERT_EQ(full.total_rows, 1u);
  for (const auto& c : full.blocks[0].columns) EXPECT_FALSE(c.validity.has_value());
  // A short record: every missing field is NULL, of every type.
  Frame shortrow = parse_text("1,2.5,true,x,2024-01-01,2024-01-01 00:00:00,{},1.5\n5\n", s, cfg);
  ASSERT_EQ(shortrow.total_rows, 2u);
  const auto& cols = shortrow.blocks[0].columns;
  // Column a is valid in both rows and still has no validity vector.
  EXPECT_FALSE(cols[0].validity.has_value());
  for (std::size_t i = 1; i < cols.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(cols[i].check().ok());
    ASSERT_TRUE(cols[i].validity.has_value());
    // Validity holds one entry per row: 1 for the full first row, 0 for the short second row.
    EXPECT_EQ(std::vector<uint8_t>(cols[i].validity->begin(), cols[i].validity->end()), (std::vector<uint8_t>{1, 0}));
  }
}

TEST(CsvNulls, MisfitsAreCountedAndReportedOncePerColumn) {
  const SchemaPtr s = make_schema({"n", "x", "ok"}, {ColumnType::int64(), ColumnType::float64(), ColumnType::utf8()});
  std::string text = "n,x,ok\n";
  // i % 100 == 7 puts 2.75 in the Int64 column at rows 7, 107 and 207, giving three misfits. Row
  // 299 puts n/a in the Float64 column, giving one misfit.
  for (int i = 0; i < 300; ++i) text += (i % 100 == 7 ? "2.75" : std::to_string(i)) + "," + (i == 299 ? "n/a" : "1.5") + ",t\n";
  CsvReaderConfig cfg;
  cfg.chunk_size = 512;  // several chunks and batches: the counts are summed
  auto source = CsvBlockSource::over_text(text, s, cfg);
  testing::internal::CaptureStderr();
  auto f = collect_frame(*source);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f.ok()) << f.error();
  // Counts summed over all chunks print once per column at the end. Column ok has no misfit and
  // prints nothing.
  EXPECT_EQ(err,
            "[SorvaN Core] CSV column 'n': 3 values did not fit type Int64 and were read as NULL\n"
            "[SorvaN Core] CSV column 'x': 1 values did not fit type Float64 and were read as NULL\n");
  // misfits() gives one count per schema column, in schema order.
  EXPECT_EQ(source->misfits(), (std::vector<uint64_t>{3, 1, 0}));
  auto n = column_cells(*f, "n");
  EXPECT_EQ(n[7], "<null>");
  EXPECT_EQ(n[8], "8");
  EXPECT_EQ(column_cells(*f, "x")[299], "<null>");
}

// Text that is not UTF-8 is kept repaired (each maximal invalid part one
// U+FFFD) and counted like the misfits: one line per column at the end.
TEST(CsvNulls, TextThatIsNotUtf8IsRepairedAndCounted) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string field;  // as written in the file (unquoted unless it opens with a quote)
    std::string stored;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"a lone byte", "x\xFFy", "x" + fffd + "y", true},
      {"two invalid parts", "\xFF\xFE", fffd + fffd, true},
      {"a cut sequence", "ab\xE2\x82", "ab" + fffd, true},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd, true},
      {"a long field", std::string(40, 'a') + "\xC3", std::string(40, 'a') + fffd, true},
      {"a quoted field with a doubled quote", "\"q\"\"\xFF\"", "q\"" + fffd, true},
      {"valid text untouched", "h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80", false},
  };
  const SchemaPtr s = make_schema({"t", "j", "n"}, {ColumnType::utf8(), ColumnType::json(), ColumnType::int64()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint64_t cs : {uint64_t{0}, uint64_t{16} << 20}) {
      CsvReaderConfig cfg;
      cfg.chunk_size = cs;
      // The same field goes into both the Utf8 and the JSON column, and each is counted once.
      // Column n and the second row are valid and stay untouched.
      const std::string text = "t,j,n\n" + c.field + "," + c.field + ",1\nok,ok,2\n";
      auto source = CsvBlockSource::over_text(text, s, cfg);
      testing::internal::CaptureStderr();
      auto f = collect_frame(*source);
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(f.ok()) << f.error();
      EXPECT_EQ(column_cells(*f, "t"), (Cells{c.stored, "ok"}));
      EXPECT_EQ(column_cells(*f, "j"), (Cells{c.stored, "ok"}));
      for (const auto& b : f->blocks)
        for (const auto& col : b.columns) EXPECT_TRUE(col.check().ok());
      if (c.repaired) {
        EXPECT_EQ(err,
                  "[SorvaN Core] CSV column 't': 1 values were not valid UTF-8 and were repaired (U+FFFD)\n"
                  "[SorvaN Core] CSV column 'j': 1 values were not valid UTF-8 and were repaired (U+FFFD)\n");
        // repaired() gives one count per schema column; the Int64 column is never repaired.
        EXPECT_EQ(source->repaired(), (std::vector<uint64_t>{1, 1, 0}));
      } else {
        EXPECT_EQ(err, "");
        EXPECT_EQ(source->repaired(), (std::vector<uint64_t>{0, 0, 0}));
      }
    }
  }
  // Counts add up over chunks and batches, next to the misfit lines; a
  // number column's bytes that are not UTF-8 are a misfit, not a repair.
  std::string text = "t,n\n";
  // i % 50 == 3 picks rows 3, 53, 103, 153, 203 and 253, giving six repairs in t. Row 7 puts an
  // invalid byte in n, giving one misfit.
  for (int i = 0; i < 300; ++i) text += (i % 50 == 3 ? std::string("b\x80") : "a") + "," + (i == 7 ? "\xFF" : "1") + "\n";
  CsvReaderConfig cfg;
  cfg.chunk_size = 256;
  auto source = CsvBlockSource::over_text(text, make_schema({"t", "n"}, {ColumnType::utf8(), ColumnType::int64()}), cfg);
  testing::internal::CaptureStderr();
  auto f = collect_frame(*source);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(err,
            "[SorvaN Core] CSV column 't': 6 values were not valid UTF-8 and were repaired (U+FFFD)\n"
            "[SorvaN Core] CSV column 'n': 1 values did not fit type Int64 and were read as NULL\n");
  // Row 53 keeps its valid b and ends in a single replacement character.
  EXPECT_EQ(column_cells(*f, "t")[53], "b" + fffd);
}

TEST(CsvMemory, WideHeaderReservesWhatTheDataNeeds) {
  // A header of 20,000 columns and two rows: the reservation must follow the
  // bytes of the chunk, not the columns times a row guess.
  const std::size_t ncols = 20000;
  auto s = std::make_shared<Schema>();
  std::string text;
  for (std::size_t i = 0; i < ncols; ++i) {
    s->column_names.push_back("c" + std::to_string(i));
    s->column_types.push_back(i % 2 ? ColumnType::utf8() : ColumnType::int64());
    text += (i ? "," : "") + s->column_names.back();
  }
  text += "\n";
  for (int r = 0; r < 2; ++r) {
    for (std::size_t i = 0; i < ncols; ++i) text += (i ? ",1" : "1");
    text += "\n";
  }
  CsvReaderConfig cfg;
  csv::ChunkResult r = csv::parse_chunk(text, *s, cfg, true);
  ASSERT_EQ(r.block.rows, 2u);
  // Sums capacities, not sizes: the data bytes plus the offsets at four bytes each.
  std::size_t reserved = 0;
  for (const auto& c : r.block.columns) {
    reserved += c.data.capacity();
    if (c.offsets) reserved += c.offsets->capacity() * sizeof(uint32_t);
  }
  // The bound is 64 reserved bytes per byte of chunk text, whatever the column count.
  EXPECT_LT(reserved, 64 * text.size()) << "bytes reserved for a " << text.size() << "-byte chunk";
}

TEST(CsvMemory, ReservationsFollowTheSampledRecords) {
  // One block's reservations against what its rows take: rows counted as
  // records (a "\r\n" is one line end, a quoted line end none), text sized
  // from the sampled fields. Text that grows past the sample still reads.
  const Schema s = *make_schema({"id", "t"}, {ColumnType::int64(), ColumnType::utf8()});
  struct Case {
    const char* name;
    std::string (*field)(int);  // the text of row i as written
    std::string (*value)(int);  // and as read
    bool as_sampled;  // the rows look like the sampled ones
  };
  // Captureless lambdas convert to the plain function pointers the Case fields hold.
  const Case cases[] = {
      {"short text, lf", [](int) { return std::string("a\n"); }, [](int) { return std::string("a"); }, true},
      {"short text, crlf", [](int) { return std::string("a\r\n"); }, [](int) { return std::string("a"); }, true},
      {"quoted line ends", [](int) { return std::string("\"a\n\r\nb\"\n"); },
       [](int) { return std::string("a\n\r\nb"); }, true},
      {"text grows past the sample", [](int i) { return std::string(i < 20000 ? 1 : 40, 'x') + "\n"; },
       [](int i) { return std::string(i < 20000 ? 1 : 40, 'x'); }, false},
  };
  CsvReaderConfig cfg;
  cfg.has_header = false;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string text;
    int rows = 0;
    // Each record is a seven-digit, zero-padded id, a comma and the case's field. Records are
    // added until the text reaches 1 MiB, and rows counts them.
    for (; text.size() < (std::size_t{1} << 20); ++rows) text += fmt::format("{:07},", rows) + k.field(rows);
    csv::ChunkResult r = csv::parse_chunk(text, s, cfg, false);
    ASSERT_EQ(r.block.rows, static_cast<uint64_t>(rows));
    for (const auto& c : r.block.columns) ASSERT_TRUE(c.check().ok());
    const Column& id = r.block.columns[0];
    const Column& t = r.block.columns[1];
    // Spot checks at the first, middle and last row.
    for (int i : {0, rows / 2, rows - 1}) {
      EXPECT_EQ(id.values<int64_t>()[i], i);
      EXPECT_EQ(t.text(i), k.value(i));
    }
    // When text grows past the sample, the values must still read correctly, but the reservation
    // bounds are not held to.
    if (!k.as_sampled) continue;
    const std::size_t n = static_cast<std::size_t>(rows);
    // The bounds allow the row count plus an eighth plus 1024 slots. At 100000 rows, id data may
    // reserve up to 8 × 113524 bytes. Text data may reserve a quarter over its used size plus
    // 1024.
    EXPECT_LE(id.data.capacity(), 8 * (n + n / 8 + 1024));
    EXPECT_LE(t.offsets->capacity(), n + n / 8 + 1024);
    EXPECT_LE(t.data.capacity(), t.data.size() * 5 / 4 + 1024);
  }
}

// --- files -------------------------------------------------------------------------

Result<Frame> read_file(const std::string& path, const SchemaPtr& schema, const CsvReaderConfig& cfg) {
  SV_ASSIGN(auto source, CsvBlockSource::open(path, schema, cfg));
  return collect_frame(*source);
}

// Texts of several MiB for the file tests: records in many chunks and past
// the pages the reader maps at a time.
std::string plain_rows(std::size_t bytes) {
  // Rows like 3,name_21 are added until the text reaches `bytes`, so the result is at least that
  // size.
  std::string text = "id,t\n";
  for (int i = 0; text.size() < bytes; ++i) text += std::to_string(i) + ",name_" + std::to_string(i * 7) + "\n";
  return text;
}
std::string quoted_rows(std::size_t bytes) {
  std::string text = "id,t\n";
  // Each record's quoted field holds a comma, a line end, doubled quotes and a CRLF. Every record
  // therefore spans three physical lines and reads back with single quotes and its id at the end.
  for (int i = 0; text.size() < bytes; ++i) text += std::to_string(i) + ",\"a,\n\"\"b\"\"\r\n" + std::to_string(i) + "\"\n";
  return text;
}

TEST(CsvFile, ReadsAsTheSameTextInMemory) {
  // A file is parsed from its mapping a window of pages at a time, the
  // windows dropped behind the reader: whatever the cuts and windows, the
  // frame (or the error) is the one the same text in memory gives.
  const SchemaPtr s = make_schema({"id", "t"}, {ColumnType::int64(), ColumnType::utf8()});
  // A byte-order mark and a CRLF header come first. The rows then end in turn with CRLF, a lone
  // CR, and an LF followed by a blank CRLF line, up to 300 KiB.
  std::string mixed = "\xEF\xBB\xBF" "id,t\r\n";
  for (int i = 0; mixed.size() < (std::size_t{300} << 10); ++i)
    mixed += std::to_string(i) + ",v" + std::to_string(i) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\r" : "\n\r\n");
  // One field of 5 MiB plus a quoted line end, so a single record outgrows the window of pages the
  // reader maps.
  std::string long_record = "id,t\n1,a\n2,\"" + std::string(std::size_t{5} << 20, 'x') + "\ny\"\n3,b\n";
  std::string plain = plain_rows(std::size_t{5} << 20);
  plain.pop_back();  // no final line end
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain records, no final line end", plain},
      {"crlf, cr alone, blank lines and a byte-order mark", mixed},
      {"quoted line ends in every record", quoted_rows(std::size_t{3} << 20)},
      {"a record longer than the mapped window", long_record},
      {"too many fields deep in the file", plain_rows(std::size_t{3} << 20) + "1,2,3\n4,5\n"},
      {"a quote left open at the end", quoted_rows(std::size_t{2} << 20) + "7,\"open\n8,x\n"},
  };
  TempDir dir;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.file("t.csv");
    test::write_file(path, k.text);
    // Three chunk sizes; the smallest gives over a thousand chunks for the 5 MiB texts.
    for (uint64_t cs : {uint64_t{4097}, uint64_t{1} << 20, uint64_t{16} << 20}) {
      SCOPED_TRACE(cs);
      CsvReaderConfig cfg;
      cfg.chunk_size = cs;
      auto from_file = read_file(path, s, cfg);
      auto from_text = read_text(k.text, s, cfg);
      ASSERT_EQ(from_file.ok(), from_text.ok());
      if (!from_text.ok()) {
        // Error cases must fail with the same message from either path, line number included.
        EXPECT_EQ(from_file.error(), from_text.error());
        continue;
      }
      ASSERT_EQ(from_file->total_rows, from_text->total_rows);
      // Guards against both paths agreeing on an empty or near-empty frame.
      ASSERT_GT(from_text->total_rows, 2u);
      EXPECT_EQ(column_cells(*from_file, "id"), column_cells(*from_text, "id"));
      EXPECT_EQ(column_cells(*from_file, "t"), column_cells(*from_text, "t"));
    }
  }
}

// Resident KiB of this process's mappings of `path`.
std::size_t resident_kib_of(const std::string& path) {
  // Linux only. Each mapping in /proc/self/smaps opens with a line that ends in the mapped path
  // and holds its permissions, and a later Rss: line gives its resident KiB.
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  std::size_t kib = 0;
  // canonical gives the absolute path with links resolved, which is how smaps prints it.
  const std::string name = std::filesystem::canonical(path).string();
  while (std::getline(smaps, line)) {
    // A header line ending with the path and holding a permission field that starts with r marks
    // the mapping as this file's.
    if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
        line.find(" r") != std::string::npos) {
      ours = true;
    } else if (line.rfind("Rss:", 0) == 0) {
      // stoul skips the blanks after Rss: and stops at the kB unit. `ours` resets after each Rss
      // line, so only a matching mapping's value is added.
      if (ours) kib += std::stoul(line.substr(4));
      ours = false;
    }
  }
  return kib;
}

TEST(CsvMemory, AFileLoadKeepsOnlyAWindowOfTheFileMapped) {
  const SchemaPtr s = make_schema({"id", "t"}, {ColumnType::int64(), ColumnType::utf8()});
  const std::size_t bytes = std::size_t{12} << 20;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"cut after line ends", plain_rows(bytes)},
      {"cut after whole records", quoted_rows(bytes)},
  };
  TempDir dir;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.file("big.csv");
    test::write_file(path, k.text);
    CsvReaderConfig cfg;
    // 1 MiB chunks over a 12 MiB file give at least twelve chunks, with blocks to sample between
    // them.
    cfg.chunk_size = std::size_t{1} << 20;
    auto source = CsvBlockSource::open(path, s, cfg);
    ASSERT_TRUE(source.ok()) << source.error();
    uint64_t rows = 0;
    std::size_t most = 0;
    for (;;) {
      auto b = (*source)->next();
      ASSERT_TRUE(b.ok()) << b.error();
      if (!*b) break;
      rows += (*b)->rows;
      // Measured after each block, while the source is still open partway through the file.
      most = std::max(most, resident_kib_of(path));
    }
    // Confirms that the whole file was read, not just its start.
    EXPECT_GT(rows, 100000u);
    // A page or two per chunk boundary may stay; the file's 12 MiB must not.
    EXPECT_LT(most, std::size_t{1} << 10) << "KiB of the file resident between blocks";
  }
}

}  // namespace
}  // namespace sorvan
