// The MongoDB connector against a server that stalls, trickles or never
// stops (the scripted server of fake_mongo.h, loopback only): each case says
// what the server does and what the caller must see. Every call ends by its
// time-out plus slack, the driver's retry and the writer's clean-up
// included; an endless cursor fails at the result budget; the reply check
// passes well-formed messages; a checksummed reply reaches the driver
// verified and without its checksum, flag bits the client does not know
// and replies to another request are refused. (The other malformed
// replies, refused before the driver
// parses them, are tested through the exports in
// tests/capi/mongodb_test.cpp.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "capi/helper.h"
#include "connectors/mongodb/fake_mongo.h"
#include "connectors/mongodb/hostile_replies.h"
#include "engine/connectors/mongodb/guarded_stream.h"
#include "engine/connectors/mongodb/reader.h"
#include "engine/connectors/mongodb/reply_check.h"
#include "engine/connectors/mongodb/writer.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__ and Clang through __has_feature.
// __has_feature is tested in its own nested #if because a compiler lacking it cannot parse the
// call.
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

// The keep-alive settings of the client's end of a connection the fake
// server accepted on `server_fd`.
struct KeepAlive {
  // found stays false when no socket in the process matches the connection, so the test can tell a
  // missing socket from settings that are zero.
  bool found = false;
  int keepalive = 0, idle = 0, interval = 0, probes = 0;
  // TCP_USER_TIMEOUT is read as an unsigned int, unlike the other options.
  unsigned user_timeout = 0;
};

// Finds the client's socket by its ports: its local port is the server side's peer port, and its
// peer port is the server side's local port. This works only because client and fake server share
// one process, whose descriptors /proc/self/fd lists. The settings are then read with getsockopt.
KeepAlive client_keepalive(int server_fd) {
  KeepAlive k;
  sockaddr_in peer{}, local{};
  socklen_t len = sizeof peer;
  if (getpeername(server_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return k;
  len = sizeof local;
  if (getsockname(server_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return k;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return k;
  while (dirent* e = readdir(dir)) {
    // atoi gives 0 for the "." and ".." entries, which the fd <= 2 test skips together with the
    // standard streams.
    const int fd = std::atoi(e->d_name);
    sockaddr_in mine{}, theirs{};
    socklen_t a = sizeof mine, b = sizeof theirs;
    // Descriptors that are not IPv4 sockets fail getsockname or the family check. The listening
    // socket has no peer, so only connected IPv4 sockets reach the port comparison.
    if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 || mine.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0)
      continue;
    if (mine.sin_port != peer.sin_port || theirs.sin_port != local.sin_port) continue;
    // n is reused for all four int-sized options.
    socklen_t n = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.keepalive, &n);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &n);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &n);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, &n);
    socklen_t u = sizeof k.user_timeout;
    getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &k.user_timeout, &u);
    k.found = true;
  }
  closedir(dir);
  return k;
}

}  // namespace

