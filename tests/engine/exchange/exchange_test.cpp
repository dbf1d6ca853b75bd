#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/exchange/client.h"
#include "engine/exchange/server.h"
#include "engine/io/socket.h"
#include "test_util.h"

namespace sorvan::exchange {
namespace {

Frame two_block_frame(int64_t first) {
  Frame f = empty_frame();
  Column s = make_text_column({"a", "b"});
  s.validity.emplace(std::initializer_list<uint8_t>{1, 0});
  EXPECT_TRUE(add_block(f, make_block({"n", "s"}, {make_i64_column(std::vector<int64_t>{first, 2}), std::move(s)})).ok());
  EXPECT_TRUE(add_block(f, make_block({"n", "s"}, {make_i64_column(std::vector<int64_t>{}), make_text_column({})})).ok());
  EXPECT_TRUE(add_block(f, make_block({"n", "s"}, {make_i64_column(std::vector<int64_t>{3}), make_text_column({"c"})})).ok());
  return f;
}

// The global server, started on a free port for one test and stopped after it.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ExchangeServer::global().stop();
    ASSERT_TRUE(ExchangeServer::global().start(0, options_).ok());
    port_ = ExchangeServer::global().port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { ExchangeServer::global().stop(); }
  Result<Frame> fetch(const std::string& name, FetchOptions o = {}) { return fetch_frame("127.0.0.1", port_, name, o); }

  ServerOptions options_;
  uint16_t port_ = 0;
};

TEST_F(Exchange, FetchReturnsTheRegisteredRowsBlockForNonEmptyBlock) {
  ASSERT_TRUE(ExchangeServer::global().register_frame("sales", two_block_frame(1)).ok());
  auto f = fetch("sales");
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->blocks.size(), 2u) << "the empty block is not sent back";
  EXPECT_EQ(f->schema->column_names, (std::vector<std::string>{"n", "s"}));
  EXPECT_EQ(f->total_rows, 3u);
  EXPECT_EQ(test::i64_values(f->blocks[0].columns[0]), (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(f->blocks[0].columns[1].validity);
  EXPECT_EQ((*f->blocks[0].columns[1].validity)[1], 0);
  EXPECT_EQ(test::text_values(f->blocks[1].columns[1]), (std::vector<std::string>{"c"}));

  // A new registration under the name replaces the frame; names are exact.
  ASSERT_TRUE(ExchangeServer::global().register_frame("sales", two_block_frame(42)).ok());
  auto g = fetch("sales");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->blocks[0].columns[0].value_at<int64_t>(0), 42);
  auto other_case = fetch("Sales");
  ASSERT_FALSE(other_case.ok());
  EXPECT_EQ(other_case.error(), "Flight: dataset 'Sales' not found on server");
}

TEST_F(Exchange, NamesOutsideTheServedLengthsAreNotFound) {
  const std::string long_name(4097, 'n');
  for (const std::string& name : {std::string(), long_name}) {
    ASSERT_TRUE(ExchangeServer::global().register_frame(name, two_block_frame(1)).ok());
    auto f = fetch(name);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "Flight: dataset '" + name + "' not found on server");
  }
  const std::string longest(4096, 'm');
  ASSERT_TRUE(ExchangeServer::global().register_frame(longest, two_block_frame(1)).ok());
  EXPECT_TRUE(fetch(longest).ok());
}

TEST_F(Exchange, FrameWithoutBlocksFetchesAsEmptyFrame) {
  ASSERT_TRUE(ExchangeServer::global().register_frame("nothing", empty_frame()).ok());
  auto f = fetch("nothing");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_TRUE(f->blocks.empty());
  EXPECT_TRUE(f->schema->column_names.empty());
}

TEST_F(Exchange, StartStopAndRestartKeepTheDatasets) {
  ASSERT_TRUE(ExchangeServer::global().register_frame("kept", two_block_frame(7)).ok());
  Status again = ExchangeServer::global().start(0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Arrow Flight server is already running");
  ExchangeServer::global().stop();
  ExchangeServer::global().stop();
  EXPECT_FALSE(ExchangeServer::global().running());
  // Stop waits for the listener, so the same port binds again at once.
  ASSERT_TRUE(ExchangeServer::global().start(port_).ok());
  auto f = fetch("kept");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->blocks[0].columns[0].value_at<int64_t>(0), 7);
}

