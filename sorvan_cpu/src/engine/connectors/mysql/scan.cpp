#include "engine/connectors/mysql/scan.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include <errmsg.h>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/values.h"

namespace sorvan::mysql {

namespace {

constexpr unsigned kLongLongType = 8;  // BIGINT
constexpr unsigned long kLargeRow = 64 << 10;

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

// The first result set, whose rows are read here a packet at a time while
// the client library keeps the connection in its "reading rows" state.
// Once the end packet has been read, the state is handed back as the
// library leaves it after its own last row (the result at its end, the
// session ready, the end packet's status flags and warnings), so later
// results read as usual. A read that stops early detaches the result, so
// freeing it does not read on through what may be an endless stream (the
// connection is closed right after).
class FirstResult {
 public:
  FirstResult(MYSQL* m, MYSQL_RES* r) : m_(m), r_(r) {}
  ~FirstResult() {
    if (!r_) return;
    if (!done_) {
      r_->handle = nullptr;
      r_->eof = 1;
    }
    mysql_free_result(r_);
  }
  FirstResult(const FirstResult&) = delete;
  FirstResult& operator=(const FirstResult&) = delete;

  MYSQL_RES* get() const { return r_; }
  void finish(unsigned status, unsigned warnings) {
    r_->eof = 1;
    r_->handle = nullptr;
    m_->status = MYSQL_STATUS_READY;
    m_->server_status = status;
    m_->warning_count = warnings;
    done_ = true;
  }

 private:
  MYSQL* m_;
  MYSQL_RES* r_;
  bool done_ = false;
};

Result<Frame> read_query(const std::string& url, const std::string& query, const ResultBudget& budget) {
  SV_ASSIGN(Connection conn, open_mysql_connection(url, {.max_packet = reader_max_packet(budget)}));
  MYSQL* m = conn.get();
  auto failed_with = [](std::string why) { return make_error(ErrorKind::InvalidInput, "MySQL Query Failed: " + why); };
  // The library's text; where it gives none, the step that failed.
  auto failed = [&](const char* step = "the reply") {
    if (conn.error_code() == 0 && !*mysql_error(m))
      return failed_with(fmt::format("{} could not be read (the client library gave no reason)", step));
    return failed_with(conn.error_text());
  };
  if (mysql_real_query(m, query.data(), query.size()) != 0) return failed("the reply to the query");

  std::vector<std::string> names;
  std::vector<CellColumn> cols;
  uint64_t rows = 0;
  {
    FirstResult res(m, mysql_use_result(m));
    if (!res.get() && mysql_field_count(m) != 0) return failed("the result's columns");
    if (res.get()) {
      const unsigned nf = mysql_num_fields(res.get());
      MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
      for (unsigned i = 0; i < nf; ++i) {
        names.push_back(utf8_lossy(std::string_view(fields[i].name, fields[i].name_length)));
        const bool unsigned_64 =
            static_cast<unsigned>(fields[i].type) == kLongLongType && (fields[i].flags & UNSIGNED_FLAG) != 0;
        cols.emplace_back(column_type_for_mysql(static_cast<unsigned>(fields[i].type)), unsigned_64, names.back());
      }
      std::vector<std::optional<std::string_view>> cells;
      for (;;) {
        const unsigned long n = mysql_net_read_packet(m);
        // An error packet (its text set by the library) or a lost connection;
        // the library reports a packet past its ceiling as a lost connection
        // too, so the line names both.
        if (n == packet_error) {
          if (conn.error_code() == CR_SERVER_LOST && m->net.max_packet_size != 0)
            return failed_with(fmt::format("{} (the connection broke, or a row passed {} bytes, the largest packet "
                                           "this reader takes)",
                                           conn.error_text(), m->net.max_packet_size));
          return failed();
        }
        const std::string_view packet(reinterpret_cast<const char*>(m->net.read_pos), n);
        // The end of the rows: 0xFE, two bytes of warnings, two of status.
        if (n < 9 && !packet.empty() && static_cast<uint8_t>(packet[0]) == 0xFE) {
          auto u16 = [&](std::size_t at) {
            return at + 1 < n ? static_cast<unsigned>(static_cast<uint8_t>(packet[at])) |
                                    static_cast<unsigned>(static_cast<uint8_t>(packet[at + 1])) << 8
                              : 0u;
          };
          res.finish(u16(3), u16(1));
          break;
        }
        if (auto st = split_text_row(packet, nf, cells); !st)
          return failed_with(fmt::format("row {} is malformed: {}", rows, st.error()));
        for (unsigned i = 0; i < nf; ++i) {
          const auto& cell = cells[i];
          if (!cell) {
            cols[i].append_null();
          } else if (auto st = cols[i].append(cell->data(), cell->size()); !st) {
            return failed_with(fmt::format("row {}: {}", rows, st.error()));
          }
        }
        ++rows;
        // Every kCheckRows rows, and at once after a large row.
        if (ResultBudget::due(rows) || n >= kLargeRow) {
          uint64_t held = 0;
          for (const CellColumn& c : cols) held += c.bytes();
          if (auto within = budget.check(held, rows); !within) return failed_with(within.error());
        }
      }
    }
  }
  // Later statements of the text: results dropped, failures reported.
  for (;;) {
    const int next = mysql_next_result(m);
    if (next < 0) break;
    if (next > 0) return failed("the reply to a later statement");
    if (MYSQL_RES* r = mysql_use_result(m)) {
      while (mysql_fetch_row(r)) {}
      mysql_free_result(r);
      if (mysql_errno(m) != 0) return failed("a later result");
    } else if (mysql_field_count(m) != 0) {
      return failed("a later result's columns");
    }
  }
  if (rows == 0) return empty_frame();

  std::vector<uint64_t> misfits;
  std::vector<Column> columns;
  for (CellColumn& c : cols) {
    misfits.push_back(c.misfits());
    columns.push_back(c.finish());
  }
  SV_ASSIGN(Frame frame, one_block_frame(std::move(names), std::move(columns), rows));
  report_column_misfits("MySQL", frame.schema->column_names, frame.schema->column_types, misfits);
  return frame;
}

}  // namespace

Result<Frame> mysql_query_to_frame(const std::string& url, const std::string& query, const ResultBudget& budget) {
  try {
    return read_query(url, query, budget);
  } catch (const std::bad_alloc&) {
    return make_error(ErrorKind::InvalidInput, "MySQL Query Failed: out of memory while reading the result");
  }
}

}  // namespace sorvan::mysql
