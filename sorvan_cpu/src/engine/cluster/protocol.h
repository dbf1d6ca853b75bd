// The cluster wire protocol, shared by the worker and the coordinator.
//
// Every request travels on its own TCP connection: one command byte, its
// fields, one reply, then the worker closes the connection. Integers are
// little-endian; lengths unsigned, statuses signed 32-bit.
//
//   Store (1): u32 name length (1..4096), name, u64 payload length, payload
//              (an Arrow IPC stream)           -> i32 status: 1 stored (the
//              payload decoded as a frame), -1 refused, -2 the worker's
//              partitions would pass its memory budget, -3 the payload is
//              not one valid stream, -4 refused after the partition stored
//              under the name was let go to make room for it (the name
//              then holds no partition)
//   Query (2): u32 name length (1..4096), name, u32 SQL length (1..1 MiB), SQL
//                                              -> i32 1, u64 length, IPC stream | i32 -1
//              (no such partition, an SQL error) | i32 -2 (what the query
//              may hold while it runs, or its result, would pass the
//              worker's memory budget, or memory ran out)
//   Ping  (3):                                 -> i32 1
//   other:                                     -> i32 -1
//
// A Store may be answered before its payload has been sent (a refusal from
// the header, or a payload that stops being a stream): the coordinator
// watches for the answer while it sends.
//
// There is no greeting, version or authentication: workers belong on a
// trusted network. Announced lengths are checked against a cap before
// anything is read, buffers grow only as bytes arrive, and every transfer,
// on both ends, moves at least 1 KiB in each window of the cluster's
// time-out (or what its message still lacks, when less) or fails as timed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/exchange/stream_framing.h"
#include "engine/io/socket.h"

namespace sorvan::cluster {

enum class Command : uint8_t { Store = 1, Query = 2, Ping = 3 };

inline constexpr uint32_t kMaxNameBytes = 4096;
inline constexpr uint32_t kMaxSqlBytes = 1048576;
inline constexpr int32_t kStatusOk = 1;
inline constexpr int32_t kStatusRefused = -1;
inline constexpr int32_t kStatusOverBudget = -2;
inline constexpr int32_t kStatusNotAFrame = -3;
inline constexpr int32_t kStatusRefusedReplaced = -4;
// The cluster's time-out on both ends: the window of every transfer's
// minimum rate (a worker's slow query also has this long to start its reply).
inline constexpr int kIoTimeoutMs = 60000;
// How long the coordinator waits for a connection to a worker to open.
inline constexpr int kConnectTimeoutMs = 10000;

// The time-out in force: kIoTimeoutMs, or SORVAN_CLUSTER_TIMEOUT_MS when it
// holds a whole number of milliseconds from 1 up (read once, at first use).
int io_timeout_ms();
// Sets it for this process (tests); 0 or less goes back to the above. A
// running worker keeps the value it started with.
void set_io_timeout_ms(int ms);

// The largest payload or reply accepted, and the worker's budget: the memory
// budget of the live process profile (runtime/profile.h; read each time, so
// a profile derived again applies), kUnprofiledMessageBytes when it has none.
inline constexpr uint64_t kUnprofiledMessageBytes = uint64_t{4} << 30;
uint64_t max_message_bytes();

// A byte stream a request is read from and its reply written to: a socket, or
// memory for tests and fuzzing.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual Status read(void* buf, std::size_t n) = 0;
  virtual Status write(const void* data, std::size_t n) = 0;
  // What the message being read still lacks, once known (a pace then asks a
  // window for no more than that); reads count it down.
  virtual void expect(uint64_t remaining) { (void)remaining; }
};

// A connected socket; with a pace, every read and write is bounded by it.
class SocketChannel final : public Channel {
 public:
  explicit SocketChannel(int fd, net::TransferPace* pace = nullptr) : fd_(fd), pace_(pace) {}
  // Exactly n bytes; "connection closed after X of N bytes" when the peer
  // closes first.
  Status read(void* buf, std::size_t n) override;
  Status write(const void* data, std::size_t n) override { return net::send_all(fd_, data, n, pace_); }
  void expect(uint64_t remaining) override { remaining_ = remaining; }

 private:
  int fd_;
  net::TransferPace* pace_;
  uint64_t remaining_ = UINT64_MAX;
};

// Reads from a byte span; writes are collected.
class MemoryChannel final : public Channel {
 public:
  explicit MemoryChannel(std::span<const uint8_t> in) : in_(in) {}
  Status read(void* buf, std::size_t n) override;
  Status write(const void* data, std::size_t n) override;
  const std::vector<uint8_t>& written() const { return out_; }

 private:
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
  std::vector<uint8_t> out_;
};

Result<uint64_t> read_u64(Channel& ch);
Result<int32_t> read_i32(Channel& ch);

// Reads one IPC stream of n bytes (the caller checked n against its cap):
// the buffer grows as the bytes arrive and the stream's framing is checked
// as they come (exchange/stream_framing.h).
Result<exchange::ArrivingBytes> read_stream(Channel& ch, uint64_t n);

// Small requests and replies go out at once (no waiting for more bytes).
void set_no_delay(int fd);

// host:port ("[::1]:5000" for IPv6 literals) split in two; nullopt when the
// text has no usable port.
struct WorkerAddress {
  std::string host;
  uint16_t port = 0;
};
Result<WorkerAddress> parse_address(const std::string& address);

// A connection to a worker within kConnectTimeoutMs. Error
// "Cluster connect to {address}: {reason}".
Result<net::Socket> connect_worker(const std::string& address);

// Every failure of the calls below names the worker: the connect error above,
// "Worker {address} rejected the Store of '{name}'[: why]", "Worker {address}
// SQL error for dataset '{name}'", "Worker {address} refused a query of
// dataset '{name}': it would pass the worker's memory budget", or "Worker
// {address}: {what went wrong}" (a time-out, a reset, a reply that is not a
// stream).

// One Store request; fails unless the worker answers 1.
Status store_partition(const std::string& address, const std::string& name, std::span<const uint8_t> payload);
// The same with the payload given as pieces sent one after the other (the
// stream's messages where they lie), so it need not be copied into one buffer.
Status store_partition(const std::string& address, const std::string& name,
                       std::span<const std::span<const uint8_t>> pieces);

// One Ping request: true only when the worker answered status 1.
bool ping_worker(const std::string& address);

// One Query request; the reply's IPC stream bytes. The announced length is capped.
Result<exchange::ArrivingBytes> query_worker_bytes(const std::string& address, const std::string& name, const std::string& sql);

// Reads a Query reply from a channel (the coordinator's reply reader).
Result<exchange::ArrivingBytes> read_query_reply(Channel& ch, const std::string& address, const std::string& name, uint64_t cap);

}  // namespace sorvan::cluster
