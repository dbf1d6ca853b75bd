// A bounded queue of pieces of COPY data between two threads: one side
// produces (decoded rows, rendered CSV), the other consumes (decodes, sends),
// so the work of each overlaps the transfer. At most a few pieces wait, so
// memory stays bounded; either side can stop the exchange.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace sorvan::pg {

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

}  // namespace sorvan::pg
