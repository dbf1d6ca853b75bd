// The MongoDB connector against a server that lies, stalls, trickles or
// never stops (the scripted server of fake_mongo.h, loopback only): each case
// says what the server does and what the caller must see. Malformed replies
// never reach the driver's parser (they crashed it before), in the hello
// exchange as well as in answers to commands; every call ends by its time-out
// plus slack; an endless cursor fails at the result budget.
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
#include "engine/connectors/mongodb/guarded_stream.h"
#include "engine/connectors/mongodb/reader.h"
#include "engine/connectors/mongodb/reply_check.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;
using Clock = std::chrono::steady_clock;

namespace {

// Short bounds so every case ends in well under a second or two.
const std::string kFast = "serverSelectionTimeoutMS=1500&connectTimeoutMS=600&socketTimeoutMS=600";

std::string doc_with_string_length(int32_t claimed) {
  // {"a": <string claiming `claimed` bytes holding "x">}
  Wire body;
  body.u8(0x02).raw(std::string("a\0", 2)).i32(claimed).raw(std::string("x\0", 2)).u8(0);
  return Wire().i32(static_cast<int32_t>(4 + body.b.size())).raw(body.b).b;
}

// A malformed reply built around the valid document `doc`.
struct Malformed {
  const char* what;
  std::function<std::string(int32_t id, const std::string& doc)> bytes;
  std::string reason;  // the start of the refusal's text
};

std::vector<Malformed> malformed_replies() {
  auto msg = [](int32_t id, const std::string& body) { return wire_message(id, kFakeOpMsg, body); };
  auto with_length = [](const std::string& doc, int32_t len) { return Wire().i32(len).raw(doc.substr(4)).b; };
  return {
      {"body section claiming 0x7fffffff bytes",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(0).raw(with_length(d, 0x7fffffff)).b); },
       "OP_MSG body section: a BSON document of 2147483647 bytes where"},
      {"body section of negative length",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(0).raw(with_length(d, INT32_MIN)).b); },
       "OP_MSG body section: a BSON document of -2147483648 bytes where"},
      {"body section of 4 bytes",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(0).raw(with_length(d, 4)).b); },
       "OP_MSG body section: a BSON document of 4 bytes where"},
      {"body section one byte past the message",
       [=](int32_t id, const std::string& d) {
         return msg(id, Wire().i32(0).u8(0).raw(with_length(d, static_cast<int32_t>(d.size() + 1))).b);
       },
       "OP_MSG body section: a BSON document of"},
      {"document sequence claiming 0x7fffffff bytes",
       [=](int32_t id, const std::string& d) {
         return msg(id, Wire().i32(0).u8(0).raw(d).u8(1).i32(0x7fffffff).raw(std::string("documents\0", 10)).b);
       },
       "an OP_MSG document sequence of 2147483647 bytes where 14 are left"},
      {"document sequence of negative size",
       [=](int32_t id, const std::string& d) {
         return msg(id, Wire().i32(0).u8(0).raw(d).u8(1).i32(-8).raw(std::string("documents\0", 10)).b);
       },
       "an OP_MSG document sequence of -8 bytes"},
      {"document in a sequence overrunning it",
       [=](int32_t id, const std::string& d) {
         return msg(id, Wire().i32(0).u8(0).raw(d).u8(1).i32(4 + 10 + 8).raw(std::string("documents\0", 10))
                            .i32(100).i32(0).b);
       },
       "OP_MSG document sequence: a BSON document of 100 bytes where 8 are left"},
      {"sequence identifier without its end",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(0).raw(d).u8(1).i32(7).raw("doc").b); },
       "an OP_MSG document sequence whose identifier has no end"},
      {"section of kind 2",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(2).raw(d).b); },
       "an OP_MSG section of kind 2"},
      {"no body section",
       [=](int32_t id, const std::string& d) {
         return msg(id, Wire().i32(0).u8(1).i32(static_cast<int32_t>(4 + 2 + d.size())).raw(std::string("d\0", 2)).raw(d).b);
       },
       "an OP_MSG with 0 body sections"},
      {"two body sections",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(0).raw(d).u8(0).raw(d).b); },
       "an OP_MSG with 2 body sections"},
      {"checksum flag without its four bytes",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(1).u8(0).raw(d).b); },
       "OP_MSG body section: a BSON document of"},
      {"no sections at all", [=](int32_t id, const std::string&) { return msg(id, Wire().i32(0).b); },
       "an OP_MSG of 20 bytes holds no section"},
      {"document without its final 0",
       [=](int32_t id, const std::string& d) {
         std::string bad = d;
         bad.back() = 1;
         return msg(id, Wire().i32(0).u8(0).raw(bad).b);
       },
       "OP_MSG body section: a BSON document without its final 0 byte"},
      {"string element claiming 0x7ffffff0 bytes",
       [=](int32_t id, const std::string&) {
         return msg(id, Wire().i32(0).u8(0).raw(doc_with_string_length(0x7ffffff0)).b);
       },
       "OP_MSG body section: a corrupt element at byte"},
      {"message length 0x7fffffff",
       [](int32_t id, const std::string& d) { return Wire().i32(0x7fffffff).i32(1).i32(id).i32(kFakeOpMsg).raw(d).b; },
       "a message length of 2147483647 (outside 16 to 48000000)"},
      {"message length 8", [](int32_t id, const std::string&) { return Wire().i32(8).i32(1).i32(id).i32(kFakeOpMsg).b; },
       "a message length of 8"},
      {"negative message length",
       [](int32_t id, const std::string&) { return Wire().i32(-1).i32(1).i32(id).i32(kFakeOpMsg).b; },
       "a message length of -1"},
      {"compressed message",
       [](int32_t id, const std::string& d) {
         return wire_message(id, kFakeOpCompressed, Wire().i32(kFakeOpMsg).i32(0x7fffffff).u8(2).raw(d).b);
       },
       "a compressed message, though the client offered no compression"},
      {"op code of a request",
       [](int32_t id, const std::string& d) { return wire_message(id, kFakeOpQuery, Wire().i32(0).raw(d).b); },
       "a message of op code 2004"},
      {"OP_REPLY announcing more documents than it holds",
       [](int32_t id, const std::string& d) {
         return wire_message(id, kFakeOpReply, Wire().i32(0).i64(0).i32(0).i32(5).raw(d).b);
       },
       "an OP_REPLY announcing 5 documents holds 1"},
      {"OP_REPLY announcing a negative count",
       [](int32_t id, const std::string& d) {
         return wire_message(id, kFakeOpReply, Wire().i32(0).i64(0).i32(0).i32(-1).raw(d).b);
       },
       "an OP_REPLY announcing -1 documents"},
      {"OP_REPLY document claiming 0x7fffffff bytes",
       [=](int32_t id, const std::string& d) {
         return wire_message(id, kFakeOpReply, Wire().i32(0).i64(0).i32(0).i32(1).raw(with_length(d, 0x7fffffff)).b);
       },
       "OP_REPLY: a BSON document of 2147483647 bytes"},
      {"OP_REPLY cut inside its fixed fields",
       [](int32_t id, const std::string&) { return wire_message(id, kFakeOpReply, Wire().i32(0).i64(0).b); },
       "an OP_REPLY of 28 bytes"},
  };
}

