// A mapped file keeps its descriptor: pread through it gives the mapped
// bytes, it moves with the object and is closed with it; failed opens leave
// no descriptor behind; and past the cap of kept descriptors a map still
// maps its file but keeps none, so many maps held at once never run the
// process out of descriptors.
#include "engine/io/mapped_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Descriptors the process has open now.
int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

bool is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

std::string pread_all(int fd, std::size_t n) {
  std::string s(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, s.data() + got, n - got, static_cast<off_t>(got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  s.resize(got);
  return s;
}

}  // namespace

TEST(MappedFile, KeepsTheDescriptorOfWhatItMapped) {
  TempDir dir;
  const std::string bytes = "0123456789abcdef and some more bytes";
  const std::string path = dir.file("m.bin"), empty = dir.file("empty.bin");
  write_file(path, bytes);
  write_file(empty, "");
  const int kept = MappedFile::kept_descriptors();

  auto m = MappedFile::open(path);
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_TRUE(is_open(m->fd()));
  EXPECT_EQ(MappedFile::kept_descriptors(), kept + 1);
  EXPECT_EQ(m->text(), bytes);
  EXPECT_EQ(pread_all(m->fd(), m->size()), bytes);
  // The descriptor names the mapped file even once its path names another.
  write_file(path + ".new", "another file");
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_EQ(pread_all(m->fd(), m->size()), bytes);

  // Moves carry it; the moved-from object holds nothing.
  const int fd = m->fd();
  MappedFile a = std::move(m).value();
  EXPECT_EQ(a.fd(), fd);
  MappedFile b;
  b = std::move(a);
  EXPECT_EQ(b.fd(), fd);
  EXPECT_EQ(a.fd(), -1);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_TRUE(is_open(fd));
  // Assigning over a map closes the descriptor it held.
  b = MappedFile();
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(MappedFile::kept_descriptors(), kept);

  // An empty file is not mapped, but it is still the opened file.
  {
    auto e = MappedFile::open(empty);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_TRUE(e->empty());
    EXPECT_EQ(e->data(), nullptr);
    EXPECT_TRUE(is_open(e->fd()));
  }
  EXPECT_EQ(MappedFile::kept_descriptors(), kept);
}

TEST(MappedFile, FailedOpensLeaveNoDescriptor) {
  TempDir dir;
  struct Case {
    std::string path;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {dir.file("missing"), ErrorKind::NotFound},
      {dir.path().string(), ErrorKind::Io},
  };
  const int before = open_descriptors(), kept = MappedFile::kept_descriptors();
  for (const Case& c : cases) {
    auto m = MappedFile::open(c.path);
    ASSERT_FALSE(m.ok()) << c.path;
    EXPECT_EQ(m.error_kind(), c.kind) << c.path;
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(MappedFile::kept_descriptors(), kept);
}

TEST(MappedFile, MapsPastTheCapKeepNoDescriptor) {
  TempDir dir;
  const std::string path = dir.file("m.bin");
  write_file(path, "bytes of a small file");
  const int cap = MappedFile::kept_descriptor_cap();
  ASSERT_GE(cap, 16);
  ASSERT_LE(cap, 1024);
  const int kept = MappedFile::kept_descriptors(), before = open_descriptors();
  std::vector<MappedFile> maps;
  for (int i = 0; i < cap + 8; ++i) {
    auto m = MappedFile::open(path);
    ASSERT_TRUE(m.ok()) << m.error();
    maps.push_back(std::move(m).value());
  }
  EXPECT_EQ(MappedFile::kept_descriptors(), cap);
  EXPECT_EQ(open_descriptors(), before + (cap - kept));
  int without = 0;
  for (const MappedFile& m : maps) {
    EXPECT_EQ(m.text(), "bytes of a small file");
    without += m.fd() < 0;
  }
  EXPECT_EQ(without, kept + 8);
  // Places come back as maps end.
  maps.clear();
  EXPECT_EQ(MappedFile::kept_descriptors(), kept);
  EXPECT_EQ(open_descriptors(), before);
  auto again = MappedFile::open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_GE(again->fd(), 0);
}
