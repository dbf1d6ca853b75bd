// The Parquet and JSON exports: loads of files written by the peers (every
// codec, both data page versions, the value encodings, NULLs), type mapping,
// block sizes and the error lines; the SRVN-to-Parquet export, whose files
// must read back identically through both peers and through our own reader,
// and the Parquet writer under it; the line of a hand-made file's failing
// step; and NDJSON loads: records, inferred types, NULLs, failure lines.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>

#include "../engine/formats/parquet/crafted_files.h"
// GCC 12 sees an out-of-bounds copy in the inlined concatenation of a short
// literal to a string in the peers' helpers (a false positive, with this file
// in its compile batch).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include "../engine/formats/parquet/parquet_peers.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include "engine/base/calendar.h"
#include "engine/formats/convert/srvn_to_parquet.h"
#include "engine/formats/parquet/reader.h"
#include "engine/render/json_cells.h"
#include "engine/formats/parquet/writer.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// Loads the Parquet files that the peer tools wrote. Every test in the suite shares one fixture
// directory.
class ParquetPeerFiles : public ::testing::Test {
 protected:
  // Runs once per suite: the fixtures are built only when every peer tool is present, so a missing
  // tool never triggers a build.
  static void SetUpTestSuite() {
    missing_ = peers_missing();
    if (missing_.empty()) dir_ = parquet_fixtures();
  }
  // Fails each test on its own, either with the list of missing tools or when the fixture build
  // left no directory.
  void SetUp() override {
    ASSERT_TRUE(missing_.empty()) << missing_;
    ASSERT_FALSE(dir_.empty()) << "tests/peers/make_parquet_fixtures.mjs failed";
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // Static members shared by every test of the suite; they are set only in SetUpTestSuite.
  static std::string missing_;
  static std::string dir_;
};
std::string ParquetPeerFiles::missing_;
std::string ParquetPeerFiles::dir_;

// Frees the loaded frame when the scope ends, including when a failed ASSERT returns early.
struct ParquetLoaded {
  Frame* f = nullptr;
  ~ParquetLoaded() { sorvan_free_manager(f); }
};

// Joins the column across all blocks. On failure it records the name and returns an empty Column
// so the caller can go on.
Column parquet_col(const Frame& f, const std::string& name) {
  auto c = merged_column(f, name);
  EXPECT_TRUE(c.ok()) << name;
  return c.ok() ? std::move(c).value() : Column{};
}

// Rows per block, in block order.
std::vector<uint64_t> parquet_block_rows(const Frame& f) {
  std::vector<uint64_t> v;
  for (const auto& b : f.blocks) v.push_back(b.rows);
  return v;
}

TEST_F(ParquetPeerFiles, EveryCodecAndPageVersionLoadsTheStandardTable) {
  // d0 counts days since the epoch. ts0 is in microseconds: days times 86,400,000,000 µs per day.
  const int64_t d0 = days_from_civil(2020, 1, 1);
  const int64_t ts0 = days_from_civil(2021, 1, 1) * 86400000000LL;
  // Seven codecs times two page versions gives 14 files, each named
  // duck_<codec>_<version>.parquet.
  for (std::string codec : {"uncompressed", "snappy", "gzip", "zstd", "brotli", "lz4", "lz4_raw"}) {
    for (std::string v : {"V1", "V2"}) {
      SCOPED_TRACE(codec + " " + v);
      ParquetLoaded l{sorvan_load_manager_parquet(file("duck_" + codec + "_" + v + ".parquet").c_str())};
      ASSERT_NE(l.f, nullptr);
      const Frame& f = *l.f;
      ASSERT_EQ(f.total_rows, 3000u);
      // 3000 rows are split into blocks of at most 1024: 1024 + 1024 + 952 = 3000.
      EXPECT_EQ(parquet_block_rows(f), (std::vector<uint64_t>{1024, 1024, 952}));
      const auto& s = *f.schema;
      ASSERT_EQ(s.column_names.size(), 13u);
      EXPECT_EQ(type_name(s.column_types[1]), "Int64");
      EXPECT_EQ(type_name(s.column_types[2]), "Float64");
      EXPECT_EQ(type_name(s.column_types[7]), "Date");
      EXPECT_EQ(type_name(s.column_types[8]), "Timestamp");
      EXPECT_EQ(type_name(s.column_types[9]), "Decimal(2)");
      EXPECT_EQ(type_name(s.column_types[10]), "Decimal(2)");
      Column id = parquet_col(f, "id"), i32 = parquet_col(f, "i32"), f32 = parquet_col(f, "f32"), f64 = parquet_col(f, "f64"), flag = parquet_col(f, "flag"),
             sc = parquet_col(f, "s"), u = parquet_col(f, "u"), d = parquet_col(f, "d"), ts = parquet_col(f, "ts"), dec10 = parquet_col(f, "dec10"),
             dec5 = parquet_col(f, "dec5"), n = parquet_col(f, "n"), ns = parquet_col(f, "ns");
      // id must have no NULL marks, while n and ns must carry them.
      EXPECT_FALSE(id.validity.has_value());
      ASSERT_TRUE(n.validity.has_value());
      ASSERT_TRUE(ns.validity.has_value());
      // Stops after 5 failing rows so one bad file does not flood the output.
      int bad = 0;
      for (int64_t i = 0; i < 3000 && bad < 5; ++i) {
        // Row 4, for example: i32 = 4*7-5000 = -4972, ts = ts0 + 4,000,004 µs, n is NULL (4 % 4 ==
        // 0) with a stored 0, and ns is valid with "s4".
        bool ok = id.values<int64_t>()[i] == i && i32.values<int64_t>()[i] == i * 7 - 5000 &&
                  f32.values<double>()[i] == i * 0.5 && f64.values<double>()[i] == i * 1.25 &&
                  flag.data[i] == (i % 3 == 0) && sc.text(i) == "v" + std::to_string(i % 17) &&
                  u.text(i) == "row" + std::to_string(i) && d.values<int64_t>()[i] == d0 + i &&
                  ts.values<int64_t>()[i] == ts0 + i * 1000001 && dec10.values<int64_t>()[i] == i * 101 &&
                  dec5.values<int64_t>()[i] == (i % 900) * 11 && (*n.validity)[i] == (i % 4 != 0) &&
                  (i % 4 == 0 ? n.values<int64_t>()[i] == 0 : n.values<int64_t>()[i] == i) &&
                  (*ns.validity)[i] == (i % 5 != 0) &&
                  ns.text(i) == (i % 5 == 0 ? std::string() : "s" + std::to_string(i));
        if (!ok) { ADD_FAILURE() << "row " << i; ++bad; }
      }
    }
  }
}

TEST_F(ParquetPeerFiles, EveryValueEncodingLoads) {
  // Four files hold the same 1500-row table, each written with a different value encoding.
  for (std::string name : {"hy_plain", "hy_delta", "hy_delta_strings", "hy_dict"}) {
    SCOPED_TRACE(name);
    ParquetLoaded l{sorvan_load_manager_parquet(file(name + ".parquet").c_str())};
    ASSERT_NE(l.f, nullptr);
    ASSERT_EQ(l.f->total_rows, 1500u);
    Column i32 = parquet_col(*l.f, "i32"), i64 = parquet_col(*l.f, "i64"), f32 = parquet_col(*l.f, "f32"), f64 = parquet_col(*l.f, "f64"),
           s = parquet_col(*l.f, "s"), b = parquet_col(*l.f, "b");
    int bad = 0;
    for (int64_t i = 0; i < 1500 && bad < 5; ++i) {
      // Row 10, for example, expects "key3_3": 10/3 = 3 and 10%7 = 3.
      std::string key = "key" + std::to_string(i / 3) + "_" + std::to_string(i % 7);
      bool ok = i32.values<int64_t>()[i] == i * 3 - 1000 && i64.values<int64_t>()[i] == i * 1000000007LL - 5 &&
                f32.values<double>()[i] == i * 0.25 && f64.values<double>()[i] == i * 1.5 - 7 && s.text(i) == key &&
                b.data[i] == (i % 2 == 0);
      if (!ok) { ADD_FAILURE() << "row " << i; ++bad; }
    }
  }
}

TEST_F(ParquetPeerFiles, NullableColumnsKeepTheirNullMarksAcrossPagesAndGroups) {
  ParquetLoaded l{sorvan_load_manager_parquet(file("hy_nulls.parquet").c_str())};
  ASSERT_NE(l.f, nullptr);
  ASSERT_EQ(l.f->total_rows, 1500u);
  // 1500 rows span two blocks, 1024 + 476, so the NULL marks must carry over a block boundary.
  EXPECT_EQ(parquet_block_rows(*l.f), (std::vector<uint64_t>{1024, 476}));
  Column ns = parquet_col(*l.f, "ns"), ni = parquet_col(*l.f, "ni");
  ASSERT_TRUE(ns.validity && ni.validity);
  int bad = 0;
  for (int64_t i = 0; i < 1500 && bad < 5; ++i) {
    // ns is NULL where i%3 == 0 and reads as empty text there. ni is NULL where i%4 == 1 and holds
    // 0 there.
    bool ok = (*ns.validity)[i] == (i % 3 != 0) && ns.text(i) == (i % 3 == 0 ? "" : "n" + std::to_string(i)) &&
              (*ni.validity)[i] == (i % 4 != 1) && ni.values<int64_t>()[i] == (i % 4 == 1 ? 0 : i);
    if (!ok) { ADD_FAILURE() << "row " << i; ++bad; }
  }
}

TEST_F(ParquetPeerFiles, BlockSizesFollowTheBatchSize) {
  ParquetLoaded a{sorvan_load_manager_parquet(file("duck_rows2500.parquet").c_str())};
  ASSERT_NE(a.f, nullptr);
  // 2500 rows give 1024 + 1024 + 452, and the last id must still be 2499.
  EXPECT_EQ(parquet_block_rows(*a.f), (std::vector<uint64_t>{1024, 1024, 452}));
  Column id = parquet_col(*a.f, "id");
  EXPECT_EQ(id.values<int64_t>()[2499], 2499);

  ParquetLoaded b{sorvan_load_manager_parquet(file("duck_rows10.parquet").c_str())};
  ASSERT_NE(b.f, nullptr);
  EXPECT_EQ(parquet_block_rows(*b.f), (std::vector<uint64_t>{10}));
  EXPECT_EQ(type_name(b.f->schema->column_types[0]), "Int64");

  // An empty file still loads: it has zero rows and no blocks, but it keeps its columns.
  ParquetLoaded e{sorvan_load_manager_parquet(file("duck_empty.parquet").c_str())};
  ASSERT_NE(e.f, nullptr);
  EXPECT_EQ(e.f->total_rows, 0u);
  EXPECT_TRUE(e.f->blocks.empty());
  // No rows, but the file's columns.
  EXPECT_EQ(e.f->schema->column_names, (std::vector<std::string>{"id"}));
  EXPECT_EQ(type_name(e.f->schema->column_types[0]), "Int64");
}

TEST_F(ParquetPeerFiles, SmallIntegersUnsignedAndTimeUnitsKeepTheirValues) {
  ParquetLoaded l{sorvan_load_manager_parquet(file("duck_smallints.parquet").c_str())};
  ASSERT_NE(l.f, nullptr);
  // Reads row 0 of a column as int64. Every small, unsigned and timestamp column here is read
  // through Int64 storage.
  auto i64 = [&](const char* name) { return parquet_col(*l.f, name).values<int64_t>()[0]; };
  EXPECT_EQ(i64("i8"), -5);
  EXPECT_EQ(i64("i16"), -300);
  EXPECT_EQ(i64("i32"), -5);
  EXPECT_EQ(i64("u8"), 250);
  EXPECT_EQ(i64("u16"), 65000);
  EXPECT_EQ(i64("u32"), 4000000000LL);
  // 9,000,000,000,000,000,000 is still below the int64 maximum, so this UINT64 value loads. A
  // larger one fails (see duck_u64_big below).
  EXPECT_EQ(i64("u64"), 9000000000000000000LL);
  const int64_t base = days_from_civil(2021, 1, 1) * 86400000000LL;
  // All three time units come back as microseconds since the epoch: 1234 ms is 1,234,000 µs, and 1
  // s is 1,000,000 µs.
  EXPECT_EQ(i64("ts_ms"), base + 1234000);
  EXPECT_EQ(i64("ts_ns"), base + 1234567);
  EXPECT_EQ(i64("ts_s"), base + 1000000);
  for (const char* ts : {"ts_ms", "ts_ns", "ts_s"})
    EXPECT_EQ(type_name(l.f->schema->column_types[*l.f->schema->find(ts)]), "Timestamp") << ts;
  EXPECT_EQ(parquet_col(*l.f, "f32").values<double>()[0], -1.5);
}

TEST_F(ParquetPeerFiles, TypesTheEngineCannotHoldFailTheLoad) {
  struct Case { const char* file; const char* needle; };
  // Each file holds one type the engine cannot hold. The load must return NULL after exactly one
  // stderr line that starts with "[SorvaN Gap12] " and contains the needle.
  for (Case c : {Case{"duck_decimal30.parquet", "DECIMAL(30, 2)"}, Case{"duck_u64_big.parquet", "UINT64 value"},
                 Case{"duck_list.parquet", "Nested column 'xs'"}}) {
    SCOPED_TRACE(c.file);
    testing::internal::CaptureStderr();
    Frame* f = sorvan_load_manager_parquet(file(c.file).c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, nullptr);
    sorvan_free_manager(f);
    EXPECT_NE(err.find(c.needle), std::string::npos) << err;
    EXPECT_EQ(err.rfind("[SorvaN Gap12] ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
}

TEST(ParquetLoad, OpenAndFormatFailuresPrintTheirLines) {
  TempDir dir;
  testing::internal::CaptureStderr();
  // A missing file's line holds the path and the system's error text.
  EXPECT_EQ(sorvan_load_manager_parquet(dir.file("absent.parquet").c_str()), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[SorvaN Gap12] Failed to open Parquet '" + dir.file("absent.parquet") +
                     "': No such file or directory\n");

  // A CSV file passes the open step but fails when the reader is built.
  write_file(dir.file("x.csv"), "a,b\n1,2\n3,4\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_load_manager_parquet(dir.file("x.csv").c_str()), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[SorvaN Gap12] Failed to build Parquet reader: ", 0), 0u) << err;

  testing::internal::CaptureStderr();
  // A NULL path returns NULL and prints nothing.
  EXPECT_EQ(sorvan_load_manager_parquet(nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Allocates the worst-case size from ZSTD_compressBound, compresses at level 1, then shrinks the
// buffer to the bytes actually written.
std::string parquet_zstd_frame(const void* p, std::size_t n) {
  std::string out(ZSTD_compressBound(n), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), p, n, 1));
  return out;
}

template <class T>
void parquet_put(std::string& s, T v) {
  // Appends the raw bytes of v in the host's byte order.
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// One SRVN column: its name and the one-byte type code written in the footer and before each
// chunk.
struct ParquetSrvnCol {
  std::string name;
  uint8_t code;
};

// SRVN file bytes: one "RG0" group per block (columns in order), then the
// "SNR0" footer.
std::string parquet_srvn_bytes(const std::vector<ParquetSrvnCol>& cols, const std::vector<std::vector<Column>>& groups) {
  std::string s;
  uint64_t total = 0;
  for (const auto& g : groups) {
    // A group's row count is the first column's length, so a group with no columns counts 0 rows.
    uint64_t rows = g.empty() ? 0 : g[0].len;
    total += rows;
    // Group layout: "RG0", u64 rows, u32 column count; then for each column a u16 index, the u8
    // code, an optional zstd offsets frame (columns with offsets) and the zstd data frame, each
    // frame prefixed by its u64 length.
    s += "RG0";
    parquet_put<uint64_t>(s, rows);
    parquet_put<uint32_t>(s, static_cast<uint32_t>(g.size()));
    for (std::size_t c = 0; c < g.size(); ++c) {
      parquet_put<uint16_t>(s, static_cast<uint16_t>(c));
      s.push_back(static_cast<char>(cols[c].code));
      if (g[c].offsets) {
        std::string o = parquet_zstd_frame(g[c].offsets->data(), g[c].offsets->size_bytes());
        parquet_put<uint64_t>(s, o.size());
        s += o;
      }
      std::string d = parquet_zstd_frame(g[c].data.data(), g[c].data.size());
      parquet_put<uint64_t>(s, d.size());
      s += d;
    }
  }
  // Footer layout: "SNR0", u64 total rows, u32 column count, then for each column a u16 name
  // length, the name and the code. Groups of 100 and 37 give a total of 137.
  s += "SNR0";
  parquet_put<uint64_t>(s, total);
  parquet_put<uint32_t>(s, static_cast<uint32_t>(cols.size()));
  for (const auto& c : cols) {
    parquet_put<uint16_t>(s, static_cast<uint16_t>(c.name.size()));
    s += c.name;
    s.push_back(static_cast<char>(c.code));
  }
  return s;
}

// Microseconds at midnight of 2024-02-29, plus 123,456 µs.
const int64_t kParquetTs0 = days_from_civil(2024, 2, 29) * 86400000000LL + 123456;

// Group g of the sample table: rows g*100 .. g*100+n-1.
std::vector<Column> parquet_sample_group(int64_t first, int64_t n) {
  std::vector<int64_t> id, ts;
  std::vector<double> x;
  std::vector<uint8_t> b;
  std::vector<std::string> s;
  // For row i: id = i*1000003 - 77 (row 0 gives -77), x = i*0.1 - 3, b is true where i%3 == 1, and
  // ts steps by 1,000,001 µs. s is empty where i%5 == 0; otherwise it holds a non-ASCII letter and
  // quotes so export must escape them.
  for (int64_t i = first; i < first + n; ++i) {
    id.push_back(i * 1000003 - 77);
    x.push_back(i * 0.1 - 3);
    b.push_back(i % 3 == 1);
    s.push_back(i % 5 == 0 ? "" : "näme \"" + std::to_string(i) + "\"");
    ts.push_back(kParquetTs0 + i * 1000001);
  }
  std::vector<Column> c;
  c.push_back(make_i64_column(id));
  c.push_back(make_f64_column(x));
  c.push_back(make_bool_column(b));
  c.push_back(make_text_column(s));
  c.push_back(make_i64_column(ts, ColumnType::timestamp()));
  return c;
}

// The codes follow the column order of parquet_sample_group: i64 0, f64 1, bool 2, text 3,
// timestamp 5.
const std::vector<ParquetSrvnCol> kParquetSampleCols = {{"id", 0}, {"x", 1}, {"b", 2}, {"s", 3}, {"ts", 5}};

// Each export test fails unless the peer tools are present, and each test gets its own TempDir.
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
void parquet_expect_sample_rows(const json::Value& rows, int64_t count, const std::string& peer) {
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.items.size(), static_cast<std::size_t>(count));
  int bad = 0;
  for (int64_t i = 0; i < count && bad < 5; ++i) {
    const json::Value& r = rows.items[i];
    // Strings and numbers are compared by their text and booleans as "true"/"false"; a missing key
    // gives "<missing>", which matches nothing.
    auto text = [&](const char* k) -> std::string {
      const json::Value* v = r.get(k);
      if (!v) return "<missing>";
      return v->is_string() ? v->text : v->is_bool() ? (v->boolean ? "true" : "false") : v->text;
    };
    std::string ts_expect = std::to_string(kParquetTs0 + i * 1000001);
    const json::Value* x = r.get("x");
    // x is compared exactly as a double, so the writer and both readers must keep each double bit
    // for bit.
    bool ok = text("id") == std::to_string(i * 1000003 - 77) && x && x->is_number() && x->number == i * 0.1 - 3 &&
              text("b") == (i % 3 == 1 ? "true" : "false") &&
              text("s") == (i % 5 == 0 ? "" : "näme \"" + std::to_string(i) + "\"") && text("ts") == ts_expect;
    if (!ok) { ADD_FAILURE() << peer << " row " << i << ": id=" << text("id") << " ts=" << text("ts") << " expected ts " << ts_expect; ++bad; }
  }
}

TEST_F(ParquetExport, SrvnFileReadsBackIdenticallyThroughBothPeersAndOurReader) {
  std::vector<std::vector<Column>> groups;
  // Two SRVN groups of 100 and 37 rows. Their timestamps and ids must carry across the group
  // boundary, and export returns 1 on success.
  groups.push_back(parquet_sample_group(0, 100));
  groups.push_back(parquet_sample_group(100, 37));
  write_file(dir.file("in.srvn"), parquet_srvn_bytes(kParquetSampleCols, groups));
  ASSERT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("out.parquet").c_str()), 1);
  for (std::string peer : {"duckdb", "hyparquet"}) {
    auto rows = peer_read(peer, dir.file("out.parquet"));
    ASSERT_TRUE(rows.ok()) << rows.error();
    parquet_expect_sample_rows(*rows, 137, peer);
  }
  Frame* f = sorvan_load_manager_parquet(dir.file("out.parquet").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->total_rows, 137u);
  std::vector<std::string> types;
  for (auto t : f->schema->column_types) types.push_back(type_name(t));
  // Our own reader maps the written types back to the engine's types.
  EXPECT_EQ(types, (std::vector<std::string>{"Int64", "Float64", "Boolean", "Utf8", "Timestamp"}));
  auto ts = merged_column(*f, "ts");
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(ts->values<int64_t>()[136], kParquetTs0 + 136 * 1000001);
  sorvan_free_manager(f);
}

TEST_F(ParquetExport, LayoutIsOneRequiredSnappyGroupPerSrvnGroup) {
  // The middle group has 0 rows but must still appear as a row group of 0 rows (groups [10,0,5]),
  // 15 rows in all.
  std::vector<std::vector<Column>> groups{parquet_sample_group(0, 10), parquet_sample_group(10, 0), parquet_sample_group(10, 5)};
  write_file(dir.file("in.srvn"), parquet_srvn_bytes(kParquetSampleCols, groups));
  ASSERT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("out.parquet").c_str()), 1);
  int status = 0;
  // Runs the metadata script from the peers directory; both paths are shell-quoted.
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
    // No column has NULLs, so each field must be REQUIRED.
    EXPECT_EQ(f.get("repetition")->text, "REQUIRED");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "x", "b", "s", "ts"}));
  EXPECT_EQ(types, (std::vector<std::string>{"INT64", "DOUBLE", "BOOLEAN", "BYTE_ARRAY", "INT64"}));
  EXPECT_NE(out.find("\"groups\":[10,0,5]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"codecs\":[\"SNAPPY\"]"), std::string::npos) << out;
  // Timestamps are written as INT64 MICROS and not adjusted to UTC. Every chunk uses only SNAPPY
  // and PLAIN.
  EXPECT_NE(out.find("\"isAdjustedToUTC\":false"), std::string::npos) << out;
  EXPECT_NE(out.find("MICROS"), std::string::npos) << out;
  EXPECT_NE(out.find("\"encodings\":[\"PLAIN\"]"), std::string::npos) << out;
  auto rows = peer_read("duckdb", dir.file("out.parquet"));
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows->items.size(), 15u);
}

