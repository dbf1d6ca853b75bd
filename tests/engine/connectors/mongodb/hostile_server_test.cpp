// The MongoDB connector against a server that stalls, trickles or never
// stops (the scripted server of fake_mongo.h, loopback only): each case says
// what the server does and what the caller must see. Every call ends by its
// time-out plus slack; an endless cursor fails at the result budget; the
// reply check passes well-formed messages. (Malformed replies, refused
// before the driver parses them, are tested through the exports in
// tests/capi/mongodb_test.cpp.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "capi/helper.h"
#include "connectors/mongodb/fake_mongo.h"
#include "connectors/mongodb/hostile_replies.h"
#include "engine/connectors/mongodb/guarded_stream.h"
#include "engine/connectors/mongodb/reader.h"
#include "engine/connectors/mongodb/reply_check.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;
using Clock = std::chrono::steady_clock;

namespace {

// The keep-alive settings of the client's end of a connection the fake
// server accepted on `server_fd`.
struct KeepAlive {
  bool found = false;
  int keepalive = 0, idle = 0, interval = 0, probes = 0;
  unsigned user_timeout = 0;
};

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
    const int fd = std::atoi(e->d_name);
    sockaddr_in mine{}, theirs{};
    socklen_t a = sizeof mine, b = sizeof theirs;
    if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 || mine.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0)
      continue;
    if (mine.sin_port != peer.sin_port || theirs.sin_port != local.sin_port) continue;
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
    std::function<void(FakeConn&, int32_t, int32_t, bool hello)> serve;
    double bound;  // the time-out that must end the call, in seconds
  };
  KeepAlive keepalive;
  const std::vector<Case> cases = {
      {"never answers the find", "socketTimeoutMS=500",
       [&](FakeConn& c, int32_t id, int32_t op, bool hello) {
         if (hello) return (void)c.hello(id, op);
         keepalive = client_keepalive(c.fd());
         c.stall();
       },
       0.5},
      {"trickles the find answer, a byte every 50 ms", "socketTimeoutMS=700",
       [](FakeConn& c, int32_t id, int32_t op, bool hello) {
         if (hello) return (void)c.hello(id, op);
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
         c.trickle(op == kFakeOpQuery ? op_reply(id, {hello_document()}) : op_msg(id, hello_document()),
                   std::chrono::milliseconds(50));
       },
       0.5},
  };
  // Side by side, each against its own server.
  std::vector<std::unique_ptr<FakeMongo>> servers;
  for (const Case& k : cases)
    servers.push_back(std::make_unique<FakeMongo>(
        [&k](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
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
    EXPECT_GE(seconds[i], cases[i].bound * 0.9);
    EXPECT_LT(seconds[i], cases[i].bound + 5.0);
  }
  servers.clear();  // (joins the servers' threads, the one that looked at the socket too)
  // The connection the stalled find went over keeps itself alive.
  ASSERT_TRUE(keepalive.found);
  EXPECT_NE(keepalive.keepalive, 0);
  EXPECT_EQ(keepalive.idle, mongodb::kKeepAliveIdleS);
  EXPECT_EQ(keepalive.interval, mongodb::kKeepAliveIntervalS);
  EXPECT_EQ(keepalive.probes, mongodb::kKeepAliveProbes);
  EXPECT_EQ(keepalive.user_timeout, mongodb::kUserTimeoutMs);
}

TEST(MongoHostileServer, AnEndlessCursorFailsAtTheBudget) {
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
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  const std::vector<std::string> seen = server.commands();
  EXPECT_GT(std::count(seen.begin(), seen.end(), "getMore"), 10);
}

TEST(MongoReplyCheck, WellFormedMessagesPass) {
  const std::string doc = hello_document();
  const std::vector<std::pair<const char*, std::string>> good = {
      {"OP_MSG", op_msg(1, doc)},
      {"OP_MSG with a checksum", wire_message(1, kFakeOpMsg, Wire().i32(1).u8(0).raw(doc).i32(0).b)},
      {"OP_MSG with a document sequence",
       wire_message(1, kFakeOpMsg,
                    Wire().i32(0).u8(1).i32(static_cast<int32_t>(4 + 10 + 2 * doc.size())).raw(std::string("documents\0", 10))
                        .raw(doc).raw(doc).u8(0).raw(doc).b)},
      {"OP_REPLY", op_reply(1, {doc, doc})},
      {"OP_REPLY without documents", op_reply(1, {})},
  };
  for (const auto& [what, bytes] : good) EXPECT_TRUE(mongodb::check_reply(bytes).ok()) << what;
  EXPECT_FALSE(mongodb::check_reply(op_msg(1, doc) + "x").ok()) << "a byte beyond the announced length";
}
