#include "engine/formats/parquet/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <exception>
#include <new>


#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/base/parallel.h"
#include "engine/formats/parquet/column_decoder.h"
#include "engine/formats/parquet/metadata.h"
#include "engine/formats/parquet/schema_map.h"
#include "engine/base/utf8.h"
#include "engine/frame/schema.h"
#include "engine/io/file_util.h"

namespace sorvan::parquet {

// Gathers the pieces of each row group's columns (cut by decode_chunk at the
// block boundaries) into blocks of `block_rows` (appended to `out`), keeping
// the block still open at the end of a group for the next one. (A member of
// ParquetSource::Impl, so not inside the file's anonymous namespace.)
struct RowGroupBlocker {
  std::deque<Block>* out;
  uint64_t block_rows;
  std::vector<std::string> names;
  std::optional<Block> carry;

  // pieces[c] holds column c of a group of `rows` rows.
  Status take(std::vector<std::vector<Column>>& pieces, uint64_t rows) {
    uint64_t at = 0;
    for (std::size_t j = 0; at < rows; ++j) {
      const uint64_t open = carry ? carry->rows : 0;
      const uint64_t n = std::min(block_rows - open, rows - at);
      for (const auto& p : pieces)
        if (j >= p.size() || p[j].len != n) return make_error("Decoded column pieces do not match the row group");
      at += n;
      if (carry) {
        for (std::size_t c = 0; c < pieces.size(); ++c) SV_TRY(append_column(carry->columns[c], pieces[c][j]));
        carry->rows += n;
        if (carry->rows == block_rows) SV_TRY(flush());
        continue;
      }
      Block blk;
      blk.column_names = names;
      blk.rows = n;
      blk.columns.reserve(pieces.size());
      for (auto& p : pieces) blk.columns.push_back(std::move(p[j]));
      if (n == block_rows) SV_TRY(emit(std::move(blk)));
      else carry = std::move(blk);
    }
    return ok_status();
  }

  // A group that began at a block boundary, already cut into its blocks
  // (build_group): the whole ones go out, a last shorter one stays open.
  Status take_built(std::vector<Block>& blocks) {
    for (Block& b : blocks) {
      if (carry) return make_error("Decoded column pieces do not match the row group");
      if (b.rows == block_rows) out->push_back(std::move(b));
      else carry = std::move(b);
    }
    return ok_status();
  }

  Status flush() {
    if (!carry) return ok_status();
    Block b = std::move(*carry);
    carry.reset();
    return emit(std::move(b));
  }

  // A block keeps NULL marks only for columns that have a NULL in it.
  static void drop_full_validity(Block& b) {
    for (auto& c : b.columns)
      if (c.validity && std::all_of(c.validity->begin(), c.validity->end(), [](uint8_t x) { return x != 0; }))
        c.validity.reset();
  }
  Status emit(Block b) {
    drop_full_validity(b);
    out->push_back(std::move(b));
    return ok_status();
  }
};

namespace {

// The file bytes [start, end) of one column chunk, when its metadata holds
// them inside the n bytes of the file.
std::optional<std::pair<uint64_t, uint64_t>> chunk_span(std::size_t n, const ColumnChunk& cc) {
  if (!cc.meta) return std::nullopt;
  const ColumnMetaData& m = *cc.meta;
  int64_t start = m.data_page_offset;
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < start)
    start = *m.dictionary_page_offset;
  if (start < 0 || m.total_compressed_size <= 0 || static_cast<uint64_t>(start) > n ||
      static_cast<uint64_t>(m.total_compressed_size) > n - static_cast<uint64_t>(start))
    return std::nullopt;
  return std::make_pair(static_cast<uint64_t>(start), static_cast<uint64_t>(start + m.total_compressed_size));
}

}  // namespace

// Row groups are decoded a window at a time (every column of every group of
// the window in parallel) and handed out as blocks of block_rows.
class ParquetSource::Impl {
 public:
  // `mapped`: p[0, n) is a read-only file mapping the source owns, whose
  // pages may be handed back once decoded.
  // `fd` (or -1): the mapped file's descriptor (its map owns it), whose
  // chunks are read with pread instead of through p.
  Impl(const uint8_t* p, std::size_t n, const ReadOptions& opt, bool mapped, int fd)
      : p_(p), n_(n), opt_(opt), mapped_(mapped), fd_(fd) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Tasks still running read this source and write into its windows.
  ~Impl() {
    for (auto& w : windows_) w->tasks.wait();
  }

