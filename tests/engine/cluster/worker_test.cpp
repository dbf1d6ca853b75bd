// The cluster worker: the wire protocol over 127.0.0.1, the partition store
// and its budget, a Store decoded while it arrives (its exports are tested
// in tests/capi/cluster_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "engine/cluster/arriving_partition.h"
#include "engine/cluster/worker.h"
#include "engine/exchange/stream_framing.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/runtime/profile.h"
#include "engine/sql/execute.h"
#include "hostile_peers.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// The in-process worker serving raw requests.
class WorkerServer : public InProcessWorker {};

TEST_F(WorkerServer, CommandBytes) {
  EXPECT_EQ(send(Request().u8(3)), kStatusOne);
  EXPECT_EQ(send(Request().u8(0)), kStatusMinusOne);
  EXPECT_EQ(send(Request().u8(4)), kStatusMinusOne);
  EXPECT_EQ(send(Request().u8(255)), kStatusMinusOne);
  // No command byte at all: no reply, and the worker still serves.
  EXPECT_EQ(send(Request()), std::vector<uint8_t>{});
  EXPECT_EQ(send(Request().u8(3)), kStatusOne);
}

TEST_F(WorkerServer, StoreNameAndPayloadLimits) {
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
      {"zero-byte payload", Request().u8(1).u32(4).text("zero").u64(0), kStatusNotAFrame},
      {"payload that is not a stream", Request().u8(1).u32(4).text("junk").u64(8).text("12345678"), kStatusNotAFrame},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.req), c.reply) << c.what;
  EXPECT_EQ(rows_on(address(), name4096), 3);
  // Refused payloads are not stored: queries of their names are refused.
  EXPECT_EQ(send(Request().u8(2).u32(4).text("zero").u32(8).text("SELECT 1")), kStatusMinusOne);
  EXPECT_EQ(send(Request().u8(2).u32(4).text("junk").u32(8).text("SELECT 1")), kStatusMinusOne);
}

TEST_F(WorkerServer, HugeAnnouncedPayloadIsRefusedAtOnce) {
  const uint64_t before = resident_memory_bytes();
  // Only the header is sent: the refusal cannot wait for the payload.
  EXPECT_EQ(send(Request().u8(1).u32(4).text("huge").u64(uint64_t{1} << 40)), kStatusMinusOne);
  const uint64_t after = resident_memory_bytes();
  EXPECT_LT(after, before + (uint64_t{64} << 20));
  EXPECT_EQ(send(Request().u8(2).u32(4).text("huge").u32(8).text("SELECT 1")), kStatusMinusOne);
}

// The worker with a short time-out and a budget with room for 4 MiB more
// than it holds.
class WorkerPeers : public WorkerServer {
 protected:
  void SetUp() override {
    cluster::set_io_timeout_ms(kPeerWindowMs);
    saved_budget_ = cluster::worker_store().budget();
    cluster::worker_store().set_budget(cluster::worker_store().held() + (uint64_t{4} << 20));
    WorkerServer::SetUp();
  }
  void TearDown() override {
    WorkerServer::TearDown();
    cluster::worker_store().set_budget(saved_budget_);
    cluster::set_io_timeout_ms(0);
  }
  uint64_t saved_budget_ = 0;
};

