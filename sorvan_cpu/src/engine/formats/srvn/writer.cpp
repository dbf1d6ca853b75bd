#include "engine/formats/srvn/writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <zstd.h>

#include "engine/runtime/profile.h"
#include "engine/base/huge_pages.h"
#include "engine/io/file_util.h"
#include "engine/frame/schema.h"
#include "engine/formats/srvn/compression_pool.h"

namespace sorvan {

struct WriterShared {
  explicit WriterShared(std::size_t depth) : channel(depth) {}
  BoundedChannel<WriterMessage> channel;
  std::atomic<bool> abort{false};
  // Set by the writer thread before it ends.
  Status result;
  bool panicked = false;
};

namespace {

constexpr const char* kDisconnected = "Background writer thread disconnected unexpected";

// The streams of column p of a batch, each one zstd level-1 frame; `workers`
// as for a group compressed alone (0: every stream on the calling thread).
Result<ByteBuffer> compress_data_stream(const std::vector<const Block*>& batch, std::size_t p, int workers);
// Null when no row of the batch is NULL in the column.
Result<std::optional<ByteBuffer>> compress_validity_stream(const std::vector<const Block*>& batch, std::size_t p);
Result<ByteBuffer> compress_offsets_stream(const std::vector<const Block*>& batch, std::size_t p, int workers);
// Builds the store of kept multi-threaded compressors if it is not built yet.
void make_job_compressors();


// Pieces from this size on are written straight from their own buffer
// (a compressed stream, usually) instead of being copied behind the others.
constexpr std::size_t kDirectWrite = std::size_t{256} << 10;

// The file behind a buffer of up to chunk_size bytes for the small pieces
// (group and chunk heads, small streams); large pieces bypass it.
class OutputFile {
 public:
  OutputFile(int fd, std::size_t cap) : fd_(fd), cap_(cap < (64u << 10) ? (64u << 10) : cap) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status write(const uint8_t* p, std::size_t n) {
    if (n >= kDirectWrite || n >= cap_) {
      SV_TRY(flush());
      return write_all(p, n);
    }
    if (buf_.size() + n > cap_) SV_TRY(flush());
    buf_.append(p, n);
    return ok_status();
  }
  Status write(const ByteBuffer& b) { return write(b.data(), b.size()); }
  Status flush() {
    if (buf_.empty()) return ok_status();
    SV_TRY(write_all(buf_.data(), buf_.size()));
    buf_.clear();
    return ok_status();
  }
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return make_error(os_error_text(errno));
    return ok_status();
  }

 private:
  Status write_all(const uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return make_error(os_error_text(errno));
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return ok_status();
  }
  int fd_;
  std::size_t cap_;
  ByteBuffer buf_;
};

struct ThreadArgs {
  int fd = -1;  // opened by create_srvn_writer; owned by the thread
  std::vector<std::string> names;
  std::vector<ColumnType> types;
  uint64_t chunk_size;
};

// Cuts a batch into row groups of consecutive blocks so that no text column
// of a group passes the 4 GiB its 32-bit offsets can address. A single block
// always fits (its own offsets are 32-bit).
std::vector<std::vector<const Block*>> split_for_offsets(const BlockBatch& batch,
                                                              const std::vector<ColumnType>& types) {
  std::vector<std::vector<const Block*>> groups(1);
  std::vector<uint64_t> bytes(types.size(), 0);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Block& b = batch.at(i);
    bool fits = true;
    for (std::size_t c = 0; c < types.size(); ++c)
      if (types[c].is_variable() && bytes[c] + b.columns[c].data.size() > UINT32_MAX) fits = false;
    if (!fits && !groups.back().empty()) {
      groups.emplace_back();
      std::fill(bytes.begin(), bytes.end(), 0);
    }
    for (std::size_t c = 0; c < types.size(); ++c) bytes[c] += b.columns[c].data.size();
    groups.back().push_back(&b);
  }
  return groups;
}

