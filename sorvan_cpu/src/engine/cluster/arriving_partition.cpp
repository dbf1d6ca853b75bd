#include "engine/cluster/arriving_partition.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace sorvan::cluster {

// The payload decoded as it arrives (arriving_partition.h).

struct ArrivingPartition::Shared {
  explicit Shared(std::shared_ptr<PayloadBudget> b) : budget(std::move(b)) {}

  const std::shared_ptr<PayloadBudget> budget;
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable idle;
  std::vector<std::optional<Result<Frame>>> parts;  // by segment, under mu
  std::size_t pending = 0;                          // under mu
  bool out_of_memory = false;                       // under mu
  DecodeNotes notes;                                // every segment's repairs

  // `held`: the stream bytes among the segment's (its copy of the schema not
  // counted), given back once they are freed.
  void decode(std::size_t index, exchange::ArrivingBytes bytes, uint64_t held) {
    std::optional<Result<Frame>> out;
    bool oom = false;
    try {
      if (!cancelled.load()) out = ipc_bytes_to_frame(bytes.span(), *budget, notes);
    } catch (const std::bad_alloc&) {
      oom = true;
    } catch (...) {
      oom = true;
    }
    bytes = exchange::ArrivingBytes();  // freed before the next segment is waited for
    budget->give_back(held);
    std::lock_guard lock(mu);
    if (out) parts[index] = std::move(out);
    out_of_memory = out_of_memory || oom;
    --pending;
    idle.notify_all();
  }
};

ArrivingPartition::ArrivingPartition(uint64_t total, std::shared_ptr<PayloadBudget> budget, Spawner spawn,
                                     uint64_t run_bytes)
    : sh_(std::make_shared<Shared>(std::move(budget))), spawn_(std::move(spawn)), total_(total), run_bytes_(run_bytes),
      framing_(total) {
  framing_.record_ends();
}

ArrivingPartition::~ArrivingPartition() { sh_->cancelled.store(true); }

const DecodeNotes& ArrivingPartition::notes() const { return sh_->notes; }

std::span<uint8_t> ArrivingPartition::space() {
  if (held_ >= total_) return {};
  const uint64_t end = std::min(total_, split_at_);
  const uint64_t used = prefix_ + (held_ - seg_from_);
  if (seg_.capacity() == used) {
    // Doubling from 64 KiB (a later segment starts at its predecessor's
    // size), never past what the segment can still take.
    const uint64_t most = prefix_ + (end - seg_from_);
    const uint64_t grown = std::max<uint64_t>(uint64_t{64} << 10, uint64_t{seg_.capacity()} * 2);
    seg_.reserve(static_cast<std::size_t>(std::min(most, grown)));
  }
  const uint64_t room = std::min<uint64_t>(seg_.capacity() - used, end - held_);
  return {seg_.data() + used, static_cast<std::size_t>(room)};
}

void ArrivingPartition::close_segment() {
  std::size_t index;
  {
    std::lock_guard lock(sh_->mu);
    index = sh_->parts.size();
    sh_->parts.emplace_back();
    ++sh_->pending;
  }
  const uint64_t held = seg_.size() - prefix_;
  exchange::ArrivingBytes bytes = std::move(seg_);
  seg_ = exchange::ArrivingBytes();
  if (!spawn_) {
    sh_->decode(index, std::move(bytes), held);
    return;
  }
  auto owned = std::make_shared<exchange::ArrivingBytes>(std::move(bytes));
  try {
    spawn_([sh = sh_, index, owned, held] { sh->decode(index, std::move(*owned), held); });
  } catch (...) {
    std::lock_guard lock(sh_->mu);
    sh_->out_of_memory = true;
    --sh_->pending;
  }
}

