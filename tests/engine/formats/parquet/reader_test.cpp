// Parquet reader: files written by the peers (every codec, both data page
// versions, the value encodings, NULLs), type mapping, block sizes and the
// error lines.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/calendar.h"
#include "engine/formats/parquet/reader.h"
#include "parquet_peers.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// Checks the Parquet loader against fixture files made by peer tools. The fixture looks for the
// peers and the fixture directory once per suite, and SetUp fails every test with the reason if
// either is missing. Loaded frees a loaded frame on scope exit, and col and block_rows pull a
// merged column and the block sizes. Tests compare each row with the formula the fixtures were
// generated from. Failure cases check the single stderr line a failed load prints.
class ParquetPeerFiles : public ::testing::Test {
 protected:
  // Runs once per suite; fixtures are generated only when the peers are present, so a missing peer
  // never launches node.
  static void SetUpTestSuite() {
    missing_ = peers_missing();
    if (missing_.empty()) dir_ = parquet_fixtures();
  }
  // Asserting in SetUp ends each test before its body, reporting the reason instead of a load from
  // an empty path.
  void SetUp() override {
    ASSERT_TRUE(missing_.empty()) << missing_;
    ASSERT_FALSE(dir_.empty()) << "tests/peers/make_parquet_fixtures.mjs failed";
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  static std::string missing_;
  static std::string dir_;
};
// Static members of the fixture need out-of-class definitions.
std::string ParquetPeerFiles::missing_;
std::string ParquetPeerFiles::dir_;

// The destructor also runs when an ASSERT returns early, so a frame loaded before a failed check
// is still freed.
struct Loaded {
  Frame* f = nullptr;
  ~Loaded() { sorvan_free_manager(f); }
};

// On a lookup failure the column name is recorded as a test failure and an empty Column is
// returned instead of aborting.
Column col(const Frame& f, const std::string& name) {
  auto c = merged_column(f, name);
  EXPECT_TRUE(c.ok()) << name;
  return c.ok() ? std::move(c).value() : Column{};
}

std::vector<uint64_t> block_rows(const Frame& f) {
  std::vector<uint64_t> v;
  for (const auto& b : f.blocks) v.push_back(b.rows);
  return v;
}

TEST_F(ParquetPeerFiles, EveryCodecAndPageVersionLoadsTheStandardTable) {
  // 86400000000 is microseconds per day, so ts0 and all expected ts values are in microseconds.
  const int64_t d0 = days_from_civil(2020, 1, 1);
  const int64_t ts0 = days_from_civil(2021, 1, 1) * 86400000000LL;
  // 7 codecs times 2 page versions make 14 files named duck_<codec>_<version>.parquet.
  for (std::string codec : {"uncompressed", "snappy", "gzip", "zstd", "brotli", "lz4", "lz4_raw"}) {
    for (std::string v : {"V1", "V2"}) {
      SCOPED_TRACE(codec + " " + v);
      Loaded l{sorvan_load_manager_parquet(file("duck_" + codec + "_" + v + ".parquet").c_str())};
      ASSERT_NE(l.f, nullptr);
      const Frame& f = *l.f;
      ASSERT_EQ(f.total_rows, 3000u);
      // 3000 rows fall into blocks of at most 1024: 1024 + 1024 + 952.
      EXPECT_EQ(block_rows(f), (std::vector<uint64_t>{1024, 1024, 952}));
      const auto& s = *f.schema;
      ASSERT_EQ(s.column_names.size(), 13u);
      EXPECT_EQ(type_name(s.column_types[1]), "Int64");
      EXPECT_EQ(type_name(s.column_types[2]), "Float64");
      EXPECT_EQ(type_name(s.column_types[7]), "Date");
      EXPECT_EQ(type_name(s.column_types[8]), "Timestamp");
      EXPECT_EQ(type_name(s.column_types[9]), "Decimal(2)");
      EXPECT_EQ(type_name(s.column_types[10]), "Decimal(2)");
      Column id = col(f, "id"), i32 = col(f, "i32"), f32 = col(f, "f32"), f64 = col(f, "f64"), flag = col(f, "flag"),
             sc = col(f, "s"), u = col(f, "u"), d = col(f, "d"), ts = col(f, "ts"), dec10 = col(f, "dec10"),
             dec5 = col(f, "dec5"), n = col(f, "n"), ns = col(f, "ns");
      // id must come without a validity mask, while the nullable n and ns must carry one.
      EXPECT_FALSE(id.validity.has_value());
      ASSERT_TRUE(n.validity.has_value());
      ASSERT_TRUE(ns.validity.has_value());
      // bad caps the report at five failing rows, so a broken file doesn't flood the log.
      int bad = 0;
      for (int64_t i = 0; i < 3000 && bad < 5; ++i) {
        // Null rows are still checked for their stored value: n must hold 0 where i % 4 == 0, and
        // ns must be empty where i % 5 == 0. For example, at i = 8, n is null with value 0 and ns
        // is "s8".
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
  for (std::string name : {"hy_plain", "hy_delta", "hy_delta_strings", "hy_dict"}) {
    SCOPED_TRACE(name);
    Loaded l{sorvan_load_manager_parquet(file(name + ".parquet").c_str())};
    ASSERT_NE(l.f, nullptr);
    ASSERT_EQ(l.f->total_rows, 1500u);
    Column i32 = col(*l.f, "i32"), i64 = col(*l.f, "i64"), f32 = col(*l.f, "f32"), f64 = col(*l.f, "f64"),
           s = col(*l.f, "s"), b = col(*l.f, "b");
    int bad = 0;
    for (int64_t i = 0; i < 1500 && bad < 5; ++i) {
      // For example, i = 10 gives "key3_3".
      std::string key = "key" + std::to_string(i / 3) + "_" + std::to_string(i % 7);
      bool ok = i32.values<int64_t>()[i] == i * 3 - 1000 && i64.values<int64_t>()[i] == i * 1000000007LL - 5 &&
                f32.values<double>()[i] == i * 0.25 && f64.values<double>()[i] == i * 1.5 - 7 && s.text(i) == key &&
                b.data[i] == (i % 2 == 0);
      if (!ok) { ADD_FAILURE() << "row " << i; ++bad; }
    }
  }
}

TEST_F(ParquetPeerFiles, NullableColumnsKeepTheirNullMarksAcrossPagesAndGroups) {
  Loaded l{sorvan_load_manager_parquet(file("hy_nulls.parquet").c_str())};
  ASSERT_NE(l.f, nullptr);
  ASSERT_EQ(l.f->total_rows, 1500u);
  // 1500 rows split as 1024 + 476, so the null marks must survive a block boundary.
  EXPECT_EQ(block_rows(*l.f), (std::vector<uint64_t>{1024, 476}));
  Column ns = col(*l.f, "ns"), ni = col(*l.f, "ni");
  ASSERT_TRUE(ns.validity && ni.validity);
  int bad = 0;
  for (int64_t i = 0; i < 1500 && bad < 5; ++i) {
    bool ok = (*ns.validity)[i] == (i % 3 != 0) && ns.text(i) == (i % 3 == 0 ? "" : "n" + std::to_string(i)) &&
              (*ni.validity)[i] == (i % 4 != 1) && ni.values<int64_t>()[i] == (i % 4 == 1 ? 0 : i);
    if (!ok) { ADD_FAILURE() << "row " << i; ++bad; }
  }
}

TEST_F(ParquetPeerFiles, BlockSizesFollowTheBatchSize) {
  Loaded a{sorvan_load_manager_parquet(file("duck_rows2500.parquet").c_str())};
  ASSERT_NE(a.f, nullptr);
  // 2500 rows give 1024 + 1024 + 452, and a 10-row file gives a single block.
  EXPECT_EQ(block_rows(*a.f), (std::vector<uint64_t>{1024, 1024, 452}));
  Column id = col(*a.f, "id");
  EXPECT_EQ(id.values<int64_t>()[2499], 2499);

  Loaded b{sorvan_load_manager_parquet(file("duck_rows10.parquet").c_str())};
  ASSERT_NE(b.f, nullptr);
  EXPECT_EQ(block_rows(*b.f), (std::vector<uint64_t>{10}));
  EXPECT_EQ(type_name(b.f->schema->column_types[0]), "Int64");

  // An empty file loads as a frame with zero rows and no blocks, not as a failure.
  Loaded e{sorvan_load_manager_parquet(file("duck_empty.parquet").c_str())};
  ASSERT_NE(e.f, nullptr);
  EXPECT_EQ(e.f->total_rows, 0u);
  EXPECT_TRUE(e.f->blocks.empty());
  // No rows, but the file's columns.
  EXPECT_EQ(e.f->schema->column_names, (std::vector<std::string>{"id"}));
  EXPECT_EQ(type_name(e.f->schema->column_types[0]), "Int64");
}

TEST_F(ParquetPeerFiles, SmallIntegersUnsignedAndTimeUnitsKeepTheirValues) {
  Loaded l{sorvan_load_manager_parquet(file("duck_smallints.parquet").c_str())};
  ASSERT_NE(l.f, nullptr);
  // Each file holds the checked values in row 0 only.
  auto i64 = [&](const char* name) { return col(*l.f, name).values<int64_t>()[0]; };
  EXPECT_EQ(i64("i8"), -5);
  EXPECT_EQ(i64("i16"), -300);
  EXPECT_EQ(i64("i32"), -5);
  // Unsigned columns widen to Int64 and keep their value; u32's 4000000000 is above the int32
  // range.
  EXPECT_EQ(i64("u8"), 250);
  EXPECT_EQ(i64("u16"), 65000);
  EXPECT_EQ(i64("u32"), 4000000000LL);
  EXPECT_EQ(i64("u64"), 9000000000000000000LL);
  // All three time units are compared after conversion to microseconds from the same base.
  const int64_t base = days_from_civil(2021, 1, 1) * 86400000000LL;
  EXPECT_EQ(i64("ts_ms"), base + 1234000);
  EXPECT_EQ(i64("ts_ns"), base + 1234567);
  EXPECT_EQ(i64("ts_s"), base + 1000000);
  for (const char* ts : {"ts_ms", "ts_ns", "ts_s"})
    EXPECT_EQ(type_name(l.f->schema->column_types[*l.f->schema->find(ts)]), "Timestamp") << ts;
  EXPECT_EQ(col(*l.f, "f32").values<double>()[0], -1.5);
}

TEST_F(ParquetPeerFiles, TypesTheEngineCannotHoldFailTheLoad) {
  struct Case { const char* file; const char* needle; };
  // Each case must fail the load and print exactly one stderr line that starts with the loader's
  // prefix and contains the needle.
  for (Case c : {Case{"duck_decimal30.parquet", "DECIMAL(30, 2)"}, Case{"duck_u64_big.parquet", "UINT64 value"},
                 Case{"duck_list.parquet", "Nested column 'xs'"}}) {
    SCOPED_TRACE(c.file);
    testing::internal::CaptureStderr();
    Frame* f = sorvan_load_manager_parquet(file(c.file).c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, nullptr);
    // Frees the frame in case the load wrongly succeeded, so the loop doesn't leak.
    sorvan_free_manager(f);
    EXPECT_NE(err.find(c.needle), std::string::npos) << err;
    EXPECT_EQ(err.rfind("[SorvaN Gap12] ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
}

// This plain test needs no peers. A missing file prints its exact system error text, a non-Parquet
// file prints the reader-build prefix, and a null path fails silently.
TEST(ParquetLoad, OpenAndFormatFailuresPrintTheirLines) {
  TempDir dir;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_load_manager_parquet(dir.file("absent.parquet").c_str()), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[SorvaN Gap12] Failed to open Parquet '" + dir.file("absent.parquet") +
                     "': No such file or directory\n");

  write_file(dir.file("x.csv"), "a,b\n1,2\n3,4\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_load_manager_parquet(dir.file("x.csv").c_str()), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[SorvaN Gap12] Failed to build Parquet reader: ", 0), 0u) << err;

  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_load_manager_parquet(nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace sorvan::test
