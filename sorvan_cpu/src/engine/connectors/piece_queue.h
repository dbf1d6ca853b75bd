// Pieces of data passed between threads so that producing them (decoding
// rows, rendering text) overlaps their transfer: a bounded queue between two
// threads, and rendered row ranges of a frame handed out in order. At most a
// few pieces wait, so memory stays bounded; either side can stop the
// exchange. The SQL writers of every connector share them.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/guard_alloc.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

template <class T>
class PieceQueue {
 public:
  explicit PieceQueue(std::size_t capacity = 16) : capacity_(capacity) {}

  // Waits for room; false (the piece dropped) once the queue was stopped.
  bool push(T piece) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < capacity_ || stopped_; });
    if (stopped_) return false;
    queue_.push_back(std::move(piece));
    ready_.notify_one();
    return true;
  }
  // Waits for a piece; false once closed and drained, or stopped.
  bool pop(T& out) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_ || stopped_; });
    if (stopped_ || queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return true;
  }
  // No more pieces will come.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  // Ends the exchange: waiting pieces are dropped, both sides return.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<T> queue_;
  bool closed_ = false, stopped_ = false;
};

// Threads to render with beside the one that sends: a few, fewer on a small
// machine.
inline std::size_t rendering_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw > 2 ? hw / 2 : 1, 1, 3);
}

// Pieces 0 .. count-1 of a text rendered by a few threads, each piece by
// whichever thread is free, and handed out in order. At most `window` pieces
// are rendered ahead of the one the consumer holds, so memory stays bounded;
// the buffers of pieces handed out come back (through next()) and are
// reused. A piece whose rendering fails ends the rendering of the pieces
// after it; next() gives that error once the pieces before it were taken,
// so the first failure in piece order is the one reported, whatever the
// threads' timing.
class OrderedPieces {
 public:
  // Renders piece `index` into `out`, which is empty (its capacity kept).
  using Render = std::function<Status(std::size_t index, std::string& out)>;

  OrderedPieces(std::size_t count, Render render) : count_(count), render_(std::move(render)) {}
  OrderedPieces(const OrderedPieces&) = delete;
  OrderedPieces& operator=(const OrderedPieces&) = delete;
  ~OrderedPieces() { stop(); }

  // Starts rendering_threads() threads keeping two pieces more than that
  // ready.
  Status start() {
    const std::size_t workers = rendering_threads();
    return start(workers, workers + 2);
  }

  // Starts `workers` threads (at least one) keeping up to `window` pieces
  // (at least `workers`) ready. An error when no thread could start.
  Status start(std::size_t workers, std::size_t window) {
    workers = std::max<std::size_t>(1, workers);
    slots_.resize(std::max(window, workers));
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::exception&) {
        if (threads_.empty()) return make_error(ErrorKind::Io, "cannot start a rendering thread");
        break;
      }
    }
    return ok_status();
  }

  // The next piece in order into `out` (whose old buffer is kept for a later
  // piece): true, or false once every piece was handed out; the rendering's
  // error for a piece that failed.
  Result<bool> next(std::string& out) {
    std::unique_lock lock(mu_);
    if (taken_ >= count_) return false;
    Slot& s = slots_[taken_ % slots_.size()];
    ready_.wait(lock, [&] { return s.ready || stopped_; });
    if (!s.ready) return make_error(ErrorKind::Io, "rendering stopped");
    if (s.error) {
      Error e = std::move(*s.error);
      stopped_ = true;
      room_.notify_all();
      return e;
    }
    out.clear();
    std::swap(out, s.text);
    s.ready = false;
    ++taken_;
    // One slot came free: one renderer can claim it.
    room_.notify_one();
    return true;
  }

  // Ends the rendering (pieces not yet taken are dropped) and joins the
  // threads.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      room_.notify_all();
      ready_.notify_all();
    }
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  struct Slot {
    std::string text;
    std::optional<Error> error;
    bool ready = false;
  };

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      room_.wait(lock, [&] {
        return stopped_ || claimed_ >= count_ || claimed_ >= failed_ || claimed_ < taken_ + slots_.size();
      });
      if (stopped_ || claimed_ >= count_ || claimed_ >= failed_) return;
      const std::size_t index = claimed_++;
      Slot& s = slots_[index % slots_.size()];
      std::string buf = std::move(s.text);
      lock.unlock();
      buf.clear();
      std::optional<Error> error;
      Status st = guard_alloc("out of memory while rendering rows", [&] { return render_(index, buf); });
      if (!st) error = st.take_error();
      lock.lock();
      if (error) failed_ = std::min(failed_, index);
      s.text = std::move(buf);
      s.error = std::move(error);
      s.ready = true;
      // Only the consumer waits for a piece; the other renderers need
      // waking only to see that a failure ends their claims.
      ready_.notify_one();
      if (s.error) room_.notify_all();
    }
  }

  const std::size_t count_;
  Render render_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::size_t claimed_ = 0, taken_ = 0, failed_ = SIZE_MAX;
  bool stopped_ = false;
};

// A row range of one block of a frame.
struct RowPiece {
  std::size_t block = 0;
  uint64_t begin = 0, end = 0;
};

// A rough size of one row's text: each text column's mean bytes (over the
// first block with rows) plus a few for quoting, a number or date for every
// other column.
inline uint64_t estimated_row_text_bytes(const Frame& frame) {
  for (const Block& b : frame.blocks) {
    if (b.rows == 0) continue;
    uint64_t n = 1;
    for (const Column& c : b.columns) {
      if (c.dtype.is_variable() && c.offsets && c.offsets->size() > b.rows) {
        const uint32_t first = (*c.offsets)[0], last = (*c.offsets)[b.rows];
        n += (last > first ? last - first : 0) / b.rows + 4;
      }
      else
        n += 20;
    }
    return n;
  }
  return 1;
}

// The frame's rows cut into ranges of at most `rows_per_piece` rows, in
// order, never across blocks; empty blocks give none.
inline std::vector<RowPiece> cut_row_pieces(const Frame& frame, uint64_t rows_per_piece) {
  rows_per_piece = std::max<uint64_t>(1, rows_per_piece);
  std::vector<RowPiece> pieces;
  for (std::size_t b = 0; b < frame.blocks.size(); ++b)
    for (uint64_t r = 0; r < frame.blocks[b].rows; r += rows_per_piece)
      pieces.push_back({b, r, std::min(frame.blocks[b].rows, r + rows_per_piece)});
  return pieces;
}

// The frame's rows cut into ranges of about 2 MiB of text each (at least
// 256 rows, at most 1 Mi rows), as the text writers render them.
inline std::vector<RowPiece> cut_text_pieces(const Frame& frame) {
  return cut_row_pieces(frame, std::clamp<uint64_t>((uint64_t{2} << 20) / estimated_row_text_bytes(frame), 256, 1 << 20));
}

}  // namespace sorvan
