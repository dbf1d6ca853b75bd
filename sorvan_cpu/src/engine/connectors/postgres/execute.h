// One SQL statement run on a PostgreSQL server for its effect.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"

namespace sorvan::pg {

// Connects and runs `statement` as one prepared statement without
// parameters, in autocommit: the rows the server reports as affected (0 for
// statements that report none). Rows a statement returns are read one at a
// time and dropped (one server message past the memory budget fails).
// Several statements, a $1 placeholder or a server error: "Execute failed:
// {}".
Result<int64_t> postgres_execute(const std::string& conninfo, const std::string& statement);

}  // namespace sorvan::pg
