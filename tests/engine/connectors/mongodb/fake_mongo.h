// A scripted MongoDB wire server in the test process, on 127.0.0.1, for the
// cases a real server never shows: malformed replies, a server that stalls
// or trickles, a cursor without end. Each request (OP_QUERY or OP_MSG) goes
// to the test's handler with its command name and body; the handler answers
// with whatever bytes it likes through the connection. Stopping the server
// (its destructor) ends every wait of a handler at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <bson/bson.h>

#include "engine/base/crc32c.h"
#include "engine/connectors/mongodb/bson_slots.h"
#include "engine/io/socket.h"

namespace sorvan::test {

inline constexpr int32_t kFakeOpReply = 1, kFakeOpQuery = 2004, kFakeOpCompressed = 2012, kFakeOpMsg = 2013;

// Little-endian byte strings.
struct Wire {
  std::string b;
  Wire& i32(int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  Wire& i64(int64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  Wire& u8(uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Wire& raw(const std::string& s) {
    b += s;
    return *this;
  }
};

// The bytes of a document built by `fill` (called with a bson_t*).
template <class Fill>
std::string bson_bytes(Fill&& fill) {
  bson_t d;
  bson_init(&d);
  fill(&d);
  std::string out(reinterpret_cast<const char*>(bson_get_data(&d)), d.len);
  bson_destroy(&d);
  return out;
}

// A message: header (its length the whole message's) and body.
inline std::string wire_message(int32_t response_to, int32_t op, const std::string& body) {
  Wire w;
  w.i32(static_cast<int32_t>(16 + body.size())).i32(1000).i32(response_to).i32(op).raw(body);
  return w.b;
}
// OP_MSG with one body section.
inline std::string op_msg(int32_t response_to, const std::string& doc) {
  return wire_message(response_to, kFakeOpMsg, Wire().i32(0).u8(0).raw(doc).b);
}
// OP_MSG with one body section and these flag bits; with bit 0 set, a
// checksum ends it: the CRC-32C of the bytes before it, plus `sum_offset`
// (0: the right one).
inline std::string op_msg_flagged(int32_t response_to, const std::string& doc, uint32_t flags,
                                  uint32_t sum_offset = 0) {
  const bool sum = (flags & 1u) != 0;
  const std::string body = Wire().i32(static_cast<int32_t>(flags)).u8(0).raw(doc).b;
  Wire w;
  w.i32(static_cast<int32_t>(16 + body.size() + (sum ? 4 : 0))).i32(1000).i32(response_to).i32(kFakeOpMsg).raw(body);
  if (sum) w.i32(static_cast<int32_t>(crc32c(w.b.data(), w.b.size()) + sum_offset));
  return w.b;
}
// What the client sends: an OP_MSG request {ping: 1} with this id and these
// flag bits.
inline std::string op_msg_request(int32_t id, uint32_t flags = 0) {
  const std::string doc = bson_bytes([](bson_t* d) { BSON_APPEND_INT32(d, "ping", 1); });
  Wire w;
  w.i32(static_cast<int32_t>(16 + 4 + 1 + doc.size())).i32(id).i32(0).i32(kFakeOpMsg).i32(static_cast<int32_t>(flags));
  w.u8(0).raw(doc);
  return w.b;
}
// OP_REPLY with these documents.
inline std::string op_reply(int32_t response_to, const std::vector<std::string>& docs) {
  Wire w;
  w.i32(0).i64(0).i32(0).i32(static_cast<int32_t>(docs.size()));
  for (const std::string& d : docs) w.raw(d);
  return wire_message(response_to, kFakeOpReply, w.b);
}

// What a server answers to hello: a standalone server speaking OP_MSG
// without sessions.
inline std::string hello_document() {
  return bson_bytes([](bson_t* d) {
    BSON_APPEND_BOOL(d, "ismaster", true);
    BSON_APPEND_BOOL(d, "isWritablePrimary", true);
    BSON_APPEND_BOOL(d, "helloOk", true);
    BSON_APPEND_INT32(d, "maxBsonObjectSize", 16777216);
    BSON_APPEND_INT32(d, "maxMessageSizeBytes", 48000000);
    BSON_APPEND_INT32(d, "maxWriteBatchSize", 100000);
    BSON_APPEND_INT32(d, "minWireVersion", 0);
    BSON_APPEND_INT32(d, "maxWireVersion", 17);
    BSON_APPEND_DOUBLE(d, "ok", 1.0);
  });
}

inline std::string ok_document() {
  return bson_bytes([](bson_t* d) { BSON_APPEND_DOUBLE(d, "ok", 1.0); });
}

// {cursor: {<batch>: docs, id, ns}, ok: 1}.
inline std::string cursor_document(const char* batch, const std::vector<std::string>& docs, int64_t id,
                                   const std::string& ns) {
  return bson_bytes([&](bson_t* d) {
    bson_t cursor, arr;
    BSON_APPEND_DOCUMENT_BEGIN(d, "cursor", &cursor);
    BSON_APPEND_ARRAY_BEGIN(&cursor, batch, &arr);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      bson_t doc;
      bson_init_static(&doc, reinterpret_cast<const uint8_t*>(docs[i].data()), docs[i].size());
      const std::string key = std::to_string(i);
      bson_append_document(&arr, key.c_str(), -1, &doc);
    }
    bson_append_array_end(&cursor, &arr);
    BSON_APPEND_INT64(&cursor, "id", id);
    BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
    bson_append_document_end(d, &cursor);
    BSON_APPEND_DOUBLE(d, "ok", 1.0);
  });
}

class FakeMongo;

// One accepted connection, as the handler sees it.
class FakeConn {
 public:
  FakeConn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  int fd() const { return fd_; }
  // Sends all bytes; false once the peer is gone or the server stops.
  bool send(const std::string& bytes) { return net::send_all(fd_, bytes.data(), bytes.size()).ok(); }
  // Sends one byte every `gap` until all are sent or the server stops.
  bool trickle(const std::string& bytes, std::chrono::milliseconds gap) {
    for (char c : bytes) {
      if (!wait(gap)) return false;
      if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) return false;
    }
    return true;
  }
  // Waits up to `d`; false when the server stops first.
  bool wait(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stopping_.load()) {
      if (std::chrono::steady_clock::now() >= end) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Answers nothing until the server stops.
  void stall() {
    while (wait(std::chrono::milliseconds(1000))) {
    }
  }
  // The hello answer in the form the request came in (OP_REPLY to OP_QUERY).
  bool hello(int32_t request_id, int32_t op) {
    return send(op == kFakeOpQuery ? op_reply(request_id, {hello_document()}) : op_msg(request_id, hello_document()));
  }
  // Set by the handler to end the connection after this request.
  bool close = false;

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

class FakeMongo {
 public:
  // handler(conn, request id, op code, command name, command body)
  using Handler = std::function<void(FakeConn&, int32_t, int32_t, const std::string&, mongodb::ConstBsonPtr)>;

  explicit FakeMongo(Handler handler) : handler_(std::move(handler)) {
    auto s = net::listen_tcp("127.0.0.1", 0);
    if (!s.ok()) return;
    listen_ = std::move(s).value();
    auto port = net::local_port(listen_.fd());
    port_ = port.ok() ? *port : 0;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeMongo() {
    stopping_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::close(fd);
  }
  FakeMongo(const FakeMongo&) = delete;
  FakeMongo& operator=(const FakeMongo&) = delete;

  uint16_t port() const { return port_; }
  // "mongodb://127.0.0.1:{port}/?{options}".
  std::string uri(const std::string& options) const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) + "/?" + options;
  }
  // Requests seen, by command name.
  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_.fd(), nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads n bytes, polling so that a stop ends the wait.
  bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (stopping_) return false;
      if (::poll(&pf, 1, 20) <= 0) continue;
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  void serve(int fd) {
    FakeConn conn(fd, stopping_);
    for (;;) {
      char head[16];
      if (!read_exact(fd, head, sizeof head)) break;
      int32_t len, id, op;
      std::memcpy(&len, head, 4);
      std::memcpy(&id, head + 4, 4);
      std::memcpy(&op, head + 12, 4);
      if (len < 16 || len > (64 << 20)) break;
      std::string body(static_cast<std::size_t>(len) - 16, '\0');
      if (!read_exact(fd, body.data(), body.size())) break;
      // The command document: OP_QUERY after flags, collection name, skip
      // and count; OP_MSG in its body section.
      std::size_t at = 0;
      if (op == kFakeOpQuery) {
        const std::size_t nul = body.find('\0', 4);
        if (nul == std::string::npos) break;
        at = nul + 1 + 8;
      } else if (op == kFakeOpMsg) {
        at = 4;
        while (at < body.size() && body[at] != 0) {  // document sequences come first or after: skip them
          int32_t size;
          if (at + 5 > body.size()) break;
          std::memcpy(&size, body.data() + at + 1, 4);
          at += 1 + static_cast<std::size_t>(size);
        }
        ++at;
      } else {
        break;
      }
      if (at + 5 > body.size()) break;
      int32_t doc_len;
      std::memcpy(&doc_len, body.data() + at, 4);
      bson_t doc;
      if (doc_len < 5 || at + static_cast<std::size_t>(doc_len) > body.size() ||
          !bson_init_static(&doc, reinterpret_cast<const uint8_t*>(body.data() + at), static_cast<std::size_t>(doc_len)))
        break;
      bson_iter_t it;
      std::string command;
      if (bson_iter_init(&it, &doc) && bson_iter_next(&it)) command = bson_iter_key(&it);
      {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(command);
      }
      handler_(conn, id, op, command, &doc);
      if (conn.close) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  Handler handler_;
  net::Socket listen_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> commands_;
};

}  // namespace sorvan::test
