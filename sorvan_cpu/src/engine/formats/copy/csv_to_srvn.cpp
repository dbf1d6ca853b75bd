#include "engine/formats/copy/csv_to_srvn.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine/base/json.h"
#include "engine/base/parallel.h"
#include "engine/formats/csv/block_source.h"
#include "engine/formats/srvn/compression_pool.h"
#include "engine/formats/srvn/writer.h"
#include "engine/io/file_util.h"

namespace sorvan {

namespace {

// Files parsed at the same time when each fills the pool with chunks of its
// own, whatever the plan allows.
constexpr std::size_t kMaxReaders = 1;
// Small files (fewer chunks than the pool has threads) are parsed several at
// once, as many as fill the pool, while together they stay under this size.
constexpr uint64_t kSmallFilesBytes = uint64_t{64} << 20;
// Row-group batches queued for the writer thread beyond the groups it is
// compressing: parsing outruns compression, so a longer queue would only
// hold more parsed rows, not finish sooner.
constexpr std::size_t kWriterBatches = 1;
// Blocks of files after the one being written that may wait in all. The
// writer's own stages (a batch being gathered, one queued and the groups
// being compressed: millions of rows) keep the pool busy while a reader
// parses its next file, so blocks beyond these would only hold memory.
constexpr std::size_t kMaxBlocksAhead = 8;

// What a reader hands over for its file: a block, the end (empty) or the
// file's error, exactly as its block source gave them.
using Piece = Result<std::optional<Block>>;
using PieceChannel = BoundedChannel<Piece>;

// State shared by the reader threads and the calling thread.
struct CopyShared {
  const CsvCopyPlan* plan = nullptr;
  std::vector<std::unique_ptr<PieceChannel>> channels;  // one per file
  std::atomic<std::size_t> next_file{0};
  std::atomic<bool> stop{false};  // no reader starts another file

  // Parsed blocks waiting in the channels, all files together, and the
  // file the calling thread takes blocks from. A block of a later file waits
  // while `ahead_bound` blocks wait: a reader that has handed over a file
  // parses the next one only once the writer has come close, instead of
  // holding file after file (each channel alone bounds only its own file).
  // A block of the file being taken never waits for the others, so the
  // copy always moves on.
  std::mutex flow_mu;
  std::condition_variable flow;
  std::size_t waiting = 0;
  std::size_t taking = 0;
  std::size_t ahead_bound = 1;

  // Waits until a block of file k may be sent (false: the copy is stopping),
  // and counts it as waiting.
  bool enter(std::size_t k) {
    std::unique_lock<std::mutex> lock(flow_mu);
    flow.wait(lock, [&] { return k <= taking || waiting < ahead_bound || stop.load(); });
    if (stop.load()) return false;
    ++waiting;
    return true;
  }
  // A block counted by enter() has been taken, or was never sent.
  void left() {
    std::lock_guard<std::mutex> lock(flow_mu);
    --waiting;
    flow.notify_all();
  }
  void now_taking(std::size_t k) {
    std::lock_guard<std::mutex> lock(flow_mu);
    taking = k;
    flow.notify_all();
  }
  void wake_all() {
    std::lock_guard<std::mutex> lock(flow_mu);
    flow.notify_all();
  }
  // The first failed file in list order so far: no reader starts a file
  // after it (files before it are still read, they come first).
  std::atomic<std::size_t> fail_at{SIZE_MAX};
  std::mutex mu;
  std::optional<std::pair<std::size_t, Error>> first_failure;  // file index, error