const std::string kFindBatch = bson_bytes([](bson_t* d) { BSON_APPEND_INT32(d, "a", 1); });

// The find answer of a one-document collection.
std::string good_find_reply(int32_t id) { return op_msg(id, cursor_document("firstBatch", {kFindBatch}, 0, "db.c")); }

struct Outcome {
  bool failed = false;  // the call returned its failure value
  std::string err;      // what it printed
  double seconds = 0;
};

Outcome read_through(const std::string& uri) {
  Outcome o;
  const auto t0 = Clock::now();
  sorvan_frame* h = nullptr;
  o.err = stderr_of([&] { h = sorvan_read_mongodb(uri.c_str(), "db.c"); });
  o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  o.failed = h == nullptr;
  if (h) sorvan_free_manager(h);
  return o;
}

}  // namespace

TEST(MongoHostileServer, MalformedRepliesAreRefusedBeforeTheDriverParsesThem) {
  const std::string scan = "[SorvaN Error] MongoDB Scan Failed: MongoDB find failed: malformed reply from the server: ";
  for (const Malformed& m : malformed_replies()) {
    for (const char* where : {"hello", "find"}) {
      SCOPED_TRACE(std::string(m.what) + ", in answer to " + where);
      FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
        const bool hello = cmd == "hello" || cmd == "isMaster" || cmd == "ismaster";
        if (hello && std::string(where) == "find") c.hello(id, op);
        else if (hello || cmd == "find") c.send(m.bytes(id, hello ? hello_document() : cursor_document("firstBatch", {kFindBatch}, 0, "db.c")));
        else c.send(op_msg(id, ok_document()));
      });
      ASSERT_NE(server.port(), 0);
      // (A retried read would only wait out the driver's half-second
      // rescan first; it meets the same refusal.)
      const Outcome o = read_through(server.uri(kFast + "&retryReads=false"));
      EXPECT_TRUE(o.failed);
      EXPECT_TRUE(starts_with(o.err, scan + m.reason)) << o.err;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      EXPECT_LT(o.seconds, 5.0);
    }
  }
}

