// A whole MongoDB collection read into a frame.
#pragma once

#include <string>

#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/frame.h"

namespace sorvan::mongodb {

// Splits "database.collection", creates a client, runs a find with no filter
// and turns every document, in cursor order, into one row (cells.h; one line
// per column whose values did not all fit is printed once the read
// succeeded). The cursor is read until the server ends it (cursor id 0): an
// empty batch of a cursor that lives is asked again, for at most
// socketTimeoutMS without a document. An empty collection, or a first
// document holding only "_id", gives the empty frame (the cursor is closed
// then). The rows held, with the driver's largest batch, may not outgrow
// `budget` (the memory profile's by default). Failures: the split's texts,
// "MongoDB connect failed: {}", "MongoDB find failed: {}", "MongoDB cursor
// error: {}" (a reply refused for its framing or kind, the budget's text,
// "no document within socketTimeoutMS ({n} ms): the server kept answering
// with empty batches of an open cursor", "out of memory after {n} rows"
// included).
Result<Frame> read_mongodb(const std::string& uri, const std::string& ns, const ResultBudget& budget = ResultBudget());

}  // namespace sorvan::mongodb
