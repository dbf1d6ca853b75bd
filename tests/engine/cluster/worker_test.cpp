// The cluster worker: its three exports and the wire protocol over 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "engine/cluster/worker.h"
#include "engine/runtime/profile.h"
#include "engine/sql/execute.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

Frame small_frame(std::vector<int64_t> ids) {
  std::vector<std::string> names;
  for (auto id : ids) names.push_back("n" + std::to_string(id));
  auto r = frame_from_block(make_block({"id", "name"}, {make_i64_column(ids), make_text_column(names)}));
  return std::move(r).value();
}

// The in-process worker on a free port, stopped at the end.
class WorkerExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SORVAN_CLUSTER_BIND", "127.0.0.1", 1);
    for (int i = 0; i < 8 && port_ == 0; ++i) {
      uint16_t p = free_port();
      testing::internal::CaptureStderr();
      if (sorvan_cluster_worker_start(p) == 1) port_ = p;
      testing::internal::GetCapturedStderr();
    }
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { sorvan_cluster_worker_stop(); }
  std::string address() const { return local_address(port_); }
  std::vector<uint8_t> send(const Request& r) { return raw_exchange(address(), r.bytes); }

  uint16_t port_ = 0;
};

TEST_F(WorkerExports, StartTwiceRefusesAndStopAlwaysSucceeds) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_worker_start(port_), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Cluster] worker_start error: Cluster worker already running\n");
  EXPECT_EQ(sorvan_cluster_worker_stop(), 1);
  EXPECT_EQ(sorvan_cluster_worker_stop(), 1);
  EXPECT_EQ(send(Request().u8(3)), std::vector<uint8_t>{});  // nothing listens any more
  // A restart right away binds the same port again.
  EXPECT_EQ(sorvan_cluster_worker_start(port_), 1);
  EXPECT_EQ(send(Request().u8(3)), kStatusOne);
}

TEST_F(WorkerExports, BindFailureNamesThePort) {
  sorvan_cluster_worker_stop();
  auto holder = net::listen_tcp("127.0.0.1", port_);
  ASSERT_TRUE(holder.ok());
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_worker_start(port_), -1);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("[SorvaN Cluster] worker_start error: Cluster worker bind failed on port " +
                           std::to_string(port_) + ": Address already in use",
                       0),
            0u)
      << line;
}

TEST_F(WorkerExports, CommandBytes) {
  EXPECT_EQ(send(Request().u8(3)), kStatusOne);
  EXPECT_EQ(send(Request().u8(0)), kStatusMinusOne);
  EXPECT_EQ(send(Request().u8(4)), kStatusMinusOne);
  EXPECT_EQ(send(Request().u8(255)), kStatusMinusOne);
  // No command byte at all: no reply, and the worker still serves.
  EXPECT_EQ(send(Request()), std::vector<uint8_t>{});
  EXPECT_EQ(send(Request().u8(3)), kStatusOne);
}

TEST_F(WorkerExports, StoreNameAndPayloadLimits) {
  auto payload = frame_to_ipc_bytes(small_frame({1, 2, 3}));
  ASSERT_TRUE(payload.ok());
  struct Case {
    const char* what;
    Request req;
    std::vector<uint8_t> reply;
  };
  const std::string name4096(4096, 'a');
  const std::vector<Case> cases = {
      {"name length 0", Request().u8(1).u32(0).u64(payload->size()).raw(*payload), kStatusMinusOne},
      {"name length 4097", Request().u8(1).u32(4097).text(std::string(4097, 'a')).u64(0), kStatusMinusOne},
      {"name length 4096", Request().u8(1).u32(4096).text(name4096).u64(payload->size()).raw(*payload), kStatusOne},
      {"name not UTF-8", Request().u8(1).u32(2).text("\xC3(").u64(0), kStatusMinusOne},
      {"name cut short", Request().u8(1).u32(10).text("abc"), kStatusMinusOne},
      {"payload cut short", Request().u8(1).u32(1).text("p").u64(100).text("xyz"), kStatusMinusOne},
      {"zero-byte payload", Request().u8(1).u32(4).text("zero").u64(0), kStatusOne},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.req), c.reply) << c.what;
  EXPECT_EQ(rows_on(address(), name4096), 3);
  // Stored, but not a stream: every query of it is refused.
  EXPECT_EQ(send(Request().u8(2).u32(4).text("zero").u32(8).text("SELECT 1")), kStatusMinusOne);
}

TEST_F(WorkerExports, HugeAnnouncedPayloadIsRefusedAtOnce) {
  const uint64_t before = resident_memory_bytes();
  // Only the header is sent: the refusal cannot wait for the payload.
  EXPECT_EQ(send(Request().u8(1).u32(4).text("huge").u64(uint64_t{1} << 40)), kStatusMinusOne);
  const uint64_t after = resident_memory_bytes();
  EXPECT_LT(after, before + (uint64_t{64} << 20));
  EXPECT_EQ(send(Request().u8(2).u32(4).text("huge").u32(8).text("SELECT 1")), kStatusMinusOne);
}

