// Parquet writer and the SRVN-to-Parquet export: files we write must read
// back identically through both peers and through our own reader.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>

#include "engine/base/calendar.h"
#include "engine/formats/convert/srvn_to_parquet.h"
#include "engine/formats/parquet/reader.h"
#include "engine/formats/parquet/writer.h"
#include "parquet_peers.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// Compresses the n bytes at level 1 into one zstd frame. The buffer starts at
// ZSTD_compressBound(n) so the whole frame fits, then shrinks to the size ZSTD_compress reports.
std::string zstd_frame(const void* p, std::size_t n) {
  std::string out(ZSTD_compressBound(n), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), p, n, 1));
  return out;
}

// Appends the raw bytes of v in host byte order, sizeof v of them. For example, put<uint64_t> adds
// 8 bytes and put<uint16_t> adds 2.
template <class T>
void put(std::string& s, T v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// One footer entry of an SRVN file. The code byte is written twice: in each chunk header for that
// column, and after the name in the footer.
struct SrvnCol {
  std::string name;
  uint8_t code;
};

// SRVN file bytes: one "RG0" group per block (columns in order), then the
// "SNR0" footer.
std::string srvn_bytes(const std::vector<SrvnCol>& cols, const std::vector<std::vector<Column>>& groups) {
  std::string s;
  uint64_t total = 0;
  for (const auto& g : groups) {
    // A group's row count is taken from its first column's len, so all columns of a group must
    // share one length. A group with no columns counts as 0 rows.
    uint64_t rows = g.empty() ? 0 : g[0].len;
    total += rows;
    // Group header layout: "RG0", u64 row count, u32 column count. Each column then gets a u16
    // index, its code byte, an optional offsets frame and a data frame, each frame preceded by its
    // u64 compressed length.
    s += "RG0";
    put<uint64_t>(s, rows);
    put<uint32_t>(s, static_cast<uint32_t>(g.size()));
    for (std::size_t c = 0; c < g.size(); ++c) {
      // The index is the column's position in the group, and its code comes from cols[c], so cols
      // needs an entry for every column of every group.
      put<uint16_t>(s, static_cast<uint16_t>(c));
      s.push_back(static_cast<char>(cols[c].code));
      // Only columns that carry offsets get an offsets frame, and it always comes before the data
      // frame.
      if (g[c].offsets) {
        std::string o = zstd_frame(g[c].offsets->data(), g[c].offsets->size_bytes());
        put<uint64_t>(s, o.size());
        s += o;
      }
      std::string d = zstd_frame(g[c].data.data(), g[c].data.size());
      put<uint64_t>(s, d.size());
      s += d;
    }
  }
  // Footer layout: "SNR0", u64 total of all group row counts, u32 column count, then per column a
  // u16 name length, the name bytes and the code byte. For the one column "a" this is 4+8+4+2+1+1
  // = 20 bytes.
  s += "SNR0";
  put<uint64_t>(s, total);
  put<uint32_t>(s, static_cast<uint32_t>(cols.size()));
  for (const auto& c : cols) {
    put<uint16_t>(s, static_cast<uint16_t>(c.name.size()));
    s += c.name;
    s.push_back(static_cast<char>(c.code));
  }
  return s;
}

// Microseconds since the epoch: day count times 86,400,000,000 microseconds per day, plus 123456
// microseconds, on a leap day.
const int64_t kTs0 = days_from_civil(2024, 2, 29) * 86400000000LL + 123456;

// Group g of the sample table: rows g*100 .. g*100+n-1.
std::vector<Column> sample_group(int64_t first, int64_t n) {
  std::vector<int64_t> id, ts;
  std::vector<double> x;
  std::vector<uint8_t> b;
  std::vector<std::string> s;
  for (int64_t i = first; i < first + n; ++i) {
    id.push_back(i * 1000003 - 77);
    x.push_back(i * 0.1 - 3);
    b.push_back(i % 3 == 1);
    s.push_back(i % 5 == 0 ? "" : "näme \"" + std::to_string(i) + "\"");
    ts.push_back(kTs0 + i * 1000001);
  }
  std::vector<Column> c;
  c.push_back(make_i64_column(id));
  c.push_back(make_f64_column(x));
  c.push_back(make_bool_column(b));
  c.push_back(make_text_column(s));
  c.push_back(make_i64_column(ts, ColumnType::timestamp()));
  return c;
}

// Order and count must match the five columns sample_group builds; each code is paired with the
// kind of column at that position.
const std::vector<SrvnCol> kSampleCols = {{"id", 0}, {"x", 1}, {"b", 2}, {"s", 3}, {"ts", 5}};

// Each test gets a fresh TempDir. SetUp stops the test when peers_missing reports any missing peer
// tool, printing its message.
class ParquetExport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string m = peers_missing();
    ASSERT_TRUE(m.empty()) << m;
  }
  TempDir dir;
};

