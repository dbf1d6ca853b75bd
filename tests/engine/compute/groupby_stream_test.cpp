// Streaming group-by over SRVN files: the same groups, order and aggregates
// as the in-memory group-by of the loaded file, exact tuple keys, the key
// texts, and damaged files reported as errors.
#include "engine/compute/groupby_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "engine/compute/groupby.h"
#include "engine/formats/srvn/reader.h"
#include "engine/formats/srvn/writer.h"
#include "engine/pipeline/block_stream.h"
#include "formats/srvn/srvn_test_util.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Writes the frame, closing a row group once it holds `group_rows` rows or
// more (1: one row group per block).
void write_groups(const Frame& frame, const std::string& path, uint64_t group_rows = 1) {
  auto w = create_srvn_writer(path, frame.schema->column_names, frame.schema->column_types);
  ASSERT_TRUE(w.ok()) << w.error();
  (*w)->row_group_rows = group_rows;
  for (const auto& b : frame.blocks) ASSERT_TRUE(write_srvn_block(**w, b).ok());
  ASSERT_TRUE(finish_srvn_writer(**w).ok());
}

Frame load(const std::string& path) {
  auto file = open_srvn_file(path);
  EXPECT_TRUE(file.ok());
  auto src = open_srvn_source(std::move(file).value(), UINT64_MAX);
  EXPECT_TRUE(src.ok());
  auto f = collect_frame(**src);
  EXPECT_TRUE(f.ok());
  return std::move(f).value();
}

Column nullable(Column c, std::vector<uint8_t> v) {
  c.validity.emplace(v.data(), v.size());
  return c;
}

// Blocks (row groups) of 4, 5 and 3 rows over key columns of several types
// with NULLs, and value columns with NULLs and text numbers.
Frame stream_fixture() {
  Frame frame;
  const std::vector<std::string> names = {"ik", "sk", "fk", "bk", "v", "t", "w"};
  const double nan = std::nan("");
  auto block = [&](std::vector<int64_t> ik, std::vector<uint8_t> ikv, std::vector<std::string> sk, std::vector<double> fk,
                   std::vector<uint8_t> bk, std::vector<double> v, std::vector<uint8_t> vv, std::vector<std::string> t,
                   std::vector<int64_t> w) {
    std::vector<Column> c;
    c.push_back(nullable(make_i64_column(ik), ikv));
    c.push_back(make_text_column(sk));
    c.push_back(make_f64_column(fk));
    c.push_back(make_bool_column(bk));
    c.push_back(nullable(make_f64_column(v), vv));
    c.push_back(make_text_column(t));
    c.push_back(make_i64_column(w, ColumnType::decimal(2)));
    EXPECT_TRUE(add_block(frame, make_block(names, std::move(c))).ok());
  };
  block({1, 2, 1, 7}, {1, 1, 1, 0}, {"a", "b", "a", ""}, {0.0, 1.5, -0.0, nan}, {1, 0, 1, 1}, {1, 2, 3, 4},
        {1, 1, 0, 1}, {"1.5", "", " ", " 2 "}, {150, -5, 100, 0});
  block({2, 9, 3, 1, 4}, {1, 0, 1, 1, 1}, {"b", "a", "c", "a", "b"}, {nan, 1.5, 0.0, 2, 1.5}, {0, 0, 1, 1, 0},
        {5, 6, 7, 8, 9}, {1, 1, 1, 0, 0}, {"3", "4", "5", "6", "7"}, {1, 2, 3, 4, 5});
  block({3, 5, 1}, {1, 1, 1}, {"c", "", "a"}, {0.0, -1, nan}, {1, 1, 0}, {1e9 + 1, 1e9 + 2, 1e9 + 3}, {1, 1, 1},
        {"-1", "\xc2\xa0" "8\xe3\x80\x80", "0.25"}, {7, 8, 9});
  return frame;
}

// The in-memory key cell's text, "<NULL>" for NULL.
std::string memory_key(const Column& c, uint64_t r) {
  if (!c.is_valid(r)) return "<NULL>";
  if (c.dtype.is_variable()) return std::string(c.text(r));
  if (c.dtype.is_boolean()) return key_text(c.dtype, c.data[r] != 0);
  return key_text(c.dtype, c.value_at<uint64_t>(r));
}
std::string stream_key(const Column& c, uint64_t r) { return c.is_valid(r) ? std::string(c.text(r)) : "<NULL>"; }

}  // namespace

