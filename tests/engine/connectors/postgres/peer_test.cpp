// The PostgreSQL reader (and the INSERT writer) against a fake server on 127.0.0.1 that lies,
// stalls or never stops: each case says what the server does and what the
// caller must see (the error, the call ending in bounded time, memory held
// to the budget, nothing printed).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connectors/postgres/pg_fake_server.h"
#include "engine/connectors/postgres/connection.h"
#include "engine/connectors/postgres/scan.h"
#include "engine/connectors/postgres/writer.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace sorvan::test::pgpeer {

// A COPY binary row of one int4 (or other 4-byte) field.
std::string int4_row(uint32_t v) { return be(1, 2) + field(be(v, 4)); }

// A script whose COPY answers with `copy`.
Script replying(std::vector<std::pair<std::string, uint32_t>> columns, std::function<bool(const Send&)> copy,
                std::string at_startup = "") {
  Script s;
  s.columns = std::move(columns);
  s.copy = std::move(copy);
  s.at_startup = std::move(at_startup);
  return s;
}

// The start of a binary COPY of `columns` columns.
bool start_binary_copy(const Send& send, int columns = 1) {
  return send(copy_out(columns, true) + copy_data(copy_header()));
}

int socket_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

}  // namespace sorvan::test::pgpeer

TEST(PgPeer, LyingStallingAndEndlessServers) {
  using namespace pgpeer;
  constexpr uint64_t kCap = 1 << 20;
  struct Case {
    const char* what;
    Script script;
    uint64_t cap;              // the result budget
    std::string options;       // added to the connection string
    std::string error;         // the call's error, from its start
    double seconds;            // the call ends within this
    uint64_t max_sent = 0;     // the server sent at most this (0: not checked)
  };
  const std::vector<std::pair<std::string, uint32_t>> int4 = {{"a", 23}};
  Script stalling;
  stalling.columns = int4;
  stalling.stall_before_auth = true;
  std::vector<Case> cases;
  cases.push_back({"an 8-byte field for an int4 column",
                   replying(int4,
                    [](const Send& send) {
                      return start_binary_copy(send) && send(copy_data(be(1, 2) + field(be(7, 8)))) &&
                             send(copy_data(copy_trailer()) + copy_done() + complete("COPY 1"));
                    }),
                   kCap, "",
                   "Query Execution Failed: COPY binary data: column 'a' (int4) has a field of 8 bytes, its type has 4 "
                   "(row 0)",
                   5, 0});
  cases.push_back({"a COPY of two columns for a query described with one",
                   replying(int4, [](const Send& send) { return start_binary_copy(send, 2); }),
                   kCap, "", "Query Execution Failed: COPY sent 2 columns, the statement described 1", 5, 0});
  cases.push_back({"a text COPY where binary was asked for",
                   replying(int4, [](const Send& send) { return send(copy_out(1, false)); }),
                   kCap, "", "Query Execution Failed: COPY sent text data, binary was asked for", 5, 0});
  cases.push_back({"a row count that is not the rows sent",
                   replying(int4,
                    [](const Send& send) {
                      return start_binary_copy(send) && send(copy_data(int4_row(7))) &&
                             send(copy_data(copy_trailer()) + copy_done() + complete("COPY 5"));
                    }),
                   kCap, "", "Query Execution Failed: the server reported 5 rows, 1 arrived", 5, 0});
  cases.push_back({"rows for ever",
                   replying(int4,
                    [](const Send& send) {
                      if (!start_binary_copy(send)) return false;
                      std::string batch;
                      for (int i = 0; i < 4096; ++i) batch += copy_data(int4_row(static_cast<uint32_t>(i)));
                      for (int sent = 0; sent < 100000; ++sent)  // about 6 GB: the client stops first
                        if (!send(batch)) return false;
                      return false;
                    }),
                   kCap, "", "Query Execution Failed: the result outgrew the memory budget of 1048576 bytes after ",
                   10, 64 << 20});
  // (libpq gathers what arrives in one go up to the announced length: a
  // server flooding one message is held to that length, under 2 GiB; one
  // that sends at any slower pace is stopped at the budget.)
  cases.push_back({"one message announcing 1 GiB, then its bytes a piece at a time",
                   replying(int4,
                    [](const Send& send) {
                      if (!start_binary_copy(send) || !send("d" + be(1u << 30, 4))) return false;
                      const std::string zeros(64 << 10, '\0');
                      for (int i = 0; i < 16000; ++i) {
                        if (!send(zeros)) return false;
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                      }
                      return false;
                    }),
                   kCap, "", "Query Execution Failed: a message from the server passed the memory budget of 1048576 bytes",
                   10, 64 << 20});
  cases.push_back({"a close in the middle of the rows",
                   replying(int4,
                    [](const Send& send) {
                      return start_binary_copy(send) && send(copy_data(int4_row(1))) && false;
                    }),
                   kCap, "", "Query Execution Failed: server closed the connection unexpectedly", 5, 0});
  cases.push_back({"silence before authentication",
                   stalling,
                   kCap, "connect_timeout=2", "Postgres Connection Failed: timeout expired (connect_timeout=2)", 5, 0});
  cases.push_back({"a notice at start-up and a warning before its error",
                   replying(int4,
                    [](const Send& send) {
                      return send(report('N', "WARNING", "01000", "mind the gap") +
                                  report('E', "ERROR", "22012", "division by zero"));
                    },
                    report('N', "NOTICE", "00000", "hello from the server")),
                   kCap, "", "Query Execution Failed: division by zero", 5, 0});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePgServer server(c.script);
    const auto start = std::chrono::steady_clock::now();
    Result<Frame> got = make_error(ErrorKind::Internal, "not run");
    const std::string printed = stderr_of([&] {
      got = pg::postgres_query_to_frame(server.conninfo(c.options), "SELECT a FROM t", ResultBudget(c.cap));
    });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(starts_with(got.error(), c.error)) << got.error();
    EXPECT_EQ(printed, "") << "libpq printed the server's notices";
    EXPECT_LT(took, c.seconds);
    // The COPY path never runs the query a second time.
    EXPECT_EQ(server.query_runs(), 0);
    EXPECT_LE(server.copy_runs(), 1);
    if (c.max_sent) {
      EXPECT_LT(server.sent(), c.max_sent) << "the client kept reading";
    }
  }
}