// Compares peer rows with the sample table (both peer readers print
// timestamps as microsecond counts).
void expect_sample_rows(const json::Value& rows, int64_t count, const std::string& peer) {
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.items.size(), static_cast<std::size_t>(count));
  int bad = 0;
  for (int64_t i = 0; i < count && bad < 5; ++i) {
    const json::Value& r = rows.items[i];
    auto text = [&](const char* k) -> std::string {
      const json::Value* v = r.get(k);
      if (!v) return "<missing>";
      // Strings are compared as they are, booleans as "true"/"false", and anything else by the
      // text the peer printed. That is why id and ts are compared with decimal strings.
      return v->is_string() ? v->text : v->is_bool() ? (v->boolean ? "true" : "false") : v->text;
    };
    std::string ts_expect = std::to_string(kTs0 + i * 1000001);
    const json::Value* x = r.get("x");
    // x is compared as a number with exact equality. Both sides compute i*0.1-3 the same way, so
    // the export must keep each double bit for bit.
    bool ok = text("id") == std::to_string(i * 1000003 - 77) && x && x->is_number() && x->number == i * 0.1 - 3 &&
              text("b") == (i % 3 == 1 ? "true" : "false") &&
              text("s") == (i % 5 == 0 ? "" : "näme \"" + std::to_string(i) + "\"") && text("ts") == ts_expect;
    if (!ok) { ADD_FAILURE() << peer << " row " << i << ": id=" << text("id") << " ts=" << text("ts") << " expected ts " << ts_expect; ++bad; }
  }
}

TEST_F(ParquetExport, SrvnFileReadsBackIdenticallyThroughBothPeersAndOurReader) {
  std::vector<std::vector<Column>> groups;
  groups.push_back(sample_group(0, 100));
  // The second group continues the row index at 100, so the 137 rows form one unbroken sample
  // sequence.
  groups.push_back(sample_group(100, 37));
  write_file(dir.file("in.srvn"), srvn_bytes(kSampleCols, groups));
  // The export returns 1 on success. The failure test below shows negative codes.
  ASSERT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("out.parquet").c_str()), 1);
  for (std::string peer : {"duckdb", "hyparquet"}) {
    auto rows = peer_read(peer, dir.file("out.parquet"));
    ASSERT_TRUE(rows.ok()) << rows.error();
    expect_sample_rows(*rows, 137, peer);
  }
  Frame* f = sorvan_load_manager_parquet(dir.file("out.parquet").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->total_rows, 137u);
  std::vector<std::string> types;
  for (auto t : f->schema->column_types) types.push_back(type_name(t));
  EXPECT_EQ(types, (std::vector<std::string>{"Int64", "Float64", "Boolean", "Utf8", "Timestamp"}));
  auto ts = merged_column(*f, "ts");
  ASSERT_TRUE(ts.ok());
  // Row 136 lies in the second group, so this checks the merged column across the group boundary.
  EXPECT_EQ(ts->values<int64_t>()[136], kTs0 + 136 * 1000001);
  sorvan_free_manager(f);
}

