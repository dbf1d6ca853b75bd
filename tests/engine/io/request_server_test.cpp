// The request server: requests read by its loop, answered on handler
// threads, replies sent by its loop; failures of one request end only its
// connection; slow connections give way to new ones.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "engine/io/request_server.h"
#include "engine/io/socket.h"
#include "hostile_peers.h"

namespace sorvan::test {
namespace {

// A line of at most 64 bytes, answered with itself. The first byte picks a
// misbehaviour: '#' is answered at once, '?' throws while arriving, '!'
// throws while answered, '~' waits for `release` before answering.
class LineRequest final : public net::Request {
 public:
  explicit LineRequest(std::atomic<bool>* release) : release_(release) {}
  std::span<uint8_t> space() override { return {buf_ + got_, 1}; }
  net::Step received(std::size_t n) override {
    got_ += n;
    const char c = static_cast<char>(buf_[got_ - 1]);
    if (buf_[0] == '#') return net::Step::reply(net::Reply().add(std::vector<uint8_t>{'e', 'a', 'r', 'l', 'y'}));
    if (buf_[0] == '?') throw std::bad_alloc();
    if (c == '\n') return net::Step::ready();
    if (got_ == sizeof buf_) return net::Step::close();
    return net::Step::more();
  }
  net::Step cut_short() override { return net::Step::reply(net::Reply().add(std::vector<uint8_t>{'c', 'u', 't'})); }
  net::Reply answer() override {
    if (buf_[0] == '!') throw std::bad_alloc();
    while (buf_[0] == '~' && !release_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return net::Reply().add(std::vector<uint8_t>(buf_, buf_ + got_));
  }

 private:
  std::atomic<bool>* release_;
  uint8_t buf_[64] = {};
  std::size_t got_ = 0;
};

class LineServer {
 public:
  explicit LineServer(net::RequestServer::Options o) {
    o.io_timeout_ms = o.io_timeout_ms == 30000 ? 2000 : o.io_timeout_ms;
    ok_ = server_.start(o, [this] { return std::make_unique<LineRequest>(&release_); }).ok();
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return server_.port(); }
  net::RequestServer& server() { return server_; }
  std::atomic<bool> release_{false};

 private:
  net::RequestServer server_;
  bool ok_ = false;
};

TEST(RequestServer, EachRequestEndsOnlyItsOwnConnection) {
  LineServer s({});
  ASSERT_TRUE(s.ok());
  struct Row {
    const char* what;
    std::function<void(int fd)> act;
    std::string reply;
  };
  const Row rows[] = {
      {"a line", [](int fd) { put_bytes(fd, "hello\n"); }, "hello\n"},
      {"throws while answered", [](int fd) { put_bytes(fd, "!x\n"); }, ""},
      {"throws while arriving", [](int fd) { put_bytes(fd, "?x\n"); }, ""},
      {"answered at once while the client floods",
       [](int fd) {
         put_bytes(fd, "#");
         send_forever(fd, std::string(65536, 'z'));
       },
       "early"},
      {"closes its side before the end", [](int fd) {
         put_bytes(fd, "abc");
         ::shutdown(fd, SHUT_WR);
       },
       "cut"},
      {"longer than a line may be", [](int fd) { put_bytes(fd, std::string(100, 'x')); }, ""},
      {"a line after all that", [](int fd) { put_bytes(fd, "again\n"); }, "again\n"},
  };
  for (const Row& r : rows) {
    BusyClient c(s.port(), r.act);
    ASSERT_TRUE(c.ok()) << r.what;
    EXPECT_EQ(read_to_end(c.fd(), 3000), r.reply) << r.what;
  }
}

// Complete requests beyond the handler slots wait their turn (they are not
// refused); connections past the open cap push out the one idle longest.
TEST(RequestServer, SlotsQueueAndTheIdlestConnectionGivesWay) {
  net::RequestServer::Options o;
  o.max_active = 1;
  o.max_open = 3;
  LineServer s(o);
  ASSERT_TRUE(s.ok());
  BusyClient held(s.port(), [](int fd) { put_bytes(fd, "~held\n"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  BusyClient queued(s.port(), [](int fd) { put_bytes(fd, "next\n"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_to_end(queued.fd(), 200), "") << "answered while the only slot was busy";
  s.release_ = true;
  EXPECT_EQ(read_to_end(held.fd(), 3000), "~held\n");
  EXPECT_EQ(read_to_end(queued.fd(), 3000), "next\n");
  held.close();
  queued.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.server().open_connections(), 0u);

  BusyClient idle1(s.port(), [](int) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  BusyClient idle2(s.port(), [](int) {});
  BusyClient idle3(s.port(), [](int) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  BusyClient real(s.port(), [](int fd) { put_bytes(fd, "real\n"); });
  EXPECT_EQ(read_to_end(real.fd(), 3000), "real\n");
  const auto t0 = PeerClock::now();
  EXPECT_EQ(read_to_end(idle1.fd(), 3000), "") << "the idlest connection is closed";
  EXPECT_LT(ms_since(t0), 1000);
  EXPECT_LE(s.server().open_connections(), 3u);
}

}  // namespace
}  // namespace sorvan::test