// Closes the segment being filled at stream position `at` (a message end)
// and begins the next one with the schema's copy; bytes already received
// past `at` move over.
void ArrivingPartition::start_segment(uint64_t at) {
  const uint64_t tail = held_ - at;
  const uint64_t keep = prefix_ + (at - seg_from_);
  exchange::ArrivingBytes next;
  next.reserve(static_cast<std::size_t>(std::max<uint64_t>(schema_.size() + tail, std::min<uint64_t>(
      seg_.capacity(), schema_.size() + (total_ - at)))));
  std::memcpy(next.data(), schema_.data(), schema_.size());
  if (tail > 0) std::memcpy(next.data() + schema_.size(), seg_.data() + keep, static_cast<std::size_t>(tail));
  next.resize(static_cast<std::size_t>(schema_.size() + tail));
  seg_.resize(static_cast<std::size_t>(keep));
  close_segment();
  seg_ = std::move(next);
  prefix_ = schema_.size();
  seg_from_ = at;
  split_at_ = UINT64_MAX;
}

Status ArrivingPartition::received(std::size_t n) {
  held_ += n;
  seg_.resize(static_cast<std::size_t>(prefix_ + (held_ - seg_from_)));
  SV_TRY(framing_.advance({seg_.data() + prefix_, static_cast<std::size_t>(held_ - seg_from_)}, seg_from_));
  std::deque<uint64_t>& ends = framing_.ends();
  if (schema_end_ == 0 && !ends.empty()) {
    schema_end_ = ends.front();
    ends.pop_front();
    split_ = schema_end_ <= kMaxSchemaCopy;
  }
  if (split_ && !schema_copied_ && schema_end_ > 0 && held_ >= schema_end_) {
    // Still in the first segment, which holds the stream from its start.
    // Batches that need dictionary batches keep the stream whole; so does a
    // schema the decoder refuses (it will say why).
    auto dictionaries = ipc_stream_has_dictionaries({seg_.data(), static_cast<std::size_t>(schema_end_)});
    split_ = dictionaries.ok() && !*dictionaries;
    if (split_) {
      schema_.reserve(static_cast<std::size_t>(schema_end_));
      std::memcpy(schema_.data(), seg_.data(), static_cast<std::size_t>(schema_end_));
      schema_.resize(static_cast<std::size_t>(schema_end_));
      schema_copied_ = true;
    }
  }
  if (!split_) {
    ends.clear();
  } else if (schema_copied_) {
    const uint64_t run = std::max<uint64_t>(run_bytes_, 8 * schema_.size());
    const uint64_t run_from = seg_from_ == 0 ? schema_end_ : seg_from_;
    while (split_at_ == UINT64_MAX && !ends.empty()) {
      const uint64_t e = ends.front();
      ends.pop_front();
      if (e - run_from >= run && e < total_) split_at_ = e;
    }
    // The bytes may already have reached the end decided.
    if (split_at_ != UINT64_MAX && held_ >= split_at_) start_segment(split_at_);
  }
  if (held_ == total_ && (seg_.size() > prefix_ || seg_from_ == 0)) close_segment();
  return ok_status();
}

void ArrivingPartition::wait() {
  std::unique_lock lock(sh_->mu);
  sh_->idle.wait(lock, [&] { return sh_->pending == 0; });
}

Result<Frame> ArrivingPartition::frame() {
  std::vector<std::optional<Result<Frame>>> parts;
  {
    std::lock_guard lock(sh_->mu);
    if (sh_->out_of_memory) throw std::bad_alloc();
    parts.swap(sh_->parts);
  }
  if (parts.empty()) return make_error(ErrorKind::Internal, "the payload was not decoded");
  for (auto& p : parts) {
    if (!p) return make_error(ErrorKind::Internal, "a part of the payload was not decoded");
    if (!*p) return p->error_value();
  }
  bool rows = false;
  for (auto& p : parts) rows = rows || (*p)->total_rows > 0;
  // No row anywhere: what the first segment gave (the schema's columns).
  if (!rows || parts.size() == 1) return std::move(*parts.front());
  Frame out = empty_frame();
  for (auto& p : parts) {
    Frame f = std::move(**p);
    p.reset();
    if (f.total_rows == 0) continue;
    for (Block& b : f.blocks) SV_TRY(add_block(out, std::move(b)));
  }
  return out;
}

}  // namespace sorvan::cluster