// One row group whose columns are being compressed on the pool. The tasks
// refer to the blocks and result slots held here, so it waits for them
// before it goes away.
struct InFlightGroup {
  std::shared_ptr<BlockBatch> batch;  // owns the copied blocks
  std::vector<const Block*> blocks;
  // The group's blocks the batch owns (the others are the caller's): each
  // column's buffers are freed as soon as that column is compressed.
  std::vector<Block*> owned;
  uint64_t rows = 0;
  std::vector<std::optional<CompressedColumn>> done;
  // Columns whose task has ended (compressed, failed or skipped), so the
  // file can take each column while later ones are still being compressed.
  std::vector<uint8_t> ended;
  std::vector<uint8_t> streams_left;  // per column, the streams still being compressed
  std::mutex mu;  // guards ended, streams_left and first_error
  std::condition_variable column_ended;
  std::optional<std::string> first_error;
  std::atomic<bool> stop{false};
  std::shared_ptr<PoolJob> job;

  ~InFlightGroup() {
    if (job) job->wait();
  }
};

// One stream of one column of a group, compressed as one pool task.
enum class StreamKind : uint8_t { Data, Validity, Offsets };
struct StreamTask {
  std::size_t column = 0;
  StreamKind kind = StreamKind::Data;
  uint64_t bytes = 0;  // what the compressor is handed
};

std::unique_ptr<InFlightGroup> start_row_group(std::shared_ptr<BlockBatch> batch,
                                               std::vector<const Block*> blocks,
                                               const std::vector<ColumnType>& types, int workers) {
  auto g = std::make_unique<InFlightGroup>();
  g->batch = std::move(batch);
  g->blocks = std::move(blocks);
  for (const auto* b : g->blocks) g->rows += b->rows;
  std::vector<Block>& owned = g->batch->owned;
  for (const auto* b : g->blocks)
    if (!owned.empty() && std::less_equal<const Block*>()(owned.data(), b) &&
        std::less<const Block*>()(b, owned.data() + owned.size()))
      g->owned.push_back(&owned[static_cast<std::size_t>(b - owned.data())]);
  const std::size_t ncols = types.size();
  g->done.resize(ncols);
  for (std::size_t c = 0; c < ncols; ++c) g->done[c].emplace().dtype = types[c];
  g->ended.assign(ncols, 0);
  g->streams_left.assign(ncols, 0);
  // Every stream of the group is a task of its own (a text column's offsets
  // beside its bytes), and the pool hands tasks out in index order: the
  // largest streams go first, so the longest do not start last and leave
  // the others' cores idle at the end.
  std::vector<StreamTask> tasks;
  tasks.reserve(ncols * 2);
  for (std::size_t c = 0; c < ncols; ++c) {
    uint64_t data = 0, offsets = 0;
    bool validity = false;
    for (const auto* b : g->blocks) {
      const Column& col = b->columns[c];
      data += col.data.size();
      if (col.offsets) offsets += col.offsets->size() * 4;
      if (col.validity) validity = true;
    }
    tasks.push_back({c, StreamKind::Data, data});
    if (validity) tasks.push_back({c, StreamKind::Validity, g->rows});
    if (types[c].is_variable()) tasks.push_back({c, StreamKind::Offsets, offsets});
    g->streams_left[c] = types[c].is_variable() ? 2 : 1;
    if (validity) ++g->streams_left[c];
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const StreamTask& a, const StreamTask& b) { return a.bytes > b.bytes; });
  InFlightGroup* gp = g.get();
  const std::size_t ntasks = tasks.size();
  g->job = compression_pool().start(ntasks, [gp, workers, tasks = std::move(tasks)](std::size_t i) {
    const StreamTask& t = tasks[i];
    const std::size_t c = t.column;
    std::optional<std::string> error;
    if (!gp->stop.load(std::memory_order_relaxed)) {
      CompressedColumn& out = *gp->done[c];  // each task fills its own member
      switch (t.kind) {
        case StreamKind::Data: {
          auto r = compress_data_stream(gp->blocks, c, workers);
          if (r.ok()) out.data = std::move(r).value();
          else error = r.error();
          break;
        }
        case StreamKind::Validity: {
          auto r = compress_validity_stream(gp->blocks, c);
          if (r.ok()) out.validity = std::move(r).value();
          else error = r.error();
          break;
        }
        case StreamKind::Offsets: {
          auto r = compress_offsets_stream(gp->blocks, c, workers);
          if (r.ok()) out.offsets = std::move(r).value();
          else error = r.error();
          break;
        }
      }
    }
    std::lock_guard<std::mutex> lock(gp->mu);
    if (error) {
      if (!gp->first_error) gp->first_error = std::move(error);
      gp->stop = true;
    }
    if (--gp->streams_left[c] > 0) return;
    if (!gp->stop.load(std::memory_order_relaxed)) {
      // Nothing reads this column of the group again.
      for (Block* b : gp->owned) {
        Column& col = b->columns[c];
        col.data = ByteBuffer();
        col.offsets.reset();
        col.validity.reset();
      }
    }
    gp->ended[c] = 1;
    gp->column_ended.notify_all();
  });
  return g;
}

