// The SRVN exports: writes of a frame, of the staged frame and in shards
// (return codes, lines, the groups in the files), loads with and without a
// row limit, NULL marks of every type through a write and a load, the
// column statistics, the head and schema texts, and files without rows or
// columns; the reader's refusals of damaged files through the exports.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <numeric>

#include "../engine/formats/srvn/srvn_test_util.h"
#include "../engine/formats/srvn/srvn_write_frame.h"
#include "engine/formats/srvn/frame_writer.h"
#include "engine/formats/srvn/reader.h"
#include "engine/formats/srvn/writer.h"
#include "engine/runtime/staging.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Builds a frame with one block per entry of sizes. The ids run on from 0 across blocks, so {3, 2}
// gives ids 0..4 split 3 and 2. A 0 entry adds a block without rows.
Frame srvn_frame_of_blocks(const std::vector<uint64_t>& sizes) {
  Frame f;
  int64_t next = 0;
  for (uint64_t n : sizes) {
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (uint64_t i = 0; i < n; ++i) {
      ids.push_back(next++);
      // next has already been incremented here, so id 0 is named "r1" and id 4 is named "r5".
      names.push_back("r" + std::to_string(next));
    }
    EXPECT_TRUE(add_block(f, id_name_block(ids, names)).ok());
  }
  return f;
}

// Parses the file's raw bytes and returns the row count of each group in file order. The tests use
// it to see how blocks were merged or split into groups.
std::vector<uint64_t> srvn_group_rows(const std::string& path) {
  std::vector<uint64_t> out;
  for (const auto& g : parse_raw(read_file(path)).groups) out.push_back(g.rows);
  return out;
}

// Runs f in `dir` as the working directory.
template <class F>
void srvn_in_dir(const std::filesystem::path& dir, F&& f) {
  // The old directory is put back after f so later tests resolve relative paths as before.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  f();
  std::filesystem::current_path(old);
}

// Every type, NULLs in every column at different rows; two blocks.
Frame srvn_frame_with_nulls() {
  // Builds one block with eight columns named i, f, b, s, d, t, j, m. Column f is i * 1.5 and b is
  // whether i is odd. Columns d and t reuse the integers, j reuses the strings, and m holds the
  // integers as Decimal(3).
  auto block = [](std::vector<int64_t> i, std::vector<std::string> s, std::vector<uint8_t> marks) {
    const std::size_t n = i.size();
    std::vector<double> f(n);
    std::vector<uint8_t> b(n);
    for (std::size_t k = 0; k < n; ++k) {
      f[k] = i[k] * 1.5;
      b[k] = i[k] % 2 != 0;
    }
    std::vector<Column> cols = plain_type_columns(i, f, b, s, i, i, s);
    cols.push_back(make_i64_column(i, ColumnType::decimal(3)));
    // Column k is NULL where marks has bit k clear.
    for (std::size_t c = 0; c < cols.size(); ++c) {
      ByteBuffer v(n);
      // Worked example for the first block: 0xFE has only bit 0 clear, so row 0 is NULL in column
      // i alone. 0x01 keeps only column i valid in row 1. In the second block, 0x55 leaves columns
      // 0, 2, 4 and 6 valid and the odd-numbered columns NULL.
      for (std::size_t k = 0; k < n; ++k) v[k] = (marks[k] >> c) & 1;
      cols[c].validity = std::move(v);
    }
    return make_block({"i", "f", "b", "s", "d", "t", "j", "m"}, std::move(cols));
  };
  Frame f = empty_frame();
  // Across both blocks the merged validity of column i is {0,1,1,1,1}, and column f is
  // {1,0,1,1,0}.
  EXPECT_TRUE(add_block(f, block({1, 2, 3}, {"a", "", "c"}, {0xFE, 0x01, 0xFF})).ok());
  EXPECT_TRUE(add_block(f, block({4, 5}, {"d", "e"}, {0xFF, 0x55})).ok());
  return f;
}

// Copies the marks into a vector so EXPECT_EQ can compare them and print them on a mismatch.
std::vector<uint8_t> srvn_nulls_vec(const ByteBuffer& b) { return {b.begin(), b.end()}; }

}  // namespace

