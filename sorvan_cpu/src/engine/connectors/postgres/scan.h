// The result of one SQL query read from a PostgreSQL server into a new frame
// of one block.
#pragma once

#include <string>

#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/frame.h"

namespace sorvan::pg {

// Connects, prepares the query as one statement (several statements, or a
// syntax error: "SQL Preparation Failed: {}"), maps the result columns'
// types with postgres_column_type, runs it without parameters ("Query
// Execution Failed: {}"; a $1 placeholder fails here) and returns every row
// as one block. SQL NULL and values a column cannot hold are NULL cells. A
// statement without result columns runs and gives a frame of no columns.
// Rows come through COPY (query) TO STDOUT where the statement allows it
// (binary when every column's type has a binary form read here, else text),
// decoded on a second thread while the transfer goes on; otherwise (the
// server refused to parse the COPY, so nothing ran) from the statement's
// own result, a row at a time. A query that started through COPY is never
// run a second time: its failure is the call's.
//
// The result is held against `budget`: columns past it fail the call ("the
// result outgrew the memory budget of {cap} bytes after {rows} rows"), as
// does one server message past it, and so does a failed allocation ("out of
// memory while reading the result"). A server that breaks the protocol (a
// COPY of other columns than described, a binary field of the wrong size, a
// row count that does not match the rows sent) fails the call with a line
// saying so.
Result<Frame> postgres_query_to_frame(const std::string& conninfo, const std::string& query,
                                      const ResultBudget& budget = ResultBudget());

}  // namespace sorvan::pg
