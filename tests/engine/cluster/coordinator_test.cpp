// The coordinator: handles, ping, scatter (plain and resilient), checkpoint.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "engine/cluster/coordinator.h"
#include "engine/io/tcp_server.h"
#include "sorvan.h"
#include "hostile_peers.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

Frame id_frame(uint64_t rows, uint64_t block_rows = 0) {
  Frame f;
  if (block_rows == 0) block_rows = rows ? rows : 1;
  for (uint64_t start = 0; start < rows; start += block_rows) {
    std::vector<int64_t> ids;
    for (uint64_t i = start; i < std::min(rows, start + block_rows); ++i) ids.push_back(static_cast<int64_t>(i));
    EXPECT_TRUE(add_block(f, make_block({"id"}, {make_i64_column(ids)})).ok());
  }
  return f;
}

TEST(ClusterConnect, NodesJson) {
  sorvan_cluster* empty = sorvan_cluster_connect("[]");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(sorvan_cluster_ping(empty), 0);
  EXPECT_EQ(sorvan_cluster_ping_all(empty), 0);
  sorvan_cluster_free(empty);
  sorvan_cluster_free(nullptr);
  EXPECT_EQ(sorvan_cluster_ping(nullptr), -1);
  EXPECT_EQ(sorvan_cluster_ping_all(nullptr), -1);

  struct Case {
    const char* json;
    std::string line;  // empty: silent
  };
  const std::vector<Case> bad = {
      {nullptr, ""},
      {"\xC3(", ""},
      {"{\"a\":1}", "[SorvaN Cluster] connect: bad nodes JSON: invalid type: map, expected a sequence at line 1 column 7"},
      {"[1]", "[SorvaN Cluster] connect: bad nodes JSON: invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : bad) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(sorvan_cluster_connect(c.json), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line.empty() ? "" : c.line + "\n");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_connect("[\"a:1\"] x"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("bad nodes JSON"), std::string::npos);
}

TEST(ClusterPing, CountsOnlyStatusOne) {
  // A server that answers the ping with status 2.
  net::TcpServer wrong;
  net::TcpServer::Options opt;
  ASSERT_TRUE(wrong.start(opt, [](net::Socket& s) {
                     uint8_t b;
                     (void)net::recv_exact(s.fd(), &b, 1);
                     const uint8_t two[4] = {2, 0, 0, 0};
                     (void)net::send_all(s.fd(), two, 4);
                   }).ok());
  WorkerProcess w;
  ASSERT_TRUE(w.ok());
  const std::string json = nodes_json({w.address(), local_address(wrong.port()), "127.0.0.1:1", "no-port"});
  sorvan_cluster* c = sorvan_cluster_connect(json.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(sorvan_cluster_ping(c), 1);
  EXPECT_EQ(sorvan_cluster_ping_all(c), 1);
  EXPECT_EQ(c->down, (std::vector<uint8_t>{0, 1, 1, 1}));
  sorvan_cluster_free(c);
}

TEST(ClusterCheckpoint, ExactJsonAndWriteFailure) {
  TempDir dir;
  sorvan_cluster* c = sorvan_cluster_connect("[\"127.0.0.1:1\"]");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(sorvan_cluster_ping_all(c), 0);
  const std::string path = dir.file("cp.json");
  ASSERT_EQ(sorvan_cluster_checkpoint(c, path.c_str()), 1);
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"version\": \"sorvan_cluster_checkpoint_v1\",\n"
            "  \"n_workers\": 1,\n"
            "  \"n_alive\": 0,\n"
            "  \"workers\": [\n"
            "    {\n"
            "      \"worker\": \"127.0.0.1:1\",\n"
            "      \"alive\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  const std::string missing = dir.file("no/such/dir/cp.json");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_checkpoint(c, missing.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Cluster] checkpoint error: Checkpoint write '" + missing +
                                                        "': No such file or directory (os error 2)\n");
  EXPECT_EQ(sorvan_cluster_checkpoint(c, nullptr), -1);
  EXPECT_EQ(sorvan_cluster_checkpoint(nullptr, path.c_str()), -1);
  sorvan_cluster_free(c);

  cluster::ClusterConnection none;
  EXPECT_EQ(cluster::checkpoint_json(none),
            "{\n  \"version\": \"sorvan_cluster_checkpoint_v1\",\n  \"n_workers\": 0,\n  \"n_alive\": 0,\n"
            "  \"workers\": []\n}");
  cluster::ClusterConnection two{{"a:1", "b\"q:2"}, {0, 1}};
  EXPECT_NE(cluster::checkpoint_json(two).find("\"n_alive\": 1,"), std::string::npos);
  EXPECT_NE(cluster::checkpoint_json(two).find("\"worker\": \"b\\\"q:2\""), std::string::npos);
}

TEST(ClusterScatter, ShareRule) {
  struct Case {
    uint64_t rows;
    std::size_t n;
    std::vector<uint64_t> counts;
  };
  const std::vector<Case> cases = {
      {10, 4, {3, 3, 3, 1}}, {2, 4, {1, 1, 0, 0}}, {0, 3, {0, 0, 0}}, {9, 3, {3, 3, 3}}, {5, 1, {5}}, {7, 7, {1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    uint64_t next = 0;
    for (std::size_t k = 0; k < c.n; ++k) {
      auto r = cluster::share_of(c.rows, c.n, k);
      EXPECT_EQ(r.count, c.counts[k]) << c.rows << " over " << c.n << ", worker " << k;
      if (r.count) { EXPECT_EQ(r.first, next); }
      next += r.count;
    }
    EXPECT_EQ(next, c.rows);
  }
}

TEST(ClusterScatter, GatherKeepsNullsAndMergesBlocks) {
  Frame f;
  Column a = make_i64_column(std::vector<int64_t>{1, 2, 3});
  a.validity.emplace(std::size_t{3}, uint8_t{1});
  (*a.validity)[1] = 0;
  Column s = make_text_column({"x", "", "z"});
  s.validity.emplace(std::size_t{3}, uint8_t{1});
  (*s.validity)[2] = 0;
  ASSERT_TRUE(add_block(f, make_block({"a", "s"}, {std::move(a), std::move(s)})).ok());
  ASSERT_TRUE(add_block(f, make_block({"a", "s"}, {make_i64_column(std::vector<int64_t>{4}), make_text_column({"w"})})).ok());

  auto mid = cluster::gather_rows(f, {1, 3});
  ASSERT_TRUE(mid.ok()) << mid.error();
  ASSERT_EQ(mid->blocks.size(), 1u);
  const Column& ma = mid->blocks[0].columns[0];
  EXPECT_FALSE(ma.is_valid(0));
  EXPECT_TRUE(ma.is_valid(1));
  EXPECT_EQ(ma.value_at<int64_t>(2), 4);
  EXPECT_FALSE(mid->blocks[0].columns[1].is_valid(1));
  EXPECT_EQ(mid->blocks[0].columns[1].text(2), "w");

  auto last = cluster::gather_rows(f, {3, 1});
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->blocks[0].columns[0].validity.has_value());
  auto none = cluster::gather_rows(f, {2, 0});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->schema->schemaless());
}

TEST(ClusterScatter, FourWorkerProcesses) {
  auto workers = start_workers(4);
  std::vector<std::string> addresses;
  for (auto& w : workers) {
    ASSERT_TRUE(w->ok());
    addresses.push_back(w->address());
  }
  const std::string json = nodes_json(addresses);
  sorvan_cluster* c = sorvan_cluster_connect(json.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(sorvan_cluster_ping(c), 4);

  struct Case {
    uint64_t rows, block_rows;
    std::vector<int64_t> counts;
  };
  const std::vector<Case> cases = {{10, 0, {3, 3, 3, 1}}, {2, 0, {1, 1, 0, 0}}, {10, 4, {3, 3, 3, 1}}, {0, 0, {0, 0, 0, 0}}};
  for (const auto& cs : cases) {
    Frame f = id_frame(cs.rows, cs.block_rows);
    ASSERT_EQ(sorvan_cluster_scatter(c, "ids", &f), 1);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(rows_on(addresses[k], "ids"), cs.counts[k]) << cs.rows << " rows, worker " << k;
  }
  // Rows stay in order: worker 1 of the 10-row split holds 3, 4, 5.
  Frame f = id_frame(10, 4);
  ASSERT_EQ(sorvan_cluster_scatter(c, "ids", &f), 1);
  auto part = query_frame(addresses[1], "ids", "SELECT id FROM t");
  ASSERT_TRUE(part.ok());
  auto ids = merged_column(*part, "id");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(i64_values(*ids), (std::vector<int64_t>{3, 4, 5}));

  EXPECT_EQ(sorvan_cluster_scatter(c, nullptr, &f), -1);
  EXPECT_EQ(sorvan_cluster_scatter(c, "x", nullptr), -1);
  EXPECT_EQ(sorvan_cluster_scatter(nullptr, "x", &f), -1);
  sorvan_cluster_free(c);

  sorvan_cluster* none = sorvan_cluster_connect("[]");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_scatter(none, "x", &f), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Cluster] scatter error: No workers in cluster\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_scatter_resilient(none, "x", &f), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Cluster] scatter_resilient error: No alive workers to scatter to\n");
  sorvan_cluster_free(none);
}

// One worker takes the frame's own encoding, block by block as it lies:
// what it stores is the frame, NULLs and text included, in order.
TEST(ClusterScatter, OneWorkerStoresTheWholeFrameAsItIs) {
  auto workers = start_workers(1);
  ASSERT_TRUE(workers[0]->ok());
  const std::string address = workers[0]->address();
  Frame f;
  for (int64_t b = 0; b < 3; ++b) {
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (int64_t i = 0; i < 5; ++i) {
      ids.push_back(b * 5 + i);
      names.push_back(std::string(static_cast<std::size_t>(i), 'x'));
    }
    Column text = make_text_column(names);
    text.validity.emplace(ByteBuffer{1, 0, 1, 1, 0});
    ASSERT_TRUE(add_block(f, make_block({"id", "s"}, {make_i64_column(ids), std::move(text)})).ok());
  }
  sorvan_cluster* c = sorvan_cluster_connect(nodes_json({address}).c_str());
  ASSERT_NE(c, nullptr);
  for (bool resilient : {false, true}) {
    ASSERT_EQ(resilient ? sorvan_cluster_scatter_resilient(c, "whole", &f) : sorvan_cluster_scatter(c, "whole", &f), 1);
    auto stored = query_frame(address, "whole", "SELECT id, s FROM t");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->total_rows, 15u);
    auto merged_want = merged_column(f, "s");
    auto merged_got = merged_column(*stored, "s");
    ASSERT_TRUE(merged_want.ok() && merged_got.ok());
    for (uint64_t i = 0; i < 15; ++i) {
      EXPECT_EQ(merged_got->is_valid(i), merged_want->is_valid(i)) << i;
      if (merged_want->is_valid(i)) {
        EXPECT_EQ(merged_got->text(i), merged_want->text(i)) << i;
      }
    }
    auto ids = merged_column(*stored, "id");
    ASSERT_TRUE(ids.ok());
    std::vector<int64_t> expect(15);
    for (int64_t i = 0; i < 15; ++i) expect[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(i64_values(*ids), expect);
  }
  sorvan_cluster_free(c);
}

TEST(ClusterScatter, DeadWorkerFailsPlainScatterAndIsRoutedAroundByResilient) {
  auto workers = start_workers(3);
  for (auto& w : workers) ASSERT_TRUE(w->ok());
  const std::string dead = workers[1]->address();
  workers[1]->kill();
  const std::vector<std::string> addresses = {workers[0]->address(), dead, workers[2]->address()};
  const std::string json = nodes_json(addresses);
  sorvan_cluster* c = sorvan_cluster_connect(json.c_str());
  ASSERT_NE(c, nullptr);
  Frame f = id_frame(10);

  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_scatter(c, "ids", &f), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[SorvaN Cluster] scatter error: Cluster connect to " + dead + ": ", 0), 0u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_scatter_resilient(c, "ids", &f), 1);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.rfind("[sorvan_cluster] scatter_resilient: " + dead + " dead: Cluster connect to " + dead + ": ", 0), 0u)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_EQ(c->down, (std::vector<uint8_t>{0, 1, 0}));
  // No row is lost: the two live workers hold all ten.
  EXPECT_EQ(rows_on(addresses[0], "ids"), 5);
  EXPECT_EQ(rows_on(addresses[2], "ids"), 5);

  // Every worker down: nothing to scatter to.
  workers[0]->kill();
  workers[2]->kill();
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_scatter_resilient(c, "ids", &f), -1);
  const std::string tail = testing::internal::GetCapturedStderr();
  EXPECT_NE(tail.find("[SorvaN Cluster] scatter_resilient error: No alive workers to scatter to\n"), std::string::npos);
  EXPECT_EQ(c->down, (std::vector<uint8_t>{1, 1, 1}));
  sorvan_cluster_free(c);
}


