// One MongoDB client per call (the MongoDB C driver's blocking interface),
// owned by the call and destroyed on every path. The driver is initialised
// once per process and never torn down; its own log lines are dropped, so
// the console carries only the connector's single failure lines. Every
// connection of a client goes through the checking stream of
// guarded_stream.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <mongoc/mongoc.h>

#include "engine/base/result.h"
#include "engine/connectors/mongodb/guarded_stream.h"

namespace sorvan::mongodb {

// Server selection waits this long by default; a connection string that
// names serverSelectionTimeoutMS, connectTimeoutMS or socketTimeoutMS keeps
// its own value. connectTimeoutMS bounds the connection and its handshake,
// socketTimeoutMS each reply after it (from the request to the reply's last
// byte: a server that stalls or trickles fails the call then).
inline constexpr int32_t kDefaultSelectionTimeoutMs = 10000;
inline constexpr int32_t kDefaultConnectTimeoutMs = 10000;
inline constexpr int32_t kDefaultSocketTimeoutMs = 60000;

// Runs mongoc_init and installs the log handler, once.
void ensure_driver();

// The driver's error text.
inline std::string error_text(const bson_error_t& e) { return e.message[0] ? std::string(e.message) : "unknown error"; }

// Owning handles.
template <class T, void (*Destroy)(T*)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T* p) : p_(p) {}
  Handle(Handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (p_) Destroy(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using Client = Handle<mongoc_client_t, mongoc_client_destroy>;
using Database = Handle<mongoc_database_t, mongoc_database_destroy>;
using Collection = Handle<mongoc_collection_t, mongoc_collection_destroy>;
using Cursor = Handle<mongoc_cursor_t, mongoc_cursor_destroy>;

// A bson_t on the stack, destroyed with its scope.
struct ScopedBson {
  bson_t b;
  ScopedBson() { bson_init(&b); }
  ~ScopedBson() { bson_destroy(&b); }
  ScopedBson(const ScopedBson&) = delete;
  ScopedBson& operator=(const ScopedBson&) = delete;
  bson_t* get() { return &b; }
};

// A client and the guard of its connections (declared first, so it outlives
// the client).
class Session {
 public:
  mongoc_client_t* get() const { return client_.get(); }
  // The text of a failed operation: "malformed reply from the server: {why}"
  // when a reply was refused; "no reply within socketTimeoutMS ({n} ms), the
  // driver's retry included" when the retry of a failed exchange ran out of
  // that exchange's time; else the driver's text.
  std::string failure(const bson_error_t& e) const;
  // An operation of the driver succeeded: should an earlier exchange have
  // failed (and the driver's retry got past it), later replies wait by their
  // own time-outs again rather than by that exchange's.
  void operation_succeeded() const {
    if (guard_) guard_->operation_succeeded();
  }
  // socketTimeoutMS of the connection string (0: replies wait without bound).
  int32_t socket_timeout_ms() const { return socket_timeout_ms_; }
  // The largest reply the client's connections passed to the driver so far.
  uint64_t largest_reply() const { return guard_ ? guard_->largest_reply : 0; }

 private:
  friend Result<Session> open_client(const std::string& uri);
  std::unique_ptr<StreamGuard> guard_;
  int32_t socket_timeout_ms_ = kDefaultSocketTimeoutMs;
  Client client_;
};

// A client for this connection string, handed to the driver unchanged apart
// from the default time-outs above and compression, which is never offered
// (a compressed reply would hide its framing from the check). No network
// traffic happens yet. Failure: "MongoDB connect failed: {driver text}".
Result<Session> open_client(const std::string& uri);

}  // namespace sorvan::mongodb
