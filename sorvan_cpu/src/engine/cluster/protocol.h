// The cluster wire protocol, shared by the worker and the coordinator.
//
// Every request travels on its own TCP connection: one command byte, its
// fields, one reply, then the worker closes the connection. Integers are
// little-endian; lengths unsigned, statuses signed 32-bit.
//
//   Store (1): u32 name length (1..4096), name, u64 payload length, payload
//              (an Arrow IPC stream)           -> i32 status (1 stored, -1 refused)
//   Query (2): u32 name length (1..4096), name, u32 SQL length (1..1 MiB), SQL
//                                              -> i32 1, u64 length, IPC stream | i32 -1
//   Ping  (3):                                 -> i32 1
//   other:                                     -> i32 -1
//
// There is no greeting, version or authentication: workers belong on a
// trusted network. Announced lengths are checked against a cap before any
// buffer is sized, and payloads are read in pieces as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/io/socket.h"

namespace sorvan::cluster {

enum class Command : uint8_t { Store = 1, Query = 2, Ping = 3 };

inline constexpr uint32_t kMaxNameBytes = 4096;
inline constexpr uint32_t kMaxSqlBytes = 1048576;
inline constexpr int32_t kStatusOk = 1;
inline constexpr int32_t kStatusRefused = -1;
// Receive/send time-out of every cluster connection, on both ends.
inline constexpr int kIoTimeoutMs = 60000;
// How long the coordinator waits for a connection to a worker to open.
inline constexpr int kConnectTimeoutMs = 10000;

// The largest payload or reply accepted: the memory budget of the process
// profile (a fixed 4 GiB when the profile has none).
uint64_t max_message_bytes();

// A byte stream a request is read from and its reply written to: a socket, or
// memory for tests and fuzzing.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual Status read(void* buf, std::size_t n) = 0;
  virtual Status write(const void* data, std::size_t n) = 0;
};

class SocketChannel final : public Channel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  Status read(void* buf, std::size_t n) override { return net::recv_exact(fd_, buf, n); }
  Status write(const void* data, std::size_t n) override { return net::send_all(fd_, data, n); }

 private:
  int fd_;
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

Result<uint32_t> read_u32(Channel& ch);
Result<uint64_t> read_u64(Channel& ch);
Result<int32_t> read_i32(Channel& ch);
Status write_u32(Channel& ch, uint32_t v);
Status write_u64(Channel& ch, uint64_t v);
Status write_i32(Channel& ch, int32_t v);

// Reads exactly n bytes, growing the buffer as the bytes arrive (never more
// than a piece ahead of what was received). The caller checked n against its cap.
Result<std::vector<uint8_t>> read_bytes(Channel& ch, uint64_t n);

// Small requests and replies go out at once (no waiting for more bytes).
void set_no_delay(int fd);

// host:port ("[::1]:5000" for IPv6 literals) split in two; nullopt when the
// text has no usable port.
struct WorkerAddress {
  std::string host;
  uint16_t port = 0;
};
Result<WorkerAddress> parse_address(const std::string& address);

// A connection to a worker with the cluster time-outs. Error
// "Cluster connect to {address}: {reason}".
Result<net::Socket> connect_worker(const std::string& address);

// One Store request; fails unless the worker answers 1 ("Worker {} rejected register '{}'").
Status store_partition(const std::string& address, const std::string& name, std::span<const uint8_t> payload);

// One Ping request: true only when the worker answered status 1.
bool ping_worker(const std::string& address);

// One Query request; the reply's IPC stream bytes ("Worker {} SQL error for
// dataset '{}'" when the worker refuses). The announced length is capped.
Result<std::vector<uint8_t>> query_worker_bytes(const std::string& address, const std::string& name,
                                                const std::string& sql);

// Reads a Query reply from a channel (the coordinator's reply reader).
Result<std::vector<uint8_t>> read_query_reply(Channel& ch, const std::string& address, const std::string& name,
                                              uint64_t cap);

}  // namespace sorvan::cluster