// Appends the row group, each column as soon as it is compressed (in column
// order), then waits for the group's tasks.
Status write_row_group(OutputFile& out, InFlightGroup& g, const std::vector<ColumnType>& types) {
  const std::size_t ncols = types.size();
  ByteBuffer head;
  append_bytes(head, "RG0");
  put_le<8>(head, g.rows);
  put_le<4>(head, static_cast<uint32_t>(ncols));
  SV_TRY(out.write(head));
  for (std::size_t c = 0; c < ncols; ++c) {
    {
      std::unique_lock<std::mutex> lock(g.mu);
      g.column_ended.wait(lock, [&] { return g.ended[c] != 0 || g.first_error.has_value(); });
      if (g.first_error) {
        lock.unlock();
        g.job->wait();
        return make_error(*g.first_error);
      }
    }
    ByteBuffer h;
    put_le<2>(h, static_cast<uint16_t>(c));
    const CompressedColumn& cc = *g.done[c];
    h.push_back(static_cast<uint8_t>(type_code(types[c]) | (cc.validity ? kChunkHasValidity : 0)));
    if (cc.validity) {
      put_le<8>(h, cc.validity->size());
      SV_TRY(out.write(h));
      SV_TRY(out.write(*cc.validity));
      h.clear();
    }
    if (cc.offsets) {
      put_le<8>(h, cc.offsets->size());
      SV_TRY(out.write(h));
      SV_TRY(out.write(*cc.offsets));
      h.clear();
    }
    put_le<8>(h, cc.data.size());
    SV_TRY(out.write(h));
    SV_TRY(out.write(cc.data));
  }
  g.job->wait();
  return ok_status();
}

// Row groups compressed ahead of the one being written, so the pool stays
// busy while the file is written.
constexpr std::size_t kGroupsInFlight = 3;

// Compression jobs per large stream of a group compressed alone: enough for
// the group's columns to cover the pool twice over (at least two, as
// the group's columns differ in size, so even a group of as many columns as
// the pool has threads gets two).
int stream_workers(std::size_t columns) {
  const std::size_t pool = compression_pool().size();
  if (columns == 0 || pool < 2) return 0;
  return static_cast<int>(std::clamp<std::size_t>((2 * pool + columns - 1) / columns, 2, 4));
}

Status run_writer(WriterShared& shared, const ThreadArgs& a) {
  // Built before the compression pool, so torn down after it at exit: no
  // pool task can reach the store once it is gone.
  make_job_compressors();
  OutputFile out(a.fd, a.chunk_size);
  uint64_t total = 0;
  std::deque<std::unique_ptr<InFlightGroup>> inflight;
  auto write_front = [&]() -> Status {
    SV_TRY(write_row_group(out, *inflight.front(), a.types));
    total += inflight.front()->rows;
    inflight.pop_front();
    return ok_status();
  };
  for (;;) {
    auto msg = shared.channel.receive();
    // Closed without the end marker: the writer was released unfinished.
    if (!msg || shared.abort.load()) return make_error("Writer released before finishing");
    if (msg->end) {
      while (!inflight.empty()) SV_TRY(write_front());
      SV_TRY(out.write(encode_srvn_footer(a.names, a.types, total)));
      SV_TRY(out.flush());
      return out.close();
    }
    const bool more = msg->more, first_alone = msg->first_alone;
    auto batch = std::make_shared<BlockBatch>(std::move(msg->batch));
    auto groups = split_for_offsets(*batch, a.types);
    for (std::size_t k = 0; k < groups.size(); ++k) {
      if (shared.abort.load()) return make_error("Writer released before finishing");
      // A group compressed alone (nothing else in flight, in this batch,
      // announced or waiting but the end) would leave most of the pool idle
      // while its largest streams finish: its large streams are then cut into
      // jobs of their own (still one frame each).
      int workers = 0;
      if (inflight.empty() && k + 1 == groups.size() &&
          (first_alone || (!more && shared.channel.inspect([](const std::deque<WriterMessage>& q) {
             return q.empty() || (q.size() == 1 && q.front().end);
           }))))
        workers = stream_workers(a.types.size());
      inflight.push_back(start_row_group(batch, std::move(groups[k]), a.types, workers));
      while (inflight.size() >= kGroupsInFlight) SV_TRY(write_front());
    }
  }
}