TEST(MongoHostileServer, StallsAndTricklesEndByTheirTimeOuts) {
  struct Case {
    const char* what;
    std::string options;
    // The hello flag tells each script whether the request is a handshake, so a script acts only
    // on what it wants to disturb.
    std::function<void(FakeConn&, int32_t, int32_t, bool hello)> serve;
    double bound;  // the time-out that must end the call, in seconds
  };
  // Written by the first case's handler on a server thread, and read only after servers.clear()
  // has joined that thread.
  KeepAlive keepalive;
  const std::vector<Case> cases = {
      {"never answers the find", "socketTimeoutMS=500",
       [&](FakeConn& c, int32_t id, int32_t op, bool hello) {
         if (hello) return (void)c.hello(id, op);
         // Sampled while the find awaits its answer, so the connection is established and the
         // driver's socket options are in force.
         keepalive = client_keepalive(c.fd());
         c.stall();
       },
       0.5},
      {"trickles the find answer, a byte every 50 ms", "socketTimeoutMS=700",
       [](FakeConn& c, int32_t id, int32_t op, bool hello) {
         if (hello) return (void)c.hello(id, op);
         // The find answer is tens of bytes, so at 50 ms a byte it would take seconds. The read
         // must still fail, no earlier than 0.9 × 700 ms.
         c.trickle(mongo_hostile_find_reply(id), std::chrono::milliseconds(50));
       },
       0.7},
      {"sends half the find answer, then nothing", "socketTimeoutMS=500",
       [](FakeConn& c, int32_t id, int32_t op, bool hello) {
         if (hello) return (void)c.hello(id, op);
         const std::string r = mongo_hostile_find_reply(id);
         c.send(r.substr(0, r.size() / 2));
         c.stall();
       },
       0.5},
      {"never answers the hello", "connectTimeoutMS=500&serverSelectionTimeoutMS=5000",
       [](FakeConn& c, int32_t, int32_t, bool) { c.stall(); }, 0.5},
      {"trickles the hello, a byte every 50 ms", "connectTimeoutMS=500&serverSelectionTimeoutMS=5000",
       [](FakeConn& c, int32_t id, int32_t op, bool) {
         // Answers in the framing of the request: an OP_REPLY to a legacy OP_QUERY hello, an
         // OP_MSG otherwise.
         c.trickle(op == kFakeOpQuery ? op_reply(id, {hello_document()}) : op_msg(id, hello_document()),
                   std::chrono::milliseconds(50));
       },
       0.5},
  };
  // Side by side, each against its own server.
  std::vector<std::unique_ptr<FakeMongo>> servers;
  // Each handler keeps a reference to its case; cases is const and never resized, so the
  // references stay valid.
  for (const Case& k : cases)
    servers.push_back(std::make_unique<FakeMongo>(
        [&k](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
          // The driver may spell the handshake hello, isMaster or ismaster.
          k.serve(c, id, op, cmd == "hello" || cmd == "isMaster" || cmd == "ismaster");
        }));
  std::vector<std::string> errors(cases.size());
  std::vector<double> seconds(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i)
    threads.emplace_back([&, i] {
      const auto t0 = Clock::now();
      auto r = mongodb::read_mongodb(servers[i]->uri(cases[i].options), "db.c");
      seconds[i] = std::chrono::duration<double>(Clock::now() - t0).count();
      errors[i] = r.ok() ? "(no failure)" : r.error();
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(starts_with(errors[i], "MongoDB find failed: ")) << errors[i];
    // The lower bound, 90% of the time-out, shows the call waited for its time-out rather than
    // failing early. The upper bound allows 5 s of slack.
    EXPECT_GE(seconds[i], cases[i].bound * 0.9);
    EXPECT_LT(seconds[i], cases[i].bound + 5.0);
  }
  servers.clear();  // (joins the servers' threads, the one that looked at the socket too)
  // The connection the stalled find went over keeps itself alive.
  ASSERT_TRUE(keepalive.found);
  // A non-zero value means SO_KEEPALIVE is on; the other values must equal the connector's
  // constants exactly.
  EXPECT_NE(keepalive.keepalive, 0);
  EXPECT_EQ(keepalive.idle, mongodb::kKeepAliveIdleS);
  EXPECT_EQ(keepalive.interval, mongodb::kKeepAliveIntervalS);
  EXPECT_EQ(keepalive.probes, mongodb::kKeepAliveProbes);
  EXPECT_EQ(keepalive.user_timeout, mongodb::kUserTimeoutMs);
}

TEST(MongoHostileServer, AnEndlessCursorFailsAtTheBudget) {
  // Every batch carries 500 documents and cursor id 77, never 0. Only the 1 << 20 = 1048576-byte
  // result budget can end the read.
  std::vector<std::string> batch;
  for (int i = 0; i < 500; ++i)
    batch.push_back(bson_bytes([&](bson_t* d) {
      BSON_APPEND_INT32(d, "n", i);
      BSON_APPEND_UTF8(d, "s", "some text of a row");
    }));
  FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
    if (cmd == "hello" || cmd == "isMaster" || cmd == "ismaster") c.hello(id, op);
    else if (cmd == "find") c.send(op_msg(id, cursor_document("firstBatch", batch, 77, "db.c")));
    else if (cmd == "getMore") c.send(op_msg(id, cursor_document("nextBatch", batch, 77, "db.c")));
    else c.send(op_msg(id, ok_document()));
  });
  const auto t0 = Clock::now();
  auto r = mongodb::read_mongodb(server.uri(kMongoHostileFast), "db.c", ResultBudget(1 << 20));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "MongoDB cursor error: the result outgrew the memory budget of 1048576 bytes after "))
      << r.error();
  // The budget, not a time-out, must end the read, well within 10 s.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  const std::vector<std::string> seen = server.commands();
  // More than ten getMores show the read went through many batches before the budget stopped it.
  EXPECT_GT(std::count(seen.begin(), seen.end(), "getMore"), 10);
}

