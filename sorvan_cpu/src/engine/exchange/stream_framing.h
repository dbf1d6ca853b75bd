// Receiving one Arrow IPC stream from a peer that announced its length: the
// bytes are kept in a buffer that grows as they arrive (never sized from the
// announcement), and the stream's message framing is followed as they come,
// so a peer that sends something other than one stream is caught at its
// first bad message, not after it has sent (and we have held) everything it
// announced. The frame exchange and the cluster (both ends) receive their
// streams this way; the decoder checks the messages' contents afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "engine/base/result.h"

namespace sorvan::exchange {

// Follows the messages of a stream of `total` announced bytes: each message's
// prefix, metadata length and body length are checked against what the
// announcement leaves, and the stream must fill it exactly. Errors carry
// the decoder's prefixes, lengths printed unsigned:
//   "IPC reader: message at byte {} announces {} bytes of metadata, {} remain"
//     (a later message: "IPC read batch: ..."; also "... a body of {} bytes,
//     {} remain", "... {} bytes of metadata, above the limit of {}" (64 MiB),
//     "truncated message prefix at byte {}", the metadata reader's own texts)
//   "IPC stream: {} bytes follow its end at byte {}"
class StreamFraming {
 public:
  explicit StreamFraming(uint64_t total) : total_(total) {}

  // Walks over what `have` (the stream's first bytes, as received so far)
  // completes. Fails at the first message that cannot be part of the stream.
  Status advance(std::span<const uint8_t> have) { return advance(have, 0); }
  // The same where `have` holds the stream's bytes from position `first` on
  // (a reader that keeps the stream in pieces cut at message ends): `first`
  // is never past the start of the next message to walk over.
  Status advance(std::span<const uint8_t> have, uint64_t first);

  // Messages passed so far (the end marker not counted).
  uint64_t messages() const { return messages_; }

  // Once asked for, the stream position where each message passed from then
  // on ends (its body included; the end marker not recorded), for a reader
  // that takes the messages in order as their bytes complete. The reader pops
  // what it has taken, so only messages still arriving are held.
  void record_ends() { record_ = true; }
  std::deque<uint64_t>& ends() { return ends_; }

 private:
  Status fail(std::string what) const;

  uint64_t total_ = 0;
  uint64_t pos_ = 0;
  uint64_t messages_ = 0;
  bool ended_ = false;
  bool record_ = false;
  std::deque<uint64_t> ends_;
};

// Bytes received from a peer, in storage that grows as they arrive: below
// 16 MiB in the allocator's memory, from there on in a private mapping the
// kernel enlarges in place (mremap), so growing never copies what arrived
// and costs memory only for the pages written.
class ArrivingBytes {
 public:
  ArrivingBytes() = default;
  ~ArrivingBytes() { free_storage(); }
  ArrivingBytes(ArrivingBytes&& o) noexcept { take_from(o); }
  ArrivingBytes& operator=(ArrivingBytes&& o) noexcept {
    if (this != &o) {
      free_storage();
      take_from(o);
    }
    return *this;
  }
  ArrivingBytes(const ArrivingBytes&) = delete;
  ArrivingBytes& operator=(const ArrivingBytes&) = delete;

  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  std::span<const uint8_t> span() const { return {p_, size_}; }
  // Room for at least n bytes in all; std::bad_alloc when the system refuses.
  void reserve(std::size_t n);
  // n at most the capacity.
  void resize(std::size_t n) { size_ = n; }

 private:
  void free_storage();
  void take_from(ArrivingBytes& o);

  uint8_t* p_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  bool mapped_ = false;
};

// The buffer a stream is received into, with its framing check.
class StreamReceiver {
 public:
  // total: the announced length (the caller checked it against its cap).
  explicit StreamReceiver(uint64_t total) : total_(total), framing_(total) {}

  // Room for the next bytes: at most what the stream still lacks, and the
  // buffer grows only by about what it already holds (doubling from 64 KiB),
  // so a peer costs memory in proportion to what it has sent.
  std::span<uint8_t> space();
  // n bytes were written at the start of the last space(); checks the framing.
  Status received(std::size_t n);

  bool complete() const { return buf_.size() == total_; }
  uint64_t remaining() const { return total_ - buf_.size(); }
  uint64_t total() const { return total_; }
  const StreamFraming& framing() const { return framing_; }
  StreamFraming& framing() { return framing_; }
  std::span<const uint8_t> bytes() const { return buf_.span(); }
  // Frees the buffer.
  void release() { buf_ = ArrivingBytes(); }
  // Hands the bytes over.
  ArrivingBytes take() { return std::move(buf_); }

 private:
  uint64_t total_ = 0;
  ArrivingBytes buf_;
  StreamFraming framing_;
};

}  // namespace sorvan::exchange
