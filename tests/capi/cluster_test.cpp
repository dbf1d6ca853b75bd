// The cluster family's exports: the worker's start, stop and register; the
// connection, ping, scatter (plain and resilient) and checkpoint; distributed
// SQL (plain and resilient). Their results, return codes and lines against
// worker processes, the in-process worker and fake workers on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../engine/cluster/cluster_fixture.h"
#include "engine/cluster/coordinator.h"
#include "engine/cluster/dist_sql.h"
#include "engine/cluster/worker.h"
#include "engine/io/tcp_server.h"
#include "engine/sql/execute.h"
#include "hostile_peers.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// ---- the worker ----------------------------------------------------------------------

// The in-process worker, started and stopped through the exports.
class WorkerExports : public InProcessWorker {
 protected:
  // Both hooks go through the exports, so the worker each test finds running was started by
  // sorvan_cluster_worker_start on port_. A start counts as done only when that export returns 1.
  bool start_worker_at(uint16_t port) override { return sorvan_cluster_worker_start(port) == 1; }
  void stop_worker_now() override { sorvan_cluster_worker_stop(); }
};

// With the fixture's worker already running, a second start must return -1 and print exactly one
// line. Stop returns 1 whether or not a worker runs. Once stopped, the port answers nothing until
// a restart binds it again.
TEST_F(WorkerExports, StartTwiceRefusesAndStopAlwaysSucceeds) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_worker_start(port_), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Cluster] worker_start error: Cluster worker already running\n");
  EXPECT_EQ(sorvan_cluster_worker_stop(), 1);
  EXPECT_EQ(sorvan_cluster_worker_stop(), 1);
  // A one-byte request with command 3 gets kStatusOne from a running worker. An empty reply here
  // means no server took the connection, which shows the first stop closed the listener.
  EXPECT_EQ(send(Request().u8(3)), std::vector<uint8_t>{});  // nothing listens any more
  // A restart right away binds the same port again.
  EXPECT_EQ(sorvan_cluster_worker_start(port_), 1);
  EXPECT_EQ(send(Request().u8(3)), kStatusOne);
}

// Stops the fixture's worker and keeps the port bound with a plain listener, so the export's own
// bind must fail and report the port number and the operating system's reason.
TEST_F(WorkerExports, BindFailureNamesThePort) {
  sorvan_cluster_worker_stop();
  // holder stays in scope to the end of the test, so the port stays taken during the start below.
  auto holder = net::listen_tcp("127.0.0.1", port_);
  ASSERT_TRUE(holder.ok());
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_worker_start(port_), -1);
  const std::string line = testing::internal::GetCapturedStderr();
  // rfind with position 0 is a prefix test: the line must begin with this text, and whatever
  // follows the reason is not pinned.
  EXPECT_EQ(line.rfind("[SorvaN Cluster] worker_start error: Cluster worker bind failed on port " +
                           std::to_string(port_) + ": Address already in use",
                       0),
            0u)
      << line;
}

// Register refuses a null name, a null frame and a name that is not valid UTF-8, each with -1. In
// the third case 0xC3 opens a two-byte sequence, but '(' cannot continue it.
TEST_F(WorkerExports, RegisterStoresACopyThatSurvivesRestart) {
  Frame* f = new Frame(small_frame({5, 6}));
  EXPECT_EQ(sorvan_cluster_worker_register(nullptr, f), -1);
  EXPECT_EQ(sorvan_cluster_worker_register("r", nullptr), -1);
  EXPECT_EQ(sorvan_cluster_worker_register("\xC3(", f), -1);
  EXPECT_EQ(sorvan_cluster_worker_register("r", f), 1);
  // The caller's frame is freed right after registering, so the query below can only succeed if
  // the store kept a copy rather than this pointer.
  sorvan_free_manager(f);  // the store holds its own copy
  // Going by the expected values, small_frame({5, 6}) yields names n5 and n6, so ORDER BY id DESC
  // gives n6 first.
  auto got = query_frame(address(), "r", "SELECT id, name FROM t ORDER BY id DESC");
  ASSERT_TRUE(got.ok()) << got.error();
  auto names = merged_column(*got, "name");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(text_values(*names), (std::vector<std::string>{"n6", "n5"}));

  // A stop and start of the server leaves the registered frame in place: the store lives apart
  // from the listener.
  sorvan_cluster_worker_stop();
  ASSERT_EQ(sorvan_cluster_worker_start(port_), 1);
  EXPECT_EQ(rows_on(address(), "r"), 2);
  // Storing again under the name keeps only the second frame.
  ASSERT_TRUE(store_frame(address(), "r", small_frame({1, 2, 3, 4, 5})).ok());
  // store_frame under an existing name replaces its frame, so the count is 5, not 2 + 5 = 7.
  EXPECT_EQ(rows_on(address(), "r"), 5);
}

// ---- the coordinator -----------------------------------------------------------------

Frame id_frame(uint64_t rows, uint64_t block_rows = 0) {
  // Builds one Int64 column "id" holding 0 to rows - 1, cut into blocks of block_rows rows. For
  // example, rows 10 and block_rows 4 give blocks 0-3, 4-7 and 8-9.
  Frame f;
  // A block_rows of 0 means one block holding every row. An empty frame gets 1, so the step is
  // never zero, and the loop then adds no block at all.
  if (block_rows == 0) block_rows = rows ? rows : 1;
  for (uint64_t start = 0; start < rows; start += block_rows) {
    std::vector<int64_t> ids;
    for (uint64_t i = start; i < std::min(rows, start + block_rows); ++i) ids.push_back(static_cast<int64_t>(i));
    EXPECT_TRUE(add_block(f, make_block({"id"}, {make_i64_column(ids)})).ok());
  }
  return f;
}

