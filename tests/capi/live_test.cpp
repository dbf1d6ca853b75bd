// The live-query exports: a query over an SRVN file watched from C, its
// versions and results.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sorvan.h"
#include "test_util.h"

using namespace sorvan::test;

TEST(LiveApi, LiveQueryFromC) {
  TempDir dir;
  const std::string path = dir.file("q.srvn");
  // The CSV is written inside the lambda, so it exists before the scan. The collected frame is
  // then saved as the SRVN file the query watches.
  sorvan_frame* src = sorvan_lazy_collect(sorvan_lazy_scan_csv([&] {
    write_file(dir.file("src.csv"), "id\n1\n2\n3\n");
    return dir.file("src.csv");
  }().c_str(), 44, 1));
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(sorvan_to_srvn(src, path.c_str()), 1);
  sorvan_free_manager(src);
  sorvan_live_query* q = sorvan_live_query_start(path.c_str(), "SELECT id FROM t WHERE id > 1", 10);
  ASSERT_NE(q, nullptr);
  // Polls for up to about 10 seconds (5000 × 2 ms) until the first result version appears.
  for (int i = 0; i < 5000 && sorvan_live_query_version(q) < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(sorvan_live_query_version(q), 1);
  sorvan_frame* f = sorvan_live_query_take(q);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(sorvan_get_row_count(f), 2);
  sorvan_free_manager(f);
  // A result can be taken once. Taking again before a new version returns null.
  EXPECT_EQ(sorvan_live_query_take(q), nullptr);
  sorvan_live_query_free(q);
}