TEST(PgPeer, ConnectionsProbeForAVanishedServer) {
  using namespace pgpeer;
  // A server that vanished sends nothing, not even a reset: keep-alive
  // probes and a TCP user time-out find it. Ours are the defaults; the
  // connection string's own values win.
  FakePgServer server(Script{});
  struct Case {
    std::string options;
    int keepalive, idle, interval, count, user_timeout;
  };
  for (const Case& c : std::vector<Case>{
           {"", 1, 30, 10, 3, 60000},
           {"keepalives_idle=7 keepalives_interval=2 keepalives_count=9 tcp_user_timeout=1234", 1, 7, 2, 9, 1234},
           {"keepalives=0 tcp_user_timeout=0", 0, -2, -2, -2, 0}}) {
    auto conn = pg::open_postgres_connection(server.conninfo(c.options));
    ASSERT_TRUE(conn.ok()) << conn.error();
    const int fd = PQsocket(conn->get());
    EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive) << c.options;
    if (c.idle != -2) {
      EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle) << c.options;
      EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval) << c.options;
      EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count) << c.options;
    }
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout) << c.options;
  }
}

TEST(PgPeer, AnInsertWhoseServerClosesMidwayFailsAtTheFirstUnansweredRow) {
  using namespace pgpeer;
  // Rows answered in batches of 512: the server answers the first batch,
  // then closes at the 700th execution, inside the second.
  struct Case {
    int close_at;
    const char* error;
  };
  const Case cases[] = {
      {0, nullptr},
      {700, "Insert failed at row 512: server closed the connection unexpectedly"},
      {1, "Insert failed at row 0: server closed the connection unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.close_at);
    Script s;
    s.columns = {{"a", 23}};
    s.close_at_run = c.close_at;
    FakePgServer server(std::move(s));
    const auto start = std::chrono::steady_clock::now();
    auto w = sorvan::pg::write_frame_to_postgres(server.conninfo(), id_name_frame(0, 2000), "t", "upsert", {"id"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (!c.error) {
      ASSERT_TRUE(w.ok()) << w.error();
      EXPECT_EQ(*w, 2000u);
      EXPECT_EQ(server.query_runs(), 2000);
      continue;
    }
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(starts_with(w.error(), c.error)) << w.error();
  }
}