void native_writer_thread(std::shared_ptr<WriterShared> shared, ThreadArgs args) {
  try {
    shared->result = run_writer(*shared, args);
  } catch (...) {
    shared->panicked = true;
  }
  shared->channel.drop_receiver();
}

Status flush_pending_blocks(SrvnWriter& w) {
  if (w.pending.order.empty()) return ok_status();
  WriterMessage msg;
  msg.first_alone = w.more_follows && w.rows_sent == 0;
  w.rows_sent += w.pending_rows;
  msg.more = w.more_follows || w.rows_expected > w.rows_sent;
  msg.batch = std::move(w.pending);
  w.pending = {};
  w.pending.order.reserve(50);
  w.pending_rows = 0;
  if (!w.shared->channel.send(std::move(msg))) return make_error(kDisconnected);
  return ok_status();
}

// Checks that the block holds the writer's columns with consistent sizes.
Status check_block(const Block& block, const std::vector<ColumnType>& types) {
  if (block.columns.size() < types.size())
    return make_error(fmt::format("Block has {} columns, the file has {}", block.columns.size(), types.size()));
  for (std::size_t c = 0; c < types.size(); ++c) {
    const Column& src = block.columns[c];
    bool fits;
    if (types[c].is_variable()) {
      fits = src.offsets && src.offsets->size() == block.rows + 1 && (*src.offsets)[0] == 0 &&
             src.offsets->back() == src.data.size();
    } else {
      fits = src.data.size() == block.rows * (types[c].is_boolean() ? 1 : 8);
    }
    if (src.validity && src.validity->size() != block.rows) fits = false;
    if (!fits)
      return make_error(fmt::format("Column {} of the block does not hold {} rows of {}", c, block.rows,
                                    type_name(types[c])));
  }
  return ok_status();
}

// The copy the writer keeps: only the columns it writes, with their NULL
// marks.
Block copy_for_writer(const Block& block, const std::vector<ColumnType>& types) {
  Block copy;
  copy.rows = block.rows;
  copy.columns.reserve(types.size());
  for (std::size_t c = 0; c < types.size(); ++c) {
    const Column& src = block.columns[c];
    Column& col = copy.columns.emplace_back(types[c]);
    col.len = block.rows;
    col.data.reserve(src.data.size());
    advise_huge_pages(col.data.data(), src.data.size());
    col.data = src.data;
    if (types[c].is_variable()) col.offsets.emplace(*src.offsets);
    if (src.validity) col.validity = src.validity;
  }
  return copy;
}

std::string zstd_text(size_t code) { return ZSTD_getErrorName(code); }

ZSTD_CCtx* thread_cctx() {
  struct Holder {
    ZSTD_CCtx* c = nullptr;
    ~Holder() { ZSTD_freeCCtx(c); }
  };
  thread_local Holder h;
  if (!h.c) h.c = ZSTD_createCCtx();
  return h.c;
}