// Return codes checked in turn: -1 for a null frame, -2 for a null path or one the export refuses,
// 0 for a frame without rows (and no file is created), and 1 for a written file. The blocks of 3
// and 2 rows land in a single group of 5.
TEST(SrvnWrite, ToSrvnResults) {
  TempDir dir;
  EXPECT_EQ(sorvan_to_srvn(nullptr, nullptr), -1);
  Frame f = srvn_frame_of_blocks({3, 2});
  EXPECT_EQ(sorvan_to_srvn(&f, nullptr), -2);
  EXPECT_EQ(sorvan_to_srvn(&f, "\xFF"), -2);
  Frame empty = srvn_frame_of_blocks({0});
  EXPECT_EQ(sorvan_to_srvn(&empty, dir.file("e.srvn").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("e.srvn")));
  EXPECT_EQ(sorvan_to_srvn(&f, dir.file("f.srvn").c_str()), 1);
  EXPECT_EQ(srvn_group_rows(dir.file("f.srvn")), (std::vector<uint64_t>{5}));

  testing::internal::CaptureStderr();
  // The -3 comes with one line on stderr that carries the operating system's text; capturing
  // stderr keeps the exact message under test.
  EXPECT_EQ(sorvan_to_srvn(&f, dir.file("no/such/dir.srvn").c_str()), -3);  // the writer cannot be created
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[SorvaN Native] Init Failed: No such file or directory (os error 2)\n");
}

// sorvan_write_parquet writes the shared staged frame in SRVN form; parse_raw reads its output. An
// empty staged frame gives -2 and no file. A null path gives -1 even while the frame is empty, so
// the path is checked first.
TEST(SrvnWrite, StagedFrame) {
  TempDir dir;
  std::string path = dir.file("staged.srvn");
  auto set_staged = [](Frame f) {
    // Every access to the staged frame in this test holds staged_frame_mutex.
    std::lock_guard<std::mutex> lock(staged_frame_mutex());
    staged_frame_locked() = std::move(f);
  };
  set_staged(Frame());
  EXPECT_EQ(sorvan_write_parquet(path.c_str()), -2);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(sorvan_write_parquet(nullptr), -1);

  set_staged(srvn_frame_of_blocks({10, 5}));
  // On success this export returns the row count, 10 + 5 = 15, and writes one group.
  EXPECT_EQ(sorvan_write_parquet(path.c_str()), 15);
  std::string first = read_file(path);
  EXPECT_EQ(srvn_group_rows(path), (std::vector<uint64_t>{15}));
  EXPECT_EQ(sorvan_write_parquet(path.c_str()), 15);  // the staged frame is kept
  EXPECT_EQ(read_file(path), first);
  {
    std::lock_guard<std::mutex> lock(staged_frame_mutex());
    EXPECT_EQ(staged_frame_locked().total_rows, 15u);
  }
  EXPECT_EQ(sorvan_write_parquet(dir.file("no/dir/x").c_str()), -3);
  // The staged frame is shared state, so it is emptied again to keep it from reaching other tests.
  set_staged(Frame());
}

// Shards never split a block. With a limit of 100, the first 60-row block is under the limit, so
// the next block joins it to make 120; the last two blocks make the second shard of 120. The
// return value is the total, 240.
TEST(SrvnWrite, ShardsHoldWholeBlocks) {
  TempDir dir;
  std::string base = dir.file("data.parquet");
  Frame f = srvn_frame_of_blocks({60, 60, 60, 60});
  // The shard index is inserted before the extension, so data.parquet becomes data_0.parquet and
  // data_1.parquet.
  EXPECT_EQ(sorvan_write_sharded_parquet(&f, base.c_str(), 100), 240);
  EXPECT_EQ(srvn_group_rows(dir.file("data_0.parquet")), (std::vector<uint64_t>{120}));
  EXPECT_EQ(srvn_group_rows(dir.file("data_1.parquet")), (std::vector<uint64_t>{120}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("data_2.parquet")));

  // A limit of 0 or below puts every row into one shard, and the base's .srvn extension is kept.
  for (int64_t limit : {0, -1}) {
    TempDir one;
    EXPECT_EQ(sorvan_write_sharded_parquet(&f, one.file("d.srvn").c_str(), limit), 240);
    EXPECT_EQ(sorvan_srvn_count(one.file("d_0.srvn").c_str()), 240);
    EXPECT_FALSE(std::filesystem::exists(one.file("d_1.srvn")));
  }

  // The leading empty block opens no shard of its own. The 50-row block goes whole into x_0 even
  // though it passes the limit of 10, and a base without an extension gets .parquet.
  Frame late = srvn_frame_of_blocks({0, 50});
  TempDir z;
  EXPECT_EQ(sorvan_write_sharded_parquet(&late, z.file("x").c_str(), 10), 50);
  EXPECT_EQ(sorvan_srvn_count(z.file("x_0.parquet").c_str()), 50);
  EXPECT_FALSE(std::filesystem::exists(z.file("x_1.parquet")));

  // A bare name lands in the working directory.
  TempDir cwd;
  // With a limit of 200, blocks of 60, 60 and 60 make 180, so the fourth block joins them and one
  // shard of 240 results. The count of the missing bare_1 is -1.
  srvn_in_dir(cwd.path(), [&] { EXPECT_EQ(sorvan_write_sharded_parquet(&f, "bare", 200), 240); });
  EXPECT_EQ(sorvan_srvn_count(cwd.file("bare_0.parquet").c_str()), 240);
  EXPECT_EQ(sorvan_srvn_count(cwd.file("bare_1.parquet").c_str()), -1);
}