// An empty node list is a valid cluster of zero workers that pings nobody. A null handle gives -1
// for both pings, and free(nullptr) does nothing. Null input and input that is not valid UTF-8
// fail without a line, while JSON of the wrong shape fails with a line giving the parser's reason
// and position.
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
  // Trailing text after a valid array is refused too. Only the common part of the message is
  // checked, so the parser's wording of the position is not pinned here.
  EXPECT_EQ(sorvan_cluster_connect("[\"a:1\"] x"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("bad nodes JSON"), std::string::npos);
}

// Of four nodes only the real worker process counts: the fake server answers with status 2,
// nothing listens on port 1, and "no-port" has no port to connect to. Both pings count 1 and leave
// the other three flagged down.
TEST(ClusterPing, CountsOnlyStatusOne) {
  // A server that answers the ping with status 2.
  net::TcpServer wrong;
  net::TcpServer::Options opt;
  ASSERT_TRUE(wrong.start(opt, [](net::Socket& s) {
                     // The fake reads one request byte and answers with the status 2 as four
                     // little-endian bytes.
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
  // c->down keeps one flag per node in the order of the JSON list, 1 for down, so only the first
  // node counts as alive.
  EXPECT_EQ(c->down, (std::vector<uint8_t>{0, 1, 1, 1}));
  sorvan_cluster_free(c);
}

// ping_all runs first so the unreachable node is flagged down and the checkpoint records it as not
// alive. The written file is pinned byte for byte: two-space indents and no newline after the
// closing brace.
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
  // A path inside a directory that does not exist makes the write fail. The export returns -1 and
  // prints the path with the operating system's message and error number.
  EXPECT_EQ(sorvan_cluster_checkpoint(c, missing.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Cluster] checkpoint error: Checkpoint write '" + missing +
                                                        "': No such file or directory (os error 2)\n");
  // A null path or a null cluster also gives -1; only the write failure has its line checked.
  EXPECT_EQ(sorvan_cluster_checkpoint(c, nullptr), -1);
  EXPECT_EQ(sorvan_cluster_checkpoint(nullptr, path.c_str()), -1);
  sorvan_cluster_free(c);

  // checkpoint_json works on a bare ClusterConnection. With no workers, the list prints as "[]" on
  // the same line.
  cluster::ClusterConnection none;
  EXPECT_EQ(cluster::checkpoint_json(none),
            "{\n  \"version\": \"sorvan_cluster_checkpoint_v1\",\n  \"n_workers\": 0,\n  \"n_alive\": 0,\n"
            "  \"workers\": []\n}");
  // The second list holds down flags in node order, so one of two workers is alive. The double
  // quote inside the second address must come out escaped as \" in the JSON string.
  cluster::ClusterConnection two{{"a:1", "b\"q:2"}, {0, 1}};
  EXPECT_NE(cluster::checkpoint_json(two).find("\"n_alive\": 1,"), std::string::npos);
  EXPECT_NE(cluster::checkpoint_json(two).find("\"worker\": \"b\\\"q:2\""), std::string::npos);
}

// The expected counts follow contiguous chunks of ceil(rows / 4) rows in node order, so later
// workers can get fewer rows or none. With 10 rows that is chunks of 3, giving 3, 3, 3 and 1; with
// 2 rows it is chunks of 1, giving 1, 1, 0 and 0.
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
  // All four processes answer the ping.
  EXPECT_EQ(sorvan_cluster_ping(c), 4);

  struct Case {
    uint64_t rows, block_rows;
    std::vector<int64_t> counts;
  };
  // The 10-row case runs twice, once as one block and once in blocks of 4, with the same counts,
  // so the cut does not follow block edges. An empty frame leaves 0 rows on every worker.
  const std::vector<Case> cases = {{10, 0, {3, 3, 3, 1}}, {2, 0, {1, 1, 0, 0}}, {10, 4, {3, 3, 3, 1}}, {0, 0, {0, 0, 0, 0}}};
  for (const auto& cs : cases) {
    Frame f = id_frame(cs.rows, cs.block_rows);
    // Every case scatters under the same name, so each case's counts show that the previous
    // partitions were replaced, not added to.
    ASSERT_EQ(sorvan_cluster_scatter(c, "ids", &f), 1);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(rows_on(addresses[k], "ids"), cs.counts[k]) << cs.rows << " rows, worker " << k;
  }
  // Rows stay in order: worker 1 of the 10-row split holds 3, 4, 5.
  Frame f = id_frame(10, 4);
  ASSERT_EQ(sorvan_cluster_scatter(c, "ids", &f), 1);
  // Blocks of 4 put ids 0-3 and 4-7 in different blocks, yet worker 1 gets 3, 4 and 5. Its chunk
  // crosses a block edge and keeps the rows in frame order.
  auto part = query_frame(addresses[1], "ids", "SELECT id FROM t");
  ASSERT_TRUE(part.ok());
  auto ids = merged_column(*part, "id");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(i64_values(*ids), (std::vector<int64_t>{3, 4, 5}));

  // A null name, a null frame or a null cluster returns -1.
  EXPECT_EQ(sorvan_cluster_scatter(c, nullptr, &f), -1);
  EXPECT_EQ(sorvan_cluster_scatter(c, "x", nullptr), -1);
  EXPECT_EQ(sorvan_cluster_scatter(nullptr, "x", &f), -1);
  sorvan_cluster_free(c);

  // With zero workers both scatters refuse, but with different lines: the plain one finds no
  // workers, and the resilient one finds none alive.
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
  // A single worker gets all rows, so what it stores can be checked cell by cell against the
  // source: three blocks of five rows, ids 0 to 14, and text cells of growing length.
  auto workers = start_workers(1);
  ASSERT_TRUE(workers[0]->ok());
  const std::string address = workers[0]->address();
  Frame f;
  for (int64_t b = 0; b < 3; ++b) {
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (int64_t i = 0; i < 5; ++i) {
      ids.push_back(b * 5 + i);
      // Row i of each block gets a text of i copies of 'x', so the first is the empty string,
      // which must stay apart from a NULL.
      names.push_back(std::string(static_cast<std::size_t>(i), 'x'));
    }
    Column text = make_text_column(names);
    // In each block, rows 1 and 4 are NULL, so the frame has six NULL text cells among its 15
    // rows.
    text.validity.emplace(ByteBuffer{1, 0, 1, 1, 0});
    ASSERT_TRUE(add_block(f, make_block({"id", "s"}, {make_i64_column(ids), std::move(text)})).ok());
  }
  sorvan_cluster* c = sorvan_cluster_connect(nodes_json({address}).c_str());
  ASSERT_NE(c, nullptr);
  // The same frame goes through both the plain and the resilient scatter under one name, each time
  // replacing what the worker holds, and both must store it unchanged.
  for (bool resilient : {false, true}) {
    ASSERT_EQ(resilient ? sorvan_cluster_scatter_resilient(c, "whole", &f) : sorvan_cluster_scatter(c, "whole", &f), 1);
    auto stored = query_frame(address, "whole", "SELECT id, s FROM t");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->total_rows, 15u);
    auto merged_want = merged_column(f, "s");
    auto merged_got = merged_column(*stored, "s");
    ASSERT_TRUE(merged_want.ok() && merged_got.ok());
    // Validity is compared for every row, but text only where the source cell is valid, so the
    // content held under a NULL is not checked.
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

// Worker 1 is killed before connecting, so its address stays in the node list but nothing answers
// there. The plain scatter fails at the connect, while the resilient one routes around it.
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
  // The line must name the dead worker's connect; the operating system's reason after it is not
  // pinned.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[SorvaN Cluster] scatter error: Cluster connect to " + dead + ": ", 0), 0u);

  testing::internal::CaptureStderr();
  // The resilient scatter logs one line under its own lower-case tag and flags the dead node in
  // c->down. It then splits the 10 rows over the two live workers, 5 each.
  EXPECT_EQ(sorvan_cluster_scatter_resilient(c, "ids", &f), 1);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.rfind("[sorvan_cluster] scatter_resilient: " + dead + " dead: Cluster connect to " + dead + ": ", 0), 0u)
      << lines;
  // Exactly one line is printed, so the live workers are served silently.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_EQ(c->down, (std::vector<uint8_t>{0, 1, 0}));
  // No row is lost: the two live workers hold all ten.
  EXPECT_EQ(rows_on(addresses[0], "ids"), 5);
  EXPECT_EQ(rows_on(addresses[2], "ids"), 5);

  // Every worker down: nothing to scatter to.
  workers[0]->kill();
  // With all three down, the call must return -1 and flag every node.
  workers[2]->kill();
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_scatter_resilient(c, "ids", &f), -1);
  const std::string tail = testing::internal::GetCapturedStderr();
  // find is used rather than a full match because lines for the two newly dead workers can come
  // before the final error line.
  EXPECT_NE(tail.find("[SorvaN Cluster] scatter_resilient error: No alive workers to scatter to\n"), std::string::npos);
  EXPECT_EQ(c->down, (std::vector<uint8_t>{1, 1, 1}));
  sorvan_cluster_free(c);
}

