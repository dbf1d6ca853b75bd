// The frame-exchange client: fetches a dataset from a server (wire format in
// protocol.h) and decodes it into a new frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/exchange/protocol.h"
#include "engine/frame/frame.h"

namespace sorvan::exchange {

struct FetchOptions {
  int connect_timeout_ms = exchange::io_timeout_ms();
  // The window of the transfer's minimum rate: sending the request, then
  // receiving the reply, each fails once a window of this length passes
  // with less than 1 KiB moved (or what remains, when less).
  int io_timeout_ms = exchange::io_timeout_ms();
  // The payload's cap, and the memory budget its decoding is held to (the
  // whole stream's batches together); 0 = the memory profile's budget.
  std::size_t max_bytes = 0;
};

// Connects to host:port, asks for the dataset and decodes the reply. Errors:
// "Flight connect failed to {host}:{port}: {}", "Flight send name_len: {}",
// "Flight read payload_len: {}", "Flight: dataset '{}' not found on server",
// "Flight read payload: {}", the framing's and the decoder's texts (with
// "IPC reader init: {}" for their "IPC reader: {}"), and "IPC stream: {} bytes
// follow its end at byte {}".
Result<Frame> fetch_frame(const std::string& host, uint16_t port, const std::string& name, FetchOptions options = {});

// Where a reply's bytes come from.
class ReplySource {
 public:
  virtual ~ReplySource() = default;
  // Up to n bytes into buf: the count, 0 when the peer closed. `remaining`
  // is what the reply still lacks (UINT64_MAX when unknown).
  virtual Result<std::size_t> read(void* buf, std::size_t n, uint64_t remaining) = 0;
  // Once the reply is whole: up to n more bytes (0: none), waiting briefly.
  virtual Result<std::size_t> read_after(void* buf, std::size_t n) { return read(buf, n, UINT64_MAX); }
};

// Reads one reply (payload length, payload) and decodes it. An announced
// length above max_bytes is refused before anything is allocated; below it
// the buffer grows with the bytes that arrive, the stream's framing checked
// as they come; decoding then holds to max_bytes for the whole stream. The
// reply must be the last thing the server sends. Text that was not valid
// UTF-8 is repaired, and once the frame is whole each column that held some
// is reported on stderr: "[SorvaN Flight] IPC column '{}': {} values were not
// valid UTF-8 and were repaired (U+FFFD)".
Result<Frame> read_reply(ReplySource& source, std::string_view name, std::size_t max_bytes);

// Receives up to n bytes into buf: the count, 0 when the peer closed.
using ReadSome = std::function<Result<std::size_t>(void* buf, std::size_t n)>;
// The same over a plain reader (tests, fuzzing).
Result<Frame> read_reply(const ReadSome& read, std::string_view name, std::size_t max_bytes);

}  // namespace sorvan::exchange
