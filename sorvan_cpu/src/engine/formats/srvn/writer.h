// Writing SRVN columnar files.
//
// A file is a run of row groups ("RG0", u64 rows, u32 columns, then per column
// u16 position, type code, [u64 + zstd validity stream when the chunk holds a
// NULL, flagged by kChunkHasValidity in the chunk's type code], [u64 + zstd
// offsets stream for text], u64 + zstd data stream) followed by the footer
// ("SNR0", u64 total rows, u32 column count, then per column u16 name length,
// name bytes, type code). All integers are little-endian; there is no file
// header. docs/formats.md describes the layout in full.
//
// The caller's thread copies blocks into a pending list; every ~1,000,000 rows
// the list goes as one batch through a bounded channel to the file's own
// writer thread, which compresses the batch's streams in parallel on the
// compression pool (each stream a task, the largest first) and appends one
// row group, each column as soon as it and those before it are compressed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/schema.h"
#include "engine/frame/frame.h"

namespace sorvan {

// A bounded multi-producer / single-consumer channel. Capacity 0 makes a
// rendezvous channel: send returns once the receiver has taken the item.
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : cap_(capacity) {}

  // Waits while the channel is full. False when the receiver is gone or the
  // channel was closed; the item is then dropped.
  bool send(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    const std::size_t limit = cap_ == 0 ? 1 : cap_;
    not_full_.wait(lock, [&] { return q_.size() < limit || receiver_gone_ || closed_; });
    if (receiver_gone_ || closed_) return false;
    q_.push_back(std::move(item));
    const uint64_t ticket = ++sent_;
    not_empty_.notify_one();
    if (cap_ == 0) {
      not_full_.wait(lock, [&] { return taken_ >= ticket || receiver_gone_; });
      if (taken_ < ticket) return false;
    }
    return true;
  }
  // Waits for an item; nullopt once the channel is closed and drained.
  std::optional<T> receive() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    not_full_.notify_all();
    return item;
  }
  // No more sends; the receiver drains what is queued.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  // The receiver stops listening: pending and future sends fail.
  void drop_receiver() {
    std::lock_guard<std::mutex> lock(mu_);
    receiver_gone_ = true;
    q_.clear();
    not_full_.notify_all();
  }
  // f(queue) under the lock, for a look at what waits.
  template <class F>
  auto inspect(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(static_cast<const std::deque<T>&>(q_));
  }
  // Closes and discards everything still queued.
  void close_and_discard() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    q_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  std::size_t cap_;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false, receiver_gone_ = false;
};

// Set in a chunk's type code (never in the footer's) when a validity stream
// (one byte a row, 1 = value, 0 = NULL) precedes the chunk's other streams.
inline constexpr uint8_t kChunkHasValidity = 0x40;
// The largest Decimal scale a file stores is kMaxDecimalScale (engine-wide,
// frame/schema.h): the type code keeps the scale in its low bits, below
// kChunkHasValidity.

// One column of one row group after compression.
struct CompressedColumn {
  ByteBuffer data;                    // one zstd frame
  std::optional<ByteBuffer> validity; // one zstd frame, only when a row is NULL
  std::optional<ByteBuffer> offsets;  // one zstd frame, Utf8 and Json only
  ColumnType dtype;
};

// A batch of blocks for one or more row groups: copies the batch owns, and
// blocks borrowed from a caller that keeps them alive until the writer has
// been finished or released. `order` lists every block in write order.
struct BlockBatch {
  std::vector<Block> owned;
  struct Item {
    const Block* borrowed = nullptr;  // null: owned[index]
    std::size_t index = 0;
  };
  std::vector<Item> order;
  const Block& at(std::size_t i) const { return order[i].borrowed ? *order[i].borrowed : owned[order[i].index]; }
  std::size_t size() const { return order.size(); }
};

// A message to the writer thread: a batch of blocks, or (empty) the end.
struct WriterMessage {
  bool end = false;
  bool more = false;  // the caller announced rows beyond this batch
  bool first_alone = false;  // the first batch of a more_follows caller
  BlockBatch batch;
};

struct WriterShared;  // state shared with the writer thread

// One open file being written. Destroying a writer that was not finished
// abandons the file: the thread stops without writing a footer, and the
// destructor waits for it, so an aborted file never looks complete.
class SrvnWriter {
 public:
  SV_ALLOCATED_BY_LIBRARY
  SrvnWriter() = default;
  SrvnWriter(const SrvnWriter&) = delete;
  SrvnWriter& operator=(const SrvnWriter&) = delete;
  ~SrvnWriter();

  std::shared_ptr<WriterShared> shared;
  BlockBatch pending;
  uint64_t pending_rows = 0;
  std::optional<std::thread> thread;
  uint64_t row_group_rows = 1'000'000;
  // The rows the caller will write in all, when it knows them (0: not
  // known), and the rows sent to the thread so far. A group is compressed
  // alone (its large streams cut into jobs) only when nothing follows it, so
  // a caller that announces its rows gets the same file however fast the
  // thread takes its batches.
  uint64_t rows_expected = 0;
  uint64_t rows_sent = 0;
  // For a caller that does not know its rows in all but knows more follow
  // what it has written so far (until it clears the flag): the first group
  // is compressed alone, later ones never are (the last batch, sent once the
  // flag is cleared, as usual), however soon or late their batches come.
  bool more_follows = false;
  std::vector<ColumnType> types;  // the schema's types, for checking blocks
  bool finished = false;
};

inline constexpr uint64_t kRowGroupRows = 1'000'000;

// Starts the writer thread for `path` (created or truncated by that thread).
// `queue_batches` bounds the batches of ~1,000,000 rows waiting for the
// writer thread (0: the memory profile's queue depth); a caller that can
// produce blocks faster than they are compressed keeps its memory bounded
// with a small one.
Result<std::unique_ptr<SrvnWriter>> create_srvn_writer(const std::string& path,
                                                       const std::vector<std::string>& names,
                                                       const std::vector<ColumnType>& types,
                                                       std::size_t queue_batches = 0);
// Copies the block's first `types.size()` columns; blocks with 0 rows are
// ignored. Sends a batch once 1,000,000 rows are pending.
Status write_srvn_block(SrvnWriter& writer, const Block& block);
// The same without the copy: the caller keeps the block alive and unchanged
// until finish_srvn_writer has returned or the writer has been released.
Status write_srvn_block_borrowed(SrvnWriter& writer, const Block& block);
// The same taking the block over instead of copying it (columns past the
// file's are dropped).
Status write_srvn_block_owned(SrvnWriter& writer, Block&& block);
// Sends what is pending, writes the footer and waits for the writer thread.
Status finish_srvn_writer(SrvnWriter& writer);

// The footer bytes. Names longer than 65,535 bytes are cut at a UTF-8
// character boundary.
ByteBuffer encode_srvn_footer(const std::vector<std::string>& names,
                              const std::vector<ColumnType>& types, uint64_t total_rows);

// Column `position` of every block of the batch as zstd level-1 streams.
Result<CompressedColumn> compress_column(const std::vector<const Block*>& batch, std::size_t position,
                                         ColumnType type);

}  // namespace sorvan