TEST(StreamingGroupBy, EqualsTheInMemoryGroupByOfTheLoadedFile) {
  TempDir dir;
  const std::string path = dir.file("s.srvn");
  write_groups(stream_fixture(), path);
  const Frame loaded = load(path);
  const std::vector<AggSpec> aggs = {{"v", AggKind::Sum}, {"v", AggKind::Mean}, {"t", AggKind::Count},
                                     {"v", AggKind::Std}, {"t", AggKind::Min},  {"w", AggKind::Max},
                                     {"v", AggKind::Count}, {"t", AggKind::Sum}, {"w", AggKind::Std}};
  const std::vector<std::vector<std::string>> keys = {{"ik"}, {"sk"}, {"fk"}, {"bk"}, {"sk", "ik"}, {"fk", "bk", "sk"}};
  for (const auto& group : keys) {
    SCOPED_TRACE(group[0] + " +" + std::to_string(group.size() - 1));
    auto want = group_by_aggregate(loaded, group, aggs);
    auto got = streaming_group_by(path, group, aggs);
    ASSERT_TRUE(want.ok() && got.ok()) << (got.ok() ? want.error() : got.error());
    ASSERT_EQ(got->total_rows, want->total_rows);
    ASSERT_EQ(got->schema->column_names, want->schema->column_names);
    const Block& a = want->blocks[0];
    const Block& b = got->blocks[0];
    for (std::size_t k = 0; k < group.size(); ++k) {
      EXPECT_EQ(type_name(got->schema->column_types[k]), "Utf8");
      for (uint64_t r = 0; r < want->total_rows; ++r)
        EXPECT_EQ(stream_key(b.columns[k], r), memory_key(a.columns[k], r)) << "key " << k << " row " << r;
    }
    for (std::size_t c = group.size(); c < a.columns.size(); ++c) {
      EXPECT_EQ(type_name(got->schema->column_types[c]), type_name(want->schema->column_types[c]));
      for (uint64_t r = 0; r < want->total_rows; ++r) {
        ASSERT_EQ(a.columns[c].is_valid(r), b.columns[c].is_valid(r)) << c << " " << r;
        if (a.columns[c].dtype.tag == TypeTag::Int64) {
          EXPECT_EQ(a.columns[c].value_at<int64_t>(r), b.columns[c].value_at<int64_t>(r)) << c << " " << r;
        } else {
          const double x = a.columns[c].value_at<double>(r), y = b.columns[c].value_at<double>(r);
          EXPECT_NEAR(y, x, 1e-9 * std::max(1.0, std::fabs(x))) << c << " " << r;
        }
      }
    }
  }
}

TEST(StreamingGroupBy, TupleKeysStdAndTextValuesAcrossRowGroups) {
  TempDir dir;
  // One row a row group: (x, yz), (xy, z), (x, yz), (xy, z).
  Frame frame;
  const std::vector<std::string> a = {"x", "xy", "x", "xy"}, b = {"yz", "z", "yz", "z"};
  const std::vector<std::string> t = {"1.5", "", "\t", "2"};
  for (int r = 0; r < 4; ++r) {
    std::vector<Column> c;
    c.push_back(make_text_column({a[r]}));
    c.push_back(make_text_column({b[r]}));
    c.push_back(make_f64_column(std::vector<double>{r == 0 ? 1.0 : r == 1 ? 2.0 : r == 2 ? 3.0 : 4.0}));
    c.push_back(make_text_column({t[r]}));
    c.push_back(make_i64_column(std::vector<int64_t>{1}));
    ASSERT_TRUE(add_block(frame, make_block({"a", "b", "v", "t", "one"}, std::move(c))).ok());
  }
  write_groups(frame, dir.file("t.srvn"));
  auto got = streaming_group_by(dir.file("t.srvn"), {"a", "b"}, {{"t", AggKind::Sum}, {"t", AggKind::Count}});
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->total_rows, 2u);
  EXPECT_EQ(text_values(got->blocks[0].columns[0]), (std::vector<std::string>{"x", "xy"}));
  EXPECT_EQ(text_values(got->blocks[0].columns[1]), (std::vector<std::string>{"yz", "z"}));
  EXPECT_EQ(f64_values(got->blocks[0].columns[2]), (std::vector<double>{1.5, 2}));
  EXPECT_EQ(i64_values(got->blocks[0].columns[3]), (std::vector<int64_t>{2, 2}));
  // Std of 1, 2, 3, 4 spread over four row groups; a group named twice
  // gives two columns.
  auto sd = streaming_group_by(dir.file("t.srvn"), {"one", "one"}, {{"v", AggKind::Std}});
  ASSERT_TRUE(sd.ok()) << sd.error();
  ASSERT_EQ(sd->schema->column_names, (std::vector<std::string>{"one", "one", "v"}));
  EXPECT_DOUBLE_EQ(sd->blocks[0].columns[2].value_at<double>(0), 1.2909944487358056);
}

