// File name patterns: a '*' in the file part of a path.
#include "engine/io/path_pattern.h"

#include <algorithm>
#include <filesystem>

#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(Wildcard, ExpandsRegularFilesOnly) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "data" / "part_dir.csv");
  for (const char* n : {"part_1.csv", "part_2.csv", "part_3.txt", "other.csv", "x"})
    write_file((dir.path() / "data" / n).string(), "1\n");
  std::filesystem::create_symlink(dir.path() / "data" / "part_1.csv", dir.path() / "data" / "part_link.csv");

  auto r = expand_wildcard_path((dir.path() / "data" / "part_*.csv").string());
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> got = *r;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{(dir.path() / "data" / "part_1.csv").string(),
                                           (dir.path() / "data" / "part_2.csv").string()}));

  // Prefix and suffix may not overlap: x*x does not match x.
  auto xx = expand_wildcard_path((dir.path() / "data" / "x*x").string());
  ASSERT_TRUE(xx.ok());
  EXPECT_TRUE(xx->empty());

  auto exact = expand_wildcard_path((dir.path() / "data" / "other.csv").string());
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 1u);
  auto missing = expand_wildcard_path((dir.path() / "data" / "nope.csv").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  auto nodir = expand_wildcard_path((dir.path() / "absent" / "*.csv").string());
  ASSERT_FALSE(nodir.ok());
  EXPECT_EQ(nodir.error().rfind("Failed to read directory '", 0), 0u);
}

