// External sort: the same rows in the same order as the in-memory sort, for
// any chunk size, with no run file left behind.
#include "engine/compute/external_sort.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>

#include "engine/compute/sort.h"
#include "engine/formats/spill/pos_writer.h"
#include "formats/spill/frame_compare.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// 25 rows in two blocks (12 and 13): repeated keys (so stability shows),
// NaN, infinities, -0.0 and 0.0, NULL keys, Int64 keys beyond 2^53 that
// differ in the low bits only, a text column with NULLs and a Boolean column.
Frame sort_fixture() {
  Frame frame;
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const std::vector<double> f = {3, nan, -0.0, 1, 3, inf, 0.0, -inf, 2, 3, nan, 1, 5,
                                 -2, 3, 0.0, 7, 1, nan, -0.0, 4, 3, 2, 9, -1};
  std::vector<int64_t> k;
  std::vector<std::string> s;
  std::vector<uint8_t> key_valid, text_valid;
  for (int r = 0; r < 25; ++r) {
    k.push_back(r % 5 == 0 ? (int64_t{1} << 60) + (r % 3) : (r * 7) % 6 - 3);
    s.push_back("row" + std::to_string(r));
    key_valid.push_back(r % 8 != 3);
    text_valid.push_back(r % 6 != 2);
  }
  for (int part = 0; part < 2; ++part) {
    const int b = part == 0 ? 0 : 12, e = part == 0 ? 12 : 25;
    std::vector<Column> cols;
    cols.push_back(make_f64_column(std::vector<double>(f.begin() + b, f.begin() + e)));
    Column ki = make_i64_column(std::vector<int64_t>(k.begin() + b, k.begin() + e));
    ki.validity.emplace(key_valid.data() + b, e - b);
    cols.push_back(std::move(ki));
    Column st = make_text_column(std::vector<std::string>(s.begin() + b, s.begin() + e));
    st.validity.emplace(text_valid.data() + b, e - b);
    cols.push_back(std::move(st));
    cols.push_back(make_i64_column(std::vector<int64_t>(e - b, 7), ColumnType::decimal(3)));
    std::vector<uint8_t> flags;
    for (int r = b; r < e; ++r) flags.push_back(r % 3 == 1);
    cols.push_back(make_bool_column(flags));
    EXPECT_TRUE(add_block(frame, make_block({"f", "k", "s", "d", "b"}, std::move(cols))).ok());
  }
  return frame;
}

// Sorts the frame by `column` through runs of `chunk` rows into `scratch`
// and expects the in-memory sort's rows in its order; the result, or nothing
// when either sort failed.
std::optional<Frame> sorted_as_in_memory(const Frame& frame, const char* column, bool ascending, int64_t chunk,
                                         const TempDir& scratch) {
  auto want = sort_frame(frame, column, !ascending);
  EXPECT_TRUE(want.ok()) << want.error();
  auto got = external_sort(frame, column, ascending, {chunk, scratch.path().string()});
  EXPECT_TRUE(got.ok()) << got.error();
  if (!want.ok() || !got.ok()) return std::nullopt;
  expect_same_frame(*want, *got);
  return std::move(got).value();
}

}  // namespace

TEST(ExternalSort, MatchesTheInMemorySortForEveryChunkSize) {
  TempDir scratch;
  const Frame frame = sort_fixture();
  for (const char* column : {"f", "k"})
    for (bool ascending : {true, false})
      for (int64_t chunk : {1, 2, 7, 10, 12, 24, 25, 26, 0, -5}) {
        SCOPED_TRACE(std::string(column) + (ascending ? " asc chunk " : " desc chunk ") + std::to_string(chunk));
        auto got = sorted_as_in_memory(frame, column, ascending, chunk, scratch);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->blocks.size(), 1u);
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
      }
}