TEST_F(WorkerExports, QueryLimitsAndUnknownNames) {
  Frame f = small_frame({1, 2, 3, 4});
  ASSERT_EQ(sorvan_cluster_worker_register("q", &f), 1);
  const std::string sql = "SELECT COUNT(*) AS n FROM t";
  std::string padded = sql + std::string(cluster::kMaxSqlBytes - sql.size(), ' ');
  EXPECT_EQ(send(Request().u8(2).u32(1).text("q").u32(0)), kStatusMinusOne);
  // Refused from the header alone, before any SQL byte arrives.
  EXPECT_EQ(send(Request().u8(2).u32(1).text("q").u32(1048577)), kStatusMinusOne);
  EXPECT_EQ(send(Request().u8(2).u32(7).text("missing").u32(sql.size()).text(sql)), kStatusMinusOne);
  EXPECT_EQ(send(Request().u8(2).u32(0).u32(sql.size()).text(sql)), kStatusMinusOne);
  EXPECT_EQ(send(Request().u8(2).u32(1).text("q").u32(9).text("SELECT nope")), kStatusMinusOne);
  // The longest SQL text allowed is read and run.
  auto reply = send(Request().u8(2).u32(1).text("q").u32(padded.size()).text(padded));
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 4), kStatusOne);
  EXPECT_EQ(rows_on(address(), "q"), 4);
}

TEST_F(WorkerExports, RegisterStoresACopyThatSurvivesRestart) {
  Frame* f = new Frame(small_frame({5, 6}));
  EXPECT_EQ(sorvan_cluster_worker_register(nullptr, f), -1);
  EXPECT_EQ(sorvan_cluster_worker_register("r", nullptr), -1);
  EXPECT_EQ(sorvan_cluster_worker_register("\xC3(", f), -1);
  EXPECT_EQ(sorvan_cluster_worker_register("r", f), 1);
  sorvan_free_manager(f);  // the store holds its own copy
  auto got = query_frame(address(), "r", "SELECT id, name FROM t ORDER BY id DESC");
  ASSERT_TRUE(got.ok()) << got.error();
  auto names = merged_column(*got, "name");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(text_values(*names), (std::vector<std::string>{"n6", "n5"}));

  sorvan_cluster_worker_stop();
  ASSERT_EQ(sorvan_cluster_worker_start(port_), 1);
  EXPECT_EQ(rows_on(address(), "r"), 2);
  // Storing again under the name keeps only the second frame.
  ASSERT_TRUE(store_frame(address(), "r", small_frame({1, 2, 3, 4, 5})).ok());
  EXPECT_EQ(rows_on(address(), "r"), 5);
}

TEST_F(WorkerExports, EmptyPartitionAnswersAnEmptyFrameWhateverTheSql) {
  ASSERT_TRUE(store_frame(address(), "e", empty_frame()).ok());
  auto got = query_frame(address(), "e", "SELECT nothing FROM here");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->total_rows, 0u);
  EXPECT_TRUE(got->schema->schemaless());
}

TEST(WorkerThreads, ReadFromTheEnvironmentAndCappedAtTheCores) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    const char* value;  // nullptr: unset
    unsigned want;
  };
  const std::vector<Case> cases = {
      {nullptr, cores}, {"", cores},       {"1", 1},         {"0", cores},          {"-2", cores},
      {"2x", cores},    {" 2", cores},     {"abc", cores},   {"100000", cores},     {"99999999999999999999", cores},
  };
  const char* saved = std::getenv("SORVAN_CLUSTER_WORKER_THREADS");
  const std::string keep = saved ? saved : "";
  for (const auto& cs : cases) {
    if (cs.value) ::setenv("SORVAN_CLUSTER_WORKER_THREADS", cs.value, 1);
    else ::unsetenv("SORVAN_CLUSTER_WORKER_THREADS");
    EXPECT_EQ(cluster::worker_threads(), cs.want) << (cs.value ? cs.value : "(unset)");
  }
  if (cores >= 2) {
    ::setenv("SORVAN_CLUSTER_WORKER_THREADS", std::to_string(cores - 1).c_str(), 1);
    EXPECT_EQ(cluster::worker_threads(), cores - 1);
  }
  if (saved) ::setenv("SORVAN_CLUSTER_WORKER_THREADS", keep.c_str(), 1);
  else ::unsetenv("SORVAN_CLUSTER_WORKER_THREADS");
}

