#include "engine/connectors/mysql/scan.h"

#include <algorithm>
#include <new>
#include <vector>

#include "engine/base/guard_alloc.h"
#include "engine/base/utf8.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/reply_walk.h"
#include "engine/connectors/mysql/values.h"

namespace sorvan::mysql {

namespace {

// What one result column costs besides its values and its name's bytes,
// at the most: its builder and its name's string in vectors that double
// (the ones they replaced included), its cell of a row.
constexpr uint64_t kColumnBytes = 1024;
// What a finished block costs besides its buffers and its names' bytes:
// the block, and per column its Column and its name's string.
constexpr uint64_t kBlockBytes = 256;
constexpr uint64_t kBlockColumnBytes = 256;

// How a column's numbers are bounded: by the UNSIGNED flag of an integer
// or decimal column, BIGINT UNSIGNED apart.
Sign sign_of(const ColumnDefinition& d) {
  constexpr unsigned kLongLong = 8;  // BIGINT
  if ((d.flags & UNSIGNED_FLAG) == 0) return Sign::Signed;
  if (d.type == kLongLong) return Sign::UnsignedBigint;
  const TypeTag tag = column_type_for_mysql(d.type).tag;
  return tag == TypeTag::Int64 || tag == TypeTag::Float64 ? Sign::Unsigned : Sign::Signed;
}

// The largest packet (one row) a reader takes unless the URL says: what
// its result may hold, from 16 MiB (a server's own default ceiling for a
// row) to 64 MiB. The client library gathers a row whole before it hands
// it over, growing its buffer by copies, so a server that sends one endless
// row makes it hold about twice this before the read fails.
unsigned long reader_max_packet(const ResultBudget& budget) {
  constexpr uint64_t kMin = 16ull << 20, kMax = 64ull << 20;
  const uint64_t cap = budget.cap() == 0 ? kMax : budget.cap();
  return static_cast<unsigned long>(std::clamp(cap, kMin, kMax));
}

// The first result set of the reply to one query, read into the columns
// and charged to the budget as it comes (the walk reads the rest).
class Reply final : public ReplyWalk {
 public:
  Reply(Connection& conn, const ResultBudget& budget) : ReplyWalk(conn), memory_(budget) {}

  Result<Frame> read(const std::string& query) {
    if (Status st = run(query); !st) return failed_with(st.error());
    if (rows_ == 0) return empty_frame();
    if (auto st = end_block(); !st) return failed_with(st.error());

    std::vector<uint64_t> misfits, repaired;
    for (const CellColumn& c : cols_) {
      misfits.push_back(c.misfits());
      repaired.push_back(c.repaired());
    }
    report_column_misfits("MySQL", frame_.schema->column_names, frame_.schema->column_types, misfits);
    report_column_repairs("MySQL", frame_.schema->column_names, repaired);
    return std::move(frame_);
  }

 private:
  static Error failed_with(const std::string& why) {
    return make_error(ErrorKind::InvalidInput, "MySQL Query Failed: " + why);
  }

  // The library reads each packet into one buffer that grows to the
  // largest packet so far and stays: held from then on.
  Status packet_read(uint64_t library) override {
    if (library <= library_bytes_) return ok_status();
    SV_TRY(memory_.charge(library - library_bytes_));
    library_bytes_ = library;
    return ok_status();
  }

  Status take_column(const ColumnDefinition& d) override {
    std::string name = utf8_lossy(d.name);
    // The name in names_, in its builder and in the frame's schema.
    SV_TRY(memory_.charge(kColumnBytes + 3 * name.size()));
    names_.push_back(name);
    cols_.emplace_back(column_type_for_mysql(d.type), sign_of(d), std::move(name), &memory_);
    block_names_ += kBlockColumnBytes + names_.back().size();
    return ok_status();
  }

  Status take_row(const RowCells& cells, uint64_t row) override {
    if (row == 0) start_frame();
    const std::size_t nf = cols_.size();
    memory_.at_row(rows_);
    // A row whose growth would carry the block past its size starts the
    // next block.
    if (block_rows_ != 0) {
      uint64_t growth = 0;
      for (std::size_t i = 0; i < nf; ++i) growth += cols_[i].growth(!cells[i], cells[i] ? cells[i]->size() : 0);
      if (growth != 0 && memory_.block_full(growth)) SV_TRY(end_block());
    }
    for (std::size_t i = 0; i < nf; ++i) {
      const auto& cell = cells[i];
      SV_TRY(cell ? cols_[i].append(cell->data(), cell->size()) : cols_[i].append_null());
    }
    ++rows_;
    ++block_rows_;
    return ok_status();
  }

  // The frame's schema, once the columns are known.
  void start_frame() {
    auto schema = std::make_shared<Schema>();
    schema->column_names = names_;
    for (const CellColumn& c : cols_) schema->column_types.push_back(c.type());
    frame_.schema = std::move(schema);
  }

  // The rows taken since the last block become the frame's next block.
  Status end_block() {
    SV_TRY(memory_.charge(kBlockBytes + block_names_));
    Block block = take_block(names_, cols_, block_rows_, memory_);
    block_rows_ = 0;
    return add_block(frame_, std::move(block));
  }

  ResultMemory memory_;
  std::vector<std::string> names_;
  std::vector<CellColumn> cols_;
  uint64_t block_names_ = 0;  // what a block's names cost
  uint64_t library_bytes_ = 0;  // the client library's packet buffer, charged
  Frame frame_;
  uint64_t rows_ = 0;
  uint64_t block_rows_ = 0;
};

}  // namespace

Result<Frame> mysql_query_to_frame(const std::string& url, const std::string& query, const ResultBudget& budget) {
  return guard_alloc("MySQL Query Failed: out of memory while reading the result", [&]() -> Result<Frame> {
    SV_ASSIGN(Connection conn, open_mysql_connection(url, {.max_packet = reader_max_packet(budget)}));
    return Reply(conn, budget).read(query);
  });
}

}  // namespace sorvan::mysql