// Clients that lie, send junk, trickle or stall: the status each gets (or a
// close without one), within a window of the time-out; the worker's memory
// stays flat and it goes on serving.
TEST_F(WorkerPeers, EachClientGetsItsStatusWithinAWindow) {
  auto stream = frame_to_ipc_bytes(small_frame({1, 2, 3}));
  ASSERT_TRUE(stream.ok());
  const std::string payload = bytes_text(*stream);
  auto store_head = [](const std::string& name, uint64_t len) {
    return bytes_text(Request().u8(1).u32(static_cast<uint32_t>(name.size())).text(name).u64(len).bytes);
  };
  const std::string query = bytes_text(Request().u8(2).u32(6).text("peer_s").u32(8).text("SELECT 1").bytes);
  struct Row {
    const char* what;
    std::function<void(int fd)> act;
    std::vector<uint8_t> reply;
    bool waits;  // the answer comes only after a window
  };
  const Row rows[] = {
      {"announces 2^62 bytes", [&](int fd) { put_bytes(fd, store_head("peer_a", uint64_t{1} << 62)); }, kStatusMinusOne,
       false},
      {"announces more than the budget has room for, then floods",
       [&](int fd) {
         put_bytes(fd, store_head("peer_b", uint64_t{8} << 20));
         send_forever(fd, std::string(65536, '\0'));
       },
       kStatusOverBudget, false},
      {"announces 1 MiB, sends zeros for ever",
       [&](int fd) {
         put_bytes(fd, store_head("peer_c", uint64_t{1} << 20));
         send_forever(fd, std::string(65536, '\0'));
       },
       kStatusNotAFrame, false},
      {"announces 1 MiB, sends 0xAB for ever",
       [&](int fd) {
         put_bytes(fd, store_head("peer_d", uint64_t{1} << 20));
         send_forever(fd, std::string(65536, '\xAB'));
       },
       kStatusNotAFrame, false},
      {"a stream with bytes after it", [&](int fd) { put_bytes(fd, store_head("peer_e", payload.size() + 3) + payload + "xyz"); },
       kStatusNotAFrame, false},
      {"trickles a Store", [&](int fd) { trickle(fd, store_head("peer_f", payload.size()) + payload, 50); }, kStatusMinusOne,
       true},
      {"stalls inside the payload",
       [&](int fd) { put_bytes(fd, store_head("peer_g", payload.size()) + payload.substr(0, payload.size() / 2)); },
       kStatusMinusOne, true},
      {"trickles a Query", [&](int fd) { trickle(fd, query, 50); }, kStatusMinusOne, true},
      {"sends nothing", [](int) {}, {}, true},
      {"a real Store", [&](int fd) { put_bytes(fd, store_head("peer_s", payload.size()) + payload); }, kStatusOne, false},
      {"a real Store, then a flood",
       [&](int fd) {
         put_bytes(fd, store_head("peer_t", payload.size()) + payload);
         send_forever(fd, std::string(65536, 'z'));
       },
       kStatusOne, false},
  };
  CallWatch rss;
  for (const Row& r : rows) {
    BusyClient c(port_, r.act);
    ASSERT_TRUE(c.ok()) << r.what;
    const auto t0 = PeerClock::now();
    const std::string got = read_to_end(c.fd(), kPeerWindowMs + kPeerSlackMs);
    const int64_t took = ms_since(t0);
    EXPECT_EQ(got, bytes_text(r.reply)) << r.what;
    EXPECT_LT(took, kPeerWindowMs + kPeerSlackMs) << r.what << ": the worker did not close";
    if (r.waits) {
      EXPECT_GE(took, kPeerWindowMs - 50) << r.what;
    }
  }
  EXPECT_LT(rss.grown(), uint64_t{64} << 20);
  EXPECT_EQ(send(Request().u8(3)), kStatusOne);
  EXPECT_EQ(rows_on(address(), "peer_s"), 3);
  EXPECT_EQ(rows_on(address(), "peer_t"), 3);
  for (const char* refused : {"peer_a", "peer_b", "peer_c", "peer_d", "peer_e", "peer_f", "peer_g"})
    EXPECT_FALSE(cluster::worker_store().contains(refused)) << refused;
}

// The total of the stored partitions is capped: Stores fill the budget, the
// next one is refused with a line naming the worker, and nothing of it stays.
// A Store holds, until its segment is decoded, both the bytes received and
// what they decode to: with 4 MiB of room, 1.25 MiB partitions fit twice
// (1.25 stored + 2.5 while arriving), not three times. A Store under a stored
// name may take that partition's room.
TEST_F(WorkerPeers, StoresPastTheBudgetAreRefused) {
  std::vector<int64_t> ids(163840, 5);  // 1.25 MiB of values
  auto big = frame_from_block(make_block({"id"}, {make_i64_column(ids)}));
  ASSERT_TRUE(big.ok());
  ASSERT_TRUE(store_frame(address(), "b1", *big).ok());
  ASSERT_TRUE(store_frame(address(), "b2", *big).ok());
  const uint64_t held = cluster::worker_store().held();
  Status third = store_frame(address(), "b3", *big);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(),
            "Worker " + address() + " rejected the Store of 'b3': its partitions would pass its memory budget");
  // The refusal is sent as soon as the payload passes the budget; a segment
  // of it still decoding gives its share back when it ends.
  for (int i = 0; i < 500 && cluster::worker_store().held() != held; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cluster::worker_store().held(), held);
  EXPECT_FALSE(cluster::worker_store().contains("b3"));
  // b1 again, though it does not fit beside the old b1: the old one makes room.
  ids.assign(ids.size(), 6);
  auto again = frame_from_block(make_block({"id"}, {make_i64_column(ids)}));
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(store_frame(address(), "b1", *again).ok());
  EXPECT_EQ(cluster::worker_store().held(), held);
  auto sum = query_frame(address(), "b1", "SELECT SUM(id) AS s FROM t");
  ASSERT_TRUE(sum.ok()) << sum.error();
  EXPECT_EQ(merged_column(*sum, "s")->value_at<double>(0), 6.0 * static_cast<double>(ids.size()));
  EXPECT_TRUE(store_frame(address(), "b1", small_frame({1})).ok());
  EXPECT_EQ(rows_on(address(), "b1"), 1);
  // A payload that is not a stream, through the coordinator's call.
  const std::vector<uint8_t> junk(4096, 0xAB);
  Status bad = cluster::store_partition(address(), "j", junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Worker " + address() + " rejected the Store of 'j': the payload is not a valid IPC stream");
}