// Return codes of the sharded export: -1 for a null frame, -2 for a null or empty base, 0 for a
// frame without rows, and -4 when a shard file cannot be created, with a line on stderr.
TEST(SrvnWrite, ShardResults) {
  TempDir dir;
  EXPECT_EQ(sorvan_write_sharded_parquet(nullptr, "x", 1), -1);
  Frame f = srvn_frame_of_blocks({5});
  EXPECT_EQ(sorvan_write_sharded_parquet(&f, nullptr, 1), -2);
  Frame empty;
  EXPECT_EQ(sorvan_write_sharded_parquet(&empty, dir.file("e").c_str(), 1), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("e_0.parquet")));
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_write_sharded_parquet(&f, dir.file("no/such/x").c_str(), 1), -4);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[NATIVE ERROR] Failed creating shard: No such file or directory (os error 2)\n");
  // An empty base path names no file: nothing lands in the working directory.
  const auto cwd = std::filesystem::current_path();
  // The working directory is moved into dir, so any file an empty base produced would show up in
  // the check below.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(sorvan_write_sharded_parquet(&f, "", 1), -2);
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(dir.file("_0.parquet")));
}

// Writes the frame of eight NULL-marked columns and loads it back with limit 0, which loads every
// row. The five rows arrive as one block, and each column's marks match the merged source block.
TEST(SrvnNulls, NullsOfEveryTypeSurviveAWriteAndALoad) {
  TempDir dir;
  Frame f = srvn_frame_with_nulls();
  const std::string path = dir.file("nulls.srvn");
  ASSERT_EQ(sorvan_to_srvn(&f, path.c_str()), 1);
  OwnedFrame l{sorvan_load_manager_srvn(path.c_str(), 0)};
  ASSERT_NE(l.h, nullptr);
  auto want = merge_blocks(f);
  ASSERT_TRUE(want.ok());
  ASSERT_EQ(l.h->blocks.size(), 1u);
  const Block& got = l.h->blocks[0];
  for (std::size_t c = 0; c < 8; ++c) {
    SCOPED_TRACE(c);
    ASSERT_TRUE(got.columns[c].validity);
    EXPECT_EQ(srvn_nulls_vec(*got.columns[c].validity), srvn_nulls_vec(*want->columns[c].validity));
    EXPECT_TRUE(got.columns[c].check().ok());
  }
  // Row 1 of column s is NULL but still reads back with its stored text "".
  EXPECT_EQ(text_values(got.columns[3]), (std::vector<std::string>{"a", "", "c", "d", "e"}));

  // The JSON head shows the NULL cells as null.
  std::string head = sorvan_read_head(path.c_str(), 1);
  EXPECT_EQ(head.rfind("[{\"i\":null,\"f\":1.5,", 0), 0u) << head;
  // A limit that ends inside the file keeps the marks of the rows it takes.
  OwnedFrame two{sorvan_load_manager_srvn(path.c_str(), 2)};
  ASSERT_NE(two.h, nullptr);
  ASSERT_TRUE(two.h->blocks[0].columns[0].validity);
  EXPECT_EQ(srvn_nulls_vec(*two.h->blocks[0].columns[0].validity), (std::vector<uint8_t>{0, 1}));
}