  void failed(std::size_t file, Error e) {
    std::lock_guard<std::mutex> lock(mu);
    if (!first_failure || file < first_failure->first) {
      first_failure.emplace(file, std::move(e));
      fail_at = file;
    }
  }
};

void read_file(CopyShared& s, std::size_t k) {
  PieceChannel& ch = *s.channels[k];
  const CsvCopyPlan& plan = *s.plan;
  auto source = CsvBlockSource::open(plan.files[k], plan.schema, plan.csv);
  if (!source) {
    s.failed(k, source.error_value());
    ch.send(source.take_error());
    ch.close();
    return;
  }
  for (;;) {
    Piece piece = (*source)->next();
    if (!piece) s.failed(k, piece.error_value());
    const bool last = !piece || !piece->has_value();
    if (!last && !s.enter(k)) break;
    // A refused send means the copy is over: nobody reads this file now.
    if (!ch.send(std::move(piece))) {
      if (!last) s.left();
      break;
    }
    if (last) break;
  }
  ch.close();
}

void reader_thread(CopyShared& s, std::size_t index) {
  const std::string name = fmt::format("ReaderPool-{}", index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  while (!s.stop.load()) {
    const std::size_t k = s.next_file.fetch_add(1);
    if (k >= s.channels.size() || k > s.fail_at.load()) break;
    read_file(s, k);
  }
}

// The reader threads; stopping them (drop every channel's receiver, so a
// waiting send returns) and joining them on every way out.
class ReaderPool {
 public:
  explicit ReaderPool(CopyShared& s) : s_(s) {}
  ~ReaderPool() { stop(); }
  Status start(std::size_t n) {
    try {
      for (std::size_t i = 0; i < n; ++i) threads_.emplace_back(reader_thread, std::ref(s_), i);
    } catch (const std::system_error& e) {
      return make_error(ErrorKind::Internal, fmt::format("Failed to start reader thread: {}", e.what()));
    }
    return ok_status();
  }
  void stop() {
    s_.stop = true;
    s_.wake_all();
    for (auto& ch : s_.channels) ch->drop_receiver();
    join();
  }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  CopyShared& s_;
  std::vector<std::thread> threads_;
};

// The output under its temporary name: removed unless committed.
class StagedOutput {
 public:
  explicit StagedOutput(std::string target) : target_(std::move(target)), temp_(temporary_sibling(target_)) {}
  ~StagedOutput() { abandon(); }

  Status open(const Schema& schema) {
    auto w = create_srvn_writer(temp_, schema.column_names, schema.column_types, kWriterBatches);
    if (!w) return w.take_error();
    writer_ = std::move(w).value();
    // Blocks keep coming until commit(): the file's groups do not depend on
    // how far the readers are ahead of the writer.
    writer_->more_follows = true;
    return ok_status();
  }
  bool is_open() const { return writer_ != nullptr; }
  SrvnWriter& writer() { return *writer_; }

  // Finishes the file and moves it over the target.
  Status commit() {
    writer_->more_follows = false;
    SV_TRY(finish_srvn_writer(*writer_));
    writer_.reset();
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int e = errno;
      return make_error(ErrorKind::Io, fmt::format("Failed to rename '{}' to '{}': {}", temp_, target_,
                                                   os_error_text(e)));
    }
    committed_ = true;
    return ok_status();
  }
  void abandon() {
    if (committed_) return;
    const bool created = writer_ != nullptr || finished_unrenamed();
    writer_.reset();  // stops the writer thread without a footer
    if (created) ::unlink(temp_.c_str());
    committed_ = true;
  }

 private:
  bool finished_unrenamed() const { return ::access(temp_.c_str(), F_OK) == 0; }
  std::string target_, temp_;
  std::unique_ptr<SrvnWriter> writer_;
  bool committed_ = false;
};

// Readers for files that each give fewer chunks than the pool has threads:
// enough to give every thread a chunk (0 when the files are larger).
std::size_t small_file_readers(const CsvCopyPlan& plan) {
  if (plan.files.size() < 2) return 0;
  uint64_t total = 0;
  for (const std::string& f : plan.files) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(f, ec);
    if (ec) return 0;  // the reader reports what is wrong with it
    total += n;
  }
  const uint64_t chunk = std::clamp<uint64_t>(plan.csv.chunk_size, 1, uint64_t{1} << 30);
  const uint64_t average = total / plan.files.size();
  const uint64_t chunks = std::max<uint64_t>(1, (average + chunk - 1) / chunk);
  const uint64_t width = pool_width();
  if (chunks * 2 > width) return 0;
  uint64_t readers = width / chunks;
  if (average > 0) readers = std::min<uint64_t>(readers, std::max<uint64_t>(1, kSmallFilesBytes / average));
  return static_cast<std::size_t>(readers);
}

}  // namespace

std::size_t copy_reader_threads(uint64_t threads) {
  const std::size_t pool = compression_pool_size(threads);
  return threads > pool ? static_cast<std::size_t>(threads - pool) : 1;
}

CsvCopyPlan csv_copy_plan(std::vector<std::string> files, std::string target, SchemaPtr schema,
                          const CsvReaderConfig& csv, const MemoryProfile& profile) {
  std::sort(files.begin(), files.end());
  CsvCopyPlan plan;
  plan.files = std::move(files);
  plan.target = std::move(target);
  plan.schema = std::move(schema);
  plan.csv = csv;
  plan.readers = copy_reader_threads(profile.threads);
  // The profile's queue depth bounds the parsed blocks held by all readers.
  plan.queue_blocks = std::max<uint64_t>(1, profile.queue_depth / plan.readers);
  return plan;
}

std::string temporary_sibling(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  const std::size_t sep = target.find_last_of('/');
  const std::string dir = sep == std::string::npos ? "" : target.substr(0, sep + 1);
  const std::string name = sep == std::string::npos ? target : target.substr(sep + 1);
  return fmt::format("{}.{}.{}-{}.tmp", dir, name, static_cast<long>(::getpid()), counter.fetch_add(1));
}

