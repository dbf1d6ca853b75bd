// The frame-exchange wire format, shared by the server and the client. All
// integers are little-endian; one connection carries one request and one reply.
//
//   request:  u32 name length n (1..4096), n bytes of UTF-8 name
//   reply:    u64 payload length p (0: no such dataset, or the request was
//             refused), p bytes of one complete Arrow IPC stream
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvan::exchange {

inline constexpr uint32_t kMaxNameBytes = 4096;

// Time-out of every receive and send on an exchange connection, both sides.
inline constexpr int kIoTimeoutMs = 30000;

// Connections the server serves at once; further ones are closed at once.
inline constexpr std::size_t kMaxConnections = 64;

}  // namespace sorvan::exchange