TEST(MongoHostileServer, EmptyBatchesOfALiveCursorDoNotEndTheRead) {
  // Batches of these sizes, the cursor id 77 until the last batch (0): every
  // document arrives, in order.
  const std::vector<std::vector<int>> shapes = {{3, 0, 1000, 1, 257}, {0, 0, 5, 0, 1000}, {0}, {0, 0, 0, 2}};
  for (const std::vector<int>& sizes : shapes) {
    int total = 0;
    for (int n : sizes) total += n;
    SCOPED_TRACE(testing::PrintToString(sizes));
    // The prefix increment in the handler numbers the getMores 1, 2, ..., so k below indexes sizes
    // directly.
    std::atomic<int> getmores{0};
    FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
      if (cmd == "hello" || cmd == "isMaster" || cmd == "ismaster") return (void)c.hello(id, op);
      if (cmd != "find" && cmd != "getMore") return (void)c.send(op_msg(id, ok_document()));
      // k is the batch index: 0 for the find, n for the n-th getMore.
      const std::size_t k = cmd == "find" ? 0 : static_cast<std::size_t>(++getmores);
      // A request past the last batch gets a plain ok document; the getMore count checked below
      // would catch such a request.
      if (k >= sizes.size()) return (void)c.send(op_msg(id, ok_document()));
      int from = 0;
      // Batch k starts at the sum of the earlier sizes, so values run 0, 1, ... over the whole
      // read. With {3, 0, 1000, 1, 257}, batch 2 starts at 3 and batch 3 at 1003.
      for (std::size_t i = 0; i < k; ++i) from += sizes[i];
      // Only the last batch closes the cursor with id 0; every earlier one, empty or not, keeps it
      // open at 77. With sizes {0}, the find alone closes it.
      const int64_t cursor_id = k + 1 == sizes.size() ? 0 : 77;
      c.send(op_msg(id, cursor_document(k == 0 ? "firstBatch" : "nextBatch", mongo_numbered_docs(sizes[k], from),
                                        cursor_id, "db.c")));
    });
    auto r = mongodb::read_mongodb(server.uri(kMongoHostileFast), "db.c");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->total_rows, static_cast<uint64_t>(total));
    // One getMore per batch after the first, and none after the cursor closes.
    EXPECT_EQ(getmores.load(), static_cast<int>(sizes.size()) - 1);
    // With no documents there are no values to compare.
    if (total == 0) continue;
    std::vector<int64_t> values;
    for (const Block& b : r->blocks) {
      const std::vector<int64_t> v = i64_values(b.columns.at(0));
      values.insert(values.end(), v.begin(), v.end());
    }
    ASSERT_EQ(values.size(), static_cast<std::size_t>(total));
    // Each value equals its position, so no batch was dropped, repeated or reordered around the
    // empty ones.
    for (int i = 0; i < total; ++i) ASSERT_EQ(values[static_cast<std::size_t>(i)], i);
  }
}

TEST(MongoHostileServer, ACursorOfOnlyEmptyBatchesEndsAtTheTimeOut) {
  // The cursor stays open and every batch is empty, at once or after a
  // while: the read ends by socketTimeoutMS with its line, not at the first
  // empty batch and not never.
  for (const int delay_ms : {0, 150}) {
    SCOPED_TRACE("each batch after " + std::to_string(delay_ms) + " ms");
    FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
      if (cmd == "hello" || cmd == "isMaster" || cmd == "ismaster") return (void)c.hello(id, op);
      if (cmd != "find" && cmd != "getMore") return (void)c.send(op_msg(id, ok_document()));
      // wait returns early once the server stops, so this handler never holds up the destructor.
      c.wait(std::chrono::milliseconds(delay_ms));
      c.send(op_msg(id, cursor_document(cmd == "find" ? "firstBatch" : "nextBatch", {}, 77, "db.c")));
    });
    const auto t0 = Clock::now();
    auto r = mongodb::read_mongodb(server.uri("socketTimeoutMS=600&serverSelectionTimeoutMS=1500"), "db.c");
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "MongoDB cursor error: no document within socketTimeoutMS (600 ms): the server kept answering with "
              "empty batches of an open cursor");
    // At least 0.6 s shows the read did not stop at the first empty batch; under 3 s shows the
    // time-out ended it.
    EXPECT_GE(seconds, 0.6);
    EXPECT_LT(seconds, 3.0);
    const std::vector<std::string> seen = server.commands();
    // More than two getMores show the client kept asking while the batches stayed empty.
    EXPECT_GT(std::count(seen.begin(), seen.end(), "getMore"), 2);
  }
}

TEST(MongoReplyCheck, WellFormedMessagesPass) {
  const std::string doc = hello_document();
  // The document sequence section has kind byte 1, then a size of 4 + 10 + 2 × doc.size(): its own
  // 4 bytes, the 10-byte identifier with its NUL, and both documents. A kind 0 body section
  // follows it.
  const std::vector<std::pair<const char*, std::string>> good = {
      {"OP_MSG", op_msg(1, doc)},
      {"OP_MSG with a checksum", op_msg_flagged(1, doc, 1)},
      {"OP_MSG with an optional flag bit", op_msg_flagged(1, doc, 1u << 16)},
      {"OP_MSG with a document sequence",
       wire_message(1, kFakeOpMsg,
                    Wire().i32(0).u8(1).i32(static_cast<int32_t>(4 + 10 + 2 * doc.size())).raw(std::string("documents\0", 10))
                        .raw(doc).raw(doc).u8(0).raw(doc).b)},
      {"OP_REPLY", op_reply(1, {doc, doc})},
      {"OP_REPLY without documents", op_reply(1, {})},
  };
  // check_reply takes one whole message, header included.
  for (const auto& [what, bytes] : good) EXPECT_TRUE(mongodb::check_reply(bytes).ok()) << what;
  // One byte past the header's length is refused, though the message before it is well formed.
  EXPECT_FALSE(mongodb::check_reply(op_msg(1, doc) + "x").ok()) << "a byte beyond the announced length";
}