TEST_F(ParquetExport, DateAndJsonColumnsExport) {
  // Dates before the epoch, on it, and just after the 32-bit seconds limit of 2038-01-19.
  std::vector<int64_t> days{days_from_civil(1969, 12, 31), 0, days_from_civil(2038, 1, 20)};
  std::vector<Column> g;
  g.push_back(make_i64_column(days, ColumnType::date()));
  // JSON cells are exported as their text and must come back unchanged.
  g.push_back(make_text_column({"{\"a\":1}", "[]", "null"}, ColumnType::json()));
  write_file(dir.file("in.srvn"), parquet_srvn_bytes({{"d", 4}, {"j", 6}}, {g}));
  ASSERT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("out.parquet").c_str()), 1);
  auto rows = peer_read("duckdb", dir.file("out.parquet"));
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->items.size(), 3u);
  EXPECT_EQ(rows->items[0].get("d")->text, "1969-12-31");
  EXPECT_EQ(rows->items[2].get("d")->text, "2038-01-20");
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
  // A well-formed one-column file; the cases below change copies of it.
  std::string good = parquet_srvn_bytes({{"a", 0}}, {ok_group});

  // A Decimal column is refused by the footer parser.
  std::vector<Column> dec;
  dec.push_back(make_i64_column(v, ColumnType::decimal(2)));
  // Chunk data holding 2 rows' worth for 3 rows.
  std::vector<int64_t> two{1, 2};
  std::vector<Column> short_group;
  short_group.push_back(make_i64_column(two));
  std::string short_chunk = parquet_srvn_bytes({{"a", 0}}, {short_group});
  // Bytes 3..10 hold the u64 row count after "RG0". Setting it to 3 while the chunk holds 2 values
  // makes the data too short for the group.
  short_chunk.replace(3, 8, std::string("\x03\0\0\0\0\0\0\0", 8));

  // Every refusal says why on one line.
  struct Case { std::string name; std::string bytes; std::string line; };
  // Each case must produce exit code -3 and one stderr line containing its text. The "i64 length"
  // case has an empty text, so only its prefix is checked.
  std::vector<Case> cases = {
      {"decimal", parquet_srvn_bytes({{"m", 0x82}}, {dec}),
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
    EXPECT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), out.c_str()), -3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[SorvaN Export] Parquet export failed: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // A failed export must not leave a partial output file.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // A failed export leaves an older file of the output name untouched.
  write_file(dir.file("keep.parquet"), "older");
  write_file(dir.file("in.srvn"), short_chunk);
  EXPECT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("keep.parquet").c_str()), -3);
  EXPECT_EQ(read_file(dir.file("keep.parquet")), "older");
  // Only the two written files remain, so a failed export leaves no other file in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // in.srvn, keep.parquet
  // A missing input gives -3, a NULL input -1 and a NULL output -2.
  EXPECT_EQ(sorvan_export_to_parquet(dir.file("absent.srvn").c_str(), dir.file("o.parquet").c_str()), -3);
  EXPECT_EQ(sorvan_export_to_parquet(nullptr, dir.file("o.parquet").c_str()), -1);
  EXPECT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), nullptr), -2);
  const char bad_utf8[] = {'\xff', 0};
  // An input path that is not valid UTF-8 gives -1 even with a NULL output, so the input is
  // checked before the output.
  EXPECT_EQ(sorvan_export_to_parquet(bad_utf8, nullptr), -1);
}