// Reads a Query request (command, name, SQL) or a Store request's head
// (command, name, payload length) from the coordinator; false when it
// does not come whole.
bool read_request(int fd) {
  // Reads the command byte, a 4-byte length in host byte order and that many name bytes. Command 1
  // then has an 8-byte payload length, and command 2 has a second 4-byte length followed by that
  // many SQL bytes. The payload itself is left unread for each row's fake to handle.
  uint8_t cmd = 0;
  uint32_t n = 0;
  if (!net::recv_exact(fd, &cmd, 1).ok() || !net::recv_exact(fd, &n, 4).ok() || !get_bytes(fd, n)) return false;
  if (cmd == 1) return get_bytes(fd, 8);
  if (cmd == 2) return net::recv_exact(fd, &n, 4).ok() && get_bytes(fd, n);
  // Any other command counts as whole once its name is read.
  return true;
}

// Workers that stall, trickle, lie, send junk, reset or never read, against
// the coordinator's calls: each call ends within a window of the cluster's
// time-out with a line that names the worker, and its memory stays flat.
TEST(ClusterFakeWorkers, EachCallEndsWithALineNamingTheWorker) {
  // Each row's worker blocks or misbehaves, so the coordinator's I/O time-out is set to the test
  // window and a blocked send or receive ends after one window. The setting goes back to 0 at the
  // end.
  cluster::set_io_timeout_ms(kPeerWindowMs);
  // The reply a worker would send for the query: the IPC encoding of 1500 ids.
  const std::string reply_stream = bytes_text(*frame_to_ipc_bytes(id_frame(1500)));  // about 12 KiB
  // A success head: status 1 as a little-endian int32, then the stream's byte count as a
  // little-endian uint64.
  const std::string ok_head = le_bytes<int32_t>(1) + le_bytes<uint64_t>(reply_stream.size());
  // 2 << 20 is 2,097,152 rows of 8-byte ids, 16 MiB. A fake that stops reading therefore leaves
  // the coordinator's send blocked.
  const Frame big = id_frame(2 << 20);  // 16 MiB: more than the socket buffers hold
  const Frame small = id_frame(10);
  enum class Call { Sql, Scatter, ScatterBig, Ping };
  // Each row pairs one fake worker with the line the call must print. waits marks a row that can
  // only end by time-out, so its call must last close to a full window.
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
         // Sends the success head, then the reply at trickle's pace, slow enough that a receive
         // waits out the window; the row expects a receive time-out.
         put_bytes(fd, ok_head);
         trickle(fd, reply_stream, 20);
       },
       ": receive timed out", true},
      {"announces a 2^63-byte reply", Call::Sql,
       [](int fd) {
         // Claims a reply of 2^63 bytes. The coordinator must refuse it from the head alone,
         // against max_message_bytes, without waiting for a body, so this row ends quickly.
         put_bytes(fd, le_bytes<int32_t>(1) + le_bytes<uint64_t>(uint64_t{1} << 63));
         wait_for_close(fd);
       },
       " announced a reply of 9223372036854775808 bytes, above the limit of " +
           std::to_string(cluster::max_message_bytes()),
       false},
      {"announces 512 MiB, sends zeros for ever", Call::Sql,
       [](int fd) {
         // Claims 512 MiB, 536,870,912 bytes, then streams zeros. The stream reader stops at byte
         // 4, and the line reports the 536,870,912 - 4 = 536,870,908 bytes that follow.
         put_bytes(fd, le_bytes<int32_t>(1) + le_bytes<uint64_t>(uint64_t{512} << 20));
         send_forever(fd, std::string(65536, '\0'));
       },
       ": IPC stream: 536870908 bytes follow its end at byte 4", false},
      {"announces 512 MiB, sends 0xAB for ever", Call::Sql,
       [](int fd) {
         // Makes the same claim, but the body is 0xAB bytes. Its first four bytes read as a
         // metadata length far above the 536,870,908 bytes left, so the reader refuses at byte 0.
         put_bytes(fd, le_bytes<int32_t>(1) + le_bytes<uint64_t>(uint64_t{512} << 20));
         send_forever(fd, std::string(65536, '\xAB'));
       },
       ": IPC reader: message at byte 0 announces 2880154539 bytes of metadata, 536870908 remain", false},
      {"resets the connection", Call::Sql,
       [](int fd) {
         // SO_LINGER on with a zero time makes the close send a reset instead of a normal end, so
         // the coordinator's receive fails with ECONNRESET.
         linger off{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
       },
       ": receive: Connection reset by peer (os error 104)", false},
      {"refuses the query", Call::Sql, [](int fd) { put_bytes(fd, le_bytes<int32_t>(-1)); },
       " SQL error for dataset 'p'", false},
      {"slow but steady: 512 bytes every 50 ms", Call::Sql,
       [&](int fd) {
         // Sends the whole correct reply in 512-byte pieces, 50 ms apart; about 12 KiB takes some
         // 24 pieces and over a second. Each piece arrives within the time-out, so the reply must
         // be accepted whole while the call takes more than two windows.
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
         // Status -2 arrives while the payload is still being sent. The write side is shut, so the
         // coordinator sees the status followed by the end of the stream. The line must give the
         // memory-budget reason rather than a send failure.
         put_bytes(fd, le_bytes<int32_t>(-2));
         ::shutdown(fd, SHUT_WR);
         wait_for_close(fd);
       },
       " rejected the Store of 'p': its partitions would pass its memory budget", false},
      {"refuses after letting go of the partition it replaces", Call::ScatterBig,
       [](int fd) {
         // Status -4 has its own line: the worker dropped the old partition before refusing, so
         // the name now holds nothing there.
         put_bytes(fd, le_bytes<int32_t>(-4));
         ::shutdown(fd, SHUT_WR);
         wait_for_close(fd);
       },
       " rejected the Store of 'p' after letting go of the partition it was to replace: the name holds no "
       "partition there now", false},
      {"silent after the payload", Call::Scatter, wait_for_close, ": receive timed out", true},
      {"acknowledges before the payload", Call::ScatterBig,
       [](int fd) {
         // Status 1 goes out before the payload, and then nothing is read. The row must end with
         // the plain rejection line, not a send time-out, and before a full window.
         put_bytes(fd, le_bytes<int32_t>(1));
         idle_until_closed(fd);  // reads nothing, so the payload cannot all be sent first
       },
       " rejected the Store of 'p'", false},
      {"silent to a ping", Call::Ping, wait_for_close, "", true},
  };
  // Memory growth is measured across all rows together, not per row.
  CallWatch rss;
  for (const Row& r : rows) {
    // A new fake per row, with its own address; its behaviour runs only when the coordinator's
    // request arrived whole.
    HostilePeer worker([&](int fd) {
      if (read_request(fd)) r.worker(fd);
    });
    ASSERT_TRUE(worker.ok());
    const std::string json = nodes_json({worker.address()});
    sorvan_cluster* c = sorvan_cluster_connect(json.c_str());
    ASSERT_NE(c, nullptr);
    const auto t0 = PeerClock::now();
    std::string prefix;
    // prefix is set inside the call, per kind of call. A ping sets none, since every ping row
    // expects no line.
    const std::string err = stderr_of([&] {
      switch (r.call) {
        case Call::Sql: {
          prefix = "[SorvaN Cluster] sql error: ";
          sorvan_frame* f = sorvan_cluster_sql(c, "p", "SELECT id FROM t");
          // A frame comes back only on rows that expect no line; the only such SQL row sends the
          // correct 1500-row reply.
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
    // took covers the whole export call, so the bound below applies to the call, not to any one
    // wait.
    const int64_t took = ms_since(t0);
    sorvan_cluster_free(c);
    if (r.line.empty()) {
      EXPECT_EQ(err, "") << r.what;
    }
    else EXPECT_EQ(err, prefix + "Worker " + worker.address() + r.line + "\n") << r.what;
    EXPECT_LT(took, kPeerWindowMs + kPeerSlackMs) << r.what;
    if (r.waits) {
      // A row that ends by time-out must have waited nearly the window, with 50 ms of slack for
      // clock grain.
      EXPECT_GE(took, kPeerWindowMs - 50) << r.what;
    }
    if (r.line.empty() && r.call == Call::Sql) {
      // The slow-but-steady reply must outlast two windows and still succeed.
      EXPECT_GT(took, 2 * kPeerWindowMs) << r.what << ": the reply spans windows";
    }
  }
  // Growth must stay below 128 MiB after all rows, including those that send the 16 MiB frame.
  EXPECT_LT(rss.grown(), uint64_t{128} << 20);  // the 16 MiB share is encoded once per row that sends it
  cluster::set_io_timeout_ms(0);
}

// ---- distributed SQL -------------------------------------------------------------------

// region (text, some NULL), amount (Float64), qty (Int64, some NULL), id.
Frame sales(uint64_t rows) {
  // Builds a deterministic sales frame. A 64-bit linear congruential step, wrapping modulo 2^64,
  // feeds every row, so each call with the same row count gives the same data.
  std::vector<std::string> region;
  std::vector<double> amount;
  std::vector<int64_t> qty, id;
  const char* names[] = {"north", "south", "east", "west", "centre", "islands", "coast"};
  uint64_t x = 12345;
  for (uint64_t i = 0; i < rows; ++i) {
    // Different bit ranges of x pick the region from 7 names, the amount from 0.00 to 99.99 in
    // steps of 0.01, and the qty from 0 to 8.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // A NULL cell holds an empty slot, as a decoded stream gives it.
    region.push_back(i % 13 == 0 ? "" : names[(x >> 33) % 7]);
    amount.push_back(static_cast<double>((x >> 20) % 10000) / 100.0);
    // qty is NULL at rows 5, 16, 27 and so on, every 11 rows from 5, matching the validity cleared
    // below.
    qty.push_back(i >= 5 && (i - 5) % 11 == 0 ? 0 : static_cast<int64_t>((x >> 40) % 9));
    id.push_back(static_cast<int64_t>(i));
  }
  Column r = make_text_column(region);
  Column q = make_i64_column(qty);
  // All cells start valid, and the loops then clear exactly the rows emptied above: region at 0,
  // 13, 26 and on, qty at 5, 16, 27 and on.
  r.validity.emplace(rows, uint8_t{1});
  q.validity.emplace(rows, uint8_t{1});
  for (uint64_t i = 0; i < rows; i += 13) (*r.validity)[i] = 0;
  for (uint64_t i = 5; i < rows; i += 11) (*q.validity)[i] = 0;
  auto f = frame_from_block(make_block({"region", "amount", "qty", "id"},
                                       {std::move(r), make_f64_column(amount), std::move(q), make_i64_column(id)}));
  // frame_from_block returns a result, and value() moves the frame out of it.
  return std::move(f).value();
}

// Compares two frames cell by cell after checking column names and row counts, with each column's
// type compared by its name.
void expect_same_frame(const Frame& want, const Frame& got, const std::string& what) {
  ASSERT_EQ(got.schema->column_names, want.schema->column_names) << what;
  ASSERT_EQ(got.total_rows, want.total_rows) << what;
  for (std::size_t c = 0; c < want.schema->paired_count(); ++c) {
    EXPECT_EQ(type_name(got.schema->column_types[c]), type_name(want.schema->column_types[c]))
        << what << " column " << want.schema->column_names[c];
    auto w = merged_column_at(want, c);
    auto g = merged_column_at(got, c);
    ASSERT_TRUE(w.ok() && g.ok());
    for (uint64_t r = 0; r < want.total_rows; ++r) {
      const std::string at = what + " column " + want.schema->column_names[c] + " row " + std::to_string(r);
      ASSERT_EQ(g->is_valid(r), w->is_valid(r)) << at;
      if (!w->is_valid(r)) continue;
      // Text compares as text. Float64 may differ slightly because the cluster adds partial sums
      // in another order, so the tolerance is 1e-9 relative with a floor of 1e-9 for values under
      // 1. A total of 5000 may therefore differ by 5e-6.
      if (w->dtype.is_variable()) EXPECT_EQ(g->text(r), w->text(r)) << at;
      else if (w->dtype.tag == TypeTag::Float64) EXPECT_NEAR(g->value_at<double>(r), w->value_at<double>(r),
                                                             1e-9 * std::max(1.0, std::fabs(w->value_at<double>(r)))) << at;
      else if (w->dtype.is_fixed8()) EXPECT_EQ(g->value_at<int64_t>(r), w->value_at<int64_t>(r)) << at;
      else EXPECT_EQ(g->data[r], w->data[r]) << at;
    }
  }
}

// Three worker processes are shared by every test in the suite, created once before the first test
// and deleted after the last. Partitions stored by one test stay on the workers, so the tests use
// their own dataset names.
class DistributedSql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { workers_ = new std::vector<std::unique_ptr<WorkerProcess>>(start_workers(3)); }
  static void TearDownTestSuite() {
    delete workers_;
    workers_ = nullptr;
  }
  void SetUp() override {
    // Each test first checks that all three processes are still up, since nothing in the suite
    // restarts them.
    for (auto& w : *workers_) ASSERT_TRUE(w->ok());
  }
  static std::vector<std::string> addresses() {
    std::vector<std::string> a;
    for (auto& w : *workers_) a.push_back(w->address());
    return a;
  }
  static sorvan_cluster* connect(const std::vector<std::string>& a) {
    const std::string json = nodes_json(a);
    return sorvan_cluster_connect(json.c_str());
  }
  // Reads one cell as a double. An Int64 column, such as COUNT's result, is converted so callers
  // compare both kinds alike.
  static double f64_cell(const Frame& f, const std::string& col, uint64_t row = 0) {
    auto c = merged_column(f, col);
    EXPECT_TRUE(c.ok());
    if (c->dtype.tag == TypeTag::Int64) return static_cast<double>(c->value_at<int64_t>(row));
    return c->value_at<double>(row);
  }

  static std::vector<std::unique_ptr<WorkerProcess>>* workers_;
};
std::vector<std::unique_ptr<WorkerProcess>>* DistributedSql::workers_ = nullptr;

// Queries the cluster answers exactly as one process does.
const std::vector<std::string>& agreement_queries() {
  // Each query runs both on the whole frame in this process and through the cluster, and the
  // results must match in names, types, row count and values.
  static const std::vector<std::string> queries = {
      "SELECT region, SUM(amount) AS total FROM sales GROUP BY region ORDER BY total DESC LIMIT 3",
      "SELECT region, AVG(amount) AS a, COUNT(qty) AS c, MIN(amount) AS lo, MAX(amount) AS hi, STDDEV(amount) AS sd, "
      "COUNT(*) AS n, SUM(qty) AS sq, AVG(qty) AS aq, STD(qty) AS dq FROM t GROUP BY region",
      "SELECT COUNT(*) AS n, SUM(qty) AS s, AVG(qty) AS a, STDDEV(amount) AS sd, MIN(id) AS lo, MAX(id) AS hi FROM t "
      "WHERE amount > 50",
      "SELECT SUM(amount) AS s, COUNT(amount) AS n FROM t WHERE amount > 1000",
      "SELECT region, SUM(qty) AS s FROM t GROUP BY region HAVING s > 2000 ORDER BY s",
      "SELECT region AS r, SUM(amount) AS total FROM t GROUP BY region ORDER BY r",
      "SELECT qty, region, COUNT(*) AS n FROM t WHERE id < 3000 GROUP BY region, qty ORDER BY n DESC LIMIT 6",
      "SELECT region FROM t GROUP BY region",
      "SELECT qty, AVG(amount) AS a FROM t GROUP BY qty HAVING a < 50",
      "SELECT SUM(amount) AS s FROM t HAVING s > 1",
      "SELECT id, amount FROM t WHERE amount > 90 ORDER BY amount DESC LIMIT 5",
      "SELECT * FROM t WHERE qty < 3 ORDER BY id LIMIT 7",
      "SELECT id AS k, region FROM t WHERE amount < 2 ORDER BY k DESC",
      "SELECT amount FROM t LIMIT 4",
      // Outputs of one name: SUM(amount) and AVG(amount) are both "amount".
      "SELECT qty, SUM(amount), AVG(amount), COUNT(*) FROM t WHERE amount > 10 GROUP BY qty ORDER BY qty LIMIT 5",
      "SELECT SUM(amount), MAX(amount) FROM t",
      // Aggregates that share their partials (COUNT and SUM of one column).
      "SELECT region, STDDEV(amount) AS sd, SUM(amount) AS s, AVG(amount) AS a, MIN(amount) AS lo, COUNT(amount) AS c "
      "FROM t GROUP BY region ORDER BY region",
      // A group per row: over many rows the partials are too many to merge serially.
      "SELECT id, SUM(amount) AS s, COUNT(qty) AS c FROM t GROUP BY id HAVING s > 99.5 ORDER BY id",
  };
  return queries;
}

// Scatters the frame over the workers and checks every agreement query.
void expect_cluster_agrees(sorvan_cluster* c, const Frame& all) {
  // The scatter stores the frame under "sales". The queries name their table t or sales alike,
  // because the data comes from the frame or from the dataset named in the call.
  ASSERT_EQ(sorvan_cluster_scatter(c, "sales", &all), 1);
  for (const auto& q : agreement_queries()) {
    // want comes from the same SQL run on the undivided frame in this process.
    auto want = execute_sql(all, q);
    ASSERT_TRUE(want.ok()) << q << ": " << want.error();
    sorvan_frame* got = sorvan_cluster_sql(c, "sales", q.c_str());
    ASSERT_NE(got, nullptr) << q;
    expect_same_frame(*want, *got, q);
    sorvan_free_manager(got);
  }
}

TEST_F(DistributedSql, AgreesWithOneProcess) {
  // 5000 rows over three workers, so every partition holds some NULL regions and NULL qtys.
  Frame all = sales(5000);
  sorvan_cluster* c = connect(addresses());
  ASSERT_NE(c, nullptr);
  expect_cluster_agrees(c, all);
  sorvan_cluster_free(c);
}

// Workers whose requests run on fewer threads than the machine has (one, two
// and three), over enough rows that their queries split into parallel tasks.
TEST(DistributedSqlSmallPools, AgreesWithOneProcess) {
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  // One worker per pool size of 1, 2 and 3 threads, each in its own process.
  for (unsigned threads : {1u, 2u, 3u}) workers.push_back(std::make_unique<WorkerProcess>(threads));
  std::vector<std::string> a;
  for (auto& w : workers) {
    ASSERT_TRUE(w->ok());
    a.push_back(w->address());
  }
  const std::string json = nodes_json(a);
  sorvan_cluster* c = sorvan_cluster_connect(json.c_str());
  ASSERT_NE(c, nullptr);
  // 150,000 rows put about 50,000 on each worker.
  expect_cluster_agrees(c, sales(150000));
  sorvan_cluster_free(c);
}

// Hand-made partitions of unequal size on the three suite workers show that the merges combine
// partials, not per-worker results.
TEST_F(DistributedSql, ExactMergesOverUnevenPartitions) {
  const auto a = addresses();
  // 4, 5 and 6 rows.
  for (std::size_t k = 0; k < 3; ++k) {
    // Worker k gets 4 + k rows of 1, that is 4, 5 and 6, so COUNT(*) is 15 and must stay Int64.
    std::vector<int64_t> x(4 + k, 1);
    ASSERT_TRUE(store_frame(a[k], "t", *frame_from_block(make_block({"x"}, {make_i64_column(x)}))).ok());
  }
  sorvan_cluster* c = connect(a);
  sorvan_frame* n = sorvan_cluster_sql(c, "t", "SELECT COUNT(*) AS n FROM t");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(f64_cell(*n, "n"), 15);
  EXPECT_EQ(n->schema->column_types[0], ColumnType::int64());
  sorvan_free_manager(n);

  // Averages 1 (one row) and 3 (three rows): 10 / 4, not the mean of the means.
  ASSERT_TRUE(store_frame(a[0], "avg", *frame_from_block(make_block({"x"}, {make_f64_column(std::vector<double>{1})}))).ok());
  ASSERT_TRUE(store_frame(a[1], "avg", *frame_from_block(make_block({"x"}, {make_f64_column(std::vector<double>{2, 3, 4})}))).ok());
  // The third worker's partition is empty and must add nothing to either the sum or the count.
  ASSERT_TRUE(store_frame(a[2], "avg", empty_frame()).ok());
  sorvan_frame* avg = sorvan_cluster_sql(c, "avg", "SELECT AVG(x) AS a, STDDEV(x) AS sd FROM t");
  ASSERT_NE(avg, nullptr);
  // (1 + 2 + 3 + 4) / 4 = 2.5.
  EXPECT_DOUBLE_EQ(f64_cell(*avg, "a"), 2.5);
  // The sample variance about 2.5 is (2.25 + 0.25 + 0.25 + 2.25) / (4 - 1) = 5/3, which needs the
  // global count and sums rather than per-worker spreads.
  EXPECT_NEAR(f64_cell(*avg, "sd"), std::sqrt(5.0 / 3.0), 1e-12);
  sorvan_free_manager(avg);

  // HAVING on the global sums: "a" has partial sums 8 and 7 (each at most 10).
  auto part = [](std::vector<std::string> g, std::vector<int64_t> x) {
    return *frame_from_block(make_block({"g", "x"}, {make_text_column(g), make_i64_column(x)}));
  };
  // Group b sums 5 + 4 + 1 = 10 and is dropped, while c sums to 20. ORDER BY s then gives a (15)
  // before c (20).
  ASSERT_TRUE(store_frame(a[0], "h", part({"a", "b", "a"}, {5, 5, 3})).ok());
  ASSERT_TRUE(store_frame(a[1], "h", part({"a", "b", "c"}, {7, 4, 20})).ok());
  ASSERT_TRUE(store_frame(a[2], "h", part({"b"}, {1})).ok());
  sorvan_frame* h = sorvan_cluster_sql(c, "h", "SELECT g, SUM(x) AS s FROM t GROUP BY g HAVING s > 10 ORDER BY s");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->total_rows, 2u);
  auto g = merged_column(*h, "g");
  EXPECT_EQ(text_values(*g), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(f64_cell(*h, "s", 0), 15);
  sorvan_free_manager(h);

  // Every partition empty: a frame without columns.
  for (const auto& addr : a) ASSERT_TRUE(store_frame(addr, "none", empty_frame()).ok());
  // With every partition empty, the merged result has zero rows and no columns at all, not one row
  // with a NULL sum.
  sorvan_frame* none = sorvan_cluster_sql(c, "none", "SELECT SUM(x) AS s FROM t");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->total_rows, 0u);
  EXPECT_TRUE(none->schema->schemaless());
  sorvan_free_manager(none);
  sorvan_cluster_free(c);
}

// Both nodes are unreachable, so a call that fails with a message naming no connection must have
// been refused before any connect. Each refusal prints exactly one line.
TEST_F(DistributedSql, RefusalsComeBeforeAnyWorkerIsAsked) {
  // Unreachable workers: a refusal that names no connection was decided first.
  sorvan_cluster* c = connect({dead_address(), dead_address()});
  struct Case {
    const char* sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1)", "Only SELECT"},
      {"", "No statement"},
      {"SELECT COUNT(DISTINCT x) AS n FROM t", "COUNT(DISTINCT ...) is not supported"},
      {"SELECT MEDIAN(x) AS m FROM t", "Unsupported aggregate function: MEDIAN"},
      {"SELECT x, SUM(y) AS s FROM t", "Cannot mix plain columns with aggregate functions without GROUP BY"},
      {"SELECT x FROM t ORDER BY x LIMIT 2 OFFSET 1", "OFFSET is not supported"},
  };
  for (const auto& cs : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(sorvan_cluster_sql(c, "t", cs.sql), nullptr) << cs.sql;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Cluster] sql error: " + cs.error + "\n") << cs.sql;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_sql(c, "t", "SELEC x"), nullptr);
  // A parse failure is checked by prefix only; the parser's own message follows it.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[SorvaN Cluster] sql error: SQL parse for strip: ", 0), 0u);
  EXPECT_EQ(sorvan_cluster_sql(c, nullptr, "SELECT 1"), nullptr);
  EXPECT_EQ(sorvan_cluster_sql(nullptr, "t", "SELECT 1"), nullptr);
  sorvan_cluster_free(c);

  // A cluster of zero workers: plain SQL refuses, while the resilient call returns an empty frame
  // of zero rows.
  sorvan_cluster* none = connect({});
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_sql(none, "t", "SELECT COUNT(*) AS n FROM t"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Cluster] sql error: No workers in cluster\n");
  sorvan_frame* empty = sorvan_cluster_sql_resilient(none, "t", "SELECT COUNT(*) AS n FROM t");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->total_rows, 0u);
  sorvan_free_manager(empty);
  sorvan_cluster_free(none);
}