  Status open() {
    auto meta_fail = [&](std::string msg) -> Status {
      stage_ = ReadStage::Metadata;
      return make_error(std::move(msg));
    };
    if (n_ < 12) return meta_fail(fmt::format("File of {} bytes is too small to be a Parquet file", n_));
    if (std::memcmp(p_, "PAR1", 4) != 0 || std::memcmp(p_ + n_ - 4, "PAR1", 4) != 0) {
      if (std::memcmp(p_ + n_ - 4, "PARE", 4) == 0) return meta_fail("Encrypted Parquet files are not supported");
      return meta_fail("Not a Parquet file: magic bytes PAR1 not found");
    }
    uint32_t footer_len = load_le32(p_ + n_ - 8);
    if (footer_len > n_ - 12) return meta_fail(fmt::format("Footer length {} exceeds the file", footer_len));
    const uint8_t* footer = p_ + n_ - 8 - footer_len;
    auto meta = read_file_metadata(footer, footer_len);
    if (!meta.ok()) return meta_fail(meta.error());
    meta_ = std::move(meta).value();
    auto leaves = plan_schema(meta_);
    if (!leaves.ok()) return meta_fail(leaves.error());
    leaves_ = std::move(leaves).value();
    uint64_t total = 0;
    for (const auto& g : meta_.row_groups) {
      if (g.num_rows < 0) return meta_fail("Row group with a negative row count");
      if (g.columns.size() != leaves_.size())
        return meta_fail(fmt::format("Row group has {} columns, the schema {}", g.columns.size(), leaves_.size()));
      total += static_cast<uint64_t>(g.num_rows);
      if (total > opt_.max_rows) return meta_fail(fmt::format("File declares more than {} rows", opt_.max_rows));
    }
    // A file without rows still has its columns.
    std::vector<SchemaField> fields;
    fields.reserve(leaves_.size());
    for (const auto& l : leaves_) fields.push_back({l.name, l.dtype});
    schema_ = std::make_shared<const Schema>(schema_from_fields(std::move(fields)));
    total_ = total;
    view_ = FileView{p_, n_ - 8 - footer_len};
    blocker_.out = &ready_;
    blocker_.block_rows = std::max<uint64_t>(1, opt_.block_rows);
    for (const auto& l : leaves_) blocker_.names.push_back(l.name);
    const std::size_t ncols = std::max<std::size_t>(leaves_.size(), 1);
    const std::size_t threads = pool_width();
    // Groups decode straight into the frame's blocks, so a window costs no
    // memory beyond them. Two windows decode at once, so a window's end (the
    // wait for its slowest chunk) leaves no thread idle: each holds enough
    // tasks to keep the threads busy while the other is cut into blocks.
    window_ = std::max<std::size_t>(2 * threads, (4 * threads + ncols - 1) / ncols);
    return ok_status();
  }

  Result<std::optional<Block>> next() {
    if (failed_) return make_error(*failed_);
    while (ready_.empty() && total_ > 0) {
      if (next_group_ >= meta_.row_groups.size() && windows_.empty()) {
        if (flushed_) break;
        flushed_ = true;
        SV_TRY(fail(ReadStage::Append, blocker_.flush()));
        continue;
      }
      SV_TRY(decode_window());
    }
    if (ready_.empty()) return std::optional<Block>();
    Block b = std::move(ready_.front());
    ready_.pop_front();
    return std::optional<Block>(std::move(b));
  }

  const SchemaPtr& schema() const { return schema_; }
  ReadStage stage() const { return stage_; }

 private:
  Status fail(ReadStage stage, Status st) {
    if (st.ok()) return st;
    stage_ = stage;
    failed_ = st.error();
    return st;
  }