TEST(PartitionStoreDecoding, DecodesOnceAndForgetsOnReplace) {
  cluster::PartitionStore store;
  auto bytes = frame_to_ipc_bytes(small_frame({1, 2, 3}));
  ASSERT_TRUE(bytes.ok());
  store.put("p", *bytes);
  auto a = store.frame("p");
  auto b = store.frame("p");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());  // one decoded frame serves every query
  EXPECT_EQ((*a)->total_rows, 3u);

  store.put("p", std::vector<uint8_t>{1, 2, 3});
  auto bad = store.frame("p");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ((*a)->total_rows, 3u);  // a query still running keeps its frame
  EXPECT_EQ(store.frame("never").error_value().kind, ErrorKind::NotFound);
}

// The request reader over memory (what the fuzz target drives).
TEST(WorkerRequests, TruncatedRequestsGetARefusalOrNothing) {
  cluster::PartitionStore store;
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    bool replied;
    std::vector<uint8_t> out;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, {}},
      {"ping", {3}, true, kStatusOne},
      {"store, no name length", {1, 1, 0}, true, kStatusMinusOne},
      {"query, no SQL length", Request().u8(2).u32(1).text("x").bytes, true, kStatusMinusOne},
      {"store of a zero-byte payload", Request().u8(1).u32(1).text("x").u64(0).bytes, true, kStatusOne},
  };
  for (const auto& c : cases) {
    cluster::MemoryChannel ch(c.in);
    EXPECT_EQ(cluster::serve_request(ch, store), c.replied) << c.what;
    EXPECT_EQ(ch.written(), c.out) << c.what;
  }
  EXPECT_TRUE(store.contains("x"));
}

// A channel that notes any read or write made while the runner's work runs.
class WatchedChannel final : public cluster::Channel {
 public:
  explicit WatchedChannel(std::span<const uint8_t> in, const bool& inside) : in_(in), inside_(inside) {}
  Status read(void* buf, std::size_t n) override {
    io_inside_ = io_inside_ || inside_;
    return in_.read(buf, n);
  }
  Status write(const void* data, std::size_t n) override {
    io_inside_ = io_inside_ || inside_;
    return in_.write(data, n);
  }
  bool io_inside() const { return io_inside_; }
  const std::vector<uint8_t>& written() const { return in_.written(); }

 private:
  cluster::MemoryChannel in_;
  const bool& inside_;
  bool io_inside_ = false;
};

// Only a query's work goes through the runner, never a read or write of the
// connection (a peer that stalls must not hold one of the runner's threads).
TEST(WorkerRequests, RunnerGetsTheQueryWorkAndNoConnectionIo) {
  cluster::PartitionStore store;
  auto bytes = frame_to_ipc_bytes(small_frame({4, 5, 6}));
  ASSERT_TRUE(bytes.ok());
  store.put("p", *bytes);
  const std::string sql = "SELECT SUM(id) AS s FROM t";
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    int runs;  // how often the runner is called
    bool ok;   // status 1
  };
  const std::vector<Case> cases = {
      {"query", Request().u8(2).u32(1).text("p").u32(static_cast<uint32_t>(sql.size())).text(sql).bytes, 1, true},
      {"query of an unknown name", Request().u8(2).u32(1).text("q").u32(static_cast<uint32_t>(sql.size())).text(sql).bytes,
       1, false},
      {"query that fails", Request().u8(2).u32(1).text("p").u32(8).text("SELECT z").bytes, 1, false},
      {"query with a short name", Request().u8(2).u32(2).text("p").bytes, 0, false},
      {"ping", {3}, 0, true},
      {"store", Request().u8(1).u32(1).text("x").u64(0).bytes, 0, true},
  };
  for (const auto& c : cases) {
    bool inside = false;
    int runs = 0;
    cluster::Runner run = [&](const std::function<void()>& work) {
      ++runs;
      inside = true;
      work();
      inside = false;
    };
    WatchedChannel ch(c.in, inside);
    EXPECT_TRUE(cluster::serve_request(ch, store, run)) << c.what;
    EXPECT_EQ(runs, c.runs) << c.what;
    EXPECT_FALSE(ch.io_inside()) << c.what;
    ASSERT_GE(ch.written().size(), 4u) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(ch.written().begin(), ch.written().begin() + 4), c.ok ? kStatusOne : kStatusMinusOne)
        << c.what;
  }
  // The answer through a runner is the one without.
  const auto query = Request().u8(2).u32(1).text("p").u32(static_cast<uint32_t>(sql.size())).text(sql).bytes;
  cluster::MemoryChannel plain(query);
  ASSERT_TRUE(cluster::serve_request(plain, store));
  bool inside = false;
  WatchedChannel through(query, inside);
  ASSERT_TRUE(cluster::serve_request(through, store, [](const std::function<void()>& work) { work(); }));
  EXPECT_EQ(through.written(), plain.written());
}

}  // namespace
}  // namespace sorvan::test
