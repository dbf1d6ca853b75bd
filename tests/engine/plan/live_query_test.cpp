// Live queries: first load, takes, reloads on a changed modification time,
// failed reloads, missing files, and stopping the watcher.
#include "engine/plan/live_query.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "plan_fixture.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;
using namespace std::chrono_literals;

namespace {

// Waits up to 10 s for the condition.
bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Replaces the file at once (written aside, then renamed) with a
// modification time of `stamp` seconds, so every version differs.
void replace_srvn(const std::string& path, const std::vector<int64_t>& ids, int64_t stamp) {
  const std::string tmp = path + ".tmp";
  std::vector<Column> cols;
  cols.push_back(make_i64_column(ids));
  write_srvn(tmp, {make_block({"id"}, std::move(cols))}, 1000);
  std::filesystem::last_write_time(tmp, std::filesystem::file_time_type(std::chrono::seconds(stamp)));
  std::filesystem::rename(tmp, path);
}
void replace_bytes(const std::string& path, const std::string& bytes, int64_t stamp) {
  const std::string tmp = path + ".tmp";
  write_file(tmp, bytes);
  std::filesystem::last_write_time(tmp, std::filesystem::file_time_type(std::chrono::seconds(stamp)));
  std::filesystem::rename(tmp, path);
}

std::vector<std::string> taken_rows(LiveQuery& q) {
  auto f = q.take();
  if (!f) return {"<none>"};
  return rows_of(*f);
}

// Waits for `n` more looks at the file.
void wait_checks(LiveQuery& q, uint64_t n) {
  const uint64_t start = q.checks();
  ASSERT_TRUE(eventually([&] { return q.checks() >= start + n; }));
}

}  // namespace

TEST(LiveQuery, SleepBetweenLooks) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 250}, {-5, 250}, {1, 50},    {10, 50},
                                               {49, 50}, {50, 50},  {51, 51},   {1000, 1000}};
  for (auto [given, want] : cases) EXPECT_EQ(live_query_sleep_ms(given), want) << given;
}

// The watcher looks at the file once per sleep: loose bounds, since the
// machine may be busy (sleeps only get longer).
TEST(LiveQuery, LooksOncePerInterval) {
  TempDir dir;
  const std::string path = dir.file("q.srvn");
  replace_srvn(path, {1}, 1000);
  LiveQuery fast(path, "", 10), slow(path, "", 0);
  std::this_thread::sleep_for(700ms);
  EXPECT_LE(fast.checks(), 14u);  // every 50 ms, not every 10
  EXPECT_GE(fast.checks(), 3u);
  EXPECT_LE(slow.checks(), 2u);  // every 250 ms
}

TEST(LiveQuery, LoadsTakesOnceAndReloadsOnChange) {
  TempDir dir;
  const std::string path = dir.file("q.srvn");
  replace_srvn(path, {1, 2, 3}, 1000);
  LiveQuery q(path, "", 10);
  ASSERT_TRUE(eventually([&] { return q.version() == 1; }));
  EXPECT_EQ(taken_rows(q), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(taken_rows(q), (std::vector<std::string>{"<none>"}));
  wait_checks(q, 3);
  EXPECT_EQ(q.version(), 1u) << "an unchanged file is not reloaded";

  replace_srvn(path, {4, 5}, 2000);
  ASSERT_TRUE(eventually([&] { return q.version() == 2; }));
  EXPECT_EQ(taken_rows(q), (std::vector<std::string>{"4", "5"}));

  // The same content with a new time still counts as a change; a result not
  // taken is replaced by the newer one.
  replace_srvn(path, {4, 5}, 3000);
  ASSERT_TRUE(eventually([&] { return q.version() == 3; }));
  replace_srvn(path, {6}, 4000);
  ASSERT_TRUE(eventually([&] { return q.version() == 4; }));
  EXPECT_EQ(taken_rows(q), (std::vector<std::string>{"6"}));
}

TEST(LiveQuery, RunsTheQuery) {
  TempDir dir;
  const std::string path = dir.file("q.srvn");
  replace_srvn(path, {1, 2, 3, 4}, 1000);
  struct Case {
    std::string sql;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"SELECT id FROM t WHERE id > 2", {"3", "4"}},
      {"  \t", {"1", "2", "3", "4"}},
      {"SELECT COUNT(*) AS n FROM t", {"4"}},
  };
  for (const Case& c : cases) {
    LiveQuery q(path, c.sql, 10);
    ASSERT_TRUE(eventually([&] { return q.version() == 1; })) << c.sql;
    EXPECT_EQ(taken_rows(q), c.rows) << c.sql;
  }
}

