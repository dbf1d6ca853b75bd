// Private temporary files: never a visible name, private mode, readable and
// writable through their path, gone with the object, no shared files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "cloud_test_util.h"
#include "engine/io/cloud/temp_file.h"

using namespace sorvan;
using namespace sorvan::cloud;
using namespace sorvan::test;

TEST(CloudTempFile, UnnamedPrivateAndReachableThroughItsPath) {
  PrivateTmp tmp;
  auto f = TempFile::create();
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_TRUE(tmp.staged().empty());
  struct stat st{};
  ASSERT_EQ(::fstat(f->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  // Writers and readers that take a path reach the very file: one that opens
  // it with O_CREAT|O_TRUNC (the SRVN writer does) too.
  write_file(f->path(), "staged bytes");
  EXPECT_EQ(read_file(f->path()), "staged bytes");
  int w = ::open(f->path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "x", 1), 1);
  ::close(w);
  EXPECT_EQ(read_file(f->path()), "x");
  EXPECT_TRUE(tmp.staged().empty());
  const int fd = f->fd();
  f->remove();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(f->path().empty());
}

TEST(CloudTempFile, ConcurrentCallsGetDistinctFiles) {
  PrivateTmp tmp;
  std::vector<TempFile> files(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto f = TempFile::create();
        ASSERT_TRUE(f.ok());
        files[t * 8 + i] = std::move(f).value();
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::pair<dev_t, ino_t>> inodes;
  for (const auto& f : files) {
    struct stat st{};
    ASSERT_EQ(::fstat(f.fd(), &st), 0);
    inodes.insert({st.st_dev, st.st_ino});
  }
  EXPECT_EQ(inodes.size(), files.size());
  EXPECT_TRUE(tmp.staged().empty());
}

TEST(CloudTempFile, AMissingDirectoryIsAnError) {
  EnvGuard env;
  env.set("TMPDIR", "/nonexistent-dir-for-sorvan-tests");
  auto f = TempFile::create();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error_kind(), ErrorKind::Io);
}