// Every live worker holds two rows, 1 and 2, under "r", and the unreachable node sits second in
// the list of four.
TEST_F(DistributedSql, UnreachableWorkerFailsPlainAndIsSkippedByResilient) {
  const auto a = addresses();
  for (const auto& addr : a)
    ASSERT_TRUE(store_frame(addr, "r", *frame_from_block(make_block({"x"}, {make_i64_column(std::vector<int64_t>{1, 2})}))).ok());
  const std::string dead = dead_address();
  sorvan_cluster* c = connect({a[0], dead, a[1], a[2]});
  const char* sql = "SELECT COUNT(*) AS n, SUM(x) AS s FROM t";

  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_sql(c, "r", sql), nullptr);
  // Plain SQL fails on the first worker it cannot reach and names that worker.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[SorvaN Cluster] sql error: Cluster connect to " + dead + ": ", 0), 0u);

  testing::internal::CaptureStderr();
  // The resilient call logs the failed connect, marks the node dead and answers from the three
  // live workers: n = 3 × 2 = 6 and s = 3 × (1 + 2) = 9.
  sorvan_frame* first = sorvan_cluster_sql_resilient(c, "r", sql);
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(lines.rfind("[sorvan_cluster] Worker " + dead + " failed (Cluster connect to " + dead + ": ", 0), 0u) << lines;
  EXPECT_NE(lines.find("). Marking dead.\n"), std::string::npos);
  EXPECT_EQ(f64_cell(*first, "n"), 6);
  EXPECT_EQ(f64_cell(*first, "s"), 9);
  sorvan_free_manager(first);

  testing::internal::CaptureStderr();
  // Once marked, the dead node is not tried again: the call prints one "Skipping" line and gives
  // the same answer.
  sorvan_frame* second = sorvan_cluster_sql_resilient(c, "r", sql);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sorvan_cluster] Skipping dead worker " + dead + "\n");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(f64_cell(*second, "n"), 6);
  sorvan_free_manager(second);

  sorvan_cluster_free(c);
  // A worker that lacks the partition answers -1.
  sorvan_cluster* live = connect(a);
  testing::internal::CaptureStderr();
  // a[0] is listed first and holds no "unknown" partition, so its refusal is the one reported.
  EXPECT_EQ(sorvan_cluster_sql(live, "unknown", sql), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Cluster] sql error: Worker " + a[0] + " SQL error for dataset 'unknown'\n");
  sorvan_cluster_free(live);
}

}  // namespace
}  // namespace sorvan::test