// Reads a Query request (command, name, SQL) or a Store request's head
// (command, name, payload length) from the coordinator; false when it
// does not come whole.
bool read_request(int fd) {
  uint8_t cmd = 0;
  uint32_t n = 0;
  if (!net::recv_exact(fd, &cmd, 1).ok() || !net::recv_exact(fd, &n, 4).ok() || !get_bytes(fd, n)) return false;
  if (cmd == 1) return get_bytes(fd, 8);
  if (cmd == 2) return net::recv_exact(fd, &n, 4).ok() && get_bytes(fd, n);
  return true;
}

// Workers that stall, trickle, lie, send junk, reset or never read, against
// the coordinator's calls: each call ends within a window of the cluster's
// time-out with a line that names the worker, and its memory stays flat.
TEST(ClusterFakeWorkers, EachCallEndsWithALineNamingTheWorker) {
  cluster::set_io_timeout_ms(kPeerWindowMs);
  const std::string reply_stream = bytes_text(*frame_to_ipc_bytes(id_frame(1500)));  // about 12 KiB
  const std::string ok_head = le_bytes<int32_t>(1) + le_bytes<uint64_t>(reply_stream.size());
  const Frame big = id_frame(2 << 20);  // 16 MiB: more than the socket buffers hold
  const Frame small = id_frame(10);
  enum class Call { Sql, Scatter, ScatterBig, Ping };
  struct Row {
    const char* what;
    Call call;
    std::function<void(int fd)> worker;  // after the request (a Store: its head) was read
    std::string line;                    // after "[SorvaN Cluster] <call> error: " and "Worker <address>"
    bool waits;
  };
  const Row rows[] = {
      {"silent", Call::Sql, wait_for_close, ": receive timed out", true},
      {"trickles its reply", Call::Sql,
       [&](int fd) {
         put_bytes(fd, ok_head);
         trickle(fd, reply_stream, 20);
       },
       ": receive timed out", true},
      {"announces a 2^63-byte reply", Call::Sql,
       [](int fd) {
         put_bytes(fd, le_bytes<int32_t>(1) + le_bytes<uint64_t>(uint64_t{1} << 63));
         wait_for_close(fd);
       },
       " announced a reply of 9223372036854775808 bytes, above the limit of " +
           std::to_string(cluster::max_message_bytes()),
       false},
      {"announces 512 MiB, sends zeros for ever", Call::Sql,
       [](int fd) {
         put_bytes(fd, le_bytes<int32_t>(1) + le_bytes<uint64_t>(uint64_t{512} << 20));
         send_forever(fd, std::string(65536, '\0'));
       },
       ": IPC stream: 536870908 bytes follow its end at byte 4", false},
      {"announces 512 MiB, sends 0xAB for ever", Call::Sql,
       [](int fd) {
         put_bytes(fd, le_bytes<int32_t>(1) + le_bytes<uint64_t>(uint64_t{512} << 20));
         send_forever(fd, std::string(65536, '\xAB'));
       },
       ": IPC reader: message at byte 0 announces 2880154539 bytes of metadata, 536870908 remain", false},
      {"resets the connection", Call::Sql,
       [](int fd) {
         linger off{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
       },
       ": receive: Connection reset by peer (os error 104)", false},
      {"refuses the query", Call::Sql, [](int fd) { put_bytes(fd, le_bytes<int32_t>(-1)); },
       " SQL error for dataset 'p'", false},
      {"slow but steady: 512 bytes every 50 ms", Call::Sql,
       [&](int fd) {
         const std::string all = ok_head + reply_stream;
         for (std::size_t at = 0; at < all.size(); at += 512) {
           if (!put_bytes(fd, std::string_view(all).substr(at, 512))) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
       },
       "", false},
      {"never reads the payload", Call::ScatterBig, idle_until_closed, ": send timed out", true},
      {"refuses from the header while the payload comes", Call::ScatterBig,
       [](int fd) {
         put_bytes(fd, le_bytes<int32_t>(-2));
         ::shutdown(fd, SHUT_WR);
         wait_for_close(fd);
       },
       " rejected register 'p': its partitions would pass its memory budget", false},
      {"silent after the payload", Call::Scatter, wait_for_close, ": receive timed out", true},
      {"acknowledges before the payload", Call::ScatterBig,
       [](int fd) {
         put_bytes(fd, le_bytes<int32_t>(1));
         idle_until_closed(fd);  // reads nothing, so the payload cannot all be sent first
       },
       " rejected register 'p'", false},
      {"silent to a ping", Call::Ping, wait_for_close, "", true},
  };
  CallWatch rss;
  for (const Row& r : rows) {
    HostilePeer worker([&](int fd) {
      if (read_request(fd)) r.worker(fd);
    });
    ASSERT_TRUE(worker.ok());
    const std::string json = nodes_json({worker.address()});
    sorvan_cluster* c = sorvan_cluster_connect(json.c_str());
    ASSERT_NE(c, nullptr);
    const auto t0 = PeerClock::now();
    std::string prefix;
    const std::string err = stderr_of([&] {
      switch (r.call) {
        case Call::Sql: {
          prefix = "[SorvaN Cluster] sql error: ";
          sorvan_frame* f = sorvan_cluster_sql(c, "p", "SELECT id FROM t");
          EXPECT_EQ(f != nullptr, r.line.empty()) << r.what;
          if (f) {
            EXPECT_EQ(sorvan_get_row_count(f), 1500) << r.what;
          }
          sorvan_free_manager(f);
          break;
        }
        case Call::Scatter:
        case Call::ScatterBig:
          prefix = "[SorvaN Cluster] scatter error: ";
          EXPECT_EQ(sorvan_cluster_scatter(c, "p", r.call == Call::Scatter ? &small : &big), -1) << r.what;
          break;
        case Call::Ping:
          EXPECT_EQ(sorvan_cluster_ping(c), 0) << r.what;
          break;
      }
    });
    const int64_t took = ms_since(t0);
    sorvan_cluster_free(c);
    if (r.line.empty()) {
      EXPECT_EQ(err, "") << r.what;
    }
    else EXPECT_EQ(err, prefix + "Worker " + worker.address() + r.line + "\n") << r.what;
    EXPECT_LT(took, kPeerWindowMs + kPeerSlackMs) << r.what;
    if (r.waits) {
      EXPECT_GE(took, kPeerWindowMs - 50) << r.what;
    }
    if (r.line.empty() && r.call == Call::Sql) {
      EXPECT_GT(took, 2 * kPeerWindowMs) << r.what << ": the reply spans windows";
    }
  }
  EXPECT_LT(rss.grown(), uint64_t{128} << 20);  // the 16 MiB share is encoded once per row that sends it
  cluster::set_io_timeout_ms(0);
}

}  // namespace
}  // namespace sorvan::test