TEST_F(ParquetExport, ColumnNameHoldingTheFooterMagicExports) {
  // The last "SNR0" in the file is inside a name; the footer starts earlier.
  std::vector<int64_t> v{7, 8};
  std::vector<Column> g;
  g.push_back(make_i64_column(v));
  write_file(dir.file("in.srvn"), parquet_srvn_bytes({{"xSNR0y", 0}}, {g}));
  ASSERT_EQ(sorvan_export_to_parquet(dir.file("in.srvn").c_str(), dir.file("out.parquet").c_str()), 1);
  Frame* f = sorvan_load_manager_parquet(dir.file("out.parquet").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->schema->column_names, (std::vector<std::string>{"xSNR0y"}));
  // Row 1 holds 8, so the data was found through the real footer.
  EXPECT_EQ(merged_column(*f, "xSNR0y")->values<int64_t>()[1], 8);
  sorvan_free_manager(f);
}

TEST_F(ParquetExport, FrameWriterOutputReadsBackThroughPeers) {
  // The writer on its own, from frames built in code: several blocks, one
  // row group each, pages split small so columns span many pages.
  Frame frame = empty_frame();
  // Two blocks of 300 and 211 rows give 511 rows, written as one row group per block.
  ASSERT_TRUE(add_block(frame, make_block({"id", "x", "b", "s", "ts"}, parquet_sample_group(0, 300))).ok());
  ASSERT_TRUE(add_block(frame, make_block({"id", "x", "b", "s", "ts"}, parquet_sample_group(300, 211))).ok());
  std::vector<parquet::WriteField> fields;
  for (std::size_t i = 0; i < 5; ++i) fields.push_back({frame.schema->column_names[i], frame.schema->column_types[i]});
  parquet::ParquetWriter w;
  // 512-byte pages make each column span many pages.
  w.page_bytes = 512;
  // The required call order is open with the fields, then write_row_group once per block with
  // column pointers and the row count, then finish.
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
    parquet_expect_sample_rows(*rows, 511, peer);
  }
  // A Decimal column cannot be written; the file is not created.
  parquet::ParquetWriter w2;
  // A Decimal field is refused at open, before any file is created.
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
    // A mark of 0 means NULL: rows with i%3 == 1, plus the last row 2499, which would otherwise be
    // valid (2499 % 3 == 0).
    marks[i] = (i % 3 == 1 || i == n - 1) ? 0 : 1;
  }
  // Seven columns, one per exportable type, all share the same marks. "full" is added after the
  // marks, so it has none and stays REQUIRED.
  std::vector<Column> cols = plain_type_columns(iv, fv, bv, sv, dv, tv, jv);
  for (auto& c : cols) c.validity = marks;
  cols.push_back(make_i64_column(full));
  const std::vector<std::string> names{"i", "f", "b", "s", "d", "t", "j", "full"};
  auto frame = frame_from_block(make_block(names, std::move(cols)));
  ASSERT_TRUE(frame.ok());
  // The frame is first written as SRVN, and that file is then exported.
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
        // "full" is never NULL; every other column is NULL exactly where its mark is 0.
        const bool want_null = name != "full" && marks[i] == 0;
        if (!v || v->is_null() != want_null) {
          ADD_FAILURE() << "row " << i << " column " << name << (want_null ? " should" : " should not") << " be NULL";
          ++bad;
        }
      }
      // For valid rows, s must match. Row 0 has an empty but non-NULL string, so an empty value
      // and a NULL must stay distinct.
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
    for (uint64_t i = 0; i < n; ++i)
      ASSERT_EQ(c->is_valid(i), name == "full" || marks[i] != 0) << name << " row " << i;
  }
  EXPECT_EQ(merged_column(*f, "s")->text(2), "s2");
  // Row 3 of i is 3 - 7 = -4.
  EXPECT_EQ(merged_column(*f, "i")->values<int64_t>()[3], -4);
  sorvan_free_manager(f);
}