TEST(MongoReplyCheck, EveryBatchDocumentMustFitItsPlaceExactly) {
  // A batch document's own length must end exactly where the next element
  // starts (the last one's at its array's end), in a find's firstBatch and
  // a getMore's nextBatch alike, in an OP_MSG or an OP_REPLY.
  auto lying = [](int n, int which, int32_t delta, const std::string& tail = "") {
    std::vector<std::string> docs = mongo_numbered_docs(n);
    std::string& d = docs[static_cast<std::size_t>(which)];
    d = mongo_length_off(d, delta) + tail;
    return docs;
  };
  struct Case {
    const char* what;
    std::string reply;
    const char* refusal;  // the start of the refusal's text; nullptr: it passes
  };
  // Each numbered document {a: i} is 12 bytes: length 4, type 1, "a" and its NUL 2, value 4, final
  // 0. A middle one's length + 1 ends on the next element's type byte, and the last one's claims
  // 13 where 12 are left. Length - 8 gives 4, below an empty document's 5. With an extra 0 byte,
  // the document's own final 0 at byte 11 is read as an element.
  const std::vector<Case> cases = {
      {"five documents", op_msg(1, mongo_raw_cursor_document("firstBatch", mongo_numbered_docs(5), 0, "db.c")), nullptr},
      {"an empty batch", op_msg(1, mongo_raw_cursor_document("nextBatch", {}, 77, "db.c")), nullptr},
      {"the middle one's length + 1", op_msg(1, mongo_raw_cursor_document("firstBatch", lying(5, 2, 1), 0, "db.c")),
       "OP_MSG body section: cursor.firstBatch, document 2: a BSON document without its final 0 byte"},
      {"the last one's length + 1", op_msg(1, mongo_raw_cursor_document("nextBatch", lying(5, 4, 1), 0, "db.c")),
       "OP_MSG body section: cursor.nextBatch, document 4: a BSON document of 13 bytes where 12 are left"},
      {"the middle one's length - 1", op_msg(1, mongo_raw_cursor_document("firstBatch", lying(5, 2, -1), 0, "db.c")),
       "OP_MSG body section: cursor.firstBatch, document 2: a "},
      {"a length of 4", op_msg(1, mongo_raw_cursor_document("firstBatch", lying(3, 1, -8), 0, "db.c")),
       "OP_MSG body section: cursor.firstBatch, document 1: a BSON document of 4 bytes where "},
      {"a document that ends early (a 0 byte, then its final 0)",
       op_msg(1, mongo_raw_cursor_document("firstBatch", lying(3, 1, 1, std::string(1, '\0')), 0, "db.c")),
       "OP_MSG body section: cursor.firstBatch, document 1: a corrupt element at byte 11 of a BSON document"},
      {"in an OP_REPLY", op_reply(1, {mongo_raw_cursor_document("firstBatch", lying(5, 2, 1), 0, "db.c")}),
       "OP_REPLY: cursor.firstBatch, document 2: a BSON document without its final 0 byte"},
      {"a batch that is not an array",
       op_msg(1, bson_bytes([](bson_t* d) {
                bson_t cursor;
                BSON_APPEND_DOCUMENT_BEGIN(d, "cursor", &cursor);
                BSON_APPEND_UTF8(&cursor, "firstBatch", "x");
                bson_append_document_end(d, &cursor);
              })),
       "OP_MSG body section: cursor.firstBatch: of BSON type 0x02, not an array"},
      {"a batch element that is not a document",
       op_msg(1, bson_bytes([](bson_t* d) {
                bson_t cursor, batch;
                BSON_APPEND_DOCUMENT_BEGIN(d, "cursor", &cursor);
                BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
                BSON_APPEND_INT32(&batch, "0", 5);
                bson_append_array_end(&cursor, &batch);
                bson_append_document_end(d, &cursor);
              })),
       "OP_MSG body section: cursor.firstBatch: element 0 is of BSON type 0x10, not a document"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Status st = mongodb::check_reply(k.reply);
    // A null refusal means the reply must pass; otherwise only the start of the error text is
    // compared.
    if (!k.refusal) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(starts_with(st.error(), k.refusal)) << st.error();
    }
  }
}