// Streams of at least this many bytes are cut into jobs when a group asks
// for workers; the jobs' size.
constexpr uint64_t kWorkerStream = uint64_t{2} << 20;
constexpr int kWorkerJob = 512 << 10;
// The compressors for streams cut into jobs, kept for the process: a
// multi-threaded compressor holds its worker threads, a job table, a buffer
// per job and a compressor per worker, which are then made once instead of
// per stream (its buffers are already touched when it is reused). There are
// as many as streams were ever cut into jobs at the same time; they are freed
// (their threads joined) at normal exit.
class JobCompressors {
 public:
  static JobCompressors& get() {
    static JobCompressors instance;
    return instance;
  }
  // A compressor with no frame under way, or null when out of memory.
  ZSTD_CCtx* take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        ZSTD_CCtx* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return ZSTD_createCCtx();
  }
  // Takes back a compressor whose frame ended; one left inside a frame is
  // freed (its jobs are waited for), never reused.
  void give(ZSTD_CCtx* c, bool frame_ended) {
    if (!c) return;
    if (frame_ended) {
      try {
        std::lock_guard<std::mutex> lock(mu_);
        idle_.push_back(c);
        return;
      } catch (...) {
      }
    }
    ZSTD_freeCCtx(c);
  }
  ~JobCompressors() {
    for (ZSTD_CCtx* c : idle_) ZSTD_freeCCtx(c);
  }

 private:
  JobCompressors() = default;
  std::mutex mu_;
  std::vector<ZSTD_CCtx*> idle_;
};

void make_job_compressors() { (void)JobCompressors::get(); }

// Streams pieces into one level-1 frame whose content size is declared.
// With `workers`, a large stream is compressed as jobs on that many threads
// of the compressor's own (the frame is a standard single frame all the
// same). A stream fed as one piece (feed with `last`) is compressed straight
// into the output, without being copied into the compressor's window first.
class FrameCompressor {
 public:
  FrameCompressor() = default;
  FrameCompressor(const FrameCompressor&) = delete;
  FrameCompressor& operator=(const FrameCompressor&) = delete;
  ~FrameCompressor() { JobCompressors::get().give(jobs_, ended_); }

  Status begin(uint64_t total, const char* create_error, int workers = 0) {
    // A stream compressed as jobs borrows one of the kept multi-threaded
    // compressors; the others use the thread's own.
    const bool jobs = workers > 1 && total >= kWorkerStream;
    if (jobs && !jobs_) jobs_ = JobCompressors::get().take();
    cctx_ = jobs ? jobs_ : thread_cctx();
    if (!cctx_) return make_error(fmt::format("{}: {}", create_error, "out of memory"));
    ended_ = false;
    size_t r = ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 1);
    // Without thread support in the library the stream is compressed here.
    if (!ZSTD_isError(r) && jobs && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, workers)))
      r = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_jobSize, kWorkerJob);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setPledgedSrcSize(cctx_, total);
    if (ZSTD_isError(r)) return make_error(fmt::format("{}: {}", create_error, zstd_text(r)));
    out_.resize(ZSTD_compressBound(total) + 64);
    advise_huge_pages(out_.data(), out_.size());
    pos_ = 0;
    return ok_status();
  }
  // Feeds the next piece; `last` when it is the stream's last one.
  Status feed(const void* p, std::size_t n, const char* error, bool last = false) {
    ZSTD_inBuffer in{p, n, 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    while (in.pos < in.size || (last && !ended_)) {
      grow();
      ZSTD_outBuffer o{out_.data(), out_.size(), pos_};
      size_t r = ZSTD_compressStream2(cctx_, &o, &in, mode);
      pos_ = o.pos;
      if (ZSTD_isError(r)) return make_error(fmt::format("{}: {}", error, zstd_text(r)));
      if (last && r == 0) ended_ = true;
    }
    return ok_status();
  }
  Result<ByteBuffer> finish(const char* error) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    while (!ended_) {
      grow();
      ZSTD_outBuffer o{out_.data(), out_.size(), pos_};
      size_t r = ZSTD_compressStream2(cctx_, &o, &in, ZSTD_e_end);
      pos_ = o.pos;
      if (ZSTD_isError(r)) return make_error(fmt::format("{}: {}", error, zstd_text(r)));
      if (r == 0) ended_ = true;
    }
    out_.resize(pos_);
    return std::move(out_);
  }

 private:
  void grow() {
    if (out_.size() - pos_ < 4096) out_.resize(out_.size() + (out_.size() >> 1) + 65536);
  }
  ZSTD_CCtx* cctx_ = nullptr;
  ZSTD_CCtx* jobs_ = nullptr;  // borrowed for a stream compressed as jobs
  ByteBuffer out_;
  std::size_t pos_ = 0;
  bool ended_ = true;  // no frame is under way (none begun, or the last one complete)
};

}  // namespace

