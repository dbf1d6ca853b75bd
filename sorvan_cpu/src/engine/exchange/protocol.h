// The frame-exchange wire format, shared by the server and the client. All
// integers are little-endian; one connection carries one request and one reply.
//
//   request:  u32 name length n (1..4096), n bytes of UTF-8 name
//   reply:    u64 payload length p (0: no such dataset, or the request was
//             refused), p bytes of one complete Arrow IPC stream, then the
//             server closes the connection
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvan::exchange {

inline constexpr uint32_t kMaxNameBytes = 4096;

// The exchange's time-out, both sides: a connection must move at least 1 KiB
// (or what its message still lacks, when less) in every window of this
// length, or it fails as timed out.
inline constexpr int kIoTimeoutMs = 30000;

// The time-out in force: kIoTimeoutMs, or SORVAN_FLIGHT_TIMEOUT_MS when it
// holds a whole number of milliseconds from 1 up (read once, at first use;
// meant for tests that must not wait half a minute).
int io_timeout_ms();

// Requests answered at once; complete requests beyond it wait their turn.
inline constexpr std::size_t kMaxConnections = 64;

// Connections open at once (requests still arriving, replies being sent);
// past it the connection that has waited longest for its peer is closed.
inline constexpr std::size_t kMaxOpenConnections = 1024;

}  // namespace sorvan::exchange