TEST(ExternalSort, NaNPlacedAsTheInMemorySortPlacesIt) {
  TempDir scratch;
  auto frame = frame_of_column("x", make_f64_column(std::vector<double>{2, std::nan(""), 1, 3, std::nan(""), 0}));
  auto asc = external_sort(frame, "x", true, {2, scratch.path().string()});
  auto desc = external_sort(frame, "x", false, {2, scratch.path().string()});
  ASSERT_TRUE(asc.ok() && desc.ok());
  const auto a = f64_values(asc->blocks[0].columns[0]);
  const auto d = f64_values(desc->blocks[0].columns[0]);
  EXPECT_EQ(std::vector<double>(a.begin(), a.begin() + 4), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_TRUE(std::isnan(a[4]) && std::isnan(a[5]));
  EXPECT_TRUE(std::isnan(d[0]) && std::isnan(d[1]));
  EXPECT_EQ(std::vector<double>(d.begin() + 2, d.end()), (std::vector<double>{3, 2, 1, 0}));
}

TEST(ExternalSort, RefusalsAndFailuresLeaveNoFileBehind) {
  TempDir scratch;
  const Frame frame = sort_fixture();
  struct Case {
    const char* column;
    const Frame* frame;
    std::string error;
    ErrorKind kind;
  };
  Frame empty;
  empty.schema = frame.schema;
  const Case cases[] = {
      {"s", &frame, "external_sort requires Float64 or Int64, got Utf8", ErrorKind::Type},
      {"d", &frame, "external_sort requires Float64 or Int64, got Decimal(3)", ErrorKind::Type},
      {"nope", &frame, "Column 'nope' not found", ErrorKind::NotFound},
      {"f", &empty, "Empty manager", ErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    auto r = external_sort(*c.frame, c.column, true, {10, scratch.path().string()});
    ASSERT_FALSE(r.ok()) << c.column;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error_kind(), c.kind) << c.column;
  }
  // A failure after the first run was written: the second run is larger
  // than the process may write (RLIMIT_FSIZE), so its write fails.
  {
    std::vector<Column> cols;
    std::vector<std::string> text(20, "x");
    for (int r = 10; r < 20; ++r) text[r] = std::string(4000, 'y');
    std::vector<double> key(20);
    for (int r = 0; r < 20; ++r) key[r] = 20 - r;
    cols.push_back(make_f64_column(key));
    cols.push_back(make_text_column(text));
    const Frame lopsided = frame_of({"f", "s"}, std::move(cols));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 16384;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = external_sort(lopsided, "f", true, {10, scratch.path().string()});
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "write buffer: File too large (os error 27)");
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  }
  // A scratch root that cannot hold a directory.
  auto no_dir = external_sort(frame, "f", true, {10, scratch.file("missing/deeper")});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().rfind("spill directory: ", 0), 0u);
}

TEST(ExternalSort, ManyRunsOfALargerFrameMergeInParallelSlices) {
  TempDir scratch;
  // Enough rows for several merge slices; few distinct keys, so slices cut
  // through runs of equal keys.
  std::vector<int64_t> k(300000);
  std::vector<double> v(k.size());
  for (std::size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<int64_t>((i * 2654435761u) % 97) - 40;
    v[i] = static_cast<double>(i);
  }
  std::vector<Column> cols;
  cols.push_back(make_i64_column(k));
  cols.push_back(make_f64_column(v));
  const Frame frame = frame_of({"k", "v"}, std::move(cols));
  // 43, 5, 3 and 2 runs: tournaments of odd and even sizes, padded and not.
  for (int64_t chunk : {7001, 60000, 100000, 150000})
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::to_string(chunk) + (ascending ? " ascending" : " descending"));
      ASSERT_TRUE(sorted_as_in_memory(frame, "k", ascending, chunk, scratch));
    }
}

TEST(ExternalSort, BlocksNotWholeReadAsTheRowGatherReadsThem) {
  // Blocks whose buffers fall short of their rows: values past the data read
  // as zero, rows past a short NULL list as NULL, and a block lacking a
  // column's text offsets reads empty texts. The runs come out as the
  // in-memory sort orders them.
  TempDir scratch;
  Frame frame = sort_fixture();
  Block& second = frame.blocks[1];
  second.columns[0].data.resize(8 * 9);         // f: rows 9.. read 0
  second.columns[1].validity->resize(5);        // k: rows 5.. NULL
  second.columns[2].validity->resize(7);        // s: rows 7.. NULL
  frame.blocks[0].columns[2].offsets.reset();   // s: every text of the first block empty
  for (const char* column : {"f", "k"})
    for (int64_t chunk : {3, 10, 24}) {
      SCOPED_TRACE(std::string(column) + " chunk " + std::to_string(chunk));
      ASSERT_TRUE(sorted_as_in_memory(frame, column, true, chunk, scratch));
      EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
    }
}

