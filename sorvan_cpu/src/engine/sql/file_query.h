// The small SELECT over an SRVN file: a reader that neither filters nor
// projects understands only COUNT(*) alone, or every column with an optional
// LIMIT; anything else would be silently ignored, so it is refused.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/base/result.h"

namespace sorvan {

struct FileQuery {
  bool count = false;    // SELECT COUNT(*) FROM t
  uint64_t limit = 1000;  // SELECT * FROM t [LIMIT n]: rows to read
};

Result<FileQuery> read_file_query(std::string_view sql);

}  // namespace sorvan