// Three hundred clients that each send a byte a second hold none of the
// worker's slots: a real client is answered at once beside them.
TEST_F(WorkerServer, ARealClientIsServedBeside300SlowOnes) {
  allow_descriptors(4096);
  Frame f = small_frame({1, 2, 3, 4});
  ASSERT_TRUE(cluster::register_partition("crowd", f).ok());
  SlowCrowd crowd(port_, 300, bytes_text(Request().u8(1).u32(4000).bytes), "slow");
  ASSERT_EQ(crowd.connected(), 300u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // every slow client has sent twice
  const auto t0 = PeerClock::now();
  EXPECT_EQ(send(Request().u8(3)), kStatusOne);
  EXPECT_EQ(rows_on(address(), "crowd"), 4);
  EXPECT_TRUE(store_frame(address(), "crowd2", f).ok());
  EXPECT_LT(ms_since(t0), 1500);
  EXPECT_EQ(crowd.closed_by_server(), 0u);
}

// Without SORVAN_CLUSTER_BIND the worker listens on 127.0.0.1 only.
TEST(WorkerBind, DefaultIsLoopback) {
  const char* saved = std::getenv("SORVAN_CLUSTER_BIND");
  const std::string keep = saved ? saved : "";
  ::unsetenv("SORVAN_CLUSTER_BIND");
  uint16_t port = 0;
  for (int i = 0; i < 8 && port == 0; ++i) {
    const uint16_t p = free_port();
    testing::internal::CaptureStderr();
    if (cluster::start_worker(p).ok()) port = p;
    testing::internal::GetCapturedStderr();
  }
  ASSERT_NE(port, 0);
  const std::vector<Listener> listeners = tcp_listeners(port);
  for (const Listener& l : listeners) EXPECT_EQ(l.address, "0100007F") << l.line;
  EXPECT_FALSE(listeners.empty());
  cluster::stop_worker();
  if (saved) ::setenv("SORVAN_CLUSTER_BIND", keep.c_str(), 1);
}

TEST_F(WorkerServer, QueryLimitsAndUnknownNames) {
  Frame f = small_frame({1, 2, 3, 4});
  ASSERT_TRUE(cluster::register_partition("q", f).ok());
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

TEST_F(WorkerServer, EmptyPartitionAnswersAnEmptyFrameWhateverTheSql) {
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

// The budget covers what is stored and what is on its way in; a replacement
// gives its name's bytes back.
TEST(PartitionStoreBudget, ReservationsAndCommits) {
  auto frame_of_ids = [](int64_t n) {
    std::vector<int64_t> ids(static_cast<std::size_t>(n), 7);
    return frame_from_block(make_block({"id"}, {make_i64_column(ids)})).value();
  };
  cluster::PartitionStore store(1000);
  EXPECT_FALSE(store.reserve(1001).has_value());
  auto a = store.reserve(600);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(store.reserve(401).has_value()) << "the first reservation still holds its share";
  {
    auto b = store.reserve(400);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(store.held(), 1000u);
  }
  EXPECT_EQ(store.held(), 600u) << "a dropped reservation gives its share back";
  {
    // A reservation that grows with arriving bytes stops at the budget.
    auto g = store.reserve(0);
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(store.has_room(400));
    EXPECT_TRUE(g->grow(300));
    EXPECT_FALSE(store.has_room(101));
    EXPECT_FALSE(g->grow(101));
    EXPECT_TRUE(g->grow(100));
    EXPECT_EQ(g->bytes(), 400u);
    EXPECT_EQ(store.held(), 1000u);
  }
  EXPECT_EQ(store.held(), 600u);
  // 50 rows hold 400 bytes, and the name "id" 4 (the schema's and the
  // block's): the commit keeps the frame's own size.
  ASSERT_TRUE(store.commit("p", frame_of_ids(50), std::move(*a)).ok());
  EXPECT_EQ(store.held(), 404u);
  // A frame larger than its reservation still fits while the total does.
  auto c = store.reserve(100);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(store.commit("q", frame_of_ids(70), std::move(*c)).ok());
  EXPECT_EQ(store.held(), 968u);
  // Past the budget: refused, nothing kept, the reservation given back.
  auto d = store.reserve(30);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(store.commit("r", frame_of_ids(10), std::move(*d)).ok());
  EXPECT_FALSE(store.contains("r"));
  EXPECT_EQ(store.held(), 968u);
  // Replacing "q" (564 bytes) by a smaller frame frees the difference.
  auto e = store.reserve(30);
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(store.commit("q", frame_of_ids(5), std::move(*e)).ok());
  EXPECT_EQ(store.held(), 448u);
  EXPECT_EQ((*store.frame("q"))->total_rows, 5u);
  // The host's own registrations count but are never refused.
  store.put("host", frame_of_ids(200));
  EXPECT_EQ(store.held(), 2052u);
  EXPECT_FALSE(store.reserve(1).has_value());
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
      {"store of a zero-byte payload", Request().u8(1).u32(1).text("x").u64(0).bytes, true, kStatusNotAFrame},
      {"store, payload cut short", Request().u8(1).u32(1).text("x").u64(100).text("\xff\xff\xff\xff").bytes, true,
       kStatusMinusOne},
  };
  for (const auto& c : cases) {
    cluster::MemoryChannel ch(c.in);
    EXPECT_EQ(cluster::serve_request(ch, store), c.replied) << c.what;
    EXPECT_EQ(ch.written(), c.out) << c.what;
  }
  EXPECT_FALSE(store.contains("x"));
  EXPECT_EQ(store.held(), 0u);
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
  store.put("p", small_frame({4, 5, 6}));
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
      {"store: the decoding", Request().u8(1).u32(1).text("x").u64(bytes->size()).raw(*bytes).bytes, 1, true},
      {"store refused from its header", Request().u8(1).u32(0).bytes, 0, false},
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

// ---- A Store's payload decoded in segments while it arrives: whatever the
// pieces the bytes come in and wherever the segments are cut, the frame is
// the one the whole stream decodes to, and a stream the whole decoder
// refuses is refused.

namespace sorvan::test {
namespace {

// Blocks of the given sizes (0: a rowless batch) with text and NULLs.
std::vector<uint8_t> arriving_stream(const std::vector<uint64_t>& block_rows) {
  Frame f;
  int64_t next = 0;
  for (uint64_t rows : block_rows) {
    std::vector<int64_t> ids(rows);
    std::vector<std::string> names(rows);
    for (uint64_t i = 0; i < rows; ++i) {
      ids[i] = next++;
      names[i] = std::string(static_cast<std::size_t>(ids[i] % 13), 'a' + static_cast<char>(ids[i] % 26));
    }
    Column text = make_text_column(names);
    text.validity.emplace(rows, uint8_t{1});
    for (uint64_t i = 0; i < rows; i += 5) (*text.validity)[i] = 0;
    Block b = make_block({"id", "name"}, {make_i64_column(ids), std::move(text)});
    EXPECT_TRUE(add_block(f, std::move(b)).ok());
  }
  auto bytes = frame_to_ipc_bytes(f);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? std::move(bytes).value() : std::vector<uint8_t>{};
}

// Feeds the bytes in pieces of at most `piece` bytes; the frame re-encoded,
// or the error text.
std::string arrive(const std::vector<uint8_t>& bytes, std::size_t piece, uint64_t run_bytes, bool pool) {
  std::vector<std::thread> threads;
  std::mutex mu;
  cluster::Spawner spawn;
  if (pool)
    spawn = [&](std::function<void()> job) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(job));
    };
  std::string out;
  {
    cluster::ArrivingPartition p(bytes.size(), std::make_shared<cluster::FixedPayloadBudget>(cluster::max_message_bytes()),
                                 spawn, run_bytes);
    std::size_t at = 0;
    while (!p.complete()) {
      std::span<uint8_t> room = p.space();
      if (room.empty()) return "no room before the end";
      const std::size_t n = std::min({room.size(), piece, bytes.size() - at});
      std::memcpy(room.data(), bytes.data() + at, n);
      at += n;
      if (Status st = p.received(n); !st) {
        out = "framing: " + st.error();
        break;
      }
    }
    if (out.empty()) {
      p.wait();
      auto f = p.frame();
      if (!f) {
        out = "decode: " + f.error();
      } else {
        auto again = frame_to_ipc_bytes(*f);
        out = again ? std::string(again->begin(), again->end()) : "encode: " + again.error();
      }
    }
  }
  for (auto& t : threads) t.join();
  return out;
}

std::string decoded_whole(const std::vector<uint8_t>& bytes) {
  auto f = ipc_bytes_to_frame(bytes, cluster::max_message_bytes());
  if (!f) return "decode";
  auto again = frame_to_ipc_bytes(*f);
  return again ? std::string(again->begin(), again->end()) : "encode";
}

TEST(ArrivingPartition, SegmentsDecodeToTheWholeStreamsFrame) {
  struct Case {
    const char* what;
    std::vector<uint64_t> blocks;
  };
  const std::vector<Case> streams = {
      {"one block", {300}},
      {"many blocks of different sizes", {1000, 1, 2500, 17, 800, 3000}},
      {"rowless batches among them", {400, 0, 0, 900, 0, 60}},
      {"no block at all", {}},
  };
  for (const auto& s : streams) {
    const std::vector<uint8_t> bytes = arriving_stream(s.blocks);
    ASSERT_FALSE(bytes.empty()) << s.what;
    const std::string want = decoded_whole(bytes);
    // Pieces of 1 byte, odd sizes, and all at once; segments after every
    // batch (a run of 1 byte), after a few, or never.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4093}, bytes.size()})
      for (uint64_t run : {uint64_t{1}, uint64_t{20000}, uint64_t{1} << 40})
        for (bool pool : {false, true}) {
          if (piece == 1 && bytes.size() > 200000) continue;
          const std::string got = arrive(bytes, piece, run, pool);
          EXPECT_TRUE(got == want) << got.substr(0, 80) << " | " << s.what << ", pieces of " << piece << ", runs of " << run << (pool ? ", on threads" : "");
        }
  }
}

TEST(ArrivingPartition, BadStreamsAreRefused) {
  const std::vector<uint8_t> good = arriving_stream({500, 700, 900});
  exchange::StreamFraming framing(good.size());
  framing.record_ends();
  ASSERT_TRUE(framing.advance(good).ok());
  const std::vector<uint64_t> ends(framing.ends().begin(), framing.ends().end());
  ASSERT_EQ(ends.size(), 4u);  // the schema and three batches
  // A second schema message where the second batch belongs: the framing
  // holds, the segment holding it fails to decode.
  std::vector<uint8_t> schema_again(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(ends[1]));
  schema_again.insert(schema_again.end(), good.begin(), good.begin() + static_cast<std::ptrdiff_t>(ends[0]));
  schema_again.insert(schema_again.end(), good.begin() + static_cast<std::ptrdiff_t>(ends[1]), good.end());
  std::vector<uint8_t> cut = good;
  cut.resize(cut.size() / 2);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"a schema message among the batches", schema_again},
      {"cut in the middle of a batch", cut},
      {"only zeros", std::vector<uint8_t>(64, 0)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(decoded_whole(c.bytes), "decode") << c.what;
    for (uint64_t run : {uint64_t{1}, uint64_t{1} << 40})
      for (bool pool : {false, true}) {
        const std::string got = arrive(c.bytes, 4093, run, pool);
        EXPECT_TRUE(got.rfind("framing: ", 0) == 0 || got.rfind("decode: ", 0) == 0)
            << c.what << ", runs of " << run << ": " << got.substr(0, 80);
      }
  }
}

}  // namespace
}  // namespace sorvan::test