namespace {

// The server's bytes, handed to the checking stream at most `piece` at a
// time, as a socket would.
struct ScriptedInner {
  // base comes first so that the mongoc_stream_t pointer the callbacks receive can be cast back to
  // the ScriptedInner.
  mongoc_stream_t base{};
  std::string bytes;
  // Offset of the next script byte to hand out.
  std::size_t at = 0;
  std::size_t piece = 1;
};

// Hands out at most piece bytes per call, or min_bytes when the caller demands more, so a read
// that requires a full length field completes at once. It returns -1 once the script is used up,
// failing the next read, and ignores the time-out.
ssize_t scripted_readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes, int32_t) {
  auto* in = reinterpret_cast<ScriptedInner*>(s);
  const std::size_t budget = std::max(in->piece, min_bytes);
  std::size_t moved = 0;
  for (std::size_t i = 0; i < iovcnt && moved < budget; ++i) {
    // Bounded by the buffer, the unread script and what is left of this call's budget.
    const std::size_t n = std::min({iov[i].iov_len, in->bytes.size() - in->at, budget - moved});
    std::memcpy(iov[i].iov_base, in->bytes.data() + in->at, n);
    in->at += n;
    moved += n;
  }
  return moved > 0 ? static_cast<ssize_t>(moved) : -1;
}

// Takes whatever is written.
ssize_t scripted_writev(mongoc_stream_t*, mongoc_iovec_t* iov, size_t iovcnt, int32_t) {
  // Every byte is reported as written, so writes never fail.
  std::size_t n = 0;
  for (std::size_t i = 0; i < iovcnt; ++i) n += iov[i].iov_len;
  return static_cast<ssize_t>(n);
}

// Nothing to free: the inner stream lives on read_as_driver's stack.
void scripted_destroy(mongoc_stream_t*) {}

// Writes `requests` (each in pieces of `request_piece` bytes; 0: whole),
// then reads messages from `bytes` as the driver does (the length, then the
// rest) until a read fails; returns what came through and the guard's fault.
std::pair<std::vector<std::string>, std::string> read_as_driver(const std::string& bytes, std::size_t piece,
                                                                const std::string& requests,
                                                                std::size_t request_piece = 0) {
  ScriptedInner inner;
  inner.base.readv = scripted_readv;
  inner.base.writev = scripted_writev;
  inner.base.destroy = scripted_destroy;
  inner.bytes = bytes;
  inner.piece = piece;
  mongodb::StreamGuard guard;
  // guard_stream wraps the scripted stream, and guard receives the fault text when a reply is
  // refused.
  mongoc_stream_t* s = mongodb::guard_stream(&inner.base, &guard);
  std::string sent = requests;
  // Requests go out first so the guard knows which request ids await a reply. A request_piece of 1
  // splits a request across writes.
  for (std::size_t at = 0; at < sent.size();) {
    const std::size_t n = request_piece == 0 ? sent.size() - at : std::min(request_piece, sent.size() - at);
    if (mongoc_stream_write(s, sent.data() + at, n, 1000) != static_cast<ssize_t>(n)) break;
    at += n;
  }
  std::vector<std::string> got;
  for (;;) {
    char head[4];
    // Reads as the driver does: the 4-byte length first, then exactly the rest of the message,
    // each with a 1000 ms time-out.
    if (mongoc_stream_read(s, head, 4, 4, 1000) != 4) break;
    int32_t len;
    std::memcpy(&len, head, 4);
    // A length under the 16-byte header cannot be a message, so reading stops.
    if (len < 16) break;
    std::string m(head, 4);
    m.resize(static_cast<std::size_t>(len));
    if (mongoc_stream_read(s, m.data() + 4, m.size() - 4, m.size() - 4, 1000) != static_cast<ssize_t>(m.size() - 4))
      break;
    got.push_back(m);
  }
  mongoc_stream_destroy(s);
  return {got, guard.fault};
}

bool is_hello(const std::string& cmd) { return cmd == "hello" || cmd == "isMaster" || cmd == "ismaster"; }

}  // namespace

TEST(MongoGuardedStream, AChecksumIsVerifiedAndLeftOutOfWhatTheDriverGets) {
  const std::string doc = hello_document();
  const std::string plain = op_msg(7, doc);
  // Pieces of 1 and 3 bytes split the header, the flags and the 4-byte checksum across reads; 4096
  // hands each message over whole.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // Verified, then handed over as the same message without checksum or
    // flags (its length 4 bytes less); the next message follows unchanged.
    const std::string requests = op_msg_request(7) + op_msg_request(8);
    // The second message is plain and must follow the rewritten first one unchanged.
    auto [got, fault] = read_as_driver(op_msg_flagged(7, doc, 1) + op_msg(8, hello_document()), piece, requests);
    EXPECT_EQ(fault, "");
    ASSERT_EQ(got.size(), 2u);
    // plain is the same message built with flags 0 and no checksum.
    EXPECT_EQ(got[0], plain);
    EXPECT_EQ(got[1], op_msg(8, hello_document()));
    // An optional flag bit beside the checksum: ignored, and not handed on.
    std::tie(got, fault) = read_as_driver(op_msg_flagged(7, doc, 1 | 1u << 16), piece, requests);
    EXPECT_EQ(fault, "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], plain);
    // A checksum that does not match: the driver never gets the message's end.
    std::tie(got, fault) = read_as_driver(op_msg_flagged(7, doc, 1, 1) + plain, piece, requests);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(starts_with(fault, "an OP_MSG whose checksum 0x")) << fault;
  }
}

