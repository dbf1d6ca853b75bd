// Newline-delimited JSON loading: the reader's error kinds and block size.
// (Loads through sorvan_read_json_bytes and the export's failure lines are
// tested in tests/capi/parquet_test.cpp.)
#include <gtest/gtest.h>

#include "engine/formats/ndjson/reader.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// The error's kind says where the load stopped (the C layer picks the line
// by it): the first 100 records decide whether the text is NDJSON at all.
TEST(Ndjson, ErrorKindTellsWhereTheLoadStopped) {
  auto records = [](int good, const std::string& tail) {
    std::string t;
    for (int i = 0; i < good; ++i) t += "{\"a\":" + std::to_string(i) + "}\n\n";  // blank lines do not count
    return t + tail;
  };
  struct Case {
    const char* what;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"first record an array", "[1]\n", ErrorKind::InvalidInput},
      {"100th record broken", records(99, "{\"a\":\n"), ErrorKind::InvalidInput},
      {"101st record broken", records(100, "{\"a\":\n"), ErrorKind::Corrupt},
      {"late record not an object", records(5000, "7\n"), ErrorKind::Corrupt},
      {"only blank lines", " \n\t\r\n", ErrorKind::NotFound},
      {"nothing", "", ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    auto r = read_ndjson(c.text, 64);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error_kind(), c.kind) << c.what << ": " << r.error();
  }
  EXPECT_EQ(read_ndjson("\n", 64).error(), "Read 0 rows! JSON format might be wrong.");

  // Block size 0 means 1024 rows a block.
  auto ok = read_ndjson(records(1030, ""), 0);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->total_rows, 1030u);
  EXPECT_EQ(ok->blocks.size(), 2u);
}

}  // namespace
}  // namespace sorvan::test
