// What a lazy plan's native SRVN file says about itself, without loading it:
// the footer's row count and columns, and the minimum and maximum of each
// Int64 and Float64 column, read one column at a time.
#pragma once

#include <string>

#include "engine/plan/lazy_plan.h"

namespace sorvan {

// {"source":path,"format":"srvn","row_count":n,"columns":[{"column":name,
// "type":"Int64","min":-7.0,"max":12.0},...]}. min and max are those of the
// Int64, Float64 and Decimal columns (a Decimal by value: 1234 at scale 2 is
// 12.34) and skip NULL and NaN; a column without such a value gives 0.0 for
// both; an infinite extreme, a column of another type, or a column that fails
// to read gives null. "{}" for
// a CSV plan and for a file that does not open.
std::string lazy_stats_json(const LazyFrame& plan);
// The same over a file already opened, named `source` in the text.
struct SrvnFile;
std::string srvn_stats_json(const std::string& source, const SrvnFile& file);

}  // namespace sorvan