// Statistics over valid rows only. Column i keeps 2 and 4, giving min 2, max 4, mean 3 and sum 6.
// Column f keeps only 1.5, so the masked values -100 and 100 cannot become its min or max.
TEST(SrvnNulls, StatisticsSkipNullRows) {
  TempDir dir;
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 2, 4}));
  cols[0].validity.emplace(ByteBuffer{0, 1, 1});
  cols.push_back(make_f64_column(std::vector<double>{-100.0, 1.5, 100.0}));
  cols[1].validity.emplace(ByteBuffer{0, 1, 0});
  cols.push_back(make_i64_column(std::vector<int64_t>{5, 6, 7}));
  cols[2].validity.emplace(ByteBuffer{0, 0, 0});
  Frame f = frame_of({"i", "f", "none"}, std::move(cols));
  const std::string path = dir.file("stats.srvn");
  ASSERT_EQ(sorvan_to_srvn(&f, path.c_str()), 1);
  const char* p = path.c_str();
  EXPECT_EQ(sorvan_srvn_min(p, "i"), 2.0);
  EXPECT_EQ(sorvan_srvn_max(p, "i"), 4.0);
  EXPECT_EQ(sorvan_srvn_mean(p, "i"), 3.0);
  EXPECT_EQ(sorvan_column_sum(p, "i"), 6.0);
  EXPECT_EQ(sorvan_srvn_min(p, "f"), 1.5);
  EXPECT_EQ(sorvan_srvn_max(p, "f"), 1.5);
  EXPECT_EQ(sorvan_srvn_mean(p, "f"), 1.5);
  // No valid value: the documented failure values.
  EXPECT_EQ(sorvan_srvn_min(p, "none"), 0.0);
  EXPECT_EQ(sorvan_srvn_max(p, "none"), 0.0);
  EXPECT_EQ(sorvan_srvn_mean(p, "none"), 0.0);
  EXPECT_EQ(sorvan_column_sum(p, "none"), 0.0);
}

// Files written before NULL marks existed read as they always did.
TEST(SrvnNulls, GoldenFileReadsBack) {
  // The file comes from the test data directory, not from this code's writer.
  const std::string path = std::string(SORVAN_TEST_DATA_DIR) + "/srvn_no_nulls.srvn";
  OwnedFrame l{sorvan_load_manager_srvn(path.c_str(), 0)};
  ASSERT_NE(l.h, nullptr);
  ASSERT_EQ(l.h->total_rows, 3u);
  const Block& b = l.h->blocks[0];
  for (const auto& c : b.columns) EXPECT_FALSE(c.validity);
  EXPECT_EQ(i64_values(b.columns[0]), (std::vector<int64_t>{1, -2, 3}));
  EXPECT_EQ(text_values(b.columns[3]), (std::vector<std::string>{"a", "", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(l.h->schema->column_types[7], ColumnType::decimal(2));
}

// Decimal scale 19 makes the export fail with -3 and a line naming the column. No file is left
// behind, while scale 18 is written and read back unchanged.
TEST(SrvnNulls, DecimalScaleAboveEighteenIsRefused) {
  TempDir dir;
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{15}, ColumnType::decimal(19)));
  Frame f = frame_of({"m"}, std::move(cols));
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_to_srvn(&f, dir.file("m.srvn").c_str()), -3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Native] Init Failed: Column 'm' has Decimal scale 19; an SRVN file stores scales up to 18\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("m.srvn")));
  // 18 is stored and read back.
  Frame ok = frame_of({"m"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{15}, ColumnType::decimal(18)));
    return c;
  }());
  ASSERT_EQ(sorvan_to_srvn(&ok, dir.file("m18.srvn").c_str()), 1);
  OwnedFrame l{sorvan_load_manager_srvn(dir.file("m18.srvn").c_str(), 0)};
  ASSERT_NE(l.h, nullptr);
  EXPECT_EQ(l.h->schema->column_types[0], ColumnType::decimal(18));
}