TEST_F(ParquetExport, LayoutIsOneRequiredSnappyGroupPerSrvnGroup) {
  // Groups of 10, 0 and 5 rows. The zero-row group must still appear as its own Parquet row group,
  // as the "groups":[10,0,5] check shows.
  std::vector<std::vector<Column>> groups{sample_group(0, 10), sample_group(10, 0), sample_group(10, 5)};
  write_file(dir.file("in.srvn"), srvn_bytes(kSampleCols, groups));
  ASSERT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("out.parquet").c_str()), 1);
  int status = 0;
  // parquet_meta.mjs runs under node from the peers directory and prints the file's metadata as
  // JSON. A nonzero status fails the test.
  std::string out = run_capture("cd " + shell_quote(peers_dir()) + " && node parquet_meta.mjs " +
                                    shell_quote(dir.file("out.parquet")), status);
  ASSERT_EQ(status, 0);
  EXPECT_NE(out.find("\"root\":\"srvn_schema\""), std::string::npos) << out;
  auto meta = json::parse(out);
  ASSERT_TRUE(meta.ok()) << out;
  const json::Value* fields = meta->get("fields");
  ASSERT_TRUE(fields && fields->items.size() == 5) << out;
  std::vector<std::string> names, types;
  for (const auto& f : fields->items) {
    names.push_back(f.get("name")->text);
    types.push_back(f.get("type")->text);
    EXPECT_EQ(f.get("repetition")->text, "REQUIRED");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "x", "b", "s", "ts"}));
  EXPECT_EQ(types, (std::vector<std::string>{"INT64", "DOUBLE", "BOOLEAN", "BYTE_ARRAY", "INT64"}));
  EXPECT_NE(out.find("\"groups\":[10,0,5]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"codecs\":[\"SNAPPY\"]"), std::string::npos) << out;
  // Timestamps must be written as MICROS and not adjusted to UTC.
  EXPECT_NE(out.find("\"isAdjustedToUTC\":false"), std::string::npos) << out;
  EXPECT_NE(out.find("MICROS"), std::string::npos) << out;
  EXPECT_NE(out.find("\"encodings\":[\"PLAIN\"]"), std::string::npos) << out;
  auto rows = peer_read("duckdb", dir.file("out.parquet"));
  ASSERT_TRUE(rows.ok()) << rows.error();
  // 15 rows = 10 + 0 + 5.
  EXPECT_EQ(rows->items.size(), 15u);
}

TEST_F(ParquetExport, DateAndJsonColumnsExport) {
  // The first day is one before the epoch (a negative day count), the second is the epoch itself.
  std::vector<int64_t> days{days_from_civil(1969, 12, 31), 0, days_from_civil(2038, 1, 20)};
  std::vector<Column> g;
  g.push_back(make_i64_column(days, ColumnType::date()));
  g.push_back(make_text_column({"{\"a\":1}", "[]", "null"}, ColumnType::json()));
  // Both columns go into one group of three rows.
  write_file(dir.file("in.srvn"), srvn_bytes({{"d", 4}, {"j", 6}}, {g}));
  ASSERT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("out.parquet").c_str()), 1);
  auto rows = peer_read("duckdb", dir.file("out.parquet"));
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->items.size(), 3u);
  EXPECT_EQ(rows->items[0].get("d")->text, "1969-12-31");
  EXPECT_EQ(rows->items[2].get("d")->text, "2038-01-20");
  // JSON values come back as their text, unchanged.
  EXPECT_EQ(rows->items[0].get("j")->text, "{\"a\":1}");
  Frame* f = sorvan_load_manager_parquet(dir.file("out.parquet").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(type_name(f->schema->column_types[0]), "Date");
  EXPECT_EQ(merged_column(*f, "d")->values<int64_t>()[2], days[2]);
  sorvan_free_manager(f);
}

