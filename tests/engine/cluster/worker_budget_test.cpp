// The worker's one memory budget: what Stores decode to, query results held
// for their replies, replaced partitions still in use.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "engine/cluster/worker.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/sql/execute.h"
#include "formats/arrow/ipc_fixture.h"
#include "hostile_peers.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// The status and the stream bytes of a reply served from memory.
struct Served {
  std::vector<uint8_t> status;
  std::vector<uint8_t> stream;
};

Served serve(cluster::PartitionStore& store, const std::vector<uint8_t>& request) {
  cluster::MemoryChannel ch(request);
  EXPECT_TRUE(cluster::serve_request(ch, store));
  const auto& w = ch.written();
  Served s;
  if (w.size() >= 4) s.status.assign(w.begin(), w.begin() + 4);
  if (w.size() >= 12) s.stream.assign(w.begin() + 12, w.end());
  return s;
}

std::vector<uint8_t> store_request(const std::string& name, const std::vector<uint8_t>& stream) {
  return Request().u8(1).u32(static_cast<uint32_t>(name.size())).text(name).u64(stream.size()).raw(stream).bytes;
}

std::vector<uint8_t> query_request(const std::string& name, const std::string& sql) {
  return Request().u8(2).u32(static_cast<uint32_t>(name.size())).text(name).u32(static_cast<uint32_t>(sql.size()))
      .text(sql).bytes;
}

// n rows: id 0..n-1, a name with every fifth one NULL, in blocks of `block` rows.
Frame ids_frame(int64_t n, int64_t block) {
  Frame f = empty_frame();
  for (int64_t from = 0; from < n; from += block) {
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (int64_t i = from; i < std::min(n, from + block); ++i) {
      ids.push_back(i);
      names.push_back("n" + std::to_string(i));
    }
    Column text = make_text_column(names);
    text.validity.emplace(names.size(), uint8_t{1});
    for (std::size_t i = 0; i < names.size(); i += 5) (*text.validity)[i] = 0;
    EXPECT_TRUE(add_block(f, make_block({"id", "name"}, {make_i64_column(ids), std::move(text)})).ok());
  }
  return f;
}

// A Bool column takes a bit a row in the stream and a byte decoded: the
// Store's decoded size, taken by all its segments together, is what the
// budget holds, not the bytes that came.
TEST(WorkerBudget, StoresTakeWhatTheyDecodeTo) {
  Frame f = empty_frame();
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(add_block(f, make_block({"b"}, {make_bool_column(std::vector<uint8_t>(250000, 1))})).ok());
  auto stream = frame_to_ipc_bytes(f);
  ASSERT_TRUE(stream.ok());
  ASSERT_LT(stream->size(), 200000u);  // 125 KB of bits decode to 1 MB of bytes
  {
    cluster::PartitionStore store(600000);  // each segment fits, all four do not
    EXPECT_EQ(serve(store, store_request("b", *stream)).status, kStatusOverBudget);
    EXPECT_FALSE(store.contains("b"));
    EXPECT_EQ(store.held(), 0u);
  }
  cluster::PartitionStore store(uint64_t{4} << 20);
  EXPECT_EQ(serve(store, store_request("b", *stream)).status, kStatusOne);
  EXPECT_EQ(store.held(), 1000000u);
}

