// A MySQL / MariaDB query read into a frame.
#pragma once

#include <string>

#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/frame.h"

namespace sorvan::mysql {

// Connects, sends `query` as one text query and reads its first result set
// into one block (column names decoded as UTF-8, invalid sequences
// replaced; types by column_type_for_mysql; a value its column's type
// cannot read is a NULL cell, and each column with such values gets one
// stderr line through the report writer, "[SorvaN MySQL] column '{name}':
// {n} values did not fit type {type} and were read as NULL", once the read
// succeeded). No rows, or no result set,
// gives a frame without columns. Result sets of later statements are read
// and dropped; a failure of any statement is "MySQL Query Failed: {}".
//
// The rows of the first result set are read packet by packet and checked
// here (the client library would read a length past 4 GiB as its low 32
// bits and ignore values after the last column): a value longer than its
// packet, a row with fewer or more values than columns, a BIGINT UNSIGNED
// value above the Int64 range fail the call ("MySQL Query Failed: row {r}
// is malformed: {why}"). The result is held against `budget` ("... the
// result outgrew the memory budget of {cap} bytes after {rows} rows"); a
// failed allocation fails the call ("... out of memory while reading the
// result").
Result<Frame> mysql_query_to_frame(const std::string& url, const std::string& query,
                                   const ResultBudget& budget = ResultBudget());

}  // namespace sorvan::mysql