TEST_F(ParquetExport, FailuresReturnTheirCodesAndCreateNoFile) {
  std::vector<int64_t> v{1, 2, 3};
  std::vector<Column> ok_group;
  ok_group.push_back(make_i64_column(v));
  // One Int64 column named "a" with three rows and no offsets. Its footer is the 20 bytes counted
  // at srvn_bytes, which several cases below cut or replace.
  std::string good = srvn_bytes({{"a", 0}}, {ok_group});

  // A Decimal column is refused by the footer parser.
  std::vector<Column> dec;
  dec.push_back(make_i64_column(v, ColumnType::decimal(2)));
  // Chunk data holding 2 rows' worth for 3 rows.
  std::vector<int64_t> two{1, 2};
  std::vector<Column> short_group;
  short_group.push_back(make_i64_column(two));
  std::string short_chunk = srvn_bytes({{"a", 0}}, {short_group});
  // Bytes 3 to 10 are the u64 row count right after "RG0". Setting them to 3 (little endian) makes
  // the header claim 3 rows while the data frame holds only 16 bytes.
  short_chunk.replace(3, 8, std::string("\x03\0\0\0\0\0\0\0", 8));

  // Every refusal says why on one line.
  struct Case { std::string name; std::string bytes; std::string line; };
  // "no magic" overwrites exactly the 20-byte footer. "truncated name" drops its last two bytes,
  // the name byte and the code byte. In "corrupt zstd" the data frame starts at byte 26
  // (3+8+4+2+1+8), so bytes 30 and 31 lie just past the frame's four-byte magic. The empty
  // expected line of "i64 length" matches any message.
  std::vector<Case> cases = {
      {"decimal", srvn_bytes({{"m", 0x82}}, {dec}),
       "Column 'm' is Decimal(2): Decimal columns cannot be exported to Parquet"},
      {"tiny", std::string(15, 'x'), "SRVN file too small to contain footer"},
      {"no magic", std::string(good.begin(), good.end() - 20) + std::string(20, 'z'),
       "SNR0 footer magic not found in SRVN file"},
      {"truncated name", good.substr(0, good.size() - 2), "Failed to open SRVN file: Footer corrupted"},
      {"i64 length", short_chunk, ""},
      {"corrupt zstd", [&] { std::string s = good; s[30] ^= 0x5a; s[31] ^= 0x33; return s; }(), "ZSTD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir.file(c.name + ".parquet");
    write_file(dir.file("in.srvn"), c.bytes);
    testing::internal::CaptureStderr();
    // Every refusal that gets as far as reading the file returns -3.
    EXPECT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), out.c_str()), -3);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind at position 0 returns 0 only when err starts with this prefix.
    EXPECT_EQ(err.rfind("[SorvaN Export] Parquet export failed: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Exactly one newline means the whole diagnostic is a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // A failed export leaves an older file of the output name untouched.
  write_file(dir.file("keep.parquet"), "older");
  write_file(dir.file("in.srvn"), short_chunk);
  EXPECT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("keep.parquet").c_str()), -3);
  EXPECT_EQ(read_file(dir.file("keep.parquet")), "older");
  // Only two entries remain. No failed export in the loop or here left an output or partial file
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // in.srvn, keep.parquet
  // A missing input file is also reported as -3.
  EXPECT_EQ(sorvan_export_to_parquet(dir.file("absent.srvn").c_str(), dir.file("o.parquet").c_str()), -3);
  // A null input path gives -1 and a null output path gives -2.
  EXPECT_EQ(sorvan_export_to_parquet(nullptr, dir.file("o.parquet").c_str()), -1);
  EXPECT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), nullptr), -2);
  const char bad_utf8[] = {'\xff', 0};
  // Invalid UTF-8 in the input with a null output still gives -1, so the input path is checked
  // first.
  EXPECT_EQ(sorvan_export_to_parquet(bad_utf8, nullptr), -1);
}