// Every type goes through a write and a load. Names, types, data bytes and offsets must match the
// merged source.
TEST(SrvnReader, EveryTypeRoundTrips) {
  TempDir dir;
  Frame f = every_type_frame();
  ASSERT_EQ(sorvan_to_srvn(&f, dir.file("all.srvn").c_str()), 1);
  OwnedFrame l{sorvan_load_manager_srvn(dir.file("all.srvn").c_str(), 0)};
  ASSERT_NE(l.h, nullptr);
  EXPECT_EQ(l.h->total_rows, 3u);
  ASSERT_EQ(l.h->blocks.size(), 1u);
  EXPECT_EQ(l.h->schema->column_names, f.schema->column_names);
  EXPECT_EQ(l.h->schema->column_types, f.schema->column_types);  // Decimal(2) and Json included
  auto merged = merge_blocks(f);
  ASSERT_TRUE(merged.ok());
  const Block& got = l.h->blocks[0];
  for (std::size_t c = 0; c < got.columns.size(); ++c) {
    const Column& a = merged->columns[c];
    const Column& b = got.columns[c];
    EXPECT_TRUE(b.check().ok()) << c;
    EXPECT_EQ(as_text(a.data), as_text(b.data)) << c;
    EXPECT_EQ(offsets_of(a), offsets_of(b)) << c;
    EXPECT_EQ(b.validity.has_value(), c == 0) << c;  // only the column with a NULL has marks
  }
  ASSERT_TRUE(got.columns[0].validity);
  // Column 0 is NULL in row 1; its value there reads back as 0, as shown below.
  EXPECT_EQ(as_text(*got.columns[0].validity), std::string("\1\0\1", 3));
  EXPECT_EQ(i64_values(got.columns[0]), (std::vector<int64_t>{1, 0, -7}));
}

// Two million rows, where column s is "yz" when the index is divisible by 3 and "x" otherwise.
// This text column exercises offsets across the group boundary.
TEST(SrvnReader, LimitTakesRowsAcrossGroups) {
  TempDir dir;
  std::vector<int64_t> v(2000000);
  std::iota(v.begin(), v.end(), 0);
  std::vector<Column> cols;
  cols.push_back(make_i64_column(v));
  std::vector<std::string> texts;
  for (int i = 0; i < 2000000; ++i) texts.push_back(i % 3 ? "x" : "yz");
  cols.push_back(make_text_column(texts));
  auto fr = frame_from_block(make_block({"n", "s"}, std::move(cols)));
  ASSERT_TRUE(fr.ok());
  // Two blocks of a million rows make two groups.
  Frame f;
  ASSERT_TRUE(add_block(f, *slice_block(fr->blocks[0], 0, 1000000)).ok());
  ASSERT_TRUE(add_block(f, *slice_block(fr->blocks[0], 1000000, 1000000)).ok());
  std::string path = dir.file("two.srvn");
  srvn_write_frame(f, path);
  EXPECT_EQ(parse_raw(read_file(path)).groups.size(), 2u);

  // A limit of 1,500,000 takes all 1,000,000 rows of the first group and 500,000 of the second.
  OwnedFrame part{sorvan_load_manager_srvn(path.c_str(), 1500000)};
  ASSERT_NE(part.h, nullptr);
  ASSERT_EQ(part.h->total_rows, 1500000u);
  // One block per row group: all of the first, half of the second.
  ASSERT_EQ(part.h->blocks.size(), 2u);
  EXPECT_EQ(part.h->blocks[1].rows, 500000u);
  auto merged = merge_blocks(*part.h);
  ASSERT_TRUE(merged.ok());
  const auto& c0 = merged->columns[0];
  EXPECT_EQ(c0.values<int64_t>()[1499999], 1499999);
  const auto& c1 = merged->columns[1];
  EXPECT_TRUE(c1.check().ok());
  EXPECT_EQ(c1.text(1499999), texts[1499999]);
  // Row 1,000,000 is the first row of the second group, so its text checks the offsets where the
  // two loaded blocks join after merging.
  EXPECT_EQ(c1.text(1000000), texts[1000000]);
  // A limit of 0 or any negative value loads all two million rows.
  for (int64_t limit : {0, -5}) {
    OwnedFrame all{sorvan_load_manager_srvn(path.c_str(), limit)};
    ASSERT_NE(all.h, nullptr);
    EXPECT_EQ(all.h->total_rows, 2000000u);
  }
  EXPECT_EQ(sorvan_srvn_count(path.c_str()), 2000000);
}

