#include "engine/connectors/mysql/reply_walk.h"

#include <errmsg.h>

#include <fmt/format.h>

#include "engine/connectors/mysql/connection.h"

namespace sorvan::mysql {

ReplyWalk::ReplyWalk(const Connection& conn) : conn_(conn) {}

Status ReplyWalk::run(std::string_view sql) {
  MYSQL* m = conn_.get();
  if (mysql_send_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    if (conn_.error_code() == 0 && !*mysql_error(m))
      return make_error(ErrorKind::Io, "the query could not be sent (the client library gave no reason)");
    return make_error(ErrorKind::Io, conn_.error_text());
  }
  for (bool first = true;; first = false) {
    SV_ASSIGN(std::string_view head, next(first ? "the reply to the query" : "the reply to a later statement"));
    SV_ASSIGN(const ReplyEnd end, read_result(head, first));
    if ((end.status & kMoreResults) == 0) return ok_status();
  }
}

// The next packet, a view of the library's buffer until the next read.
Result<std::string_view> ReplyWalk::next(const char* step) {
  MYSQL* m = conn_.get();
  const unsigned long n = mysql_net_read_packet(m);
  // An error packet (its text set by the library) or a lost connection; the
  // library reports a packet past its ceiling as a lost connection too, so
  // the line names both.
  if (n == packet_error) {
    if (conn_.error_code() == CR_SERVER_LOST && m->net.max_packet_size != 0)
      return make_error(ErrorKind::Io, fmt::format("{} (the connection broke, or a row passed {} bytes, the largest "
                                                   "packet this reader takes)",
                                                   conn_.error_text(), m->net.max_packet_size));
    if (conn_.error_code() == 0 && !*mysql_error(m))
      return make_error(ErrorKind::Io, fmt::format("{} (the client library gave no reason)", step));
    return make_error(ErrorKind::Io, conn_.error_text());
  }
  const uint64_t library = m->net.buff && m->net.buff_end > m->net.buff
                               ? static_cast<uint64_t>(m->net.buff_end - m->net.buff)
                               : 0;
  SV_TRY(packet_read(library));
  return std::string_view(reinterpret_cast<const char*>(m->net.read_pos), n);
}

// One result, from its first packet `head` on: an OK packet, or a result
// set (the first one handed to the hooks, a later one dropped).
Result<ReplyEnd> ReplyWalk::read_result(std::string_view head, bool first) {
  if (head.empty()) return make_error(ErrorKind::Corrupt, "the reply is malformed: an empty packet where a result starts");
  switch (static_cast<uint8_t>(head[0])) {
    case 0x00: {
      Result<ReplyEnd> end = read_ok_packet(head);
      if (!end) return make_error(ErrorKind::Corrupt, "the reply is malformed: " + end.error());
      return end;
    }
    case 0xFB:
      return make_error(ErrorKind::InvalidInput, "the server asked for a local file, which a query does not send");
    default: {
      const Result<uint64_t> count = read_column_count(head);
      if (!count) return make_error(ErrorKind::Corrupt, "the result is malformed: " + count.error());
      SV_TRY(read_definitions(*count, first));
      return read_rows(*count, first);
    }
  }
}

// The column definitions of a result that announced `count` columns, up to
// their end packet.
Status ReplyWalk::read_definitions(uint64_t count, bool first) {
  for (uint64_t i = 0;; ++i) {
    SV_ASSIGN(std::string_view p, next(first ? "the result's columns" : "a later result"));
    if (read_end_packet(p)) {
      if (i == count) return ok_status();
      return make_error(ErrorKind::Corrupt, fmt::format("the result announces {} columns and describes {}", count, i));
    }
    if (i == count)
      return make_error(ErrorKind::Corrupt,
                        fmt::format("the result describes more columns than the {} it announces", count));
    ColumnDefinition d;
    if (auto st = read_column_definition(p, d); !st)
      return make_error(ErrorKind::Corrupt, fmt::format("column {} is malformed: {}", i, st.error()));
    if (first) SV_TRY(take_column(d));
  }
}

// The rows up to the result's end packet: split and handed over for the
// first result, passed over for a later one.
Result<ReplyEnd> ReplyWalk::read_rows(uint64_t count, bool first) {
  RowCells cells;
  for (uint64_t row = 0;; ++row) {
    SV_ASSIGN(std::string_view p, next(first ? "the result's rows" : "a later result"));
    if (auto end = read_end_packet(p)) return *end;
    if (!first) continue;
    if (auto st = split_text_row(p, static_cast<std::size_t>(count), cells); !st)
      return make_error(ErrorKind::Corrupt, fmt::format("row {} is malformed: {}", row, st.error()));
    SV_TRY(take_row(cells, row));
  }
}

}  // namespace sorvan::mysql