TEST(ExternalSort, NullKeysComeLastFromEveryRun) {
  TempDir scratch;
  // 300,000 rows in three blocks, runs of 7,001 rows: some runs all NULL
  // (rows 50,000 .. 64,999), some with none (rows 100,000 .. 149,999), the
  // rest about one in ten; the NULL slots hold the extremes of the key range.
  // Int64 values include INT64_MIN, whose descending key image is the largest
  // a key can have.
  const std::size_t n = 300000;
  std::vector<double> f(n);
  std::vector<int64_t> k(n), id(n);
  std::vector<uint8_t> valid(n);
  const double slots_f[] = {99.0, -std::numeric_limits<double>::infinity(), std::nan("")};
  const int64_t slots_k[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0};
  for (std::size_t i = 0; i < n; ++i) {
    id[i] = static_cast<int64_t>(i);
    const uint64_t h = (i * 2654435761u) % 1000;
    valid[i] = (i >= 50000 && i < 65000) ? 0 : (i >= 100000 && i < 150000) ? 1 : h % 10 != 3;
    f[i] = valid[i] ? static_cast<double>(h) / 4.0 - 100.0 : slots_f[i % 3];
    k[i] = valid[i] ? (h == 7 ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(h) - 500) : slots_k[i % 3];
  }
  Frame frame;
  for (std::size_t b0 : {std::size_t{0}, std::size_t{90000}, std::size_t{200000}}) {
    const std::size_t b1 = b0 == 0 ? 90000 : b0 == 90000 ? 200000 : n;
    std::vector<Column> cols;
    cols.push_back(make_f64_column(std::vector<double>(f.begin() + b0, f.begin() + b1)));
    cols.push_back(make_i64_column(std::vector<int64_t>(k.begin() + b0, k.begin() + b1)));
    cols.push_back(make_i64_column(std::vector<int64_t>(id.begin() + b0, id.begin() + b1)));
    for (std::size_t c = 0; c < 2; ++c) cols[c].validity.emplace(valid.data() + b0, b1 - b0);
    ASSERT_TRUE(add_block(frame, make_block({"f", "k", "id"}, std::move(cols))).ok());
  }
  const std::size_t nulls = static_cast<std::size_t>(std::count(valid.begin(), valid.end(), 0));
  std::vector<int64_t> null_ids;
  for (std::size_t i = 0; i < n; ++i)
    if (!valid[i]) null_ids.push_back(static_cast<int64_t>(i));
  for (const char* column : {"f", "k"})
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::string(column) + (ascending ? " ascending" : " descending"));
      auto got = sorted_as_in_memory(frame, column, ascending, 7001, scratch);
      ASSERT_TRUE(got);
      // The NULL rows close the result in row order.
      const auto ids = i64_values(got->blocks[0].columns[2]);
      EXPECT_EQ(std::vector<int64_t>(ids.end() - static_cast<std::ptrdiff_t>(nulls), ids.end()), null_ids);
      const Column& key = got->blocks[0].columns[column[0] == 'f' ? 0 : 1];
      ASSERT_TRUE(key.validity.has_value());
      const auto values = static_cast<std::ptrdiff_t>(n - nulls);
      EXPECT_EQ(std::count(key.validity->begin(), key.validity->begin() + values, 0), 0);
    }
}