TEST(MongoGuardedStream, OnlyRepliesToRequestsThatAwaitOnePass) {
  const std::string doc = hello_document();
  // The legacy handshake: OP_QUERY {hello: 1} on "admin.$cmd".
  auto op_query_request = [&](int32_t id) {
    // OP_QUERY body: flags 0, the 11-byte collection name with its NUL, skip 0, return count -1,
    // then the hello document.
    const std::string body = Wire().i32(0).raw(std::string("admin.$cmd\0", 11)).i32(0).i32(-1).raw(doc).b;
    // wire_message puts request id 1000 in header bytes 4 to 7; replace writes the wanted id
    // there.
    return wire_message(0, kFakeOpQuery, body).replace(4, 4, Wire().i32(id).b);
  };
  auto kill_cursors = [](int32_t id) {
    // Opcode 2007 with a zero field, a count of 1 and cursor id 77; the guard lets no reply answer
    // it.
    return wire_message(0, 2007, Wire().i32(0).i32(1).i64(77).b).replace(4, 4, Wire().i32(id).b);
  };
  struct Case {
    const char* what;
    std::string requests;
    std::size_t request_piece;  // 0: each write takes all of them
    std::string replies;
    std::size_t passed;  // replies that reach the driver
    const char* fault;   // the start of the refusal; "" when none
  };
  // An OP_MSG request accepts one OP_MSG reply, and an OP_QUERY accepts either kind. Refused: a
  // reply to another id or -1, a second reply, a reply before any request, and replies to
  // moreToCome (flag bit 1) or OP_KILL_CURSORS. passed counts replies let through before the
  // refusal.
  const std::vector<Case> cases = {
      {"the reply to the request", op_msg_request(5), 0, op_msg(5, doc), 1, ""},
      {"an OP_REPLY to an OP_MSG request", op_msg_request(5), 0, op_reply(5, {doc}), 0,
       "an OP_REPLY in answer to request 5, an OP_MSG, which only an OP_MSG answers"},
      {"an OP_REPLY to an OP_QUERY request", op_query_request(5), 0, op_reply(5, {doc}), 1, ""},
      {"an OP_MSG to an OP_QUERY request (the driver reads either there)", op_query_request(5), 0, op_msg(5, doc), 1,
       ""},
      {"an OP_REPLY to the second of two OP_MSG requests", op_msg_request(5) + op_msg_request(6), 0,
       op_msg(5, doc) + op_reply(6, {doc}), 1,
       "an OP_REPLY in answer to request 6, an OP_MSG, which only an OP_MSG answers"},
      {"a request written a byte at a time", op_msg_request(5) + op_msg_request(6), 1, op_msg(5, doc) + op_msg(6, doc),
       2, ""},
      {"two requests at once, answered in turn", op_msg_request(5) + op_msg_request(6), 0,
       op_msg(5, doc) + op_msg(6, doc), 2, ""},
      {"a reply to another request, then the right one", op_msg_request(5), 0, op_msg(12, doc) + op_msg(5, doc), 0,
       "a reply to request 12, where request 5 awaits one"},
      {"responseTo -1", op_msg_request(5), 0, op_msg(-1, doc), 0, "a reply to request -1, where request 5 awaits one"},
      {"a second reply to an answered request", op_msg_request(5), 0, op_msg(5, doc) + op_msg(5, doc), 1,
       "a reply to request 5, while no request awaits one"},
      {"a reply before any request", "", 0, op_msg(5, doc), 0, "a reply to request 5, while no request awaits one"},
      {"a reply to a request sent with moreToCome", op_msg_request(5, 1u << 1), 0, op_msg(5, doc), 0,
       "a reply to request 5, while no request awaits one"},
      {"a reply to OP_KILL_CURSORS", kill_cursors(9), 0, op_msg(9, doc), 0,
       "a reply to request 9, while no request awaits one"},
  };
  for (const Case& k : cases) {
    // Replies handed over a byte at a time and whole must give the same outcome.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(k.what) + ", replies in pieces of " + std::to_string(piece));
      auto [got, fault] = read_as_driver(k.replies, piece, k.requests, k.request_piece);
      EXPECT_EQ(got.size(), k.passed);
      EXPECT_TRUE(starts_with(fault, k.fault)) << fault;
      // starts_with with an empty prefix always holds, so this check ensures a fault appears
      // exactly when one is expected.
      EXPECT_EQ(fault.empty(), std::string(k.fault).empty()) << fault;
    }
  }
}

