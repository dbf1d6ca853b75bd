// A MySQL / MariaDB query read into a frame.
#pragma once

#include <string>

#include "engine/base/result.h"
#include "engine/frame/vastablock.h"

namespace sorvan::mysql {

// Connects, sends `query` as one text query and reads its first result set
// into one block (column names decoded as UTF-8, invalid sequences
// replaced; types by column_type_for_mysql). No rows, or no result set,
// gives a frame without columns. Result sets of later statements are read
// and dropped; a failure of any statement is "MySQL Query Failed: {}".
Result<Frame> mysql_query_to_frame(const std::string& url, const std::string& query);

}  // namespace sorvan::mysql