TEST(StreamingGroupBy, KeyTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  auto f = [](double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
  };
  struct Case {
    ColumnType type;
    uint64_t slot;
    const char* text;
  } cases[] = {
      {ColumnType::int64(), 1, "1"},
      {ColumnType::int64(), static_cast<uint64_t>(int64_t{-42}), "-42"},
      {ColumnType::float64(), f(1.0), "1"},
      {ColumnType::float64(), f(0.25), "0.25"},
      {ColumnType::float64(), f(0.1), "0.1"},
      {ColumnType::float64(), f(1e21), "1000000000000000000000"},
      {ColumnType::float64(), f(-0.0), "0"},
      {ColumnType::float64(), f(std::nan("")), "NaN"},
      {ColumnType::float64(), f(inf), "inf"},
      {ColumnType::float64(), f(-inf), "-inf"},
      {ColumnType::boolean(), 1, "true"},
      {ColumnType::boolean(), 0, "false"},
      {ColumnType::decimal(2), 150, "1.5"},
      {ColumnType::decimal(2), static_cast<uint64_t>(int64_t{-5}), "-0.05"},
      {ColumnType::decimal(3), 7000, "7"},
      {ColumnType::date(), 19000, "19000"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_text(c.type, c.slot), c.text) << c.text;
}

TEST(StreamingGroupBy, RefusalsAndDamagedFiles) {
  TempDir dir;
  const std::string path = dir.file("s.srvn");
  write_groups(stream_fixture(), path);
  struct Case {
    std::vector<std::string> group;
    std::vector<AggSpec> aggs;
    std::string error;
  } cases[] = {
      {{}, {{"v", AggKind::Sum}}, "Streaming GroupBy: at least one group column is required"},
      {{"ik"}, {}, "Streaming GroupBy: at least one aggregation is required"},
      {{"nope"}, {{"v", AggKind::Sum}}, "Column 'nope' not found in .srvn file '" + path + "'"},
      {{"ik"}, {{"gone", AggKind::Sum}}, "Column 'gone' not found in .srvn file '" + path + "'"},
  };
  for (const Case& c : cases) {
    auto r = streaming_group_by(path, c.group, c.aggs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  auto missing = streaming_group_by(dir.file("none.srvn"), {"ik"}, {{"v", AggKind::Sum}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Cannot open '" + dir.file("none.srvn") + "': No such file or directory (os error 2)");

  // The data stream of the second row group's value column no longer
  // decompresses: an error, never the groups of the other row groups.
  std::string bytes = read_file(path);
  {
    auto file = open_srvn_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(file.ok());
    auto groups = index_srvn_groups(*file);
    ASSERT_TRUE(groups.ok());
    ASSERT_EQ(groups->size(), 3u);
    const ChunkRef& ch = (*groups)[1].chunks[4];
    const std::size_t at = static_cast<std::size_t>(ch.data - reinterpret_cast<const uint8_t*>(bytes.data()));
    bytes[at] ^= 0x5a;
  }
  write_file(dir.file("bad.srvn"), bytes);
  auto bad = streaming_group_by(dir.file("bad.srvn"), {"ik"}, {{"v", AggKind::Sum}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("row group 1: ", 0), 0u) << bad.error();
  // The same when the damaged row group decodes while the one before it is
  // aggregated (one row group a window).
  auto bad_later = streaming_group_by(dir.file("bad.srvn"), {"ik"}, {{"v", AggKind::Sum}}, 1);
  ASSERT_FALSE(bad_later.ok());
  EXPECT_EQ(bad_later.error(), bad.error());
  // The damaged column is not needed: the file aggregates.
  EXPECT_TRUE(streaming_group_by(dir.file("bad.srvn"), {"ik"}, {{"t", AggKind::Sum}}).ok());

  // A row group claiming far more rows than its streams hold: an error, with
  // nothing sized from the claim, in windows of the default size and of one
  // row group.
  for (const uint64_t rows : {uint64_t{1} << 20, uint64_t{1} << 27, uint64_t{1} << 50}) {
    FileBuilder b;
    b.group(rows, 2);
    b.chunk(0, 0, std::nullopt, zstd(raw_of(std::vector<int64_t>{1, 2, 3})));
    b.chunk(1, 0, std::nullopt, zstd(raw_of(std::vector<int64_t>{4, 5, 6})));
    b.footer(rows, {{"k", 0}, {"v", 0}});
    write_file(dir.file("claims.srvn"), b.bytes);
    for (const uint64_t window : {uint64_t{0}, uint64_t{1}}) {
      auto r = streaming_group_by(dir.file("claims.srvn"), {"k"}, {{"v", AggKind::Sum}}, window);
      ASSERT_FALSE(r.ok()) << rows;
      EXPECT_EQ(r.error().rfind("row group 0: Error decompressing data (ZSTD) (column 'k')", 0), 0u) << r.error();
    }
  }

  // A file without rows gives the result columns without rows.
  Frame empty;
  empty.schema = stream_fixture().schema;
  write_groups(empty, dir.file("e.srvn"));
  auto none = streaming_group_by(dir.file("e.srvn"), {"ik"}, {{"v", AggKind::Sum}});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->total_rows, 0u);
  EXPECT_EQ(none->schema->column_names, (std::vector<std::string>{"ik", "v"}));
}

// Enough rows for several scatter batches and morsels: one fixed-width key
// column whose NULLs and value NULLs sit in some row groups only, a key seen
// first late in the file, Std over values far from zero. Counts, minima and
// maxima equal the in-memory group-by exactly, sums, means and Std to
// rounding; the group order is that of the first rows.
TEST(StreamingGroupBy, ManyRowGroupsOneFixedKeyEqualsInMemory) {
  TempDir dir;
  const std::string path = dir.file("big.srvn");
  const uint64_t n = 1'300'000, per_group = 300'000;
  std::vector<int64_t> key(n);
  std::vector<uint8_t> key_ok(n, 1), val_ok(n, 1);
  std::vector<double> val(n), fkey(n);
  uint64_t state = 12345;
  for (uint64_t r = 0; r < n; ++r) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    key[r] = static_cast<int64_t>((state >> 33) % 5003) - 2000;
    if (r == n - 3) key[r] = 999'999;  // first seen in the last row group
    if (r / per_group == 2 && r % 97 == 0) key_ok[r] = 0;
    if (r / per_group == 1 && r % 13 == 0) val_ok[r] = 0;
    val[r] = 1e6 + static_cast<double>((state >> 20) % 1000) / 7.0;
    const double fk[] = {0.0, -0.0, std::nan(""), 1.5, -2.25};
    fkey[r] = fk[(state >> 40) % 5];
  }
  Frame frame;
  for (uint64_t b = 0; b < n; b += per_group) {
    const uint64_t e = std::min(n, b + per_group);
    std::vector<Column> c;
    c.push_back(nullable(make_i64_column(std::span<const int64_t>(key.data() + b, e - b)),
                         std::vector<uint8_t>(key_ok.begin() + b, key_ok.begin() + e)));
    c.push_back(nullable(make_f64_column(std::span<const double>(val.data() + b, e - b)),
                         std::vector<uint8_t>(val_ok.begin() + b, val_ok.begin() + e)));
    c.push_back(make_f64_column(std::span<const double>(fkey.data() + b, e - b)));
    if (b / per_group != 2) c[0].validity.reset();
    if (b / per_group != 1) c[1].validity.reset();
    ASSERT_TRUE(add_block(frame, make_block({"k", "v", "f"}, std::move(c))).ok());
  }
  ASSERT_NO_FATAL_FAILURE(write_groups(frame, path, per_group));
  const std::vector<AggSpec> aggs = {{"v", AggKind::Count}, {"v", AggKind::Sum}, {"v", AggKind::Min},
                                     {"v", AggKind::Max},   {"v", AggKind::Mean}, {"v", AggKind::Std}};
  // Default windows (three row groups, then two), one row group a window
  // and two a window: a window decodes while the one before is aggregated,
  // into the buffers of the one before that, NULL flags coming and going.
  for (const uint64_t window : {uint64_t{0}, per_group, 2 * per_group})
  for (const char* k : {"k", "f"}) {
    SCOPED_TRACE(std::string(k) + " window " + std::to_string(window));
    auto want = group_by_aggregate(frame, {k}, aggs);
    auto got = streaming_group_by(path, {k}, aggs, window);
    ASSERT_TRUE(want.ok() && got.ok()) << (got.ok() ? want.error() : got.error());
    ASSERT_EQ(got->total_rows, want->total_rows);
    const Block& a = want->blocks[0];
    const Block& b = got->blocks[0];
    for (uint64_t r = 0; r < want->total_rows; ++r) {
      ASSERT_EQ(stream_key(b.columns[0], r), memory_key(a.columns[0], r)) << r;
      EXPECT_EQ(b.columns[1].value_at<int64_t>(r), a.columns[1].value_at<int64_t>(r)) << r;
      for (std::size_t c = 3; c <= 4; ++c)
        EXPECT_EQ(b.columns[c].value_at<double>(r), a.columns[c].value_at<double>(r)) << c << " " << r;
      for (std::size_t c : {2, 5, 6}) {
        const double x = a.columns[c].value_at<double>(r), y = b.columns[c].value_at<double>(r);
        EXPECT_NEAR(y, x, 1e-9 * std::max(1.0, std::fabs(x))) << c << " " << r;
      }
    }
  }
}

// The windows decoded ahead and aggregated in parallel change no bit of a
// result: sums of values of very different magnitudes (whose rounding
// depends on the order they are added in) are the same with one thread as
// with every thread, whatever the window size.
TEST(StreamingGroupBy, FixedKeyResultsDoNotDependOnThreadsOrWindows) {
  TempDir dir;
  const std::string path = dir.file("order.srvn");
  const uint64_t n = 700'000, per_group = 100'000;
  Frame frame;
  uint64_t state = 99;
  for (uint64_t b = 0; b < n; b += per_group) {
    std::vector<int64_t> key(per_group);
    std::vector<double> val(per_group);
    for (uint64_t r = 0; r < per_group; ++r) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      key[r] = static_cast<int64_t>((state >> 33) % 20011);
      val[r] = std::ldexp(static_cast<double>((state >> 12) % 1000) + 0.1, static_cast<int>((state >> 50) % 60) - 30);
    }
    std::vector<Column> c;
    c.push_back(make_i64_column(key));
    c.push_back(make_f64_column(val));
    ASSERT_TRUE(add_block(frame, make_block({"k", "v"}, std::move(c))).ok());
  }
  ASSERT_NO_FATAL_FAILURE(write_groups(frame, path, per_group));
  const std::vector<AggSpec> aggs = {{"v", AggKind::Sum}, {"v", AggKind::Std}, {"v", AggKind::Min}};
  auto run = [&](int threads, uint64_t window) {
    std::optional<tbb::global_control> cap;
    if (threads) cap.emplace(tbb::global_control::max_allowed_parallelism, threads);
    auto r = streaming_group_by(path, {"k"}, aggs, window);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : Frame{};
  };
  const Frame one = run(1, per_group);
  ASSERT_EQ(one.total_rows, 20011u);
  for (const auto& [threads, window] : std::vector<std::pair<int, uint64_t>>{{0, 0}, {0, per_group}, {2, 3 * per_group}, {0, n}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads, window " + std::to_string(window));
    const Frame got = run(threads, window);
    ASSERT_EQ(got.total_rows, one.total_rows);
    EXPECT_EQ(text_values(got.blocks[0].columns[0]), text_values(one.blocks[0].columns[0]));
    for (std::size_t c = 1; c <= 3; ++c) EXPECT_EQ(f64_values(got.blocks[0].columns[c]), f64_values(one.blocks[0].columns[c])) << c;
  }
}

// Text and tuple keys over more row groups than one window holds: each
// window decodes into the buffers of the one before, where NULL marks and
// texts of other lengths were; the groups still equal the in-memory
// group-by's.
TEST(StreamingGroupBy, TextKeysOverManyWindowsEqualInMemory) {
  TempDir dir;
  const std::string path = dir.file("texts.srvn");
  const uint64_t groups = 3 * std::max(1u, std::thread::hardware_concurrency()) + 5, per_group = 40;
  Frame frame;
  uint64_t state = 7;
  for (uint64_t g = 0; g < groups; ++g) {
    std::vector<std::string> key(per_group), text(per_group);
    std::vector<double> val(per_group);
    std::vector<uint8_t> key_ok(per_group, 1), val_ok(per_group, 1);
    for (uint64_t r = 0; r < per_group; ++r) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      key[r] = std::string((state >> 40) % 4, 'a' + static_cast<char>((state >> 50) % 5));
      text[r] = std::to_string((state >> 20) % 100) + (g % 2 ? ".5" : "");
      val[r] = static_cast<double>((state >> 30) % 1000) / 8.0;
      if (g % 3 == 1 && r % 7 == 0) key_ok[r] = 0;
      if (g % 4 == 2 && r % 5 == 0) val_ok[r] = 0;
    }
    std::vector<Column> c;
    c.push_back(nullable(make_text_column(key), key_ok));
    c.push_back(nullable(make_f64_column(val), val_ok));
    c.push_back(make_text_column(text));
    if (g % 3 != 1) c[0].validity.reset();
    if (g % 4 != 2) c[1].validity.reset();
    ASSERT_TRUE(add_block(frame, make_block({"s", "v", "t"}, std::move(c))).ok());
  }
  write_groups(frame, path);
  const Frame loaded = load(path);
  const std::vector<AggSpec> aggs = {{"v", AggKind::Sum}, {"v", AggKind::Count}, {"t", AggKind::Max}, {"v", AggKind::Std}};
  for (const auto& key : std::vector<std::vector<std::string>>{{"s"}, {"s", "t"}}) {
    SCOPED_TRACE(key.size());
    auto want = group_by_aggregate(loaded, key, aggs);
    auto got = streaming_group_by(path, key, aggs);
    ASSERT_TRUE(want.ok() && got.ok()) << (got.ok() ? want.error() : got.error());
    ASSERT_EQ(got->total_rows, want->total_rows);
    const Block& a = want->blocks[0];
    const Block& b = got->blocks[0];
    for (uint64_t r = 0; r < want->total_rows; ++r) {
      for (std::size_t k = 0; k < key.size(); ++k)
        ASSERT_EQ(stream_key(b.columns[k], r), memory_key(a.columns[k], r)) << k << " " << r;
      const std::size_t o = key.size();
      EXPECT_EQ(b.columns[o + 1].value_at<int64_t>(r), a.columns[o + 1].value_at<int64_t>(r)) << r;
      EXPECT_EQ(b.columns[o + 2].value_at<double>(r), a.columns[o + 2].value_at<double>(r)) << r;
      for (std::size_t c : {o, o + 3}) {
        ASSERT_EQ(b.columns[c].is_valid(r), a.columns[c].is_valid(r)) << c << " " << r;
        const double x = a.columns[c].value_at<double>(r), y = b.columns[c].value_at<double>(r);
        EXPECT_NEAR(y, x, 1e-9 * std::max(1.0, std::fabs(x))) << c << " " << r;
      }
    }
  }
}

// Text and tuple keys take the partitioned road: each row group's rows are
// summed up on their own, in row order, and the row groups then added up in
// file order, whatever the threads or windows. Sums of values of very
// different magnitudes (whose rounding follows that order) equal such a
// loop to the bit; keys that differ only past 15 bytes, empty texts and
// NULLs stay apart; a row group larger than one scatter batch and windows of
// one row group change nothing.
TEST(StreamingGroupBy, TextAndTupleKeysFoldRowGroupsInFileOrder) {
  TempDir dir;
  const std::string path = dir.file("tuple.srvn");
  const uint64_t n = 700'000, per_group = 600'000;
  const std::vector<std::string> texts = {"", "a", "b", "fifteen_bytes_x", "sixteen_bytes_xx", "sixteen_bytes_xy",
                                          "a long key text that differs at the end: 1",
                                          "a long key text that differs at the end: 2"};
  std::vector<std::string> key(n);
  std::vector<uint8_t> key_ok(n, 1), num_ok(n, 1);
  std::vector<int64_t> num(n);
  std::vector<double> val(n);
  uint64_t state = 41;
  for (uint64_t r = 0; r < n; ++r) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    key[r] = texts[(state >> 33) % texts.size()];
    if ((state >> 20) % 23 == 0) key_ok[r] = 0;
    num[r] = static_cast<int64_t>((state >> 40) % 3);
    if ((state >> 12) % 17 == 0) num_ok[r] = 0;
    val[r] = std::ldexp(static_cast<double>((state >> 12) % 1000) + 0.1, static_cast<int>((state >> 50) % 60) - 30);
  }
  Frame frame;
  for (uint64_t b = 0; b < n; b += per_group) {
    const uint64_t e = std::min(n, b + per_group);
    std::vector<Column> c;
    c.push_back(nullable(make_text_column(std::vector<std::string>(key.begin() + b, key.begin() + e)),
                         std::vector<uint8_t>(key_ok.begin() + b, key_ok.begin() + e)));
    c.push_back(nullable(make_i64_column(std::span<const int64_t>(num.data() + b, e - b)),
                         std::vector<uint8_t>(num_ok.begin() + b, num_ok.begin() + e)));
    c.push_back(make_f64_column(std::span<const double>(val.data() + b, e - b)));
    ASSERT_TRUE(add_block(frame, make_block({"s", "n", "v"}, std::move(c))).ok());
  }
  ASSERT_NO_FATAL_FAILURE(write_groups(frame, path, per_group));
  // The expected groups: keys by first row, each row group's sum from -0.0
  // in row order, the row groups' sums added in file order.
  for (const auto& keys : std::vector<std::vector<std::string>>{{"s"}, {"s", "n"}}) {
    SCOPED_TRACE(keys.size());
    std::vector<std::string> order;
    std::map<std::string, std::pair<uint64_t, double>> total;
    for (uint64_t b = 0; b < n; b += per_group) {
      std::map<std::string, std::pair<uint64_t, double>> local;
      for (uint64_t r = b; r < std::min(n, b + per_group); ++r) {
        std::string k = key_ok[r] ? "=" + key[r] : "<NULL>";
        if (keys.size() == 2) k += num_ok[r] ? "|" + std::to_string(num[r]) : "|<NULL>";
        auto [it, fresh] = local.try_emplace(k, 0, -0.0);
        it->second.first++;
        it->second.second += val[r];
      }
      for (uint64_t r = b; r < std::min(n, b + per_group); ++r) {
        std::string k = key_ok[r] ? "=" + key[r] : "<NULL>";
        if (keys.size() == 2) k += num_ok[r] ? "|" + std::to_string(num[r]) : "|<NULL>";
        if (total.try_emplace(k, 0, -0.0).second) order.push_back(k);
      }
      for (const auto& [k, part] : local) {
        total[k].first += part.first;
        total[k].second += part.second;
      }
    }
    const std::vector<AggSpec> aggs = {{"v", AggKind::Sum}, {"v", AggKind::Count}, {"v", AggKind::Std}};
    std::optional<Frame> first;
    for (const auto& [threads, window] : std::vector<std::pair<int, uint64_t>>{{0, 0}, {1, 0}, {0, 1}, {2, per_group}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, window " + std::to_string(window));
      std::optional<tbb::global_control> cap;
      if (threads) cap.emplace(tbb::global_control::max_allowed_parallelism, threads);
      auto got = streaming_group_by(path, keys, aggs, window);
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(got->total_rows, order.size());
      const Block& b = got->blocks[0];
      for (uint64_t g = 0; g < order.size(); ++g) {
        std::string k = b.columns[0].is_valid(g) ? "=" + std::string(b.columns[0].text(g)) : "<NULL>";
        if (keys.size() == 2) k += b.columns[1].is_valid(g) ? "|" + std::string(b.columns[1].text(g)) : "|<NULL>";
        ASSERT_EQ(k, order[g]) << g;
        const std::size_t o = keys.size();
        EXPECT_EQ(b.columns[o].value_at<double>(g), total[k].second) << k;
        EXPECT_EQ(b.columns[o + 1].value_at<int64_t>(g), static_cast<int64_t>(total[k].first)) << k;
      }
      if (!first) {
        first = std::move(got).value();
      } else {
        EXPECT_EQ(f64_values(got->blocks[0].columns[keys.size() + 2]), f64_values(first->blocks[0].columns[keys.size() + 2]));
      }
    }
  }
}

// Row groups longer than a part: a window of one such group is aggregated
// part by part while its columns still decompress. The groups (keys with
// NULLs, values with NULLs, a boolean value) equal those of reading every
// window whole (one window of both groups), whatever the thread count; a
// value stream damaged at its start or in its middle gives what the whole
// read gives (the same error, or the same groups).
TEST(StreamingGroupBy, GroupsReadInPartsEqualWholeWindows) {
  TempDir dir;
  const std::string path = dir.file("parts.srvn");
  const uint64_t per_group = 600'000, groups = 2, n = per_group * groups;
  Frame frame;
  uint64_t state = 5;
  for (uint64_t g = 0; g < groups; ++g) {
    std::vector<int64_t> key(per_group);
    std::vector<double> val(per_group);
    std::vector<uint8_t> flag(per_group), key_ok(per_group, 1), val_ok(per_group, 1);
    for (uint64_t r = 0; r < per_group; ++r) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      key[r] = static_cast<int64_t>((state >> 33) % 5003);
      val[r] = static_cast<double>((state >> 12) % 100000) / 8.0;
      flag[r] = (state >> 40) & 1;
      key_ok[r] = r % 1009 != 3;
      val_ok[r] = (r + g) % 13 != 0;
    }
    std::vector<Column> c;
    c.push_back(nullable(make_i64_column(key), key_ok));
    c.push_back(nullable(make_f64_column(val), val_ok));
    c.push_back(make_bool_column(flag));
    ASSERT_TRUE(add_block(frame, make_block({"k", "v", "b"}, std::move(c))).ok());
  }
  ASSERT_NO_FATAL_FAILURE(write_groups(frame, path, per_group));
  const std::vector<AggSpec> aggs = {
      {"v", AggKind::Sum}, {"v", AggKind::Mean}, {"v", AggKind::Count}, {"b", AggKind::Sum}, {"v", AggKind::Std}};
  auto outcome = [&](const std::string& file, int threads, uint64_t window) {
    std::optional<tbb::global_control> cap;
    if (threads) cap.emplace(tbb::global_control::max_allowed_parallelism, threads);
    auto r = streaming_group_by(file, {"k"}, aggs, window);
    if (!r.ok()) return "error: " + r.error();
    std::string out;
    for (std::size_t c = 0; c < r->blocks[0].columns.size(); ++c) {
      const Column& col = r->blocks[0].columns[c];
      for (uint64_t i = 0; i < col.len; ++i)
        out += !col.is_valid(i) ? "<NULL>," : c == 0 ? std::string(col.text(i)) + "," : fmt::format("{},", col.value_at<int64_t>(i));
      out += "\n";
    }
    return out;
  };
  const std::string whole = outcome(path, 0, n);
  ASSERT_EQ(whole.rfind("error", 0), std::string::npos) << whole;
  for (int threads : {0, 1, 3}) EXPECT_EQ(outcome(path, threads, 0), whole) << threads << " threads";

  std::string bytes = read_file(path);
  std::size_t at = 0, len = 0;
  {
    auto file = open_srvn_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(file.ok());
    auto rgs = index_srvn_groups(*file);
    ASSERT_TRUE(rgs.ok());
    ASSERT_EQ(rgs->size(), groups);
    const ChunkRef& ch = (*rgs)[1].chunks[1];
    at = static_cast<std::size_t>(ch.data - reinterpret_cast<const uint8_t*>(bytes.data()));
    len = ch.data_len;
  }
  for (std::size_t where : {std::size_t{0}, len / 2}) {
    std::string damaged = bytes;
    for (std::size_t k = 0; k < 16; ++k) damaged[at + where + k] = static_cast<char>(0xA5 ^ k);
    const std::string bad = dir.file("bad.srvn");
    write_file(bad, damaged);
    const std::string want = outcome(bad, 0, n);
    EXPECT_EQ(outcome(bad, 0, 0), want) << "damage at " << where;
    EXPECT_EQ(outcome(bad, 1, 0), want) << "damage at " << where;
  }
}
