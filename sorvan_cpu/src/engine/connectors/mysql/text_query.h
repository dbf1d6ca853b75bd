// The rows of the short text queries the writers run on their own
// connection (the catalogue's lookups, SHOW WARNINGS, the server's
// settings), read a packet at a time through the reader's walk of a reply
// (reply_walk.h): nothing the server sends piles up inside the client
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
// results of later statements are read and dropped. Errors: the walk's
// (ReplyWalk::run: the client's text when the server refused the statement
// or the connection broke, a malformed reply, a request for a local file),
// and "the rows passed {cap} bytes". On any error but the client's own the
// connection is shut, so a later statement on it fails rather than read
// the rest of this reply.
Result<TextRows> text_query_rows(const Connection& conn, const std::string& sql,
                                 uint64_t max_bytes = kTextRowsBytes);

// The unsigned number a server's cell holds (digits only, an optional '+',
// within the signed 64-bit range, as the engine's number text reads it);
// nullopt for NULL or any other text.
std::optional<uint64_t> unsigned_cell(const std::optional<std::string>& cell);

}  // namespace sorvan::mysql