// Three columns share the name "k". The load keeps all three, and each decodes from its own
// position rather than by name.
TEST(SrvnReader, DuplicateNamesDecodeByPosition) {
  TempDir dir;
  int64_t a[] = {1, 2}, b[] = {3, 4};
  std::vector<Column> cols;
  cols.push_back(make_i64_column(a));
  cols.push_back(make_i64_column(b));
  cols.push_back(make_text_column({"p", "q"}));
  auto f = frame_from_block(make_block({"k", "k", "k"}, std::move(cols)));
  ASSERT_TRUE(f.ok());
  srvn_write_frame(*f, dir.file("dup.srvn"));
  OwnedFrame l{sorvan_load_manager_srvn(dir.file("dup.srvn").c_str(), -1)};
  ASSERT_NE(l.h, nullptr);
  ASSERT_EQ(l.h->blocks[0].columns.size(), 3u);
  EXPECT_EQ(i64_values(l.h->blocks[0].columns[0]), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(i64_values(l.h->blocks[0].columns[1]), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(text_values(l.h->blocks[0].columns[2]), (std::vector<std::string>{"p", "q"}));
}

TEST(SrvnReader, EmptyFiles) {
  TempDir dir;
  // Columns but no rows: an empty frame of the file's schema.
  auto w = create_srvn_writer(dir.file("cols.srvn"), {"a", "d"}, {ColumnType::utf8(), ColumnType::decimal(3)});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(finish_srvn_writer(**w).ok());
  OwnedFrame l{sorvan_load_manager_srvn(dir.file("cols.srvn").c_str(), 0)};
  ASSERT_NE(l.h, nullptr);
  EXPECT_EQ(l.h->total_rows, 0u);
  EXPECT_EQ(l.h->schema->column_names, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(l.h->schema->column_types, (std::vector<ColumnType>{ColumnType::utf8(), ColumnType::decimal(3)}));

  // No columns at all: nothing to load.
  FileBuilder b;
  // A footer with no columns: open_srvn_file accepts it, but the load refuses it with a Gap12 line
  // and returns nullptr.
  b.footer(0, {});
  write_file(dir.file("none.srvn"), b.bytes);
  auto f = open_srvn_file(dir.file("none.srvn"));
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->columns.empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_load_manager_srvn(dir.file("none.srvn").c_str(), 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Gap12] SRVN returned 0 rows or no columns\n");
}

// Table-driven statistics over five typed columns. For each case the exact stderr output and the
// result are compared.
TEST(SrvnReader, Statistics) {
  TempDir dir;
  // The NaN in f is skipped by min and max, which give 3.5 and 7.0, but it carries into the sum,
  // which is NaN.
  double fv[] = {NAN, 3.5, 7.0};
  int64_t iv[] = {1, 2, 4};
  std::vector<Column> cols;
  cols.push_back(make_f64_column(fv));
  cols.push_back(make_i64_column(iv));
  cols.push_back(make_text_column({"a", "b", "c"}));
  cols.push_back(make_i64_column(iv, ColumnType::decimal(2)));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1}));
  auto f = frame_from_block(make_block({"f", "i", "s", "dec", "b"}, std::move(cols)));
  ASSERT_TRUE(f.ok());
  std::string path = dir.file("stats.srvn");
  srvn_write_frame(*f, path);
  const char* p = path.c_str();
  struct Case {
    const char* what;
    double (*call)(const char*, const char*);
    const char* column;
    double want;       // NaN: the result is NaN
    std::string line;  // without the newline; empty: nothing printed
  };
  const std::string why = "reads Int64, Float64 and Decimal columns";
  const Case cases[] = {
      {"min of floats", sorvan_srvn_min, "f", 3.5, ""},
      {"max of floats", sorvan_srvn_max, "f", 7.0, ""},
      {"sum of floats with a NaN", sorvan_column_sum, "f", NAN, ""},
      {"min of integers", sorvan_srvn_min, "i", 1.0, ""},
      {"max of integers", sorvan_srvn_max, "i", 4.0, ""},
      {"mean of integers", sorvan_srvn_mean, "i", 7.0 / 3.0, ""},
      {"sum of integers", sorvan_column_sum, "i", 7.0, ""},
      // Decimal(2) by value: 0.01, 0.02, 0.04.
      {"min of decimals", sorvan_srvn_min, "dec", 0.01, ""},
      {"max of decimals", sorvan_srvn_max, "dec", 0.04, ""},
      {"mean of decimals", sorvan_srvn_mean, "dec", 0.07 / 3.0, ""},
      {"sum of decimals", sorvan_column_sum, "dec", 0.07, ""},
      // Columns of other types: 0.0 and a line, never a silent 0.
      {"min of text", sorvan_srvn_min, "s", 0.0, "[SorvaN SRVN] sorvan_srvn_min: Column 's' is Utf8; srvn_min " + why},
      {"max of booleans", sorvan_srvn_max, "b", 0.0,
       "[SorvaN SRVN] sorvan_srvn_max: Column 'b' is Boolean; srvn_max " + why},
      {"mean of text", sorvan_srvn_mean, "s", 0.0, "[SorvaN SRVN] sorvan_srvn_mean: Column 's' is Utf8; the sum " + why},
      {"sum of text", sorvan_column_sum, "s", 0.0, "[SorvaN SRVN] sorvan_column_sum: Column 's' is Utf8; the sum " + why},
      // Other failures stay silent, with their documented values.
      {"min of a missing column", sorvan_srvn_min, "missing", -1.0, ""},
      {"sum of a missing column", sorvan_column_sum, "missing", 0.0, ""},
      {"mean of a missing column", sorvan_srvn_mean, "missing", -1.0, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const double got = c.call(p, c.column);
    // An empty expected line means nothing may be printed; otherwise the export prints the line
    // followed by a newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line.empty() ? "" : c.line + "\n") << c.what;
    // NaN never compares equal, so a NaN expectation is checked with isnan instead of
    // EXPECT_DOUBLE_EQ.
    if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(got)) << c.what;
    else EXPECT_DOUBLE_EQ(got, c.want) << c.what;
  }
  // A null path, or a file that does not exist, gives -1 for max, sum and mean alike, unlike the
  // 0.0 of a missing column's sum.
  EXPECT_EQ(sorvan_srvn_max(nullptr, "i"), -1.0);
  EXPECT_EQ(sorvan_column_sum(dir.file("nope").c_str(), "i"), -1.0);
  EXPECT_EQ(sorvan_srvn_mean(dir.file("nope").c_str(), "i"), -1.0);
  EXPECT_EQ(sorvan_srvn_count(p), 3);
}