  // The view a chunk is decoded from: the file's bytes read into the
  // thread's buffer when the source reads with pread, else the whole view
  // (also for a chunk whose range the metadata gets wrong: the decoder then
  // names the fault).
  Result<FileView> chunk_view(const ColumnChunk& cc) const {
    if (fd_ < 0) return view_;
    auto span = chunk_span(view_.n, cc);
    if (!span) return view_;
    const std::size_t len = static_cast<std::size_t>(span->second - span->first);
    ByteBuffer& buf = t_chunk;
    buf.resize(len);
    for (std::size_t got = 0; got < len;) {
      const ssize_t r = ::pread(fd_, buf.data() + got, len - got, static_cast<off_t>(span->first + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return make_error(ErrorKind::Io, "Reading a column chunk failed: " + os_error_text(errno));
      if (r == 0) return make_error(ErrorKind::Io, "The file ended inside a column chunk");
      got += static_cast<std::size_t>(r);
    }
    return FileView{buf.data(), view_.n, span->first, len};
  }

  // Hands the whole mapped pages of file bytes [lo, hi) back to the page
  // cache (they are not read again), so the load's footprint stays near the
  // frame's own size.
  void release_pages(uint64_t lo, uint64_t hi) const {
    if (hi <= lo) return;
    const std::uintptr_t page = 4096;
    const auto base = reinterpret_cast<std::uintptr_t>(view_.p);
    const std::uintptr_t a = (base + lo + page - 1) & ~(page - 1);
    const std::uintptr_t e = (base + hi) & ~(page - 1);
    if (e > a) ::madvise(reinterpret_cast<void*>(a), e - a, MADV_DONTNEED);
  }

  // A decoded window's pages go in one call: one call per chunk costs far
  // more (each one stops every thread of the process to flush its TLB).
  void release_window_pages(std::size_t g0, std::size_t g1) const {
    uint64_t lo = UINT64_MAX, hi = 0;
    for (std::size_t g = g0; g < g1; ++g)
      for (const ColumnChunk& cc : meta_.row_groups[g].columns)
        if (auto span = chunk_span(view_.n, cc)) {
          lo = std::min(lo, span->first);
          hi = std::max(hi, span->second);
        }
    release_pages(lo, hi);
  }

  // One window of row groups: its decode tasks (one per group and column)
  // and what they produce.
  struct Window {
    std::size_t g0 = 0, g1 = 0;
    std::vector<uint64_t> first;  // rows each group needs to complete the block left open before it
    std::vector<std::vector<Column>> pieces;
    std::vector<std::string> errors;
    std::vector<std::vector<Block>> built;  // per group: its blocks, when a task cut them
    std::unique_ptr<std::atomic<std::size_t>[]> decoded;  // per group: chunks decoded
    std::vector<std::size_t> order;   // a whole file's chunks, largest first
    std::atomic<std::size_t> next{0};  // the first of them no thread has taken
    TaskGroup tasks;
  };

  // Starts decoding the next window of row groups on the pool.
  void launch_window() {
    auto w = std::make_unique<Window>();
    const std::size_t ncols = leaves_.size();
    w->g0 = next_group_;
    w->g1 = std::min(meta_.row_groups.size(), w->g0 + window_);
    next_group_ = w->g1;
    const uint64_t block = blocker_.block_rows;
    w->first.resize(w->g1 - w->g0);
    for (std::size_t g = w->g0; g < w->g1; ++g) {
      w->first[g - w->g0] = block - open_rows_;
      open_rows_ = (open_rows_ + static_cast<uint64_t>(meta_.row_groups[g].num_rows) % block) % block;
    }
    const std::size_t tasks = (w->g1 - w->g0) * ncols;
    w->pieces.resize(tasks);
    w->errors.resize(tasks);
    w->built.resize(w->g1 - w->g0);
    w->decoded = std::make_unique<std::atomic<std::size_t>[]>(w->g1 - w->g0);
    // The largest chunks start first, so that the small ones fill the end
    // of the load and no large one starts last.
    std::vector<std::pair<int64_t, std::size_t>> order(tasks);
    for (std::size_t t = 0; t < tasks; ++t) {
      const ColumnChunk& cc = meta_.row_groups[w->g0 + t / ncols].columns[t % ncols];
      order[t] = {cc.meta ? cc.meta->total_uncompressed_size : 0, t};
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Window* win = w.get();
    windows_.push_back(std::move(w));
    if (win->g0 == 0 && win->g1 == meta_.row_groups.size()) {
      // A window of the whole file: one task per thread, each taking the
      // largest chunk left until none is, so that whichever threads join
      // and however late, the largest go first and the smallest end the
      // load (a thread that waits for a group runs its latest tasks first:
      // the smallest, were there a task per chunk).
      win->order.reserve(tasks);
      for (const auto& [size, t] : order) win->order.push_back(t);
      const std::size_t runners = std::min(tasks, pool_width());
      for (std::size_t r = 0; r < runners; ++r)
        win->tasks.run([this, win] {
          for (std::size_t k; (k = win->next.fetch_add(1, std::memory_order_relaxed)) < win->order.size();)
            decode_task(*win, win->order[k]);
        });
      return;
    }
    for (const auto& [size, t] : order) win->tasks.run([this, win, t = t] { decode_task(*win, t); });
  }

  void decode_task(Window& w, std::size_t t) const {
    const std::size_t ncols = leaves_.size();
    const std::size_t g = w.g0 + t / ncols, c = t % ncols;
    const RowGroup& rg = meta_.row_groups[g];
    if (rg.num_rows == 0) return;
    try {
      auto out_of_memory = [&] { return fmt::format("Column '{}': out of memory decoding a column chunk", leaves_[c].name); };
      auto r = guard_alloc(out_of_memory, [&]() -> Result<std::vector<Column>> {
        SV_ASSIGN(auto view, chunk_view(rg.columns[c]));
        return decode_chunk(view, leaves_[c], rg.columns[c], rg.num_rows, w.first[g - w.g0], blocker_.block_rows,
                            opt_);
      });
      if (r.ok()) w.pieces[t] = std::move(r).value();
      else w.errors[t] = r.error();
    } catch (const std::exception& e) {
      // No exception leaves a pool task (the windows still decoding are
      // waited for when the source ends).
      w.errors[t] = fmt::format("Column '{}': decoding a column chunk failed: {}", leaves_[c].name, e.what());
    }
    // A large chunk's buffer is not kept.
    if (t_chunk.capacity() > kScratchKeep) t_chunk = ByteBuffer();
    if (w.decoded[g - w.g0].fetch_add(1, std::memory_order_acq_rel) + 1 == ncols) build_group(w, g - w.g0);
  }

  // Cuts group gi of the window into its blocks once the last of its chunks
  // is decoded, on the thread that decoded it, when the group begins at a
  // block boundary and its pieces are whole (the reader's thread then only
  // hands the blocks on). Otherwise the pieces wait for the blocker, which
  // joins them to the block left open or names the fault.
  void build_group(Window& w, std::size_t gi) const {
    const std::size_t ncols = leaves_.size();
    const uint64_t block = blocker_.block_rows;
    const auto rows = static_cast<uint64_t>(meta_.row_groups[w.g0 + gi].num_rows);
    if (w.first[gi] != block) return;
    const std::size_t base = gi * ncols;
    const std::size_t count = static_cast<std::size_t>((rows + block - 1) / block);
    for (std::size_t c = 0; c < ncols; ++c) {
      if (!w.errors[base + c].empty() || w.pieces[base + c].size() != count) return;
      for (std::size_t j = 0; j < count; ++j)
        if (w.pieces[base + c][j].len != std::min(block, rows - j * block)) return;
    }
    auto out_of_memory = [&] { return fmt::format("Row group {}: out of memory cutting it into blocks", w.g0 + gi); };
    Status cut = guard_alloc(out_of_memory, [&] {
      std::vector<Block> blocks(count);
      for (std::size_t j = 0; j < count; ++j) {
        Block& b = blocks[j];
        b.column_names = blocker_.names;
        b.rows = std::min(block, rows - j * block);
        b.columns.reserve(ncols);
        for (std::size_t c = 0; c < ncols; ++c) b.columns.push_back(std::move(w.pieces[base + c][j]));
        if (b.rows == block) RowGroupBlocker::drop_full_validity(b);
      }
      w.built[gi] = std::move(blocks);
      return ok_status();
    });
    if (!cut) w.errors[base] = cut.error();
  }

  // Waits for the oldest window, starts the next ones (so the pool decodes
  // them while this thread cuts the oldest into blocks) and hands its groups
  // to the blocker.
  Status decode_window() {
    while (windows_.size() < kWindowsInFlight && next_group_ < meta_.row_groups.size()) launch_window();
    std::unique_ptr<Window> w = std::move(windows_.front());
    windows_.pop_front();
    w->tasks.wait();
    while (windows_.size() < kWindowsInFlight && next_group_ < meta_.row_groups.size()) launch_window();
    const std::size_t ncols = leaves_.size();
    for (const std::string& e : w->errors)
      if (!e.empty()) return fail(ReadStage::Data, make_error(e));
    if (mapped_ && fd_ < 0) release_window_pages(w->g0, w->g1);
    for (std::size_t g = w->g0; g < w->g1; ++g) {
      uint64_t rows = static_cast<uint64_t>(meta_.row_groups[g].num_rows);
      if (rows == 0) continue;
      if (!w->built[g - w->g0].empty()) {
        SV_TRY(fail(ReadStage::Append, blocker_.take_built(w->built[g - w->g0])));
        continue;
      }
      std::vector<std::vector<Column>> group(ncols);
      for (std::size_t c = 0; c < ncols; ++c) group[c] = std::move(w->pieces[(g - w->g0) * ncols + c]);
      SV_TRY(fail(ReadStage::Append, blocker_.take(group, rows)));
    }
    return ok_status();
  }

  // Windows decoding at once: the next one keeps the pool busy while the
  // oldest ends and is cut into blocks.
  static constexpr std::size_t kWindowsInFlight = 2;

  const uint8_t* p_;
  std::size_t n_;
  ReadOptions opt_;
  FileMetaData meta_;
  std::vector<Leaf> leaves_;
  SchemaPtr schema_;
  uint64_t total_ = 0;
  FileView view_{nullptr, 0};
  bool mapped_ = false;
  int fd_ = -1;
  static thread_local ByteBuffer t_chunk;  // a thread's chunk bytes, reused from chunk to chunk
  RowGroupBlocker blocker_;
  std::deque<Block> ready_;
  std::size_t window_ = 1;
  uint64_t open_rows_ = 0;  // rows of the block left open by the groups decoded so far
  std::size_t next_group_ = 0;
  bool flushed_ = false;
  std::deque<std::unique_ptr<Window>> windows_;  // started, oldest first
  ReadStage stage_ = ReadStage::Metadata;
  std::optional<std::string> failed_;
};

thread_local ByteBuffer ParquetSource::Impl::t_chunk;

ParquetSource::ParquetSource(std::unique_ptr<Impl> impl, MappedFile map) : impl_(std::move(impl)), map_(std::move(map)) {}
ParquetSource::~ParquetSource() = default;
const SchemaPtr& ParquetSource::schema() const { return impl_->schema(); }
Result<std::optional<Block>> ParquetSource::next() { return impl_->next(); }
ReadStage ParquetSource::stage() const { return impl_->stage(); }

Result<std::unique_ptr<ParquetSource>> open_parquet_source(const uint8_t* p, std::size_t n, const ReadOptions& opt,
                                                           MappedFile map, ChunkReads reads) {
  static const uint8_t kNothing = 0;
  const bool mapped = !map.empty() && map.data() == p && map.size() == n;
  // Through the mapping when the map kept no descriptor.
  const int fd = mapped && reads == ChunkReads::Pread ? map.fd() : -1;
  auto impl = std::make_unique<ParquetSource::Impl>(n ? p : &kNothing, n, opt, mapped, fd);
  SV_TRY(impl->open());
  return std::unique_ptr<ParquetSource>(new ParquetSource(std::move(impl), std::move(map)));
}

Result<Frame> read_parquet_bytes(const uint8_t* p, std::size_t n, const ReadOptions& opt) {
  SV_ASSIGN(auto src, open_parquet_source(p, n, opt));
  return collect_frame(*src);
}

}  // namespace sorvan::parquet
