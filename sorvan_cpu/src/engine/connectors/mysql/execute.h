// SQL text run on a MySQL / MariaDB server for its effect.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"

namespace sorvan::mysql {

// Connects and sends `sql` (one or several statements) as one text query:
// the affected-row count of the last statement that reports one (0 when
// none does). Rows of result sets are read and dropped. A failure of any
// statement of the text, the first or a later one, is
// "MySQL Execute Failed: {client text}".
Result<int64_t> mysql_execute(const std::string& url, const std::string& sql);

}  // namespace sorvan::mysql