// Decimal statistics add the unscaled integers exactly, NULL rows left out,
// over several row groups: a total past 64 bits is divided only once.
TEST(SrvnReader, DecimalStatisticsAreExact) {
  TempDir dir;
  const int64_t big = std::numeric_limits<int64_t>::max();
  Column a = make_i64_column(std::vector<int64_t>{big, -7}, ColumnType::decimal(3));
  // Marking -7 as NULL keeps it out of every statistic. The minimum is therefore 5 / 1000 = 0.005,
  // not -0.007.
  a.validity.emplace(std::vector<uint8_t>{1, 0}.data(), 2);
  Column b = make_i64_column(std::vector<int64_t>{big, 5}, ColumnType::decimal(3));
  Frame f;
  std::vector<Column> first, second;
  first.push_back(std::move(a));
  second.push_back(std::move(b));
  ASSERT_TRUE(add_block(f, make_block({"d"}, std::move(first))).ok());
  ASSERT_TRUE(add_block(f, make_block({"d"}, std::move(second))).ok());
  const std::string path = dir.file("big.srvn");
  srvn_write_frame(f, path, 2);
  const char* p = path.c_str();
  // The valid values are big, big and 5, so the total 2 * big + 5 exceeds int64 and is formed in
  // __int128. The sum divides it by 10^3 once, and the mean divides that by the 3 valid rows.
  const __int128 total = static_cast<__int128>(big) * 2 + 5;
  EXPECT_EQ(sorvan_column_sum(p, "d"), static_cast<double>(total) / 1000.0);
  EXPECT_EQ(sorvan_srvn_mean(p, "d"), static_cast<double>(total) / 1000.0 / 3.0);
  EXPECT_EQ(sorvan_srvn_min(p, "d"), 0.005);
  EXPECT_EQ(sorvan_srvn_max(p, "d"), static_cast<double>(big) / 1000.0);
}