TEST(MongoHostileServer, AReplyToAnotherRequestFailsTheRead) {
  // The server answers every find first for another request ({a: 666}),
  // then rightly: the call fails with the malformed-reply text, retried or
  // not, and never returns the other request's rows.
  const std::string other = cursor_document("firstBatch", {bson_bytes([](bson_t* d) { BSON_APPEND_INT32(d, "a", 666); })},
                                            0, "db.c");
  for (const int32_t offset : {7, 0}) {
    for (const char* retry : {"true", "false"}) {
      // Offset 0 sends responseTo -1; offset 7 sends the find's id + 7, which the client never
      // used.
      SCOPED_TRACE(std::string(offset ? "responseTo = id + 7" : "responseTo = -1") + ", retryReads=" + retry);
      FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
        if (is_hello(cmd)) return (void)c.hello(id, op);
        if (cmd != "find") return (void)c.send(op_msg(id, ok_document()));
        // Both messages go in one send, the stray reply first with the right one directly behind
        // it.
        c.send(op_msg(offset ? id + offset : -1, other) + mongo_hostile_find_reply(id));
      });
      // With retryReads on or off, the stray reply must fail the call.
      auto r = mongodb::read_mongodb(server.uri(kMongoHostileFast + "&retryReads=" + retry), "db.c");
      // total_rows is read only when r holds rows, to show how many came back wrongly.
      ASSERT_FALSE(r.ok()) << "rows: " << r->total_rows;
      EXPECT_TRUE(starts_with(r.error(), "MongoDB find failed: malformed reply from the server: a reply to request "))
          << r.error();
    }
  }
}

TEST(MongoHostileServer, ChecksummedRepliesAreVerifiedAndUnknownFlagBitsRefused) {
  struct Case {
    const char* what;
    uint32_t flags;
    uint32_t sum_offset;
    const char* refusal;  // the start of the refusal's text; nullptr: the read works
  };
  // Bit 0 asks for a checksum, which sum_offset 1 spoils; bit 16 may be set; bits 2 and 15 are
  // reserved; bit 1 is moreToCome. Each case runs once on the hello reply and once on the find
  // reply.
  const std::vector<Case> cases = {
      {"a checksum that matches", 1, 0, nullptr},
      {"a checksum and the optional bit 16", 1 | 1u << 16, 0, nullptr},
      {"a checksum that does not match", 1, 1, "an OP_MSG whose checksum 0x"},
      {"reserved bit 2", 1u << 2, 0, "an OP_MSG with reserved flag bits set (flags 0x00000004)"},
      {"reserved bit 15 beside a checksum", 1 | 1u << 15, 0, "an OP_MSG with reserved flag bits set (flags 0x00008001)"},
      {"moreToCome", 1u << 1, 0, "an OP_MSG announcing more replies (moreToCome), which the client never allows"},
  };
  for (const Case& k : cases) {
    for (const bool on_hello : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (on_hello ? ", in the hello reply" : ", in the find reply"));
      FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
        if (is_hello(cmd)) {
          // In the hello variant only the handshake carries the flags and the find is plain; in
          // the find variant, the reverse.
          if (on_hello) c.send(op_msg_flagged(id, hello_document(), k.flags, k.sum_offset));
          else c.hello(id, op);
        } else if (cmd == "find") {
          const std::string doc = cursor_document("firstBatch", {kMongoHostileFindBatch}, 0, "db.c");
          c.send(on_hello ? op_msg(id, doc) : op_msg_flagged(id, doc, k.flags, k.sum_offset));
        } else {
          c.send(op_msg(id, ok_document()));
        }
      });
      // Port 0 would mean the fake server failed to listen, leaving the uri pointing nowhere.
      ASSERT_NE(server.port(), 0);
      // retryReads=false lets a single find decide the outcome.
      auto r = mongodb::read_mongodb(server.uri(kMongoHostileFast + "&retryReads=false"), "db.c");
      if (!k.refusal) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->total_rows, 1u);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(starts_with(r.error(), std::string("MongoDB find failed: malformed reply from the server: ") + k.refusal))
            << r.error();
      }
    }
  }
}