Result<uint64_t> CsvToSrvnCopy::run(const CsvCopyPlan& plan) {
  step_ = CopyStep::Read;
  failed_file_.clear();
  CopyShared shared;
  shared.plan = &plan;
  const std::size_t depth = std::max<std::size_t>(plan.queue_blocks, 1);
  for (std::size_t k = 0; k < plan.files.size(); ++k) shared.channels.push_back(std::make_unique<PieceChannel>(depth));

  StagedOutput out(plan.target);
  ReaderPool readers(shared);
  auto fail = [&](CopyStep step, Error e) -> Result<uint64_t> {
    step_ = step;
    readers.stop();
    out.abandon();
    return e;
  };
  auto read_failure = [&](std::size_t k, Error e) {
    failed_file_ = plan.files[k];
    return fail(CopyStep::Read, std::move(e));
  };

  // A reader parses its file's chunks on the whole pool, well ahead of the
  // compression, and holds the file's parsed blocks and mapped text until the
  // writer takes them: one reader keeps the writer fed, more would only hold
  // more files in memory. Files of a chunk or a few leave most of the pool
  // idle, one chunk a thread: those are parsed several at once.
  const std::size_t n_readers = std::clamp<std::size_t>(
      std::max(std::min(plan.readers, kMaxReaders), small_file_readers(plan)), 1,
      std::max<std::size_t>(plan.files.size(), 1));
  // Each reader's share of the blocks held ahead of the writer, at most
  // kMaxBlocksAhead in all.
  shared.ahead_bound = std::min(depth * n_readers, kMaxBlocksAhead);
  if (auto st = readers.start(n_readers); !st) return fail(CopyStep::Start, st.take_error());

  uint64_t rows = 0;
  for (std::size_t k = 0; k < plan.files.size(); ++k) {
    shared.now_taking(k);
    for (;;) {
      // A later file has failed: the copy fails, whatever this file holds.
      // (With one reader every file before the failed one has been read
      // whole; with several, an earlier one may fail yet, and is waited for.)
      if (n_readers == 1 && shared.fail_at.load() != SIZE_MAX) {
        std::unique_lock<std::mutex> lock(shared.mu);
        if (shared.first_failure && shared.first_failure->first != k) {
          auto [file, e] = *shared.first_failure;
          lock.unlock();
          return read_failure(file, std::move(e));
        }
      }
      std::optional<Piece> piece = shared.channels[k]->receive();
      if (!piece) return read_failure(k, make_error(ErrorKind::Internal, "The file was not read"));
      if (!*piece) return read_failure(k, piece->take_error());
      if (!piece->value()) break;  // the end of this file
      shared.left();
      Block block = std::move(*piece->value());
      if (block.rows == 0) continue;
      if (!out.is_open())
        if (auto st = out.open(*plan.schema); !st) return fail(CopyStep::Create, st.take_error());
      rows += block.rows;
      if (auto st = write_srvn_block_owned(out.writer(), std::move(block)); !st)
        return fail(CopyStep::Block, st.take_error());
    }
  }
  readers.join();
  if (!out.is_open())
    if (auto st = out.open(*plan.schema); !st) return fail(CopyStep::Create, st.take_error());
  if (auto st = out.commit(); !st) return fail(CopyStep::Finish, st.take_error());
  return rows;
}

Result<CopyOptions> parse_copy_options(std::string_view options) {
  SV_ASSIGN(json::Value root, json::parse(options));
  if (!root.is_object())
    return make_error(json::at(fmt::format("invalid type: {}, expected a map", json::describe(root)), root.end));
  CopyOptions out;
  // The CSV keys alone, read as reader options (which refuse unknown and
  // repeated keys); a one-byte text stands for its byte.
  json::Value csv;
  csv.kind = json::Kind::Object;
  for (std::size_t i = 0; i < root.keys.size(); ++i) {
    const std::string& key = root.keys[i];
    const json::Value& v = root.items[i];
    if (key == "target_ram_ratio") {
      if (!v.is_number() || !(v.number > 0.0 && v.number <= 1.0))
        return make_error(json::at(
            fmt::format("invalid value: target_ram_ratio {}, expected a number above 0 and at most 1", json::describe(v)),
            v.end));
      out.ram_ratio = v.number;
      continue;
    }
    json::Value item = v;
    if ((key == "delimiter" || key == "quote_char") && v.is_string()) {
      if (v.text.size() != 1 || static_cast<unsigned char>(v.text[0]) > 0x7F)
        return make_error(json::at(
            fmt::format("invalid value: {} {}, expected one single-byte character or a byte number", key,
                        json::describe(v)),
            v.end));
      item = json::Value{};
      item.kind = json::Kind::Number;
      item.is_integer = item.fits_i64 = item.fits_u64 = true;
      item.int_value = static_cast<unsigned char>(v.text[0]);
      item.uint_value = static_cast<uint64_t>(item.int_value);
      item.number = static_cast<double>(item.int_value);
      item.text = std::to_string(item.int_value);
      item.end = v.end;
    }
    csv.keys.push_back(key);
    csv.items.push_back(std::move(item));
  }
  for (std::string_view key : {"delimiter", "quote_char", "has_header", "chunk_size"})
    if (!csv.get(key)) return make_error(json::at(fmt::format("missing field `{}`", key), root.end));
  std::string text;
  json::write_value(text, csv);
  SV_ASSIGN(out.csv, parse_csv_config(text));
  return out;
}

}  // namespace sorvan
