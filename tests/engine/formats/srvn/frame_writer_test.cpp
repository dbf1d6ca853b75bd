#include <filesystem>
#include <mutex>

#include "engine/runtime/staging.h"
#include "engine/formats/srvn/frame_writer.h"
#include "engine/formats/srvn/reader.h"
#include "sorvan.h"
#include "srvn_test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

Frame frame_of_blocks(const std::vector<uint64_t>& sizes) {
  Frame f;
  int64_t next = 0;
  for (uint64_t n : sizes) {
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (uint64_t i = 0; i < n; ++i) {
      ids.push_back(next++);
      names.push_back("r" + std::to_string(next));
    }
    EXPECT_TRUE(add_block(f, id_name_block(ids, names)).ok());
  }
  return f;
}

std::vector<uint64_t> group_rows(const std::string& path) {
  std::vector<uint64_t> out;
  for (const auto& g : parse_raw(read_file(path)).groups) out.push_back(g.rows);
  return out;
}

// Runs f in `dir` as the working directory.
template <class F>
void in_dir(const std::filesystem::path& dir, F&& f) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  f();
  std::filesystem::current_path(old);
}

}  // namespace

TEST(SrvnWrite, ToSrvnResults) {
  TempDir dir;
  EXPECT_EQ(sorvan_to_srvn(nullptr, nullptr), -1);
  Frame f = frame_of_blocks({3, 2});
  EXPECT_EQ(sorvan_to_srvn(&f, nullptr), -2);
  EXPECT_EQ(sorvan_to_srvn(&f, "\xFF"), -2);
  Frame empty = frame_of_blocks({0});
  EXPECT_EQ(sorvan_to_srvn(&empty, dir.file("e.srvn").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("e.srvn")));
  EXPECT_EQ(sorvan_to_srvn(&f, dir.file("f.srvn").c_str()), 1);
  EXPECT_EQ(group_rows(dir.file("f.srvn")), (std::vector<uint64_t>{5}));

  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_to_srvn(&f, dir.file("no/such/dir.srvn").c_str()), -3);  // the writer cannot be created
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[SorvaN Native] Init Failed: No such file or directory (os error 2)\n");
}

TEST(SrvnWrite, StagedFrame) {
  TempDir dir;
  std::string path = dir.file("staged.srvn");
  auto set_staged = [](Frame f) {
    std::lock_guard<std::mutex> lock(staged_frame_mutex());
    staged_frame_locked() = std::move(f);
  };
  set_staged(Frame());
  EXPECT_EQ(sorvan_write_parquet(path.c_str()), -2);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(sorvan_write_parquet(nullptr), -1);

  set_staged(frame_of_blocks({10, 5}));
  EXPECT_EQ(sorvan_write_parquet(path.c_str()), 15);
  std::string first = read_file(path);
  EXPECT_EQ(group_rows(path), (std::vector<uint64_t>{15}));
  EXPECT_EQ(sorvan_write_parquet(path.c_str()), 15);  // the staged frame is kept
  EXPECT_EQ(read_file(path), first);
  {
    std::lock_guard<std::mutex> lock(staged_frame_mutex());
    EXPECT_EQ(staged_frame_locked().total_rows, 15u);
  }
  EXPECT_EQ(sorvan_write_parquet(dir.file("no/dir/x").c_str()), -3);
  set_staged(Frame());
}

TEST(SrvnWrite, ShardNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out/data.parquet", "out/data_3.parquet"},
      {"data", "data_3.parquet"},
      {"out/archive.tar.gz", "out/archive.tar_3.gz"},
      {"out/.hidden", "out/.hidden_3.parquet"},
      {"/abs/x.srvn", "/abs/x_3.srvn"},
      {"/x", "/x_3.parquet"},
      {"out/name.", "out/name_3.parquet"},
      {"out/dir/", "out/dir_3.parquet"},
      {"", "./_3.parquet"},
      {"/", "./_3.parquet"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(shard_path(base, 3), want) << base;
}

TEST(SrvnWrite, ShardsHoldWholeBlocks) {
  TempDir dir;
  std::string base = dir.file("data.parquet");
  Frame f = frame_of_blocks({60, 60, 60, 60});
  EXPECT_EQ(sorvan_write_sharded_parquet(&f, base.c_str(), 100), 240);
  EXPECT_EQ(group_rows(dir.file("data_0.parquet")), (std::vector<uint64_t>{120}));
  EXPECT_EQ(group_rows(dir.file("data_1.parquet")), (std::vector<uint64_t>{120}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("data_2.parquet")));

  for (int64_t limit : {0, -1}) {
    TempDir one;
    EXPECT_EQ(sorvan_write_sharded_parquet(&f, one.file("d.srvn").c_str(), limit), 240);
    EXPECT_EQ(sorvan_srvn_count(one.file("d_0.srvn").c_str()), 240);
    EXPECT_FALSE(std::filesystem::exists(one.file("d_1.srvn")));
  }

  Frame late = frame_of_blocks({0, 50});
  TempDir z;
  EXPECT_EQ(sorvan_write_sharded_parquet(&late, z.file("x").c_str(), 10), 50);
  EXPECT_EQ(sorvan_srvn_count(z.file("x_0.parquet").c_str()), 50);
  EXPECT_FALSE(std::filesystem::exists(z.file("x_1.parquet")));

  // A bare name lands in the working directory.
  TempDir cwd;
  in_dir(cwd.path(), [&] { EXPECT_EQ(sorvan_write_sharded_parquet(&f, "bare", 200), 240); });
  EXPECT_EQ(sorvan_srvn_count(cwd.file("bare_0.parquet").c_str()), 240);
  EXPECT_EQ(sorvan_srvn_count(cwd.file("bare_1.parquet").c_str()), -1);
}

TEST(SrvnWrite, ShardResults) {
  TempDir dir;
  EXPECT_EQ(sorvan_write_sharded_parquet(nullptr, "x", 1), -1);
  Frame f = frame_of_blocks({5});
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
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(sorvan_write_sharded_parquet(&f, "", 1), -2);
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(dir.file("_0.parquet")));
}