TEST(MongoHostileServer, ARetryEndsByTheTimeOutOfTheExchangeThatFailed) {
  // The driver retries a find once after a lost connection, a time-out or an
  // error reply; with socketTimeoutMS=1000 the whole call still ends by the
  // first find's second, never at two, nor at connectTimeoutMS (5 s) when
  // the retry's handshake goes unanswered.
  auto error_reply = [](int32_t code, const char* text) {
    // A command error reply: ok 0 with a numeric code and its message.
    return bson_bytes([&](bson_t* d) {
      BSON_APPEND_DOUBLE(d, "ok", 0.0);
      BSON_APPEND_INT32(d, "code", code);
      BSON_APPEND_UTF8(d, "errmsg", text);
    });
  };
  const std::string shutting_down = error_reply(91, "shutting down");  // ShutdownInProgress, which the driver retries
  const std::string not_primary = error_reply(10107, "not primary");    // the driver marks the server unknown and scans
  struct Case {
    const char* what;
    std::function<void(FakeConn&, int32_t)> first_find;  // what the server does with the first find
    bool works;  // the retry gets an answer and the call succeeds
    bool later_hellos_stall = false;  // after the first find, no handshake is answered
  };
  // Every failing case must end between 0.95 s and 1.8 s, so the retry cannot get a fresh 1000 ms.
  // After a close at 800 ms, only about 200 ms of the first second remain.
  std::vector<Case> cases = {
      {"never answers", [](FakeConn& c, int32_t) { c.stall(); }, false},
      {"trickles its answer, a byte every 300 ms",
       [](FakeConn& c, int32_t id) { c.trickle(mongo_hostile_find_reply(id), std::chrono::milliseconds(300)); }, false},
      {"closes the connection after 800 ms",
       [](FakeConn& c, int32_t) {
         c.wait(std::chrono::milliseconds(800));
         c.close = true;
       },
       false},
      {"answers with an error after 800 ms",
       [&](FakeConn& c, int32_t id) {
         c.wait(std::chrono::milliseconds(800));
         c.send(op_msg(id, shutting_down));
       },
       false},
      {"closes the connection after 100 ms, then no handshake",
       [](FakeConn& c, int32_t) {
         c.wait(std::chrono::milliseconds(100));
         c.close = true;
       },
       false, true},
      {"closes the connection at once (the retry is answered)", [](FakeConn& c, int32_t) { c.close = true; }, true},
  };
  // The driver (libmongoc 1.23) leaks its copy of an error reply when the
  // retry that follows finds no server; LeakSanitizer would report that.
  if (!kSanitizedBuild)
    cases.push_back({"answers NotWritablePrimary at once, then no handshake",
                     [&](FakeConn& c, int32_t id) { c.send(op_msg(id, not_primary)); }, false, true});
  std::vector<std::unique_ptr<FakeMongo>> servers;
  // Atomics cannot be moved, so each counter sits behind a unique_ptr whose address survives the
  // vector growing; n below refers to it.
  std::vector<std::unique_ptr<std::atomic<int>>> finds;
  for (const Case& k : cases) {
    finds.push_back(std::make_unique<std::atomic<int>>(0));
    std::atomic<int>& n = *finds.back();
    servers.push_back(std::make_unique<FakeMongo>(
        [&k, &n](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
          // Once a find has arrived, a case with later_hellos_stall leaves every handshake
          // unanswered, so a retry over a new connection cannot connect.
          if (is_hello(cmd) && k.later_hellos_stall && n > 0) c.stall();
          else if (is_hello(cmd)) c.hello(id, op);
          else if (cmd != "find") c.send(op_msg(id, ok_document()));
          else if (n++ == 0) k.first_find(c, id);
          else if (k.works) c.send(mongo_hostile_find_reply(id));
          else c.stall();
        }));
  }
  std::vector<std::string> errors(cases.size());
  std::vector<double> seconds(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i)
    threads.emplace_back([&, i] {
      const auto t0 = Clock::now();
      auto r = mongodb::read_mongodb(
          servers[i]->uri("socketTimeoutMS=1000&connectTimeoutMS=5000&serverSelectionTimeoutMS=3000"), "db.c");
      seconds[i] = std::chrono::duration<double>(Clock::now() - t0).count();
      errors[i] = r.ok() ? "" : r.error();
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].works) {
      EXPECT_EQ(errors[i], "");
      // Two finds show the call succeeded through the retry, not on its first attempt.
      EXPECT_EQ(finds[i]->load(), 2) << "the driver retried the find";
    } else {
      EXPECT_EQ(errors[i], "MongoDB find failed: no reply within socketTimeoutMS (1000 ms), the driver's retry included");
      EXPECT_GE(seconds[i], 0.95);
      EXPECT_LT(seconds[i], 1.8);
    }
  }
}

TEST(MongoHostileServer, AStalledWriteEndsByItsTimeOutCleanUpIncluded) {
  // In "replace" mode a failed insert drops the temporary collection; that
  // clean-up must not wait out another time-out on a server that stalls.
  FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
    // insert and drop both stall, so the clean-up after the failed insert meets the same stall.
    if (is_hello(cmd)) c.hello(id, op);
    else if (cmd == "insert" || cmd == "drop") c.stall();
    else c.send(op_msg(id, ok_document()));
  });
  const auto t0 = Clock::now();
  // Writes a frame from the test helper in replace mode with 1000 ms socket and connect time-outs.
  auto r = mongodb::write_mongodb(id_name_frame(0, 3), server.uri("socketTimeoutMS=1000&connectTimeoutMS=1000"),
                                  "db.c", "replace");
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_FALSE(r.ok());
  // The insert's failure is reported, not the clean-up's.
  EXPECT_TRUE(starts_with(r.error(), "MongoDB insert_many (final) failed: ")) << r.error();
  EXPECT_GE(seconds, 0.95);
  // Under 1.8 s shows the drop after the failed insert does not wait out a second full time-out.
  EXPECT_LT(seconds, 1.8);
}
