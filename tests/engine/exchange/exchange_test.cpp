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
#include "engine/exchange/stream_framing.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/io/socket.h"
#include "formats/arrow/ipc_fixture.h"
#include "hostile_peers.h"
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
  const std::vector<test::Listener> listeners = test::tcp_listeners(port_);
  for (const test::Listener& l : listeners) EXPECT_EQ(l.address, "0100007F") << l.line;
  EXPECT_FALSE(listeners.empty());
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

// A frame of n rows (ids 0..n-1): its stream takes about 8 bytes a row.
Frame id_rows(int64_t n) {
  std::vector<int64_t> ids(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = i;
  Frame f = empty_frame();
  EXPECT_TRUE(add_block(f, make_block({"id"}, {make_i64_column(ids)})).ok());
  return f;
}

std::string stream_of(const Frame& f) {
  auto bytes = frame_to_ipc_bytes(f);
  EXPECT_TRUE(bytes.ok());
  return test::bytes_text(*bytes);
}


// Clients that trickle, stall, lie or never read, against the exchange
// server: what each receives before the server closes, and how soon.
class ExchangeServerPeers : public Exchange {
 protected:
  ExchangeServerPeers() {
    options_.io_timeout_ms = test::kPeerWindowMs;
    options_.max_connections = 2;
  }
};

TEST_F(ExchangeServerPeers, EachClientEndsWithinAWindow) {
  ASSERT_TRUE(ExchangeServer::global().register_frame("d", two_block_frame(5)).ok());
  const Frame big = id_rows(4 << 20);  // a 32 MiB stream: more than the socket buffers hold
  ASSERT_TRUE(ExchangeServer::global().register_frame("big", big).ok());
  const std::string d_reply = test::le_bytes<uint64_t>(stream_of(two_block_frame(5)).size()) +
                              stream_of(two_block_frame(5));
  const std::string zero(8, '\0');
  struct Row {
    const char* what;
    std::function<void(int fd)> act;  // runs beside the reading, until the connection ends
    int read_after_ms;                // the client reads only then
    std::string reply;                // what it receives before the close
    bool waits;                       // the server closes only after a window
  };
  const Row rows[] = {
      {"sends nothing", [](int) {}, 0, "", true},
      {"trickles its name", [](int fd) { test::trickle(fd, test::le_bytes<uint32_t>(100) + std::string(100, 'n'), 50); },
       0, "", true},
      {"stalls after the length", [](int fd) { test::put_bytes(fd, test::le_bytes<uint32_t>(5)); }, 0, "", true},
      {"length 4097", [](int fd) { test::put_bytes(fd, test::le_bytes<uint32_t>(4097)); }, 0, zero, false},
      {"length 0", [](int fd) { test::put_bytes(fd, test::le_bytes<uint32_t>(0) + "abc"); }, 0, zero, false},
      {"name not UTF-8", [](int fd) { test::put_bytes(fd, test::le_bytes<uint32_t>(2) + "\xC3("); }, 0, "", false},
      {"a real request", [](int fd) { test::put_bytes(fd, test::le_bytes<uint32_t>(1) + "d"); }, 0, d_reply, false},
      {"a real request, then a flood", [](int fd) {
         test::put_bytes(fd, test::le_bytes<uint32_t>(1) + "d");
         test::send_forever(fd, std::string(65536, 'z'));
       }, 0, d_reply, false},
  };
  test::CallWatch rss;
  for (const Row& r : rows) {
    test::BusyClient c(port_, r.act);
    ASSERT_TRUE(c.ok()) << r.what;
    const auto t0 = test::PeerClock::now();
    const std::string got = test::read_to_end(c.fd(), test::kPeerWindowMs + test::kPeerSlackMs);
    const int64_t took = test::ms_since(t0);
    EXPECT_EQ(got, r.reply) << r.what;
    EXPECT_LT(took, test::kPeerWindowMs + test::kPeerSlackMs) << r.what << ": the server did not close";
    if (r.waits) {
      EXPECT_GE(took, test::kPeerWindowMs - 50) << r.what;
    }
  }
  // A client that asks for 32 MiB and never reads: the server gives up after
  // a window without progress and closes; what had fit in the buffers is all
  // the client finds.
  {
    test::BusyClient c(port_, [](int fd) { test::put_bytes(fd, test::le_bytes<uint32_t>(3) + "big"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * test::kPeerWindowMs));
    const auto t0 = test::PeerClock::now();
    const std::string got = test::read_to_end(c.fd(), test::kPeerSlackMs);
    EXPECT_LT(test::ms_since(t0), test::kPeerSlackMs) << "the server still held the connection";
    EXPECT_GT(got.size(), 8u);
    EXPECT_LT(got.size(), 8 + (std::size_t{32} << 20));
  }
  EXPECT_LT(rss.grown(), uint64_t{64} << 20);
  // The server still serves.
  auto small = fetch("d");
  ASSERT_TRUE(small.ok()) << small.error();
  // A client that reads gets all 32 MiB (the receiving buffer passes from the
  // allocator to a mapping on the way). A busy machine can pause this reader
  // for longer than the short window above, so the server it reads from
  // allows a long one.
  ExchangeServer::global().stop();
  ServerOptions patient = options_;
  patient.io_timeout_ms = 20000;
  ASSERT_TRUE(ExchangeServer::global().start(port_, patient).ok());
  auto all = fetch("big");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->total_rows, uint64_t{4} << 20);
  EXPECT_EQ(all->blocks.back().columns[0].value_at<int64_t>(all->blocks.back().rows - 1), (int64_t{4} << 20) - 1);
}

// Three hundred clients that each send a byte a second hold no slot: a real
// request beside them is answered at once, though only two are answered at
// a time and every slow one is still connected (the window is long).
class ExchangeCrowd : public Exchange {
 protected:
  ExchangeCrowd() {
    options_.io_timeout_ms = 20000;
    options_.max_connections = 2;
  }
};

TEST_F(ExchangeCrowd, ARealClientIsServedBeside300SlowOnes) {
  test::allow_descriptors(4096);
  ASSERT_TRUE(ExchangeServer::global().register_frame("d", two_block_frame(5)).ok());
  test::SlowCrowd crowd(port_, 300, test::le_bytes<uint32_t>(4000), "slow");
  ASSERT_EQ(crowd.connected(), 300u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // every slow client has sent twice
  FetchOptions o;
  o.io_timeout_ms = 2000;
  const auto t0 = test::PeerClock::now();
  auto f = fetch("d", o);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_LT(test::ms_since(t0), 1500);
  EXPECT_EQ(crowd.closed_by_server(), 0u);
}

// Servers that stall, trickle, lie about lengths, send junk or never stop,
// against the client: the error each fetch ends with, within one window of
// its time-out; the memory it holds stays in line with what arrived.
TEST(ExchangeClient, EachFakeServerEndsTheFetchWithItsLine) {
  const std::string stream = stream_of(two_block_frame(3));
  const std::string steady = stream_of(id_rows(1500));  // about 12 KiB
  const uint64_t kGiB = uint64_t{1} << 30;
  using test::le_bytes;
  struct Row {
    const char* what;
    std::function<void(int fd)> reply;  // after the request was read
    std::string error;                  // empty: the fetch succeeds
    bool waits;                         // ends only after a window
  };
  const Row rows[] = {
      {"silent", test::wait_for_close, "Flight read payload_len: receive timed out", true},
      {"trickles the payload",
       [&](int fd) {
         test::put_bytes(fd, le_bytes<uint64_t>(stream.size()));
         test::trickle(fd, stream, 20);
       },
       "Flight read payload: receive timed out", true},
      {"announces 2^63",
       [](int fd) {
         test::put_bytes(fd, le_bytes<uint64_t>(uint64_t{1} << 63));
         test::wait_for_close(fd);
       },
       "Flight read payload: the server announces 9223372036854775808 bytes, above the limit of 4294967296", false},
      {"announces 2 GiB, sends nothing",
       [&](int fd) {
         test::put_bytes(fd, le_bytes<uint64_t>(2 * kGiB));
         test::wait_for_close(fd);
       },
       "Flight read payload: receive timed out", true},
      {"announces 1 GiB, sends zeros for ever",
       [&](int fd) {
         test::put_bytes(fd, le_bytes<uint64_t>(kGiB));
         test::send_forever(fd, std::string(65536, '\0'));
       },
       "IPC stream: 1073741820 bytes follow its end at byte 4", false},
      {"announces 1 GiB, sends 0xAB for ever",
       [&](int fd) {
         test::put_bytes(fd, le_bytes<uint64_t>(kGiB));
         test::send_forever(fd, std::string(65536, '\xAB'));
       },
       "IPC reader init: message at byte 0 announces 2880154539 bytes of metadata, 1073741820 remain", false},
      {"announces 100 MiB of metadata",
       [&](int fd) {
         test::put_bytes(fd, le_bytes<uint64_t>(kGiB) + le_bytes<uint32_t>(0xFFFFFFFFu) +
                                 le_bytes<uint32_t>(100u << 20));
         test::send_forever(fd, std::string(65536, '\x01'));
       },
       "IPC reader init: message at byte 0 announces 104857600 bytes of metadata, above the limit of 67108864",
       false},
      {"bytes after the stream, inside the payload",
       [&](int fd) {
         test::put_bytes(fd, le_bytes<uint64_t>(stream.size() + 5) + stream + "junk!");
         test::wait_for_close(fd);
       },
       "IPC stream: 5 bytes follow its end at byte " + std::to_string(stream.size()), false},
      {"bytes after the payload",
       [&](int fd) {
         test::put_bytes(fd, le_bytes<uint64_t>(stream.size()) + stream + "more");
         test::wait_for_close(fd);
       },
       "Flight read payload: the server sends more than the " + std::to_string(stream.size()) +
           " bytes it announced",
       false},
      {"closes inside the payload",
       [&](int fd) { test::put_bytes(fd, le_bytes<uint64_t>(stream.size()) + stream.substr(0, 100)); },
       "Flight read payload: connection closed after 100 of " + std::to_string(stream.size()) + " bytes", false},
      {"slow but steady: 512 bytes every 50 ms, over several windows",
       [&](int fd) {
         const std::string all = le_bytes<uint64_t>(steady.size()) + steady;
         for (std::size_t at = 0; at < all.size(); at += 512) {
           if (!test::put_bytes(fd, std::string_view(all).substr(at, 512))) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
       },
       "", false},
  };
  test::CallWatch rss;
  for (const Row& r : rows) {
    test::HostilePeer server([&](int fd) {
      uint32_t n = 0;
      if (!net::recv_exact(fd, &n, 4).ok() || !test::get_bytes(fd, n)) return;
      r.reply(fd);
    });
    ASSERT_TRUE(server.ok());
    FetchOptions o;
    o.io_timeout_ms = test::kPeerWindowMs;
    o.max_bytes = std::size_t{4} << 30;
    const auto t0 = test::PeerClock::now();
    auto f = fetch_frame("127.0.0.1", server.port(), "x", o);
    const int64_t took = test::ms_since(t0);
    if (r.error.empty()) {
      ASSERT_TRUE(f.ok()) << r.what << ": " << f.error();
      EXPECT_EQ(f->total_rows, 1500u) << r.what;
      EXPECT_GT(took, 2 * test::kPeerWindowMs) << r.what << ": the transfer spans windows";
    } else {
      ASSERT_FALSE(f.ok()) << r.what;
      EXPECT_EQ(f.error(), r.error) << r.what;
      EXPECT_LT(took, test::kPeerWindowMs + test::kPeerSlackMs) << r.what;
      if (r.waits) {
        EXPECT_GE(took, test::kPeerWindowMs - 50) << r.what;
      }
    }
  }
  EXPECT_LT(rss.grown(), uint64_t{64} << 20);
}

// Replies read from memory (the reader the fuzz target drives).
TEST(ExchangeClient, RepliesThatLieAboutTheirLength) {
  auto reply_of = [](uint64_t len, std::string body) { return test::le_bytes(len) + body; };
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {std::string(5, '\0'), "Flight read payload_len: connection closed after 5 of 8 bytes"},
      {reply_of(0, ""), "Flight: dataset 'x' not found on server"},
      {reply_of(uint64_t{1} << 40, ""), "Flight read payload: the server announces 1099511627776 bytes, above the limit of 1048576"},
      {reply_of(100, ""), "Flight read payload: connection closed after 0 of 100 bytes"},
      {reply_of(100, "0123456789"), "IPC reader init: message at byte 0 announces 858927408 bytes of metadata, 96 remain"},
      {reply_of(4, "abcd"), "IPC reader init: message at byte 0 announces 1684234849 bytes of metadata, 0 remain"},
      {reply_of(6, std::string(6, '\xFF')), "IPC reader init: truncated message prefix at byte 0"},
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

// Streams whose rows cost (nearly) no bytes: a Null column is refused at its
// schema; Bool batches, a bit a row on the wire and a byte decoded, are held
// to one budget for the whole stream (the fetch's max_bytes).
TEST(ExchangeClient, RepliesThatDecodeBeyondTheirBytes) {
  auto fetch_from_memory = [](const std::vector<uint8_t>& stream, std::size_t max_bytes) {
    const std::string reply = test::le_bytes<uint64_t>(stream.size()) + test::bytes_text(stream);
    std::size_t at = 0;
    ReadSome read = [&](void* buf, std::size_t n) -> Result<std::size_t> {
      const std::size_t k = std::min(n, reply.size() - at);
      std::memcpy(buf, reply.data() + at, k);
      at += k;
      return k;
    };
    return read_reply(read, "x", max_bytes);
  };
  const std::vector<uint8_t> nulls = test::null_rows_stream(6, 100000000);
  auto n = fetch_from_memory(nulls, 0);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "IPC reader init: column 'x' has the Arrow type Null, which no column type holds");

  Frame bools = empty_frame();
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(add_block(bools, make_block({"b"}, {make_bool_column(std::vector<uint8_t>(500000, 1))})).ok());
  auto stream = frame_to_ipc_bytes(bools);
  ASSERT_TRUE(stream.ok());
  ASSERT_LT(stream->size(), std::size_t{300000});
  ASSERT_TRUE(fetch_from_memory(*stream, 2000000 + 4 * block_record_bytes({"b"}) + 4096).ok());
  auto over = fetch_from_memory(*stream, 1 << 20);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(test::starts_with(over.error(), "IPC read batch: record batch of 500000 rows at byte ")) << over.error();
  EXPECT_NE(over.error().find("past its memory budget of 1048576 bytes"), std::string::npos) << over.error();
}

// A reply whose text is not valid UTF-8 arrives repaired, with one line per
// column counting the rows over the whole stream; a reply that fails says
// only why it failed.
TEST(ExchangeClient, RepairedTextIsReportedOncePerColumn) {
  std::vector<uint8_t> stream;
  test::append_message(stream, test::one_field_schema(5 /* Utf8 */));
  test::append_text_batch(stream, {"\xFF\xFE", "ok"});
  test::append_text_batch(stream, {"\xC3", "\xED\xA0\x80"});
  test::append_end(stream);
  auto read_from_memory = [](const std::vector<uint8_t>& s, std::size_t max_bytes) {
    const std::string reply = test::le_bytes<uint64_t>(s.size()) + test::bytes_text(s);
    std::size_t at = 0;
    ReadSome read = [reply, at](void* buf, std::size_t n) mutable -> Result<std::size_t> {
      const std::size_t k = std::min(n, reply.size() - at);
      std::memcpy(buf, reply.data() + at, k);
      at += k;
      return k;
    };
    return read_reply(read, "x", max_bytes);
  };
  std::string err;
  auto f = test::captured(err, [&] { return read_from_memory(stream, 1 << 20); });
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->total_rows, 4u);
  EXPECT_EQ(test::text_values(f->blocks[1].columns[0]), (std::vector<std::string>{"\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}));
  EXPECT_EQ(err, "[SorvaN Flight] IPC column 'x': 3 values were not valid UTF-8 and were repaired (U+FFFD)\n");

  auto over = test::captured(err, [&] { return read_from_memory(stream, 400); });
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(err, "");
}

// Received bytes keep what arrived however their storage grows: through the
// allocator, into a mapping, and on from mapped sizes that are not whole huge
// pages (a mapping advised only in part would no longer grow in place).
TEST(ExchangeArrivingBytes, GrowingKeepsTheBytes) {
  ArrivingBytes b;
  std::size_t filled = 0;
  auto fill_to = [&](std::size_t n) {
    for (; filled < n; ++filled) b.data()[filled] = static_cast<uint8_t>(filled * 7 + filled / 4099);
    b.resize(n);
  };
  for (std::size_t size : {std::size_t{1000}, std::size_t{5} << 20, std::size_t{27930624}, std::size_t{41889840},
                           std::size_t{100} << 20}) {
    b.reserve(size);
    ASSERT_GE(b.capacity(), size);
    fill_to(size);
  }
  bool same = true;
  for (std::size_t i = 0; i < filled && same; ++i) same = b.data()[i] == static_cast<uint8_t>(i * 7 + i / 4099);
  EXPECT_TRUE(same);
  ArrivingBytes moved = std::move(b);
  EXPECT_EQ(moved.size(), filled);
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace
}  // namespace sorvan::exchange