SrvnWriter::~SrvnWriter() {
  if (thread) {
    // Released unfinished: stop the thread before it writes a footer.
    shared->abort = true;
    shared->channel.close_and_discard();
    thread->join();
  }
}

Result<CompressedColumn> compress_column(const std::vector<const Block*>& batch, std::size_t p,
                                         ColumnType type) {
  CompressedColumn out;
  out.dtype = type;
  SV_ASSIGN(out.data, compress_data_stream(batch, p, 0));
  SV_ASSIGN(out.validity, compress_validity_stream(batch, p));
  if (type.is_variable()) {
    SV_ASSIGN(out.offsets, compress_offsets_stream(batch, p, 0));
  }
  return out;
}

namespace {

Result<ByteBuffer> compress_data_stream(const std::vector<const Block*>& batch, std::size_t p, int workers) {
  uint64_t total = 0;
  for (const auto& b : batch) total += b->columns[p].data.size();
  FrameCompressor z;
  SV_TRY(z.begin(total, "Failed to create Zstd encoder", workers));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& d = batch[i]->columns[p].data;
    SV_TRY(z.feed(d.data(), d.size(), "Error streaming data to Zstd", i + 1 == batch.size()));
  }
  return z.finish("Error finishing Zstd stream");
}

Result<std::optional<ByteBuffer>> compress_validity_stream(const std::vector<const Block*>& batch, std::size_t p) {
  // NULL marks are stored only when the group holds a NULL in this column,
  // so columns without NULLs keep the plain layout.
  bool any_null = false;
  for (const auto& b : batch) {
    const auto& v = b->columns[p].validity;
    if (v && std::find(v->begin(), v->end(), uint8_t{0}) != v->end()) {
      any_null = true;
      break;
    }
  }
  if (!any_null) return std::optional<ByteBuffer>();
  uint64_t rows = 0;
  for (const auto& b : batch) rows += b->rows;
  FrameCompressor z;
  SV_TRY(z.begin(rows, "Failed to create Zstd validity encoder"));
  ByteBuffer ones;
  for (const auto& b : batch) {
    const auto& v = b->columns[p].validity;
    if (v) {
      SV_TRY(z.feed(v->data(), v->size(), "Error streaming validity to Zstd"));
    } else {
      if (ones.size() < b->rows) ones.assign(b->rows, 1);
      SV_TRY(z.feed(ones.data(), b->rows, "Error streaming validity to Zstd"));
    }
  }
  SV_ASSIGN(auto stream, z.finish("Error finishing Zstd validity stream"));
  return std::optional<ByteBuffer>(std::move(stream));
}

Result<ByteBuffer> compress_offsets_stream(const std::vector<const Block*>& batch, std::size_t p, int workers) {
  uint64_t entries = 0;
  bool first = true;
  for (const auto& b : batch) {
    const auto& o = b->columns[p].offsets;
    if (!o || o->empty()) continue;
    entries += first ? o->size() : o->size() - 1;
    first = false;
  }
  FrameCompressor z;
  SV_TRY(z.begin(entries * 4, "Failed to create Zstd offset encoder", workers));
  constexpr std::size_t kPiece = 16384;
  uint32_t piece[kPiece];
  uint64_t base = 0;
  first = true;
  for (const auto& b : batch) {
    const auto& col = b->columns[p];
    if (col.offsets && !col.offsets->empty()) {
      const uint32_t* o = col.offsets->data();
      std::size_t n = col.offsets->size();
      std::size_t i = first ? 0 : 1;
      first = false;
      while (i < n) {
        std::size_t k = std::min(kPiece, n - i);
        for (std::size_t j = 0; j < k; ++j) piece[j] = static_cast<uint32_t>(o[i + j] + base);
        SV_TRY(z.feed(piece, k * 4, "Error streaming offsets to Zstd"));
        i += k;
      }
    }
    base += col.data.size();
  }
  return z.finish("Error finishing Zstd offset stream");
}

}  // namespace