// A corrupt replacement raises the version, prints one line and keeps the
// result nobody took; the same file state is not tried again.
TEST(LiveQuery, FailedReloadKeepsTheUntakenResult) {
  TempDir dir;
  const std::string path = dir.file("q.srvn");
  replace_srvn(path, {7, 8}, 1000);
  LiveQuery q(path, "", 10);
  ASSERT_TRUE(eventually([&] { return q.version() == 1; }));
  testing::internal::CaptureStderr();
  replace_bytes(path, "this is not an SRVN file", 2000);
  const bool raised = eventually([&] { return q.version() == 2; });
  wait_checks(q, 4);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(raised);
  EXPECT_EQ(q.version(), 2u);
  EXPECT_EQ(err.rfind("[SorvaN LiveQuery] reload error for '" + path + "': ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(taken_rows(q), (std::vector<std::string>{"7", "8"}));

  replace_srvn(path, {9}, 3000);
  ASSERT_TRUE(eventually([&] { return q.version() == 3; }));
  EXPECT_EQ(taken_rows(q), (std::vector<std::string>{"9"}));
}

// A file that is missing at first: the first load fails with its line, no
// version step while it is missing, a load once it appears. Deleting it
// later changes nothing until it is written again.
TEST(LiveQuery, MissingFile) {
  TempDir dir;
  const std::string path = dir.file("late.srvn");
  testing::internal::CaptureStderr();
  {
    LiveQuery q(path, "", 10);
    wait_checks(q, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[SorvaN LiveQuery] initial load failed for '" + path +
                       "': No such file or directory (os error 2)\n");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(q.version(), 0u);
    EXPECT_EQ(taken_rows(q), (std::vector<std::string>{"<none>"}));

    replace_srvn(path, {1}, 1000);
    ASSERT_TRUE(eventually([&] { return q.version() == 1; }));
    EXPECT_EQ(taken_rows(q), (std::vector<std::string>{"1"}));

    testing::internal::CaptureStderr();
    std::filesystem::remove(path);
    wait_checks(q, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(q.version(), 1u);
    replace_srvn(path, {2}, 2000);
    ASSERT_TRUE(eventually([&] { return q.version() == 2; }));
    EXPECT_EQ(taken_rows(q), (std::vector<std::string>{"2"}));
  }
}

TEST(LiveQuery, FileWithoutRowsFailsEveryLoad) {
  TempDir dir;
  const std::string path = dir.file("e.srvn");
  {
    auto w = create_srvn_writer(path, {"id"}, {ColumnType::int64()});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(finish_srvn_writer(**w).ok());
  }
  auto loaded = live_query_load(path, "");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "SRVN returned 0 rows or no columns");
  auto bad_sql = live_query_load(dir.file("missing.srvn"), "");
  EXPECT_FALSE(bad_sql.ok());
}

// Destroying the query wakes the watcher from a long sleep and joins it; a
// result never taken goes with it. Many short lives leave no thread behind.
TEST(LiveQuery, StopsPromptly) {
  TempDir dir;
  const std::string path = dir.file("q.srvn");
  replace_srvn(path, {1, 2}, 1000);
  {
    auto q = std::make_unique<LiveQuery>(path, "", 60000);
    ASSERT_TRUE(eventually([&] { return q->version() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    q.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  for (int i = 0; i < 40; ++i) {
    LiveQuery q(path, i % 2 ? "SELECT id FROM t" : "", 10);
    if (i % 4 == 0) eventually([&] { return q.version() == 1; });
  }
}