// A stream with a dictionary-encoded column is stored whole (its batches
// need the dictionary batches before them), whatever the segments.
TEST(WorkerBudget, DictionaryStreamsAreStored) {
  std::vector<uint8_t> s;
  append_message(s, schema_of([](fb::Builder& b) { return std::vector<fb::Ref>{dictionary_field(b, "s", 0, 8)}; }));
  append_dictionary(s, 0, {"a", "b"});
  append_indices(s, {0, -1, 1});
  append_dictionary(s, 0, {"c"}, /*delta=*/true);
  append_indices(s, {2});
  append_end(s);
  cluster::PartitionStore store;
  ASSERT_EQ(serve(store, store_request("d", s)).status, kStatusOne);
  Served q = serve(store, query_request("d", "SELECT * FROM t"));
  ASSERT_EQ(q.status, kStatusOne);
  auto f = ipc_bytes_to_frame(q.stream);
  ASSERT_TRUE(f.ok()) << f.error();
  auto c = merged_column(*f, "s");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(text_values(*c), (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_EQ(validity_of(*c), (std::vector<uint8_t>{1, 0, 1, 1}));
}

// The reply is the stream of what execute_sql answers, whether the worker
// shares its partition (SELECT * as it stands) or holds a result.
TEST(WorkerBudget, RepliesAreWhatExecuteSqlAnswers) {
  cluster::PartitionStore store;
  store.put("p", ids_frame(1000, 300));
  const uint64_t held = store.held();
  auto part = store.frame("p");
  ASSERT_TRUE(part.ok());
  for (const char* sql : {"SELECT * FROM t", "SELECT * FROM t LIMIT 1000", "SELECT * FROM t LIMIT 999",
                          "SELECT *, COUNT(*) AS n FROM t", "SELECT * FROM t WHERE id > 10", "SELECT id FROM t",
                          "SELECT * FROM t ORDER BY id DESC LIMIT 5", "SELECT COUNT(*) AS n FROM t GROUP BY name",
                          "SELECT * FROM elsewhere"}) {
    auto want = execute_sql(**part, sql);
    ASSERT_TRUE(want.ok()) << sql << ": " << want.error();
    auto bytes = frame_to_ipc_bytes(*want);
    ASSERT_TRUE(bytes.ok());
    Served got = serve(store, query_request("p", sql));
    EXPECT_EQ(got.status, kStatusOne) << sql;
    EXPECT_TRUE(got.stream == *bytes) << sql;
    EXPECT_EQ(store.held(), held) << sql << ": the reply gave its share back";
  }
}

// A result held for its reply counts with the partitions: one that does not
// fit is refused; the partition itself is shared, never refused.
TEST(WorkerBudget, QueryResultsThatDoNotFitAreRefused) {
  cluster::PartitionStore store;
  store.put("p", ids_frame(10000, 10000));
  store.set_budget(store.held() + 1000);
  EXPECT_EQ(serve(store, query_request("p", "SELECT * FROM t WHERE id >= 0")).status, kStatusOverBudget);
  EXPECT_EQ(serve(store, query_request("p", "SELECT * FROM t")).status, kStatusOne);
  EXPECT_EQ(serve(store, query_request("p", "SELECT COUNT(*) AS n FROM t")).status, kStatusOne);
  // A host's registrations past the budget leave no room: small results are
  // still answered.
  store.set_budget(store.held() / 2);
  EXPECT_EQ(serve(store, query_request("p", "SELECT COUNT(*) AS n FROM t")).status, kStatusOne);
  EXPECT_EQ(serve(store, query_request("p", "SELECT * FROM t WHERE id >= 0")).status, kStatusOverBudget);
  // The coordinator names the refusal.
  cluster::MemoryChannel ch(kStatusOverBudget);
  auto r = cluster::read_query_reply(ch, "127.0.0.1:9", "p", 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Worker 127.0.0.1:9 refused a query of dataset 'p': its result would pass the worker's memory "
                       "budget");
}

// A partition replaced while something holds it counts until it is let go.
TEST(WorkerBudget, ReplacedPartitionsCountWhileHeld) {
  cluster::PartitionStore store(10000);
  store.put("p", ids_frame(10, 10));
  const uint64_t one = store.held();
  std::shared_ptr<const Frame> held = *store.frame("p");
  store.put("p", ids_frame(10, 10));
  EXPECT_EQ(store.held(), 2 * one);
  EXPECT_FALSE(store.has_room(10000 - one));
  held.reset();
  EXPECT_EQ(store.held(), one);
  // Replaced while nothing holds it: freed at once.
  store.put("p", ids_frame(10, 10));
  EXPECT_EQ(store.held(), one);
}

// The in-process worker on a free port, its budget restored afterwards.
class WorkerBudgetServer : public InProcessWorker {
 protected:
  void SetUp() override {
    saved_budget_ = cluster::worker_store().budget();
    InProcessWorker::SetUp();
  }
  void TearDown() override {
    InProcessWorker::TearDown();
    cluster::worker_store().set_budget(saved_budget_);
  }
  std::vector<uint8_t> send(const std::vector<uint8_t>& r) { return raw_exchange(address(), r); }
  using InProcessWorker::send;

  // A connection that sends `request` and then reads nothing (its receive
  // buffer kept small).
  net::Socket unread(const std::vector<uint8_t>& request) {
    net::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    int small = 4096;
    (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto where = cluster::parse_address(address());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(where->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return net::Socket();
    EXPECT_TRUE(put_bytes(s.fd(), bytes_text(request)));
    return s;
  }
  // Waits up to 5 s for the store to hold what `ok` accepts.
  template <class Ok>
  bool held_becomes(Ok&& ok) {
    for (int i = 0; i < 500; ++i) {
      if (ok(cluster::worker_store().held())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  uint64_t saved_budget_ = 0;
};

// Three Stores at once of a few hundred bytes announcing 6 x 100 M rows of a
// Null column: each is refused, and the worker goes on answering.
TEST_F(WorkerBudgetServer, NullColumnStoresAreRefusedAndTheWorkerServes) {
  const std::vector<uint8_t> stream = null_rows_stream(6, 100000000);
  ASSERT_LT(stream.size(), 2048u);
  std::vector<std::future<std::vector<uint8_t>>> replies;
  for (int i = 0; i < 3; ++i)
    replies.push_back(std::async(std::launch::async, [&, i] {
      return send(store_request("null" + std::to_string(i), stream));
    }));
  for (auto& r : replies) EXPECT_EQ(r.get(), kStatusNotAFrame);
  EXPECT_EQ(send(Request().u8(3).bytes), kStatusOne);
}

// A query result held for a reader that does not read counts against the
// budget until the connection ends; a second one that would pass it is
// refused; a reply that shares the partition costs no share, but keeps a
// replaced partition counted while it lasts. Pings are answered throughout.
TEST_F(WorkerBudgetServer, UnreadRepliesHoldTheirShareUntilTheyEnd) {
  Frame big = ids_frame(1500000, 500000);  // about 30 MB stored
  ASSERT_TRUE(cluster::register_partition("big", big).ok());
  auto stored_bytes = [] { return cluster::frame_bytes(**cluster::worker_store().frame("big")); };
  const uint64_t size = stored_bytes();
  const uint64_t base = cluster::worker_store().held();
  cluster::worker_store().set_budget(base + size + size / 2);
  const std::string copy = "SELECT * FROM t WHERE id >= 0";
  {
    net::Socket a = unread(query_request("big", copy));
    ASSERT_TRUE(a.valid());
    ASSERT_TRUE(held_becomes([&](uint64_t h) { return h > base + size / 2; })) << "the result counts while unread";
    EXPECT_EQ(send(query_request("big", copy)), kStatusOverBudget);
    EXPECT_EQ(send(Request().u8(3).bytes), kStatusOne);
    // The partition itself, shared: its reply starts with status 1.
    net::Socket d = unread(query_request("big", "SELECT * FROM t"));
    ASSERT_TRUE(d.valid());
    std::string head(4, '\0');
    ASSERT_TRUE(net::recv_exact(d.fd(), head.data(), 4).ok());
    EXPECT_EQ(head, bytes_text(kStatusOne));
    // Replaced while that reply holds it: it counts until the reply ends.
    Frame other = ids_frame(10, 10);
    ASSERT_TRUE(cluster::register_partition("big", other).ok());
    const uint64_t during = cluster::worker_store().held();
    d.close();
    EXPECT_TRUE(held_becomes([&](uint64_t h) { return h == during - size; })) << "the old partition let go";
  }
  const uint64_t small = stored_bytes();
  EXPECT_TRUE(held_becomes([&](uint64_t h) { return h == base - size + small; })) << "the result's share came back";
  EXPECT_EQ(send(Request().u8(3).bytes), kStatusOne);
}

}  // namespace
}  // namespace sorvan::test
