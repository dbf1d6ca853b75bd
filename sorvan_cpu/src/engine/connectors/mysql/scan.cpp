#include "engine/connectors/mysql/scan.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include <errmsg.h>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/base/utf8.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/reply_packets.h"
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

// The reply to one query, read a packet at a time through the client
// library (which undoes framing, compression and TLS and turns an error
// packet into its error) and parsed here, so that nothing the server sends
// piles up inside the library: the first result set's columns and rows go
// into the columns, charged to the budget as they come; the results of
// later statements are read and dropped.
class Reply {
 public:
  Reply(Connection& conn, const ResultBudget& budget) : conn_(conn), m_(conn.get()), memory_(budget) {}

  Result<Frame> read(const std::string& query) {
    if (mysql_send_query(m_, query.data(), static_cast<unsigned long>(query.size())) != 0)
      return failed("the query could not be sent");
    for (bool first = true;; first = false) {
      SV_ASSIGN(std::string_view head, next(first ? "the reply to the query" : "the reply to a later statement"));
      SV_ASSIGN(const ReplyEnd end, read_result(head, first));
      if ((end.status & kMoreResults) == 0) break;
    }
    if (rows_ == 0) return empty_frame();
    SV_TRY(end_block());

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
  Error failed_with(const std::string& why) const {
    return make_error(ErrorKind::InvalidInput, "MySQL Query Failed: " + why);
  }
  // The library's text; where it gives none, the step that failed.
  Error failed(const char* step) const {
    if (conn_.error_code() == 0 && !*mysql_error(m_))
      return failed_with(fmt::format("{} (the client library gave no reason)", step));
    return failed_with(conn_.error_text());
  }
  // The next packet, a view of the library's buffer until the next read.
  Result<std::string_view> next(const char* step) {
    const unsigned long n = mysql_net_read_packet(m_);
    // An error packet (its text set by the library) or a lost connection;
    // the library reports a packet past its ceiling as a lost connection
    // too, so the line names both.
    if (n == packet_error) {
      if (conn_.error_code() == CR_SERVER_LOST && m_->net.max_packet_size != 0)
        return failed_with(fmt::format("{} (the connection broke, or a row passed {} bytes, the largest packet "
                                       "this reader takes)",
                                       conn_.error_text(), m_->net.max_packet_size));
      return failed(step);
    }
    // The library reads each packet into one buffer that grows to the
    // largest packet so far and stays: held from then on.
    if (m_->net.buff && m_->net.buff_end > m_->net.buff) {
      const auto library = static_cast<uint64_t>(m_->net.buff_end - m_->net.buff);
      if (library > library_bytes_) {
        if (auto st = memory_.charge(library - library_bytes_); !st) return failed_with(st.error());
        library_bytes_ = library;
      }
    }
    return std::string_view(reinterpret_cast<const char*>(m_->net.read_pos), n);
  }

  // One result, from its first packet `head` on: an OK packet, or a result
  // set (the first one read into the columns, a later one dropped).
  Result<ReplyEnd> read_result(std::string_view head, bool first) {
    if (head.empty()) return failed_with("the reply is malformed: an empty packet where a result starts");
    switch (static_cast<uint8_t>(head[0])) {
      case 0x00: {
        Result<ReplyEnd> end = read_ok_packet(head);
        if (!end) return failed_with("the reply is malformed: " + end.error());
        return end;
      }
      case 0xFB: return failed_with("the server asked for a local file, which a query does not send");
      default: {
        const Result<uint64_t> count = read_column_count(head);
        if (!count) return failed_with("the result is malformed: " + count.error());
        return first ? read_first(*count) : skip_result(*count);
      }
    }
  }

  // The column definitions of a result that announced `count` columns, up
  // to their end packet; `take` gets each.
  template <class Take>
  Status read_definitions(uint64_t count, Take&& take) {
    for (uint64_t i = 0;; ++i) {
      SV_ASSIGN(std::string_view p, next("the result's columns"));
      if (read_end_packet(p)) {
        if (i == count) return ok_status();
        return failed_with(fmt::format("the result announces {} columns and describes {}", count, i));
      }
      if (i == count)
        return failed_with(fmt::format("the result describes more columns than the {} it announces", count));
      ColumnDefinition d;
      if (auto st = read_column_definition(p, d); !st)
        return failed_with(fmt::format("column {} is malformed: {}", i, st.error()));
      SV_TRY(take(d));
    }
  }

  Result<ReplyEnd> read_first(uint64_t count) {
    SV_TRY(read_definitions(count, [&](const ColumnDefinition& d) -> Status {
      std::string name = utf8_lossy(d.name);
      // The name in names_, in its builder and in the frame's schema.
      if (auto st = memory_.charge(kColumnBytes + 3 * name.size()); !st) return failed_with(st.error());
      names_.push_back(name);
      cols_.emplace_back(column_type_for_mysql(d.type), sign_of(d), std::move(name), &memory_);
      block_names_ += kBlockColumnBytes + names_.back().size();
      return ok_status();
    }));
    auto schema = std::make_shared<Schema>();
    schema->column_names = names_;
    for (const CellColumn& c : cols_) schema->column_types.push_back(c.type());
    frame_.schema = std::move(schema);

    const std::size_t nf = cols_.size();
    std::vector<std::optional<std::string_view>> cells;
    for (;;) {
      SV_ASSIGN(std::string_view p, next("the result's rows"));
      if (auto end = read_end_packet(p)) return *end;
      if (auto st = split_text_row(p, nf, cells); !st)
        return failed_with(fmt::format("row {} is malformed: {}", rows_, st.error()));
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
        auto st = cell ? cols_[i].append(cell->data(), cell->size()) : cols_[i].append_null();
        if (!st) return failed_with(st.error());
      }
      ++rows_;
      ++block_rows_;
    }
  }

  // The rows taken since the last block become the frame's next block.
  Status end_block() {
    if (auto st = memory_.charge(kBlockBytes + block_names_); !st) return failed_with(st.error());
    Block block = take_block(names_, cols_, block_rows_, memory_);
    block_rows_ = 0;
    return add_block(frame_, std::move(block));
  }

  // A later statement's result set: read through and dropped.
  Result<ReplyEnd> skip_result(uint64_t count) {
    SV_TRY(read_definitions(count, [](const ColumnDefinition&) { return ok_status(); }));
    for (;;) {
      SV_ASSIGN(std::string_view p, next("a later result"));
      if (auto end = read_end_packet(p)) return *end;
    }
  }

  Connection& conn_;
  MYSQL* m_;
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