TEST(ExternalSort, TextsAndFlagsThroughManySlicesAndLongNullStretches) {
  TempDir scratch;
  // 400,000 rows, runs of 100,000: texts of every length (empty, short,
  // longer than 16 bytes) with NULLs, a Boolean column, and a key whose
  // NULL rows fill 70,000 rows of one run, so that run's NULL rows are
  // copied in several stretches; few distinct keys, so merge slices cut
  // through equal keys.
  const std::size_t n = 400000;
  std::vector<int64_t> k(n), id(n);
  std::vector<std::string> s(n);
  std::vector<uint8_t> key_valid(n), text_valid(n), flag(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t h = (i * 2654435761u) % 1000003;
    id[i] = static_cast<int64_t>(i);
    k[i] = static_cast<int64_t>(h % 211) - 100;
    key_valid[i] = !(i >= 120000 && i < 190000) && h % 13 != 4;
    s[i] = std::string(h % 40, static_cast<char>('a' + h % 26)) + std::to_string(i % 1000);
    if (h % 17 == 0) s[i].clear();
    text_valid[i] = h % 11 != 6;
    flag[i] = h % 3 == 1;
  }
  Frame frame;
  for (std::size_t b0 = 0; b0 < n; b0 += 160000) {
    const std::size_t b1 = std::min(n, b0 + 160000);
    std::vector<Column> cols;
    cols.push_back(make_i64_column(std::vector<int64_t>(k.begin() + b0, k.begin() + b1)));
    cols.back().validity.emplace(key_valid.data() + b0, b1 - b0);
    cols.push_back(make_text_column(std::vector<std::string>(s.begin() + b0, s.begin() + b1)));
    cols.back().validity.emplace(text_valid.data() + b0, b1 - b0);
    cols.push_back(make_bool_column(std::vector<uint8_t>(flag.begin() + b0, flag.begin() + b1)));
    cols.push_back(make_i64_column(std::vector<int64_t>(id.begin() + b0, id.begin() + b1)));
    ASSERT_TRUE(add_block(frame, make_block({"k", "s", "b", "id"}, std::move(cols))).ok());
  }
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    auto got = sorted_as_in_memory(frame, "k", ascending, 100000, scratch);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->blocks[0].columns[1].check().ok());
  }
}

TEST(ExternalSort, BlocksOfEveryShapeGiveTheirRowsToTheRuns) {
  // The same 1,000 rows cut into blocks of even size with a shorter or a
  // longer last block, of uneven sizes, and of one row each: every run
  // finds each of its rows in the right block.
  TempDir scratch;
  const std::size_t n = 1000;
  std::vector<double> f(n);
  std::vector<int64_t> id(n);
  std::vector<std::string> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    f[i] = static_cast<double>((i * 2654435761u) % 257);
    id[i] = static_cast<int64_t>(i);
    s[i] = std::string(i % 23, 'q') + std::to_string(i);
  }
  struct Shape {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  std::vector<Shape> shapes = {{"64s, shorter last", std::vector<std::size_t>(15, 64)},
                               {"64s, longer last", std::vector<std::size_t>(14, 64)},
                               {"uneven", {1, 3, 200, 7, 64, 125, 100, 300}},
                               {"one row each", std::vector<std::size_t>(n, 1)}};
  shapes[0].sizes.push_back(40);
  shapes[1].sizes.push_back(104);
  shapes[2].sizes.push_back(200);
  for (const Shape& shape : shapes) {
    Frame frame;
    std::size_t b0 = 0;
    for (std::size_t rows : shape.sizes) {
      std::vector<Column> cols;
      cols.push_back(make_f64_column(std::vector<double>(f.begin() + b0, f.begin() + b0 + rows)));
      cols.push_back(make_i64_column(std::vector<int64_t>(id.begin() + b0, id.begin() + b0 + rows)));
      cols.push_back(make_text_column(std::vector<std::string>(s.begin() + b0, s.begin() + b0 + rows)));
      ASSERT_TRUE(add_block(frame, make_block({"f", "id", "s"}, std::move(cols))).ok());
      b0 += rows;
    }
    ASSERT_EQ(frame.total_rows, n) << shape.name;
    for (int64_t chunk : {37, 300})
      for (bool ascending : {true, false}) {
        SCOPED_TRACE(std::string(shape.name) + " chunk " + std::to_string(chunk) + (ascending ? " asc" : " desc"));
        ASSERT_TRUE(sorted_as_in_memory(frame, "f", ascending, chunk, scratch));
      }
  }
}

