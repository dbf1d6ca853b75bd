// The rows of the short text queries the writers run on their own
// connection (the catalogue's lookups, SHOW WARNINGS, the server's
// settings), read a packet at a time through the reader's packet parsers
// (reply_packets.h): nothing the server sends piles up inside the client
// library, every length is checked against its packet, and what is kept is
// charged to a bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"

namespace sorvan::mysql {

class Connection;

// The cells of a text query's first result set, row by row (NULL as nullopt).
using TextRows = std::vector<std::vector<std::optional<std::string>>>;

// Bytes a text query's rows may hold by default (their texts, and what each
// row and cell costs besides).
inline constexpr uint64_t kTextRowsBytes = uint64_t{16} << 20;

// Sends `sql` as one text query on the connection and reads its whole reply:
// the rows of its first result set (none for a statement without rows);
// results of later statements are read and dropped. Errors, each leaving the
// connection usable only when the server's own error ended the reply:
// "{client text}" (the server refused the statement, the connection broke),
// "the reply is malformed: {why}", "the server asked for a local file",
// "the rows passed {cap} bytes". On any error but the server's refusal the
// connection is shut, so a later statement on it fails rather than read the
// rest of this reply.
Result<TextRows> text_query_rows(const Connection& conn, const std::string& sql,
                                 uint64_t max_bytes = kTextRowsBytes);

// The unsigned number a server's cell holds (digits only, an optional '+',
// within the signed 64-bit range, as the engine's number text reads it);
// nullopt for NULL or any other text.
std::optional<uint64_t> unsigned_cell(const std::optional<std::string>& cell);

}  // namespace sorvan::mysql
