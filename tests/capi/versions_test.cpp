// The version exports: return values, stderr lines and owned texts, through
// the C interface only.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "capi/helper.h"
#include "line_cases.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;
namespace fs = std::filesystem;

namespace {

// Copies the owned C string and frees it with sorvan_free_string; a null result maps to "<null>"
// so it can be compared as text.
std::string versions_owned(char* s) {
  if (!s) return "<null>";
  std::string out = s;
  sorvan_free_string(s);
  return out;
}

// The returned handle must be released with sorvan_free_manager, as the test does when it ends.
sorvan_frame* version_handle(Frame f) { return into_handle(std::move(f)); }

}  // namespace

TEST(VersionExports, FailuresAndTheirLines) {
  TempDir dir;
  const std::string store = dir.file("s");
  // The "empty" store is never created, and the check after the cases confirms that reading it
  // does not create it.
  const std::string empty = dir.file("empty");
  const std::string file = dir.file("plain_file");
  // A plain file, so a store path beneath it fails with "Not a directory".
  write_file(file, "x");
  sorvan_frame* h = version_handle(frame_of_column("n", make_i64_column(std::vector<int64_t>{1, 2})));
  ASSERT_EQ(sorvan_version_write(h, store.c_str(), "a", 0), 1);
  const std::string cut = dir.file("cut");
  ASSERT_EQ(sorvan_version_write(h, cut.c_str(), "c", 0), 1);
  // Truncating the version file to 15 bytes makes reading it end with "unexpected EOF".
  fs::resize_file(cut + "/data/v0001_c.bin", 15);
  const std::string foreign = dir.file("foreign");
  ASSERT_EQ(sorvan_version_write(h, foreign.c_str(), "f", 0), 1);
  // Replacing the contents with foreign bytes makes the reader report a magic mismatch.
  write_file(foreign + "/data/v0001_f.bin", "PAR1PAR1 and more bytes here");
  const std::string damaged = dir.file("damaged");
  ASSERT_EQ(sorvan_version_write(h, damaged.c_str(), "d", 0), 1);
  {
    std::string bytes = read_file(damaged + "/data/v0001_d.bin");
    // Flipping one bit is enough for the read to report a checksum mismatch for column 'n'.
    bytes[bytes.size() - 5] ^= 0x01;  // the last byte of the record, before its checksum
    write_file(damaged + "/data/v0001_d.bin", bytes);
  }
  const std::string hostile = dir.file("hostile");
  ASSERT_EQ(sorvan_version_write(h, hostile.c_str(), "h", 0), 1);
  {
    std::string idx = read_file(hostile + "/VERSIONS.json");
    // With "../x" in place of the file name, parsing the index fails, so both write and delete on
    // this store stop at that error.
    idx.replace(idx.find("v0001_h.bin"), 11, "../x");
    write_file(hostile + "/VERSIONS.json", idx);
  }
  const std::string lost = dir.file("lost");  // two versions, then the index is deleted
  ASSERT_EQ(sorvan_version_write(h, lost.c_str(), "t1", 0), 1);
  ASSERT_EQ(sorvan_version_write(h, lost.c_str(), "t2", 0), 1);
  const std::string v1 = read_file(lost + "/data/v0001_t1.bin"), v2 = read_file(lost + "/data/v0002_t2.bin");
  // Data files remain without an index, so the next write refuses and keeps both existing files.
  fs::remove(lost + "/VERSIONS.json");

  // Each entry's call must return its failure value and print exactly the given stderr line; an
  // empty line means the call fails silently, as it does for null or non-UTF-8 arguments.
  expect_lines({
      {"write, NULL frame", [&] { return sorvan_version_write(nullptr, store.c_str(), "a", 0) == -1; }, ""},
      {"write, NULL store", [&] { return sorvan_version_write(h, nullptr, "a", 0) == -1; }, ""},
      {"write, tag not UTF-8", [&] { return sorvan_version_write(h, store.c_str(), "\xC3", 0) == -1; }, ""},
      {"write, store is a file", [&] { return sorvan_version_write(h, (file + "/s").c_str(), "a", 0) == -1; },
       "[SorvaN TimeTravel] write error: Cannot create store '" + file + "/s': Not a directory (os error 20)"},
      {"write, hostile index", [&] { return sorvan_version_write(h, hostile.c_str(), "b", 0) == -1; },
       "[SorvaN TimeTravel] write error: Cannot parse VERSIONS.json: invalid value: string \"../x\", expected a "
       "version file name at line 12 column 20"},
      {"write, index lost", [&] { return sorvan_version_write(h, lost.c_str(), "t3", 0) == -1; },
       "[SorvaN TimeTravel] write error: VERSIONS.json is missing but data holds 2 version files ('v0001_t1.bin' "
       "and 1 more); they are kept and nothing was written"},
      {"read, NULL tag", [&] { return sorvan_version_read(store.c_str(), nullptr) == nullptr; }, ""},
      {"read, store not UTF-8", [&] { return sorvan_version_read("\xFF", "a") == nullptr; }, ""},
      {"read, empty store", [&] { return sorvan_version_read(empty.c_str(), "latest") == nullptr; },
       "[SorvaN TimeTravel] read error: Version store is empty"},
      {"read, unknown tag", [&] { return sorvan_version_read(store.c_str(), "zz") == nullptr; },
       "[SorvaN TimeTravel] read error: Version tag 'zz' not found"},
      {"read, cut file", [&] { return sorvan_version_read(cut.c_str(), "c") == nullptr; },
       "[SorvaN TimeTravel] read error: Cannot read 'v0001_c.bin': SRVNVER1: unexpected EOF"},
      {"read, foreign file", [&] { return sorvan_version_read(foreign.c_str(), "latest") == nullptr; },
       "[SorvaN TimeTravel] read error: Cannot read 'v0001_f.bin': Not a SRVNVER1 or SRVNVER2 file (magic mismatch)"},
      {"read, damaged file", [&] { return sorvan_version_read(damaged.c_str(), "d") == nullptr; },
       "[SorvaN TimeTravel] read error: Cannot read 'v0001_d.bin': SRVNVER2: column 'n' checksum mismatch"},
      {"list, NULL store", [&] { return sorvan_version_list(nullptr) == nullptr; }, ""},
      {"delete, NULL tag", [&] { return sorvan_version_delete(store.c_str(), nullptr) == -1; }, ""},
      {"delete, unknown tag", [&] { return sorvan_version_delete(store.c_str(), "zz") == -1; },
       "[SorvaN TimeTravel] delete error: Version tag 'zz' not found"},
      {"delete, hostile index", [&] { return sorvan_version_delete(hostile.c_str(), "h") == -1; },
       "[SorvaN TimeTravel] delete error: Cannot parse VERSIONS.json: invalid value: string \"../x\", expected a "
       "version file name at line 12 column 20"},
  });
  EXPECT_FALSE(fs::exists(empty));
  // The refused write left the lost store untouched: both data files are unchanged, no third
  // version exists and no index was recreated.
  EXPECT_EQ(read_file(lost + "/data/v0001_t1.bin"), v1);
  EXPECT_EQ(read_file(lost + "/data/v0002_t2.bin"), v2);
  EXPECT_FALSE(fs::exists(lost + "/data/v0003_t3.bin"));
  EXPECT_FALSE(fs::exists(lost + "/VERSIONS.json"));
  // An unreadable index lists as "[]", printing nothing.
  testing::internal::CaptureStderr();
  // Listing an unparsable index returns "[]" silently, although write and delete on the same store
  // print a parse error.
  EXPECT_EQ(versions_owned(sorvan_version_list(hostile.c_str())), "[]");
  EXPECT_EQ(versions_owned(sorvan_version_list(empty.c_str())), "[]");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  sorvan_free_manager(h);
}

TEST(VersionExports, WriteListReadDelete) {
  TempDir dir;
  const std::string store = dir.file("s");
  sorvan_frame* h = version_handle(frame_of_column("n", make_i64_column(std::vector<int64_t>{1, 2, 3})));
  // Four versions are written with 3 as the last argument.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(sorvan_version_write(h, store.c_str(), ("t" + std::to_string(i)).c_str(), 3), 1);
  const std::string listed = versions_owned(sorvan_version_list(store.c_str()));
  // The listing starts at seq 2, tag t1, not at t0.
  EXPECT_EQ(listed.rfind("[\n  {\n    \"seq\": 2,\n    \"tag\": \"t1\",\n", 0), 0u) << listed;
  sorvan_frame* back = sorvan_version_read(store.c_str(), "latest");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(sorvan_get_row_count(back), 3);
  sorvan_free_manager(back);
  // Deleting t3, the newest tag, still leaves a version that "latest" can read.
  EXPECT_EQ(sorvan_version_delete(store.c_str(), "t3"), 1);
  back = sorvan_version_read(store.c_str(), "latest");
  ASSERT_NE(back, nullptr);
  sorvan_free_manager(back);
  sorvan_free_manager(h);
}
