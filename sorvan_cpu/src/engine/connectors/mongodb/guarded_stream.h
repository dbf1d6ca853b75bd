// The transport of every MongoDB client: the driver's own stream (TCP,
// possibly TLS, buffered) wrapped in a stream that checks each reply's
// framing (reply_check.h) before the driver sees the reply whole, turns on
// TCP keep-alives and a TCP user time-out, and bounds each reply by the
// time-out the driver gives for its first byte.
//
// How replies pass: a message's first kReplyPrefixBytes bytes (header and
// flags) are held until they are all in, and reach the driver as
// driver_prefix rewrites them (an OP_MSG's checksum is dropped); the rest
// reaches the driver as it arrives, but never further than the message's
// end, and the message's last byte is handed over only after the whole
// message passed the check. The driver parses a reply only once it holds all
// of it, so a reply that breaks a rule never reaches its parser: that read
// fails, the stream refuses every later read, and the guard keeps the
// reason.
//
// Which replies pass: the stream follows the requests the driver writes and
// keeps the ids and op codes of those that await a reply (an OP_MSG without
// moreToCome, OP_QUERY, OP_GET_MORE; not the legacy writes or
// OP_KILL_CURSORS). A reply whose responseTo is not one of them (an answer to
// another request, to a request already answered, or to none), or that is
// not the kind of reply its request expects (check_reply_kind: an OP_REPLY to
// an OP_MSG, say), is refused like a malformed one, as soon as its header is
// in. This holds at every exchange: handshakes, finds, getMores,
// killCursors, commands, writes.
//
// How long a call can wait: each reply by the driver's time-out. Once a read
// or write of the client failed (time-out, lost connection, refused reply)
// or a reply reported a failure, the driver may retry the operation; from
// then until an operation succeeds, everything the client does (the retry on
// a new connection, its handshake, what it sends while giving up) ends by
// the time-out of the exchange that failed, so a retry never stretches a call
// past it. That holds for the driver's blocking reads and writes and for its
// waits on a socket without reading (a scan's handshake polls its
// connection: the socket stream's poll is wrapped). Only the TCP connect of
// a new connection keeps its own bound, connectTimeoutMS.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <string>

namespace sorvan::mongodb {

// Keep-alive settings of every connection: the first probe after
// kKeepAliveIdleS seconds of silence, then one every kKeepAliveIntervalS, the
// connection given up after kKeepAliveProbes unanswered ones; data left
// unacknowledged for kUserTimeoutMs fails the connection too. A server that
// vanishes fails the call in well under a minute.
inline constexpr int kKeepAliveIdleS = 10;
inline constexpr int kKeepAliveIntervalS = 5;
inline constexpr int kKeepAliveProbes = 3;
inline constexpr unsigned kUserTimeoutMs = 30000;

// What the streams of one client share; it must outlive the client.
struct StreamGuard {
  mongoc_client_t* client = nullptr;  // the driver's own transport is made for it
  std::string fault;                  // why the first reply was refused ("" while none was)
  // The largest reply that passed the check, in bytes: the driver holds a
  // reply (a cursor's batch) while its documents are read.
  uint64_t largest_reply = 0;
  // When the time-out of the first failed exchange since the last operation
  // that succeeded runs out (max while none failed); no read or write of the
  // client's connections waits past it.
  std::chrono::steady_clock::time_point failed_by = std::chrono::steady_clock::time_point::max();
  // An exchange ran out of time at failed_by rather than by its own time-out
  // (the driver's retry was cut short): the driver's text for it would name
  // that exchange (a handshake, say), not the time-out that ended the call.
  bool cut_short = false;

  // An operation of the driver succeeded: later exchanges wait by their own
  // time-outs again.
  void operation_succeeded() {
    failed_by = std::chrono::steady_clock::time_point::max();
    cut_short = false;
  }
};

// The stream initiator (mongoc_client_set_stream_initiator) with a
// StreamGuard* as user data.
mongoc_stream_t* guarded_stream_initiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* guard,
                                          bson_error_t* error);

// Wraps `inner` (owned from here on) in a checking stream reporting to
// `guard`; for tests and the initiator.
mongoc_stream_t* guard_stream(mongoc_stream_t* inner, StreamGuard* guard);

}  // namespace sorvan::mongodb
