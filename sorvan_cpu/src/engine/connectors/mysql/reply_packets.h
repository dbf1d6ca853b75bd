// The packets of the server's reply to a text query, as the client library
// hands them over one at a time (framing, compression and TLS undone; an
// error packet never gets here: the library turns it into its error).
//
// A reply is one or more results, each either an OK packet (a statement
// without rows) or a result set: a column count packet, one definition
// packet per column, an end packet, the row packets, an end packet. The
// status flags of an OK or a result set's last end packet say whether
// another result follows. Every reader here takes hostile bytes: each
// length is checked against the packet that holds it, and a packet that
// does not hold what its place in the reply needs is Corrupt with a short
// reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace sorvan::mysql {

// The status flag that says another result follows.
inline constexpr unsigned kMoreResults = 8;

// An OK packet's or an end packet's server status and warning count.
struct ReplyEnd {
  unsigned status = 0;
  unsigned warnings = 0;
};

// The end of a list of definitions or rows: 0xFE in a packet of under 9
// bytes (a row packet that starts with 0xFE, an 8-byte length, is longer),
// its warnings and status following when the packet holds them.
std::optional<ReplyEnd> read_end_packet(std::string_view packet);

// An OK packet: 0x00, the affected rows and the last insert id
// (length-encoded), the status and the warnings (two bytes each); what
// follows (a message, session state) is not read.
Result<ReplyEnd> read_ok_packet(std::string_view packet);

// A column count packet: a length-encoded count of at least 1, then, on a
// MariaDB session that caches metadata, one byte that is 1 when the
// definitions follow (0, which a text query never gets, is refused).
Result<uint64_t> read_column_count(std::string_view packet);

// What the reader takes from a column definition.
struct ColumnDefinition {
  std::string_view name;  // the select-list name (alias), a view of the packet
  unsigned type = 0;      // the protocol's type code
  unsigned flags = 0;     // UNSIGNED_FLAG (32), BINARY_FLAG (128) ...
};

// A column definition packet: six length-encoded texts (catalog, schema,
// table alias, table, column alias, column), on a MariaDB session with
// extended metadata a length-encoded block of it, then 0x0C and twelve
// bytes (character set, length, type, flags, decimals, two unused). Which
// form it is follows from its length.
Status read_column_definition(std::string_view packet, ColumnDefinition& out);

// Splits one row packet of a text result set into its `columns` cells: each
// a length-encoded string (a first byte below 0xFB is the length itself;
// 0xFC, 0xFD and 0xFE announce a 2-, 3- or 8-byte little-endian length) or
// the byte 0xFB for SQL NULL (nullopt). The cells view the packet. A
// packet that does not hold exactly that many cells is Corrupt: "value {c}
// announces {n} bytes, {m} are left in its packet", "it ends after {k} of
// {columns} values", "it has {k} more bytes after the value of its last
// column", "value {c} has the length prefix 0xFF".
Status split_text_row(std::string_view packet, std::size_t columns,
                      std::vector<std::optional<std::string_view>>& cells);

}  // namespace sorvan::mysql