// A load of NDJSON bytes through sorvan_read_json_bytes that keeps the frame
// and what was printed.
struct NdjsonBytes {
  Frame* f = nullptr;
  std::string err;
  // Captures stderr only around the load, so err holds just what this load printed.
  explicit NdjsonBytes(const std::string& text) {
    testing::internal::CaptureStderr();
    f = sorvan_read_json_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    err = testing::internal::GetCapturedStderr();
  }
  ~NdjsonBytes() { sorvan_free_manager(f); }
  Column col(const std::string& name) const {
    auto c = merged_column(*f, name);
    EXPECT_TRUE(c.ok()) << name;
    return c.ok() ? std::move(c).value() : Column{};
  }
  // Gives "absent" when the column is not in the schema.
  std::string type(const std::string& name) const {
    auto i = f->schema->find(name);
    return i ? type_name(f->schema->column_types[*i]) : "absent";
  }
};

// A column without NULL marks gives an empty vector, not a vector of ones.
std::vector<uint8_t> validity(const Column& c) {
  if (!c.validity) return {};
  return std::vector<uint8_t>(c.validity->begin(), c.validity->end());
}

TEST(Ndjson, MissingKeysAreNullRows) {
  // Columns follow the order in which keys first appear. A record without a key gives NULL there,
  // with a stored 0.
  NdjsonBytes j("{\"a\":1}\n{\"b\":2}\n");
  ASSERT_NE(j.f, nullptr) << j.err;
  EXPECT_EQ(j.f->schema->column_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(validity(j.col("a")), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(validity(j.col("b")), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(i64_values(j.col("a")), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(i64_values(j.col("b")), (std::vector<int64_t>{0, 2}));
}

TEST(Ndjson, EveryRecordIsReadInBlocksOf1024) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "{\"i\":" + std::to_string(i) + "}\n";
  // A key that first appears late is kept.
  text += "\n  \n{\"i\":1500,\"late\":\"x\"}";
  NdjsonBytes j(text);
  ASSERT_NE(j.f, nullptr) << j.err;
  // 1500 + 1 records give 1501 rows, in blocks of 1024 and 477.
  EXPECT_EQ(j.f->total_rows, 1501u);
  ASSERT_EQ(j.f->blocks.size(), 2u);
  EXPECT_EQ(j.f->blocks[0].rows, 1024u);
  EXPECT_EQ(j.f->blocks[1].rows, 477u);
  Column i = j.col("i");
  EXPECT_EQ(i.values<int64_t>()[1500], 1500);
  EXPECT_FALSE(i.validity.has_value());
  Column late = j.col("late");
  EXPECT_EQ(late.text(1500), "x");
  // The late key is NULL in every earlier row.
  EXPECT_EQ((*late.validity)[1499], 0);
  // NULL marks are kept per block only where the block has a NULL.
  EXPECT_FALSE(j.f->blocks[0].columns[0].validity.has_value());
  EXPECT_TRUE(j.f->blocks[0].columns[1].validity.has_value());
}

TEST(Ndjson, TypesAreInferredOverAllValues) {
  NdjsonBytes j(
      "{\"i\":1,\"f\":1.5,\"m\":1,\"b\":true,\"s\":\"x\",\"o\":{\"k\":[1,2]},\"mix\":1,\"n\":null,\"big\":1}\n"
      "{\"i\":7,\"f\":2.5,\"m\":2.25,\"b\":false,\"s\":\"y\\n\",\"o\":[true],\"mix\":\"two\",\"n\":null,"
      "\"big\":18446744073709551616}\n");
  ASSERT_NE(j.f, nullptr) << j.err;
  EXPECT_EQ(j.type("i"), "Int64");
  EXPECT_EQ(j.type("f"), "Float64");
  EXPECT_EQ(j.type("m"), "Float64");
  EXPECT_EQ(j.type("b"), "Boolean");
  EXPECT_EQ(j.type("s"), "Utf8");
  EXPECT_EQ(j.type("o"), "Json");
  EXPECT_EQ(j.type("mix"), "Utf8");
  EXPECT_EQ(j.type("big"), "Float64");
  EXPECT_EQ(i64_values(j.col("i")), (std::vector<int64_t>{1, 7}));
  EXPECT_EQ(f64_values(j.col("m")), (std::vector<double>{1.0, 2.25}));
  EXPECT_EQ(text_values(j.col("s")), (std::vector<std::string>{"x", "y\n"}));
  EXPECT_EQ(text_values(j.col("o")), (std::vector<std::string>{"{\"k\":[1,2]}", "[true]"}));
  EXPECT_EQ(text_values(j.col("mix")), (std::vector<std::string>{"1", "two"}));
  Column b = j.col("b");
  EXPECT_EQ(b.data[0], 1);
  EXPECT_EQ(b.data[1], 0);
  EXPECT_EQ(validity(j.col("n")), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(f64_values(j.col("big"))[1], 18446744073709551616.0);
}

TEST(Ndjson, NullsOfEveryTypeRoundTripThroughJsonRecords) {
  // Each column has a NULL in its own row; row 3 is NULL everywhere.
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}));
  cols.push_back(make_f64_column(std::vector<double>{1.5, 2.5, 3.5, 4.5}));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1, 0}));
  cols.push_back(make_text_column({"a", "", "c", "d"}));
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}, ColumnType::date()));
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}, ColumnType::timestamp()));
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}, ColumnType::decimal(2)));
  cols.push_back(make_text_column({"{}", "[]", "1", "2"}, ColumnType::json()));
  for (std::size_t i = 0; i < cols.size(); ++i) {
    ByteBuffer v{1, 1, 1, 0};
    // Column i is NULL in row i%3 (column 4, d, in row 1), and row 3 is NULL in every column.
    v[i % 3] = 0;
    cols[i].validity.emplace(std::move(v));
  }
  Frame f = frame_of({"i", "f", "b", "s", "d", "ts", "dec", "j"}, std::move(cols));
  // One record a line.
  std::string lines;
  for (uint64_t r = 0; r < f.total_rows; ++r) {
    // frame_to_json_records for one row gives a one-element array. Dropping the brackets leaves
    // one object per line.
    std::string rec = frame_to_json_records(f, r, 1);
    lines += rec.substr(1, rec.size() - 2) + "\n";
  }
  NdjsonBytes j(lines);
  ASSERT_NE(j.f, nullptr) << j.err;
  ASSERT_EQ(j.f->total_rows, 4u);
  ASSERT_EQ(j.f->schema->column_names, f.schema->column_names);
  // Date, timestamp and Json come back as Utf8 text, and Decimal comes back as Float64.
  const std::vector<std::string> types = {"Int64", "Float64", "Boolean", "Utf8", "Utf8", "Utf8", "Float64", "Utf8"};
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string& name = f.schema->column_names[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(j.type(name), types[i]);
    auto a = merged_column_at(f, i);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(validity(j.col(name)), std::vector<uint8_t>(a->validity->begin(), a->validity->end()));
  }
  EXPECT_EQ(i64_values(j.col("i"))[1], 2);
  EXPECT_EQ(text_values(j.col("s"))[1], "");
  // A timestamp of 2 is read as 2 µs after the epoch.
  EXPECT_EQ(text_values(j.col("ts"))[1], "1970-01-01 00:00:00.000002");
  // A decimal of 3 with scale 2 reads as 0.03.
  EXPECT_EQ(f64_values(j.col("dec"))[2], 0.03);
}

