#include "engine/connectors/mysql/text_query.h"

#include <new>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/reply_packets.h"
#include "engine/connectors/number_cells.h"

namespace sorvan::mysql {

namespace {

// What a kept row and a kept cell cost besides their texts.
constexpr uint64_t kRowBytes = 32;
constexpr uint64_t kCellBytes = sizeof(std::optional<std::string>);

class TextReply {
 public:
  TextReply(const Connection& conn, uint64_t max_bytes) : conn_(conn), m_(conn.get()), cap_(max_bytes) {}

  Result<TextRows> read(const std::string& sql) {
    if (mysql_send_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
      return make_error(ErrorKind::Io, conn_.error_text());
    for (bool first = true;; first = false) {
      SV_ASSIGN(std::string_view head, next());
      SV_ASSIGN(const ReplyEnd end, read_result(head, first));
      if ((end.status & kMoreResults) == 0) break;
    }
    return std::move(rows_);
  }

 private:
  // A failure that leaves the rest of the reply unread: the connection is
  // shut so that nothing later reads it as the reply to its own statement.
  Error broken(ErrorKind kind, std::string why) const {
    (void)mariadb_cancel(m_);
    return make_error(kind, std::move(why));
  }
  Error malformed(const std::string& why) const { return broken(ErrorKind::Corrupt, "the reply is malformed: " + why); }

  // The next packet, a view of the library's buffer until the next read.
  // An error packet ends the reply: the library keeps the server's text.
  Result<std::string_view> next() {
    const unsigned long n = mysql_net_read_packet(m_);
    if (n == packet_error) return make_error(ErrorKind::Io, conn_.error_text());
    return std::string_view(reinterpret_cast<const char*>(m_->net.read_pos), n);
  }

  Result<ReplyEnd> read_result(std::string_view head, bool first) {
    if (head.empty()) return malformed("an empty packet where a result starts");
    switch (static_cast<uint8_t>(head[0])) {
      case 0x00: {
        Result<ReplyEnd> end = read_ok_packet(head);
        if (!end) return malformed(end.error());
        return end;
      }
      case 0xFB: return broken(ErrorKind::InvalidInput, "the server asked for a local file");
      default: {
        const Result<uint64_t> count = read_column_count(head);
        if (!count) return malformed(count.error());
        return read_set(*count, first);
      }
    }
  }

  // A result set of `count` columns: its rows kept when it is the first.
  Result<ReplyEnd> read_set(uint64_t count, bool keep) {
    for (uint64_t i = 0;; ++i) {
      SV_ASSIGN(std::string_view p, next());
      if (read_end_packet(p)) {
        if (i == count) break;
        return malformed(fmt::format("the result announces {} columns and describes {}", count, i));
      }
      if (i == count) return malformed(fmt::format("the result describes more than its {} columns", count));
      ColumnDefinition d;
      if (auto st = read_column_definition(p, d); !st) return malformed(st.error());
    }
    std::vector<std::optional<std::string_view>> cells;
    for (;;) {
      SV_ASSIGN(std::string_view p, next());
      if (auto end = read_end_packet(p)) return *end;
      if (!keep) continue;
      if (auto st = split_text_row(p, static_cast<std::size_t>(count), cells); !st)
        return malformed(fmt::format("row {}: {}", rows_.size(), st.error()));
      used_ += kRowBytes + cells.size() * kCellBytes;
      for (const auto& c : cells) used_ += c ? c->size() : 0;
      if (used_ > cap_) return broken(ErrorKind::InvalidInput, fmt::format("the rows passed {} bytes", cap_));
      auto& row = rows_.emplace_back();
      row.reserve(cells.size());
      for (const auto& c : cells) row.emplace_back(c ? std::optional<std::string>(std::string(*c)) : std::nullopt);
    }
  }

  const Connection& conn_;
  MYSQL* m_;
  const uint64_t cap_;
  uint64_t used_ = 0;
  TextRows rows_;
};

}  // namespace

Result<TextRows> text_query_rows(const Connection& conn, const std::string& sql, uint64_t max_bytes) {
  // On a failed allocation the rest of the reply is not read: the
  // connection is shut so that nothing reads it as the next reply.
  return guard_alloc(
      [&] {
        (void)mariadb_cancel(conn.get());
        return std::string("out of memory while reading the reply");
      },
      [&] { return TextReply(conn, max_bytes).read(sql); });
}

std::optional<uint64_t> unsigned_cell(const std::optional<std::string>& cell) {
  if (!cell) return std::nullopt;
  const auto v = read_int_cell(*cell);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

}  // namespace sorvan::mysql
