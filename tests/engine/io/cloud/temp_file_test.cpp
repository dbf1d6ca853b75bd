// Private temporary files: mode, name, removal, no shared names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "cloud_test_util.h"
#include "engine/io/cloud/temp_file.h"

using namespace sorvan;
using namespace sorvan::cloud;
using namespace sorvan::test;

TEST(CloudTempFile, PrivateModeSuffixKeptAndRemovedWithTheObject) {
  PrivateTmp tmp;
  std::string path;
  {
    auto f = TempFile::create(".csv");
    ASSERT_TRUE(f.ok()) << f.error();
    path = f->path();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp.dir().path());
    const std::string name = std::filesystem::path(path).filename().string();
    EXPECT_EQ(name.rfind("sorvan_gap15_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".csv");
    ASSERT_TRUE(f->close().ok());
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(tmp.staged().empty());
}

TEST(CloudTempFile, ConcurrentCallsGetDistinctFiles) {
  PrivateTmp tmp;
  std::vector<TempFile> files(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto f = TempFile::create(".srvn");
        ASSERT_TRUE(f.ok());
        files[t * 8 + i] = std::move(f).value();
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> names;
  for (const auto& f : files) names.insert(f.path());
  EXPECT_EQ(names.size(), files.size());
  files.clear();
  EXPECT_TRUE(tmp.staged().empty());
}

TEST(CloudTempFile, AMissingDirectoryIsAnError) {
  EnvGuard env;
  env.set("TMPDIR", "/nonexistent-dir-for-sorvan-tests");
  auto f = TempFile::create(".csv");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error_kind(), ErrorKind::Io);
}