TEST(Ndjson, FailuresPrintTheirLines) {
  struct Case { std::string text; std::string prefix; };
  std::string late_fault;
  // 150 good records before a broken one: this fault is reported as a parse error, not an
  // inference failure.
  for (int i = 0; i < 150; ++i) late_fault += "{\"a\":1}\n";
  late_fault += "{\"a\":\n";
  // Each case must return NULL and print one line starting with its prefix. Cases cover a
  // top-level array, one object spread over several lines, two records on one line, and input with
  // no records.
  std::vector<Case> cases = {
      {"[{\"a\":1}]", "[SorvaN Error] Schema Inference Failed: Expected JSON record to be an object, found [{\"a\":1}]\n"},
      {"{\n  \"a\": 1\n}\n", "[SorvaN Error] Schema Inference Failed: "},
      {"{\"a\":1} {\"a\":2}\n", "[SorvaN Error] Schema Inference Failed: "},
      {"\n\n   \n\t\n", "[SorvaN Error] Read 0 rows! JSON format might be wrong.\n"},
      {late_fault, "[SorvaN Error] JSON Parse Error: "},
      // Out of the double range, whether by exponent or by digits.
      {"{\"a\":1e400}\n", "[SorvaN Error] Schema Inference Failed: number out of range at line 1 column 10\n"},
      {"{\"a\":" + std::string(400, '7') + "}\n",
       "[SorvaN Error] Schema Inference Failed: number out of range at line 1 column 405\n"},
      // Keys and texts must be UTF-8.
      {"{\"a\":\"x\xFFy\"}\n", "[SorvaN Error] Schema Inference Failed: invalid unicode code point at line 1 column 8\n"},
      {"{\"\xC3(\":1}\n", "[SorvaN Error] Schema Inference Failed: invalid unicode code point at line 1 column 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    NdjsonBytes j(c.text);
    EXPECT_EQ(j.f, nullptr);
    EXPECT_EQ(j.err.rfind(c.prefix, 0), 0u) << j.err;
    EXPECT_EQ(std::count(j.err.begin(), j.err.end(), '\n'), 1) << j.err;
  }
  testing::internal::CaptureStderr();
  // A NULL pointer or a zero length returns NULL and prints nothing.
  EXPECT_EQ(sorvan_read_json_bytes(nullptr, 5), nullptr);
  EXPECT_EQ(sorvan_read_json_bytes(reinterpret_cast<const uint8_t*>("{}"), 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

namespace crafted {

// Each failing step of a load prints its own line: a footer that does not
// parse, a page that does not decode.
TEST(ParquetCrafted, LoadPrintsTheLineOfTheFailingStep) {
  TempDir dir;
  // A hand-built file whose footer parses but whose page does not decode, so the failure comes at
  // batch read rather than at reader build.
  const std::string bad_page = craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed,
                                       dict_chunk(std::string("\x01", 1) + rle_run(4, 7, 1)), 4}}, 4);
  write_file(dir.file("page.parquet"), bad_page);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_load_manager_parquet(dir.file("page.parquet").c_str()), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[SorvaN Gap12] Parquet batch read error: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // The magic, a one-byte footer with its length written by le32(1), and the closing magic. This
  // footer does not parse, so the reader-build line is printed.
  write_file(dir.file("footer.parquet"), std::string("PAR1") + "\x15" + le32(1) + "PAR1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_load_manager_parquet(dir.file("footer.parquet").c_str()), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[SorvaN Gap12] Failed to build Parquet reader: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace crafted
}  // namespace sorvan::test
