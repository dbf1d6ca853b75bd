// The walk through the server's reply to one text query, a packet at a
// time: the client library only takes each packet off the wire (framing,
// compression and TLS undone, an error packet turned into its error), so
// nothing the server sends piles up inside it, and every packet is parsed
// here (reply_packets.h). The reader of a query's rows and the writers'
// short lookups are the two readers built on it; what they keep of the
// first result set is theirs, the order of the packets and what may come
// where is the walk's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/connectors/mysql/reply_packets.h"

namespace sorvan::mysql {

class Connection;

// A row's cells, viewing its packet (NULL as nullopt).
using RowCells = std::vector<std::optional<std::string_view>>;

class ReplyWalk {
 public:
  explicit ReplyWalk(const Connection& conn);
  virtual ~ReplyWalk() = default;
  ReplyWalk(const ReplyWalk&) = delete;
  ReplyWalk& operator=(const ReplyWalk&) = delete;

  // Sends `sql` as one text query and walks its whole reply: the first
  // result set's column definitions go to take_column, its rows, split into
  // their cells, to take_row; the results of later statements are read and
  // dropped. Errors, none of them prefixed:
  // - Io: the library's text when it could not send, or a read ended in the
  //   server's error packet or a broken connection ("{text} (the connection
  //   broke, or a row passed {n} bytes, the largest packet this reader
  //   takes)" when the library calls it a lost connection and the packet
  //   ceiling is set; "{step} (the client library gave no reason)" when it
  //   gives none). Only here may the reply have ended where the server
  //   ended it.
  // - Corrupt: "the reply is malformed: an empty packet where a result
  //   starts", "the reply is malformed: {why}" (an OK packet), "the result
  //   is malformed: {why}" (a column count), "the result announces {n}
  //   columns and describes {k}", "the result describes more columns than
  //   the {n} it announces", "column {c} is malformed: {why}", "row {r} is
  //   malformed: {why}".
  // - InvalidInput: "the server asked for a local file, which a query does
  //   not send".
  // - whatever a hook returned.
  Status run(std::string_view sql);

 protected:
  // Each packet as the library hands it over, with the bytes of the
  // library's packet buffer (which grows to the largest packet so far and
  // stays).
  virtual Status packet_read(uint64_t library_buffer_bytes) {
    (void)library_buffer_bytes;
    return ok_status();
  }
  // The first result set's column definitions, in order; the definition
  // views its packet, valid for the call only.
  virtual Status take_column(const ColumnDefinition& d) = 0;
  // The first result set's row `row` (0-based).
  virtual Status take_row(const RowCells& cells, uint64_t row) = 0;

 private:
  Result<std::string_view> next(const char* step);
  Result<ReplyEnd> read_result(std::string_view head, bool first);
  Status read_definitions(uint64_t count, bool first);
  Result<ReplyEnd> read_rows(uint64_t count, bool first);

  const Connection& conn_;
};

}  // namespace sorvan::mysql
