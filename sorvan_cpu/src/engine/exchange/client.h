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
#include "engine/frame/vastablock.h"

namespace sorvan::exchange {

struct FetchOptions {
  int connect_timeout_ms = kIoTimeoutMs;
  int io_timeout_ms = kIoTimeoutMs;  // every receive and send
  std::size_t max_bytes = 0;         // payload cap; 0 = the memory profile's budget
};

// Connects to host:port, asks for the dataset and decodes the reply. Errors:
// "Flight connect failed to {host}:{port}: {}", "Flight send name_len: {}",
// "Flight send name: {}", "Flight read payload_len: {}", "Flight: dataset '{}'
// not found on server", "Flight read payload: {}", and the decoder's texts with
// "IPC reader init: {}" for its "IPC reader: {}".
Result<Frame> fetch_frame(const std::string& host, uint16_t port, const std::string& name, FetchOptions options = {});

// Receives up to n bytes into buf: the count, 0 when the peer closed.
using ReadSome = std::function<Result<std::size_t>(void* buf, std::size_t n)>;

// Reads one reply (payload length, payload) through `read` and decodes it.
// An announced length above max_bytes is refused before anything is
// allocated; below it the buffer is reserved but its pages are committed only
// as bytes arrive.
Result<Frame> read_reply(const ReadSome& read, std::string_view name, std::size_t max_bytes);

}  // namespace sorvan::exchange