TEST(MongoHostileServer, CommandsAndWritesRefuseMalformedRepliesToo) {
  const Malformed bad = malformed_replies().front();  // a body section claiming 0x7fffffff bytes
  FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
    if (cmd == "hello" || cmd == "isMaster" || cmd == "ismaster") c.hello(id, op);
    else c.send(bad.bytes(id, ok_document()));
  });
  const std::string uri = server.uri(kFast);
  const std::string why = "malformed reply from the server: " + bad.reason;
  int64_t rc = 0;
  std::string err = stderr_of([&] { rc = sorvan_execute_mongodb(uri.c_str(), "db", R"({"ping": 1})"); });
  EXPECT_EQ(rc, -100);
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_execute_mongodb error: MongoDB command failed: " + why)) << err;

  sorvan_frame* h = into_handle(id_name_frame(0, 3));
  err = stderr_of([&] { rc = sorvan_write_mongodb(h, uri.c_str(), "db.c", "append"); });
  sorvan_free_manager(h);
  EXPECT_EQ(rc, -100);
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_write_mongodb error: MongoDB insert_many (final) failed: " + why))
      << err;
}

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
         c.trickle(good_find_reply(id), std::chrono::milliseconds(50));
       },
       0.7},
      {"sends half the find answer, then nothing", "socketTimeoutMS=500",
       [](FakeConn& c, int32_t id, int32_t op, bool hello) {
         if (hello) return (void)c.hello(id, op);
         const std::string r = good_find_reply(id);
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
  auto r = mongodb::read_mongodb(server.uri(kFast), "db.c", ResultBudget(1 << 20));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "MongoDB cursor error: the result outgrew the memory budget of 1048576 bytes after "))
      << r.error();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  const std::vector<std::string> seen = server.commands();
  EXPECT_GT(std::count(seen.begin(), seen.end(), "getMore"), 10);
}

TEST(MongoHostileServer, AGoodReplyPassesTheCheckByteByByte) {
  // The same server answering well, its replies cut into single bytes: the
  // check holds messages together across reads.
  FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
    const bool hello = cmd == "hello" || cmd == "isMaster" || cmd == "ismaster";
    const std::string reply = hello ? (op == kFakeOpQuery ? op_reply(id, {hello_document()}) : op_msg(id, hello_document()))
                              : cmd == "find" ? good_find_reply(id)
                                              : op_msg(id, ok_document());
    c.trickle(reply, std::chrono::milliseconds(0));
  });
  const Outcome o = read_through(server.uri(kFast));
  EXPECT_FALSE(o.failed) << o.err;
  EXPECT_EQ(o.err, "");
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