TEST(SrvnReader, HeadAndSchemaTexts) {
  TempDir dir;
  Frame f = every_type_frame();
  std::string path = dir.file("all.srvn");
  srvn_write_frame(f, path);
  // The head is a JSON array of row objects. Dates and timestamps appear as quoted text, Json
  // cells as escaped strings, a NULL as null, and Decimal(2) as a plain number such as 123.45.
  std::string head = sorvan_read_head(path.c_str(), 2);
  EXPECT_EQ(head,
            "[{\"i\":1,\"f\":1.5,\"b\":true,\"s\":\"alpha\",\"d\":\"1970-01-01\",\"ts\":\"1970-01-01 00:00:00\","
            "\"j\":\"{\\\"a\\\":1}\",\"dec\":123.45},"
            "{\"i\":null,\"f\":-2.25,\"b\":false,\"s\":\"\xC3\xA9t\xC3\xA9\",\"d\":\"2022-01-08\","
            "\"ts\":\"2023-11-14 22:13:20.123456\",\"j\":\"[]\",\"dec\":-0.05}]");
  EXPECT_EQ(std::string(sorvan_read_head_json(path.c_str(), 2)), head);
  // A row count of 0 yields an empty array, not nullptr.
  EXPECT_EQ(std::string(sorvan_read_head(path.c_str(), 0)), "[]");
  // UINT64_MAX asks for every row; the third row's float is printed as 1e+300.
  std::string all = sorvan_read_head(path.c_str(), UINT64_MAX);
  EXPECT_NE(all.find("\"f\":1e+300"), std::string::npos) << all;
  // A missing file gives nullptr from the head export, and a null path does the same for the
  // schema export below.
  EXPECT_EQ(sorvan_read_head(dir.file("nope").c_str(), 1), nullptr);
  EXPECT_EQ(std::string(sorvan_read_schema(path.c_str())),
            "[{\"name\": \"i\", \"type\": \"Int64\"},{\"name\": \"f\", \"type\": \"Float64\"},"
            "{\"name\": \"b\", \"type\": \"Boolean\"},{\"name\": \"s\", \"type\": \"Utf8\"},"
            "{\"name\": \"d\", \"type\": \"Date\"},{\"name\": \"ts\", \"type\": \"Timestamp\"},"
            "{\"name\": \"j\", \"type\": \"Json\"},{\"name\": \"dec\", \"type\": \"Decimal(2)\"}]");
  EXPECT_EQ(sorvan_read_schema(nullptr), nullptr);
}

// Damaged files are refused by open_srvn_file with a fixed message, and the count export turns
// each refusal into -1.
TEST(SrvnReader, OpenErrors) {
  TempDir dir;
  struct Case {
    std::string name, bytes, error;
  };
  FileBuilder late;  // the only magic sits in the last 15 bytes
  // The bytes total 32, so the last 15 start at offset 17. The magic sits at offsets 20 to 23,
  // followed by eight zero bytes; the magic is found, yet the footer is refused.
  late.bytes = std::string(20, 'x') + "SNR0" + std::string(8, '\0');
  const std::vector<Case> cases = {
      {"small", std::string(15, '\0'), "File too small"},
      {"nomagic", std::string(64, 'z'), "Footer SNR0 not found (Invalid format)"},
      {"late", late.bytes, "Footer corrupted"},
  };
  for (const auto& c : cases) {
    write_file(dir.file(c.name), c.bytes);
    auto f = open_srvn_file(dir.file(c.name));
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error(), c.error) << c.name;
    EXPECT_EQ(sorvan_srvn_count(dir.file(c.name).c_str()), -1);
  }
  auto missing = open_srvn_file(dir.file("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos);
  testing::internal::CaptureStderr();
  // The load prints the path and the opener's message on one Gap12 line, then returns nullptr.
  EXPECT_EQ(sorvan_load_manager_srvn(dir.file("small").c_str(), 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Gap12] Failed to open SRVN '" + dir.file("small") + "': File too small\n");
}

// Column names that contain the magic bytes do not confuse the footer search. The file opens, the
// name reads back whole, and the sum of that column is 5 + 6 = 11.
TEST(SrvnReader, FooterNameHoldingTheMagic) {
  TempDir dir;
  int64_t v[] = {5, 6};
  std::vector<Column> cols;
  cols.push_back(make_i64_column(v));
  cols.push_back(make_i64_column(v));
  auto f = frame_from_block(make_block({"xSNR0", "SNR0SNR0"}, std::move(cols)));
  ASSERT_TRUE(f.ok());
  srvn_write_frame(*f, dir.file("m.srvn"));
  auto file = open_srvn_file(dir.file("m.srvn"));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->columns[1].name, "SNR0SNR0");
  EXPECT_EQ(sorvan_column_sum(dir.file("m.srvn").c_str(), "SNR0SNR0"), 11.0);
}
