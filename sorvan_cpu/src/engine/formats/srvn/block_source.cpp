#include "engine/formats/srvn/block_source.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/formats/srvn/chunks.h"
#include "engine/formats/srvn/decode.h"
#include "engine/formats/srvn/decode_util.h"
#include "engine/frame/schema.h"

namespace sorvan {

using srvn_detail::decode_chunk_into;

namespace {

// Row groups are decoded a few at a time (every column of every group of
// the window in parallel) and handed out one block per group. Two windows
// are decoded at once, so threads done with one window's columns go on with
// the next one's instead of waiting for the window's largest column.
class SrvnSource final : public BlockSource {
 public:
  SrvnSource() = default;
  SrvnSource(const SrvnSource&) = delete;
  SrvnSource& operator=(const SrvnSource&) = delete;
  // The windows' tasks refer to the source: they end first.
  ~SrvnSource() override {
    for (auto& w : inflight_) w->tasks.wait();
  }

  Status open(SrvnFile file, uint64_t limit) {
    file_ = std::move(file);
    std::vector<SchemaField> fields;
    for (const auto& c : file_.columns) {
      auto type = type_from_code(c.type_code);
      if (!type) return make_error(fmt::format("Unknown type code {} for column '{}'", c.type_code, c.name));
      fields.push_back({c.name, *type});
      types_.push_back(*type);
      names_.push_back(c.name);
    }
    schema_ = std::make_shared<const Schema>(schema_from_fields(std::move(fields)));
    SV_ASSIGN(groups_, index_srvn_groups(file_));
    uint64_t read = 0;
    for (const auto& g : groups_) {
      if (read >= limit) break;
      const uint64_t take = std::min(limit - read, g.rows);
      if (take == 0) continue;
      uses_.push_back({&g, take});
      read += take;
    }
    if (types_.empty()) uses_.clear();
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    window_ = std::max<std::size_t>(1, (threads + types_.size() - 1) / std::max<std::size_t>(types_.size(), 1));
    return ok_status();
  }

  const SchemaPtr& schema() const override { return schema_; }

  Result<std::optional<Block>> next() override {
    if (ready_.empty() && !failed_ && (next_use_ < uses_.size() || !inflight_.empty())) {
      Status st = take_window();
      if (!st.ok()) failed_ = st.take_error();
    }
    // The groups before a failed one are handed out first.
    if (ready_.empty() && failed_) return *failed_;
    if (ready_.empty()) return std::optional<Block>();
    Block b = std::move(ready_.front());
    ready_.pop_front();
    return std::optional<Block>(std::move(b));
  }

 private:
  struct Use {
    const GroupRef* group;
    uint64_t take;
  };

  // The groups [u0, u1) being decoded, a task per column of each group.
  struct Window {
    std::size_t u0 = 0, u1 = 0;
    std::vector<std::optional<Column>> cols;
    std::vector<Status> status;
    std::unique_ptr<SrvnStaging> staging;
    TaskGroup tasks;
  };

  // Windows decoded at once.
  static constexpr std::size_t kWindowsInFlight = 2;

  void start_window() {
    const std::size_t ncols = types_.size();
    auto w = std::make_unique<Window>();
    w->u0 = next_use_;
    w->u1 = std::min(uses_.size(), w->u0 + window_);
    next_use_ = w->u1;
    const std::size_t tasks = (w->u1 - w->u0) * ncols;
    w->cols.resize(tasks);
    w->status.resize(tasks);
    // Each task decodes a staged copy of its chunk, so the file's mapped
    // pages are never touched (nor held in the process's memory).
    uint64_t stride = 0;
    for (std::size_t k = w->u0; k < w->u1; ++k)
      for (const ChunkRef& ch : uses_[k].group->chunks) stride = std::max(stride, srvn_chunk_bytes(ch));
    w->staging = std::make_unique<SrvnStaging>(
        file_, std::min<std::size_t>(tasks, std::max(1u, std::thread::hardware_concurrency())), stride);
    Window* wp = w.get();
    for (std::size_t t = 0; t < tasks; ++t)
      wp->tasks.run([this, wp, t, ncols] {
        const Use& u = uses_[wp->u0 + t / ncols];
        const std::size_t c = t % ncols;
        auto chunk = wp->staging->stage(u.group->chunks[c]);
        if (!chunk.ok()) {
          wp->status[t] = chunk.take_error();
          return;
        }
        // A fixed-width column of at least a quarter of a large block takes
        // a whole one, so that a frame loaded soon after another was freed
        // decodes into pages the large-block cache kept mapped.
        Column col(types_[c]);
        srvn_reserve_reusable(chunk->ref(), types_[c], u.group->rows, col);
        Status st = decode_chunk_into(chunk->ref(), types_[c], u.group->rows, u.take, names_[c], col);
        if (st.ok()) wp->cols[t] = std::move(col);
        else wp->status[t] = std::move(st);
      });
    inflight_.push_back(std::move(w));
  }

  // Waits for the oldest window (the next ones started first) and makes its
  // groups the ready blocks: those before its first failed group, and that
  // group's first error.
  Status take_window() {
    while (inflight_.size() < kWindowsInFlight && next_use_ < uses_.size()) start_window();
    std::unique_ptr<Window> w = std::move(inflight_.front());
    inflight_.pop_front();
    w->tasks.wait();
    if (next_use_ < uses_.size()) start_window();
    const std::size_t ncols = types_.size();
    std::size_t end = w->u1;
    Status failure = ok_status();
    for (std::size_t t = 0; t < w->status.size(); ++t)
      if (!w->status[t].ok()) {
        end = w->u0 + t / ncols;
        failure = std::move(w->status[t]);
        break;
      }
    for (std::size_t k = w->u0; k < end; ++k) {
      Block b;
      b.rows = uses_[k].take;
      b.column_names = names_;
      b.columns.reserve(ncols);
      for (std::size_t c = 0; c < ncols; ++c) b.columns.push_back(std::move(*w->cols[(k - w->u0) * ncols + c]));
      ready_.push_back(std::move(b));
    }
    return failure;
  }

  SrvnFile file_;
  std::vector<ColumnType> types_;
  std::vector<std::string> names_;
  SchemaPtr schema_;
  std::vector<GroupRef> groups_;
  std::vector<Use> uses_;
  std::size_t next_use_ = 0;
  std::size_t window_ = 1;
  std::deque<Block> ready_;
  std::deque<std::unique_ptr<Window>> inflight_;
  std::optional<Error> failed_;
};

}  // namespace

Result<std::unique_ptr<BlockSource>> open_srvn_source(SrvnFile file, uint64_t limit) {
  auto src = std::make_unique<SrvnSource>();
  SV_TRY(src->open(std::move(file), limit));
  return std::unique_ptr<BlockSource>(std::move(src));
}

}  // namespace sorvan
