// Feeds arbitrary bytes, as what a MongoDB server sends, through the checking
// stream every MongoDB client reads from (guarded_stream.h), cut into pieces
// at sizes the first byte picks, and reads them as the driver does: a request
// written, then four bytes, then the rest of the announced length. The
// request's id is the next message's responseTo when the first byte's top bit
// is set, else 1, 2, 3, ...; the request is an OP_QUERY (the legacy
// handshake) when its bit 6 is set, else an OP_MSG. A message may come
// through whole only when check_reply accepts it, it answers the request just
// written and is a kind of reply that request takes (an OP_MSG only an
// OP_MSG, an OP_QUERY either kind), an announced length only when it is in bounds,
// an OP_MSG only with no flag bit set (a checksum verified and left out), and
// once the stream refused a message it refuses every read; never a crash,
// never a read past the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <mongoc/mongoc.h>

#include "engine/connectors/mongodb/guarded_stream.h"
#include "engine/connectors/mongodb/reply_check.h"
#include "support/target.h"

using namespace sorvan;
using namespace sorvan::mongodb;

namespace {

// The server's bytes, handed out at most `piece` at a time.
struct ScriptedStream {
  mongoc_stream_t base;
  const uint8_t* data;
  std::size_t size;
  std::size_t at;
  std::size_t piece;
};

ssize_t scripted_readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes, int32_t) {
  auto* st = reinterpret_cast<ScriptedStream*>(s);
  const std::size_t budget = std::max(st->piece, min_bytes);
  std::size_t moved = 0;
  for (std::size_t i = 0; i < iovcnt && moved < budget; ++i) {
    const std::size_t n = std::min({iov[i].iov_len, st->size - st->at, budget - moved});
    std::memcpy(iov[i].iov_base, st->data + st->at, n);
    st->at += n;
    moved += n;
  }
  return static_cast<ssize_t>(moved);
}

ssize_t scripted_writev(mongoc_stream_t*, mongoc_iovec_t* iov, size_t iovcnt, int32_t) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < iovcnt; ++i) n += iov[i].iov_len;
  return static_cast<ssize_t>(n);
}

void scripted_destroy(mongoc_stream_t*) {}

void put_i32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// An OP_MSG request {} with this id, or an OP_QUERY {} on "a.$cmd".
bool send_request(mongoc_stream_t* s, int32_t id, bool legacy) {
  uint8_t m[40] = {};
  const std::size_t size = legacy ? 16 + 4 + 7 + 4 + 4 + 5 : 26;
  put_i32(m, static_cast<int32_t>(size));
  put_i32(m + 4, id);
  put_i32(m + 12, legacy ? kOpQuery : kOpMsg);
  if (legacy) {
    std::memcpy(m + 20, "a.$cmd", 7);
    put_i32(m + 31, -1);  // numberToReturn (skip before it is 0)
    m[35] = 5;            // the empty document
  } else {
    m[21] = 5;  // the empty document: its length, then its final 0
  }
  return mongoc_stream_write(s, m, size, 1000) == static_cast<ssize_t>(size);
}

}  // namespace

SORVAN_FUZZ_TARGET(mongo_reply)(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ScriptedStream inner{};
  inner.base.readv = scripted_readv;
  inner.base.writev = scripted_writev;
  inner.base.destroy = scripted_destroy;
  inner.data = data + 1;
  inner.size = size - 1;
  inner.piece = 1 + (data[0] & 0x3f) % 32;
  const bool answering = (data[0] & 0x80) != 0;
  const bool legacy = (data[0] & 0x40) != 0;
  StreamGuard guard;
  mongoc_stream_t* s = guard_stream(&inner.base, &guard);
  if (!s) return 0;
  std::string message;
  for (int32_t k = 1;; ++k) {
    // (The stream reads no further than a message's end, so the next one
    // starts at inner.at.)
    int32_t id = k;
    if (answering && inner.size - inner.at >= 12) std::memcpy(&id, inner.data + inner.at + 8, 4);
    if (!send_request(s, id, legacy)) __builtin_trap();
    uint8_t head[4];
    if (mongoc_stream_read(s, head, 4, 4, 1000) != 4) break;
    int32_t len;
    std::memcpy(&len, head, 4);
    if (!check_reply_length(len).ok()) __builtin_trap();
    message.assign(reinterpret_cast<const char*>(head), 4);
    message.resize(static_cast<std::size_t>(len));
    const std::size_t rest = static_cast<std::size_t>(len) - 4;
    if (mongoc_stream_read(s, message.data() + 4, rest, rest, 1000) != static_cast<ssize_t>(rest)) break;
    if (!check_reply(message).ok()) __builtin_trap();
    int32_t response_to;
    std::memcpy(&response_to, message.data() + 8, 4);
    if (response_to != id) __builtin_trap();
    int32_t op, flags;
    std::memcpy(&op, message.data() + 12, 4);
    std::memcpy(&flags, message.data() + 16, 4);
    if (op != kOpMsg && !(legacy && op == kOpReply)) __builtin_trap();
    if (op == kOpMsg && flags != 0) __builtin_trap();
  }
  if (!guard.fault.empty()) {
    uint8_t b;
    if (mongoc_stream_read(s, &b, 1, 1, 0) != -1) __builtin_trap();
  }
  mongoc_stream_destroy(s);
  return 0;
}