TEST_F(ParquetExport, ColumnNameHoldingTheFooterMagicExports) {
  // The last "SNR0" in the file is inside a name; the footer starts earlier.
  std::vector<int64_t> v{7, 8};
  std::vector<Column> g;
  g.push_back(make_i64_column(v));
  // The footer lookup must find the real "SNR0" before the name, not the last occurrence in the
  // file.
  write_file(dir.file("in.srvn"), srvn_bytes({{"xSNR0y", 0}}, {g}));
  ASSERT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("out.parquet").c_str()), 1);
  Frame* f = sorvan_load_manager_parquet(dir.file("out.parquet").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->schema->column_names, (std::vector<std::string>{"xSNR0y"}));
  EXPECT_EQ(merged_column(*f, "xSNR0y")->values<int64_t>()[1], 8);
  sorvan_free_manager(f);
}

TEST_F(ParquetExport, FrameWriterOutputReadsBackThroughPeers) {
  // The writer on its own, from frames built in code: several blocks, one
  // row group each, pages split small so columns span many pages.
  Frame frame = empty_frame();
  // Two blocks of 300 and 211 rows. The second continues the index at 300, so all 511 rows match
  // expect_sample_rows.
  ASSERT_TRUE(add_block(frame, make_block({"id", "x", "b", "s", "ts"}, sample_group(0, 300))).ok());
  ASSERT_TRUE(add_block(frame, make_block({"id", "x", "b", "s", "ts"}, sample_group(300, 211))).ok());
  std::vector<parquet::WriteField> fields;
  // Writer fields come from the frame's schema names and types, in column order.
  for (std::size_t i = 0; i < 5; ++i) fields.push_back({frame.schema->column_names[i], frame.schema->column_types[i]});
  parquet::ParquetWriter w;
  // A 512-byte page limit forces each column chunk over many pages.
  w.page_bytes = 512;
  // The calls must come in order: open with the schema, one write_row_group per block, then
  // finish. The peers read only the finished file.
  ASSERT_TRUE(w.open(dir.file("f.parquet"), fields).ok());
  for (const auto& b : frame.blocks) {
    std::vector<const Column*> cols;
    for (const auto& c : b.columns) cols.push_back(&c);
    ASSERT_TRUE(w.write_row_group(cols, b.rows).ok());
  }
  ASSERT_TRUE(w.finish().ok());
  for (std::string peer : {"duckdb", "hyparquet"}) {
    auto rows = peer_read(peer, dir.file("f.parquet"));
    ASSERT_TRUE(rows.ok()) << rows.error();
    expect_sample_rows(*rows, 511, peer);
  }
  // A Decimal column cannot be written; the file is not created.
  parquet::ParquetWriter w2;
  // open rejects the schema up front, so no file is ever created for it.
  EXPECT_FALSE(w2.open(dir.file("dec.parquet"), {{"m", ColumnType::decimal(2)}}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("dec.parquet")));
}

