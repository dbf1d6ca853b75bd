// A whole MongoDB collection read into a frame.
#pragma once

#include <string>

#include "engine/base/result.h"
#include "engine/frame/vastablock.h"

namespace sorvan::mongodb {

// Splits "database.collection", creates a client, runs a find with no filter
// and turns every document, in cursor order, into one row of one block
// (cells.h). An empty collection, or a first document holding only "_id",
// gives the empty frame. Failures: the split's texts, "MongoDB connect
// failed: {}", "MongoDB find failed: {}", "MongoDB cursor error: {}".
Result<Frame> read_mongodb(const std::string& uri, const std::string& ns);

}  // namespace sorvan::mongodb