TEST(ExternalSort, RunWriterFilledInPlaceWritesWhatPutWrites) {
  // The run writer's stage filled in place gives the same file bytes and
  // checksum as the same stretches of bytes put, for stretches that fit the
  // stage, that cross its end and that bypass it, at a start past zero.
  TempDir dir;
  std::vector<std::size_t> sizes = {0, 1, 7, 4096, 65536, PosWriter::kStage - 3, 5, PosWriter::kStage, 100};
  std::string bytes;
  for (std::size_t i = 0; i < 3 * PosWriter::kStage; ++i) bytes.push_back(static_cast<char>((i * 131) % 251));
  auto write_with = [&](const std::string& path, bool in_place) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    PosWriter w(fd, 10, 0x1234);
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      if (in_place && n <= PosWriter::kStage) {
        uint8_t* room = nullptr;
        EXPECT_TRUE(w.room(n, room).ok());
        std::memcpy(room, bytes.data() + at, n);
        w.put_room("bytes", n);
      } else {
        EXPECT_TRUE(w.put("bytes", bytes.data() + at, n).ok());
      }
      at += n;
    }
    EXPECT_TRUE(w.flush().ok());
    ::close(fd);
    return w.crc();
  };
  const uint32_t put_crc = write_with(dir.file("put"), false);
  const uint32_t room_crc = write_with(dir.file("room"), true);
  EXPECT_EQ(put_crc, room_crc);
  const std::string a = read_file(dir.file("put")), b = read_file(dir.file("room"));
  EXPECT_EQ(a.size(), 10 + std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}));
  EXPECT_TRUE(a == b);
}

TEST(ExternalSort, LongRunsStoreTheirValuesInFrameOrder) {
  // Runs long enough (over half a million rows) that their 8-byte columns
  // are read in frame order and stored at their places: 1,100,000 rows in
  // blocks of 1,000 and a longer last one, NULL keys here and there, runs
  // of 550,000 rows (and a shorter last one), both directions, Float64 and
  // Int64 keys.
  TempDir scratch;
  const std::size_t n = 1100000;
  std::vector<double> f(n);
  std::vector<int64_t> k(n), id(n);
  std::vector<uint8_t> valid(n);
  std::vector<std::string> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t h = (i * 2654435761u) % 1000003;
    f[i] = static_cast<double>(h) / 7.0 - 50000.0;
    k[i] = static_cast<int64_t>(h % 5000) - 2500;
    id[i] = static_cast<int64_t>(i);
    valid[i] = h % 29 != 3;
    s[i] = std::to_string(h % 977);
  }
  Frame frame;
  for (std::size_t b0 = 0; b0 < n;) {
    const std::size_t b1 = n - b0 < 2500 ? n : b0 + 1000;
    std::vector<Column> cols;
    cols.push_back(make_f64_column(std::vector<double>(f.begin() + b0, f.begin() + b1)));
    cols.push_back(make_i64_column(std::vector<int64_t>(k.begin() + b0, k.begin() + b1)));
    for (std::size_t c = 0; c < 2; ++c) cols[c].validity.emplace(valid.data() + b0, b1 - b0);
    cols.push_back(make_i64_column(std::vector<int64_t>(id.begin() + b0, id.begin() + b1)));
    cols.push_back(make_text_column(std::vector<std::string>(s.begin() + b0, s.begin() + b1)));
    ASSERT_TRUE(add_block(frame, make_block({"f", "k", "id", "s"}, std::move(cols))).ok());
    b0 = b1;
  }
  for (const char* column : {"f", "k"})
    for (int64_t chunk : {550000, 600000})
      for (bool ascending : {true, false}) {
        if (column[0] == 'k' && chunk == 600000) continue;
        SCOPED_TRACE(std::string(column) + " chunk " + std::to_string(chunk) + (ascending ? " asc" : " desc"));
        ASSERT_TRUE(sorted_as_in_memory(frame, column, ascending, chunk, scratch));
      }
}