// A frame with NULLs in every exportable type, written as SRVN by the frame
// writer and exported: columns with NULLs are OPTIONAL and every peer sees
// the NULLs where the frame has them; a column without NULLs stays REQUIRED.
TEST_F(ParquetExport, NullsSurviveSrvnToParquetThroughThePeers) {
  // 2500 rows give several pages of definition levels per column.
  const uint64_t n = 2500;  // several pages of definition levels per column
  std::vector<int64_t> iv(n), dv(n), tv(n), full(n);
  std::vector<double> fv(n);
  std::vector<uint8_t> bv(n);
  std::vector<std::string> sv(n), jv(n);
  ByteBuffer marks(n);
  for (uint64_t i = 0; i < n; ++i) {
    iv[i] = static_cast<int64_t>(i) - 7;
    fv[i] = i * 0.5;
    bv[i] = i % 2;
    sv[i] = i % 4 == 0 ? "" : "s" + std::to_string(i);
    dv[i] = static_cast<int64_t>(i);
    tv[i] = 1700000000000000 + static_cast<int64_t>(i);
    jv[i] = "[" + std::to_string(i) + "]";
    full[i] = static_cast<int64_t>(i);
    // 0 marks a NULL: rows 1, 4, 7, ... and the last row. 2499 % 3 == 0, so the last-row rule adds
    // one NULL the modulo rule would miss.
    marks[i] = (i % 3 == 1 || i == n - 1) ? 0 : 1;
  }
  // The seven typed columns share one set of marks. "full" is added afterwards without validity,
  // so it alone must stay REQUIRED.
  std::vector<Column> cols = plain_type_columns(iv, fv, bv, sv, dv, tv, jv);
  for (auto& c : cols) c.validity = marks;
  cols.push_back(make_i64_column(full));
  const std::vector<std::string> names{"i", "f", "b", "s", "d", "t", "j", "full"};
  auto frame = frame_from_block(make_block(names, std::move(cols)));
  ASSERT_TRUE(frame.ok());
  // The frame is written as SRVN first, so NULL marks travel through the SRVN file into the
  // export.
  ASSERT_EQ(sorvan_to_srvn(&*frame, dir.file("in.srvn").c_str()), 1);
  ASSERT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("out.parquet").c_str()), 1);

  int status = 0;
  std::string meta_text = run_capture("cd " + shell_quote(peers_dir()) + " && node parquet_meta.mjs " +
                                          shell_quote(dir.file("out.parquet")), status);
  ASSERT_EQ(status, 0);
  auto meta = json::parse(meta_text);
  ASSERT_TRUE(meta.ok()) << meta_text;
  const json::Value* fields = meta->get("fields");
  ASSERT_TRUE(fields && fields->items.size() == names.size()) << meta_text;
  for (std::size_t k = 0; k < names.size(); ++k)
    EXPECT_EQ(fields->items[k].get("repetition")->text, names[k] == "full" ? "REQUIRED" : "OPTIONAL") << names[k];

  for (std::string peer : {"duckdb", "hyparquet"}) {
    SCOPED_TRACE(peer);
    auto rows = peer_read(peer, dir.file("out.parquet"));
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->items.size(), n);
    int bad = 0;
    for (uint64_t i = 0; i < n && bad < 5; ++i) {
      const json::Value& r = rows->items[i];
      for (const auto& name : names) {
        const json::Value* v = r.get(name);
        // "full" is never NULL, and the other columns are NULL exactly where marks[i] is 0.
        const bool want_null = name != "full" && marks[i] == 0;
        if (!v || v->is_null() != want_null) {
          ADD_FAILURE() << "row " << i << " column " << name << (want_null ? " should" : " should not") << " be NULL";
          ++bad;
        }
      }
      // Text is checked only on valid rows. Rows where i % 4 == 0 hold an empty string, not NULL;
      // for example row 8 is valid and "", while row 4 is NULL.
      if (marks[i]) {
        const json::Value* s = r.get("s");
        if (s && s->is_string() && s->text != sv[i]) { ADD_FAILURE() << "row " << i << " s=" << s->text; ++bad; }
      }
    }
  }

  // Our own reader gives the same NULL marks back.
  Frame* f = sorvan_load_manager_parquet(dir.file("out.parquet").c_str());
  ASSERT_NE(f, nullptr);
  for (const auto& name : names) {
    auto c = merged_column(*f, name);
    ASSERT_TRUE(c.ok()) << name;
    // Our reader must return the same validity per row as the marks, with every row of "full"
    // valid.
    for (uint64_t i = 0; i < n; ++i)
      ASSERT_EQ(c->is_valid(i), name == "full" || marks[i] != 0) << name << " row " << i;
  }
  // Row 2 is valid (2 % 3 == 2), and its text is "s2".
  EXPECT_EQ(merged_column(*f, "s")->text(2), "s2");
  // Row 3 is valid (3 % 3 == 0), and its value is 3-7 = -4.
  EXPECT_EQ(merged_column(*f, "i")->values<int64_t>()[3], -4);
  sorvan_free_manager(f);
}

}  // namespace
}  // namespace sorvan::test
