// A MySQL / MariaDB query read into a frame.
#pragma once

#include <string>

#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/frame.h"

namespace sorvan::mysql {

// Connects, sends `query` as one text query and reads its first result set
// into a frame (column names decoded as UTF-8, invalid sequences replaced;
// types by column_type_for_mysql) of one block, or of several for a result
// larger than a block (an eighth of the budget, at most 64 MiB, with the
// buffers' growth: see ResultMemory). Once the read succeeded, each
// column gets a stderr line through the report writer for the values that
// did not fit its type and were read as NULL cells ("[SorvaN MySQL] column
// '{name}': {n} values did not fit type {type} and were read as NULL"), and
// one for the values whose invalid UTF-8 was repaired ("[SorvaN MySQL]
// column '{name}': {n} values were not valid UTF-8 and were repaired
// (U+FFFD)"); see values.h. No rows, or no result set, gives a frame without
// columns. Result sets of later statements are read and dropped; a failure
// of any statement is "MySQL Query Failed: {}".
//
// The reply is read packet by packet and parsed here (reply_packets.h), the
// client library only taking each packet off the wire, so that nothing a
// server sends piles up inside the library: a column count, definition,
// row or OK packet that does not hold what its place needs fails the call
// ("MySQL Query Failed: row {r} is malformed: {why}", "... column {c} is
// malformed: {why}", "... the result announces {n} columns and describes
// {k}"), as does a BIGINT UNSIGNED value above the Int64 range ("... row
// {r}: column '{name}': BIGINT UNSIGNED value {v} does not fit Int64") and a
// request for a local file. The first result's blocks, names included, are
// held against `budget` as they grow (ResultMemory: the finished blocks'
// stores, the builders' buffers, which they keep from block to block, and
// every buffer those replaced, which the allocator keeps; the client
// library's packet buffer, which grows to the largest packet read, as it
// grows): "... the result outgrew the memory budget of {cap} bytes after
// {rows} rows", and the connection is closed without reading the rest. The
// library's buffer is charged once it has grown (a row of several packets
// is gathered with copies, up to the largest packet it takes, 16 to 64 MiB).
// A failed allocation fails the call ("... out of memory while reading the
// result").
Result<Frame> mysql_query_to_frame(const std::string& url, const std::string& query,
                                   const ResultBudget& budget = ResultBudget());

}  // namespace sorvan::mysql