ByteBuffer encode_srvn_footer(const std::vector<std::string>& names, const std::vector<ColumnType>& types,
                              uint64_t total_rows) {
  ByteBuffer b;
  append_bytes(b, "SNR0");
  put_le<8>(b, total_rows);
  put_le<4>(b, static_cast<uint32_t>(names.size()));
  const std::size_t n = std::min(names.size(), types.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = names[i];
    std::size_t len = std::min<std::size_t>(name.size(), 65535);
    // Cut at a character boundary, never inside a UTF-8 sequence.
    while (len > 0 && len < name.size() && (static_cast<uint8_t>(name[len]) & 0xC0) == 0x80) --len;
    put_le<2>(b, static_cast<uint16_t>(len));
    append_bytes(b, std::string_view(name).substr(0, len));
    b.push_back(type_code(types[i]));
  }
  return b;
}

Result<std::unique_ptr<SrvnWriter>> create_srvn_writer(const std::string& path,
                                                       const std::vector<std::string>& names,
                                                       const std::vector<ColumnType>& types,
                                                       std::size_t queue_batches) {
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i].tag == TypeTag::Decimal && types[i].scale > kMaxDecimalScale)
      return make_error(ErrorKind::Unsupported,
                        fmt::format("Column '{}' has Decimal scale {}; an SRVN file stores scales up to {}",
                                    i < names.size() ? names[i] : std::to_string(i), unsigned{types[i].scale},
                                    kMaxDecimalScale));
  // The file is created here, so a path that cannot be written is reported
  // when the writer is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    return make_error(e == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, os_error_text(e));
  }
  ThreadArgs args{fd, names, types, 0};
  MemoryProfile profile = read_global_profile();
  args.chunk_size = profile.chunk_size;
  auto w = std::make_unique<SrvnWriter>();
  w->shared = std::make_shared<WriterShared>(queue_batches ? queue_batches : static_cast<std::size_t>(profile.queue_depth));
  w->pending.order.reserve(50);
  w->types = types;
  w->thread.emplace(native_writer_thread, w->shared, std::move(args));
  return w;
}

Status write_srvn_block(SrvnWriter& w, const Block& block) {
  if (block.rows == 0) return ok_status();
  if (w.finished) return make_error("Writer already finished");
  SV_TRY(check_block(block, w.types));
  w.pending.order.push_back({nullptr, w.pending.owned.size()});
  w.pending.owned.push_back(copy_for_writer(block, w.types));
  w.pending_rows += block.rows;
  if (w.pending_rows >= w.row_group_rows) return flush_pending_blocks(w);
  return ok_status();
}

Status write_srvn_block_borrowed(SrvnWriter& w, const Block& block) {
  if (block.rows == 0) return ok_status();
  if (w.finished) return make_error("Writer already finished");
  SV_TRY(check_block(block, w.types));
  w.pending.order.push_back({&block, 0});
  w.pending_rows += block.rows;
  if (w.pending_rows >= w.row_group_rows) return flush_pending_blocks(w);
  return ok_status();
}

Status write_srvn_block_owned(SrvnWriter& w, Block&& block) {
  if (block.rows == 0) return ok_status();
  if (w.finished) return make_error("Writer already finished");
  SV_TRY(check_block(block, w.types));
  block.columns.erase(block.columns.begin() + static_cast<std::ptrdiff_t>(w.types.size()), block.columns.end());
  block.column_names.clear();
  for (std::size_t c = 0; c < w.types.size(); ++c) {
    block.columns[c].dtype = w.types[c];
    block.columns[c].len = block.rows;
  }
  w.pending_rows += block.rows;
  w.pending.order.push_back({nullptr, w.pending.owned.size()});
  w.pending.owned.push_back(std::move(block));
  if (w.pending_rows >= w.row_group_rows) return flush_pending_blocks(w);
  return ok_status();
}

Status finish_srvn_writer(SrvnWriter& w) {
  if (w.finished) return ok_status();
  Status flushed = flush_pending_blocks(w);
  if (flushed.ok()) {
    WriterMessage end;
    end.end = true;
    (void)w.shared->channel.send(std::move(end));
  }
  if (!w.thread) return flushed;
  if (!flushed.ok()) {
    // The thread has stopped; its own error says why, and is more useful
    // than the lost batch. It writes no footer after a failure.
    w.shared->channel.close_and_discard();
  }
  w.thread->join();
  w.thread.reset();
  w.finished = true;
  if (w.shared->panicked) return make_error("Writer thread panicked: Any { .. }");
  if (!w.shared->result.ok()) return w.shared->result;
  return flushed;
}

}  // namespace sorvan
