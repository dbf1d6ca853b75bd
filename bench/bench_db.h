// Pieces of the database benchmarks (bench/databases.sh): the sum of a
// frame's first Int64 column, which the script compares with the client
// tool's output, and the report line that carries it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/frame/frame.h"

#include "bench_util.h"

namespace bench {

// The sum of the first column's non-NULL values when it is an Int64 column
// (0 otherwise).
inline int64_t first_column_sum(const sorvan::Frame& f) {
  int64_t sum = 0;
  for (const sorvan::Block& b : f.blocks) {
    if (b.columns.empty() || b.columns[0].dtype.tag != sorvan::TypeTag::Int64) return 0;
    const sorvan::Column& c = b.columns[0];
    for (uint64_t i = 0; i < b.rows; ++i)
      if (c.is_valid(i)) sum += c.value_at<int64_t>(i);
  }
  return sum;
}

// report_rows's line with " id_sum=<s>" at its end.
inline void report_read(const char* what, const sorvan::Frame& f, double secs) {
  const int64_t rows = static_cast<int64_t>(f.total_rows);
  std::printf("%s rows=%lld seconds=%.3f rows_per_s=%.0f peak_rss_mb=%.0f id_sum=%lld\n", what,
              static_cast<long long>(rows), secs, rows > 0 ? static_cast<double>(rows) / secs : 0.0, peak_rss_mb(),
              static_cast<long long>(first_column_sum(f)));
}

}  // namespace bench
