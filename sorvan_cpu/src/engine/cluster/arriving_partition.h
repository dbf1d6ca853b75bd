// A Store's payload, decoded while it arrives. The stream is received in
// segments cut at message ends: the first holds the schema message and the
// record batches after it, every later one a copy of the schema message
// followed by the next batches (at least kRunBytes of them, the last segment
// fewer). Each segment is thus a stream of its own; once complete it is
// decoded on the worker's pool, straight from where it was received, while
// later bytes are still on their way, and freed once decoded. When the
// payload is complete only the last segment remains to decode.
//
// The frame is the one the whole stream decodes to: the segments' blocks in
// order (a segment without a row adds none; when no segment holds a row, the
// first one's empty columns), since every batch is decoded against the same
// schema message either way. A schema message above 1 MiB is not copied: the
// payload is then one segment, decoded at the end. A segment that fails to
// decode fails the payload.
//
// A stream with a dictionary-encoded field is one segment too: its batches
// can only be read after the dictionary batches before them.
//
// Every segment decodes against one budget, the payload's: its decoded size
// is taken from it before anything is allocated, and the bytes of a segment
// are given back to it once the segment is decoded and freed (the caller
// takes them as they arrive). A worker's payloads thus hold, together, at
// most what its budget leaves, however little they were sent.
//
// Buffers grow as the bytes arrive (doubling, never past what the stream
// still lacks), and the framing is followed as they come (exchange/
// stream_framing.h). space() and received() belong to one thread (the
// server's loop).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "engine/base/result.h"
#include "engine/exchange/stream_framing.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/frame/frame.h"

namespace sorvan::cluster {

// Starts a job on a pool and returns at once (the job lets nothing escape).
using Spawner = std::function<void(std::function<void()>)>;

// A payload's share of memory: what it decodes to, taken by the decoder (on
// the pool's threads), and the bytes received and not yet decoded, given
// back here as their segments are freed.
class PayloadBudget : public DecodeBudget {
 public:
  // `bytes` of the payload are held no longer.
  virtual void give_back(uint64_t bytes) = 0;
};

// A budget of a fixed size that nothing comes back to (tests).
class FixedPayloadBudget final : public PayloadBudget {
 public:
  explicit FixedPayloadBudget(uint64_t limit) : fixed_(limit) {}
  bool take(uint64_t bytes) override { return fixed_.take(bytes); }
  uint64_t limit() const override { return fixed_.limit(); }
  void give_back(uint64_t) override {}

 private:
  FixedDecodeBudget fixed_;
};

class ArrivingPartition {
 public:
  static constexpr uint64_t kRunBytes = uint64_t{8} << 20;
  static constexpr uint64_t kMaxSchemaCopy = uint64_t{1} << 20;

  // total: the announced length (checked against its cap by the caller);
  // budget: the payload's, shared with the decodes. Without a spawner every
  // segment is decoded at once on the calling thread. run_bytes: the least a
  // later segment takes (smaller for tests).
  ArrivingPartition(uint64_t total, std::shared_ptr<PayloadBudget> budget, Spawner spawn,
                    uint64_t run_bytes = kRunBytes);
  // Segments not yet being decoded are dropped; those being decoded finish
  // on their own.
  ~ArrivingPartition();
  ArrivingPartition(const ArrivingPartition&) = delete;
  ArrivingPartition& operator=(const ArrivingPartition&) = delete;

  // Room for the next bytes: never past what the stream lacks, nor past the
  // end of the segment being filled. std::bad_alloc when memory runs out.
  std::span<uint8_t> space();
  // n bytes were written at the start of the last space(): checks the
  // framing and starts decoding the segments they complete.
  Status received(std::size_t n);
  bool complete() const { return held_ == total_; }
  uint64_t remaining() const { return total_ - held_; }

  // Waits until no segment is being decoded (call it outside the pool the
  // segments are decoded on: it blocks).
  void wait();
  // After wait() on a complete payload: the frame, or the first failing
  // segment's error (a segment past the budget fails with the decoder's
  // line). std::bad_alloc when a segment ran out of memory.
  Result<Frame> frame();
  // After wait(): text each column's segments repaired to UTF-8, for the
  // caller to report once the partition is kept.
  const DecodeNotes& notes() const;

 private:
  struct Shared;
  void start_segment(uint64_t at);
  void close_segment();

  std::shared_ptr<Shared> sh_;
  Spawner spawn_;
  const uint64_t total_;
  const uint64_t run_bytes_;
  exchange::StreamFraming framing_;
  uint64_t held_ = 0;  // stream bytes received
  // The segment being filled: a copy of the schema message (prefix_ bytes,
  // none in the first), then the stream's bytes from seg_from_ on.
  exchange::ArrivingBytes seg_;
  uint64_t prefix_ = 0;
  uint64_t seg_from_ = 0;
  uint64_t split_at_ = UINT64_MAX;  // where the segment ends, once decided
  uint64_t schema_end_ = 0;         // 0 until the first message's end is known
  exchange::ArrivingBytes schema_;  // its copy, once it has arrived
  bool schema_copied_ = false;
  bool split_ = true;  // false: one segment (a schema too large to copy)
};

}  // namespace sorvan::cluster