TEST_F(Exchange, BindFailureNamesThePort) {
  auto taken = net::listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  const uint16_t p = *net::local_port(taken->fd());
  ExchangeServer::global().stop();
  Status st = ExchangeServer::global().start(p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Flight bind failed on port " + std::to_string(p) + ": Address already in use (os error 98)");
  EXPECT_FALSE(ExchangeServer::global().running());
}

// The listening socket is bound to the loopback address only.
TEST_F(Exchange, ListensOnLoopbackOnly) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  bool found = false;
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port_);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state != "0A" || local.size() < 13 || local.substr(9) != want) continue;
    EXPECT_EQ(local.substr(0, 8), "0100007F") << line;
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(Exchange, ConnectFailureAndUnknownDataset) {
  auto refused = fetch_frame("127.0.0.1", 1, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Flight connect failed to 127.0.0.1:1: Connection refused (os error 111)");
  auto unknown = fetch("never registered");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Flight: dataset 'never registered' not found on server");
}

// Requests the server refuses get a zero length; a name that is not UTF-8
// gets the connection closed.
TEST_F(Exchange, RefusedRequestsAnswerZeroOrClose) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string zero(8, '\0');
  const Case cases[] = {
      {std::string("\0\0\0\0", 4), zero},
      {std::string("\x01\x10\0\0", 4), zero},  // 4097
      {std::string("\x02\0\0\0\xC3\x28", 6), ""},
      {std::string("\x03\0\0\0abc", 7), zero},
  };
  for (const Case& c : cases) {
    auto s = net::connect_tcp("127.0.0.1", port_, 2000, 2000);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(net::send_all(s->fd(), c.request.data(), c.request.size()).ok());
    std::string got;
    char buf[64];
    for (;;) {
      auto k = net::recv_some(s->fd(), buf, sizeof buf);
      ASSERT_TRUE(k.ok()) << k.error();
      if (*k == 0) break;
      got.append(buf, *k);
    }
    EXPECT_EQ(got, c.reply);
  }
}

class SlowClients : public Exchange {
 protected:
  SlowClients() {
    options_.io_timeout_ms = 300;
    options_.max_connections = 2;
  }
};

TEST_F(SlowClients, SilentClientIsDroppedWhileOthersAreServed) {
  ASSERT_TRUE(ExchangeServer::global().register_frame("d", two_block_frame(5)).ok());
  auto silent = net::connect_tcp("127.0.0.1", port_, 2000, 5000);
  ASSERT_TRUE(silent.ok());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(fetch("d").ok()) << "served beside the silent client";
  char b;
  auto k = net::recv_some(silent->fd(), &b, 1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(*k, 0u) << "the server closed the silent connection";
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
}

// A longer time-out than SlowClients: the refused request must arrive while
// the two silent connections are still held, even on a busy machine.
class CappedClients : public SlowClients {
 protected:
  CappedClients() { options_.io_timeout_ms = 4000; }
};

TEST_F(CappedClients, ConnectionsAboveTheCapAreClosed) {
  ASSERT_TRUE(ExchangeServer::global().register_frame("d", two_block_frame(5)).ok());
  auto a = net::connect_tcp("127.0.0.1", port_, 2000, 5000);
  auto b = net::connect_tcp("127.0.0.1", port_, 2000, 5000);
  ASSERT_TRUE(a.ok() && b.ok());
  // The server takes the two silent connections in on its own time: until it
  // has, a request may still be served, so ask again until one is refused.
  const auto held_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  auto refused = fetch("d");
  while (refused.ok() && std::chrono::steady_clock::now() < held_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    refused = fetch("d");
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Flight read payload_len: ")) << refused.error();
  // Once the silent ones time out there is room again.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < give_up) {
    served = fetch("d").ok();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

TEST(ExchangeClient, ServerThatNeverRepliesTimesOut) {
  auto mute = net::listen_tcp("127.0.0.1", 0);  // the kernel accepts; nobody answers
  ASSERT_TRUE(mute.ok());
  FetchOptions o;
  o.io_timeout_ms = 200;
  auto f = fetch_frame("127.0.0.1", *net::local_port(mute->fd()), "x", o);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "Flight read payload_len: receive timed out");
}

// Replies read from memory: lengths the reply cannot back.
TEST(ExchangeClient, RepliesThatLieAboutTheirLength) {
  auto reply_of = [](uint64_t len, std::string body) {
    std::string r(8, '\0');
    std::memcpy(r.data(), &len, 8);
    return r + body;
  };
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {std::string(5, '\0'), "Flight read payload_len: connection closed after 5 of 8 bytes"},
      {reply_of(0, ""), "Flight: dataset 'x' not found on server"},
      {reply_of(uint64_t{1} << 40, ""), "Flight read payload: the server announces 1099511627776 bytes, above the limit of 1048576"},
      {reply_of(100, "0123456789"), "Flight read payload: connection closed after 10 of 100 bytes"},
      {reply_of(4, "abcd"), "IPC reader init: message at byte 0 announces 1684234849 bytes of metadata, 0 remain"},
  };
  for (const Case& c : cases) {
    std::size_t at = 0;
    ReadSome read = [&](void* buf, std::size_t n) -> Result<std::size_t> {
      const std::size_t k = std::min(n, c.reply.size() - at);
      std::memcpy(buf, c.reply.data() + at, k);
      at += k;
      return k;
    };
    auto f = read_reply(read, "x", 1 << 20);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), c.error);
  }
}

}  // namespace
}  // namespace sorvan::exchange
