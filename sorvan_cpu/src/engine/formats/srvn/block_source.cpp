#include "engine/formats/srvn/block_source.h"

#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/formats/srvn/chunks.h"
#include "engine/formats/srvn/decode_util.h"
#include "engine/frame/schema.h"

namespace sorvan {

using srvn_detail::decode_chunk_column;

namespace {

// Row groups are decoded a few at a time (every column of every group of
// the window in parallel) and handed out one block per group.
class SrvnSource final : public BlockSource {
 public:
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
    window_ = std::max<std::size_t>(1, (2 * threads + types_.size() - 1) / std::max<std::size_t>(types_.size(), 1));
    return ok_status();
  }

  const SchemaPtr& schema() const override { return schema_; }

  Result<std::optional<Block>> next() override {
    if (failed_) return make_error(*failed_);
    if (ready_.empty() && next_use_ < uses_.size()) {
      Status st = decode_window();
      if (!st.ok()) {
        failed_ = st.error();
        return st.take_error();
      }
    }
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

  Status decode_window() {
    const std::size_t ncols = types_.size();
    const std::size_t u0 = next_use_, u1 = std::min(uses_.size(), u0 + window_);
    next_use_ = u1;
    const std::size_t tasks = (u1 - u0) * ncols;
    std::vector<std::optional<Column>> cols(tasks);
    std::vector<Status> status(tasks);
    // Each task decodes a staged copy of its chunk, so the file's mapped
    // pages are never touched (nor held in the process's memory).
    uint64_t stride = 0;
    for (std::size_t k = u0; k < u1; ++k)
      for (const ChunkRef& ch : uses_[k].group->chunks) stride = std::max(stride, srvn_chunk_bytes(ch));
    SrvnStaging staging(file_, std::min<std::size_t>(tasks, std::max(1u, std::thread::hardware_concurrency())),
                        stride);
    parallel_each(tasks, [&](std::size_t t) {
      const Use& u = uses_[u0 + t / ncols];
      const std::size_t c = t % ncols;
      auto chunk = staging.stage(u.group->chunks[c]);
      if (!chunk.ok()) {
        status[t] = chunk.take_error();
        return;
      }
      auto r = decode_chunk_column(chunk->ref(), types_[c], u.group->rows, u.take, names_[c]);
      if (r.ok()) cols[t] = std::move(r).value();
      else status[t] = r.take_error();
    });
    for (auto& st : status)
      if (!st.ok()) return st;
    for (std::size_t k = u0; k < u1; ++k) {
      Block b;
      b.rows = uses_[k].take;
      b.column_names = names_;
      b.columns.reserve(ncols);
      for (std::size_t c = 0; c < ncols; ++c) b.columns.push_back(std::move(*cols[(k - u0) * ncols + c]));
      ready_.push_back(std::move(b));
    }
    return ok_status();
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
  std::optional<std::string> failed_;
};

}  // namespace

Result<std::unique_ptr<BlockSource>> open_srvn_source(SrvnFile file, uint64_t limit) {
  auto src = std::make_unique<SrvnSource>();
  SV_TRY(src->open(std::move(file), limit));
  return std::unique_ptr<BlockSource>(std::move(src));
}

}  // namespace sorvan
