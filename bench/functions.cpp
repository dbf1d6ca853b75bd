// Throughput of the text, date and decimal column functions on one frame.
// Usage: bench_functions [rows] [name part]   (default 10,000,000 rows; best
// of 5 runs; with a name part, only the measurements whose name holds it)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/compute/functions/date.h"
#include "engine/compute/functions/decimal.h"
#include "engine/compute/functions/string.h"
#include "engine/frame/frame.h"

#include "bench_clock.h"

using namespace sorvan;

namespace {

// Best wall time of `reps` runs; also prints processor time per run (all
// threads), which moves less with the load of a shared machine.
const char* g_only = nullptr;

// Skips the measurement unless its name contains the g_only text. A run whose fn returns false
// prints FAILED and ends that measurement. The processor time spans all five runs and is divided
// by five. When bytes is zero, the MB/s of text column is left out.
template <class Fn>
void measure(const char* what, uint64_t rows, uint64_t bytes, Fn&& fn) {
  if (g_only && !std::strstr(what, g_only)) return;
  double best = 1e300;
  const double c0 = cpu_seconds();
  const int reps = 5;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      std::printf("%-28s FAILED\n", what);
      return;
    }
    best = std::min(best, s);
  }
  const double cpu = (cpu_seconds() - c0) / reps;
  std::printf("%-28s %8.2f ms  %8.1f M rows/s", what, best * 1e3, rows / best / 1e6);
  if (bytes) std::printf("  %7.0f MB/s of text", bytes / best / 1e6);
  std::printf("   (cpu %.0f ms/run)\n", cpu * 1e3);
}

// Returns the text size of a column in block 0 as the last offset minus the first, so offsets 0,
// 5, 12 give 12 bytes. Block 0 holds every row here, because the frame is built from a single
// block.
uint64_t text_bytes(const Frame& f, std::size_t col) {
  const Column& c = f.blocks[0].columns[col];
  return c.offsets->back() - (*c.offsets)[0];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  if (argc > 2) g_only = argv[2];
  std::vector<std::string> ascii(n), padded(n), unicode(n);
  std::vector<int64_t> dates(n), stamps(n);
  std::vector<double> floats(n);
  // A xorshift64 state with a fixed nonzero seed, so every run builds the same strings, dates and
  // numbers.
  uint64_t h = 88172645463325252ULL;
  for (uint64_t i = 0; i < n; ++i) {
    h ^= h << 13, h ^= h >> 7, h ^= h << 17;
    // num lies in 0..99999, so many rows share a value.
    const std::string num = std::to_string(h % 100000);
    ascii[i] = "cust_" + num;
    padded[i] = "  Cust_" + num + " ";
    // The multibyte UTF-8 letters make the text functions take their non-ASCII paths on every row.
    unicode[i] = "Ünïcödé_Ωμέγα_" + num + "_日本";
    // The dates cover 1826 consecutive values, from 18262 to 20087.
    dates[i] = 18262 + static_cast<int64_t>(h % 1826);
    // Each stamp is its date times 86,400,000,000 plus an offset below that factor, so dividing a
    // stamp by the factor gives its date back.
    stamps[i] = dates[i] * 86'400'000'000LL + static_cast<int64_t>(h % 86'400'000'000ULL);
    // The values run from 0 to 99999.99 with at most two decimals, matching the scale 2 used for
    // the decimals below.
    floats[i] = static_cast<double>(h % 10'000'000) / 100.0;
  }
  std::vector<Column> cols;
  cols.push_back(make_text_column(ascii));
  cols.push_back(make_text_column(padded));
  cols.push_back(make_text_column(unicode));
  cols.push_back(make_i64_column(dates, ColumnType::date()));
  cols.push_back(make_i64_column(stamps, ColumnType::timestamp()));
  cols.push_back(make_f64_column(floats));
  auto fr = frame_from_block(make_block({"s", "p", "u", "d", "ts", "x"}, std::move(cols)));
  if (!fr.ok()) return 1;
  Frame& f = *fr;
  // The source strings are not read again; the text sizes are taken from the frame.
  ascii.clear(), padded.clear(), unicode.clear();
  const uint64_t sb = text_bytes(f, 0), pb = text_bytes(f, 1), ub = text_bytes(f, 2);
  std::printf("%llu rows; text bytes: ASCII %.0f MB, padded %.0f MB, non-ASCII %.0f MB\n",
              static_cast<unsigned long long>(n), sb / 1e6, pb / 1e6, ub / 1e6);

  measure("str_len ascii", n, sb, [&] { return str_len(f, "s").ok(); });
  measure("str_len non-ascii", n, ub, [&] { return str_len(f, "u").ok(); });
  measure("str_upper ascii", n, sb, [&] { return str_upper(f, "s").ok(); });
  measure("str_lower ascii", n, sb, [&] { return str_lower(f, "s").ok(); });
  measure("str_upper non-ascii", n, ub, [&] { return str_upper(f, "u").ok(); });
  measure("str_lower non-ascii", n, ub, [&] { return str_lower(f, "u").ok(); });
  measure("str_trim ascii", n, pb, [&] { return str_trim(f, "p").ok(); });
  measure("str_trim non-ascii", n, ub, [&] { return str_trim(f, "u").ok(); });
  // The needle is two digits, so only rows whose number contains 77 match.
  measure("str_contains ascii", n, sb, [&] { return str_contains(f, "s", "77").ok(); });
  measure("str_contains non-ascii", n, ub, [&] { return str_contains(f, "u", "77").ok(); });
  // Every ASCII row begins with cust_, so each row gets exactly one replacement. Ω likewise occurs
  // once in each non-ASCII row.
  measure("str_replace ascii", n, sb, [&] { return str_replace(f, "s", "cust_", "c-").ok(); });
  measure("str_replace non-ascii", n, ub, [&] { return str_replace(f, "u", "Ω", "O").ok(); });

  measure("date_add date", n, 0, [&] { return date_add(f, "d", 1).ok(); });
  measure("date_add timestamp", n, 0, [&] { return date_add(f, "ts", 1).ok(); });
  measure("date_extract year", n, 0, [&] { return date_extract(f, "ts", DatePart::Year).ok(); });
  measure("date_extract weekday", n, 0, [&] { return date_extract(f, "d", DatePart::Weekday).ok(); });
  // Takes the difference between a timestamp column and a date column.
  measure("date_diff months", n, 0, [&] { return date_diff(f, "ts", "d", DateUnit::Months).ok(); });
  // The pattern is compiled once, outside the timing, so only the formatting is measured.
  auto pattern = DatePattern::compile("%Y/%m/%d");
  measure("date_format %Y/%m/%d", n, 0, [&] { return date_format(f, "ts", *pattern).ok(); });

  // This conversion only builds the input for the decimal frame. The timed decimal_from_float
  // below repeats it.
  auto dec = decimal_from_float(f, "x", 2);
  if (!dec.ok()) return 1;
  std::vector<Column> dcols;
  dcols.push_back(std::move(*dec));
  // A constant second operand with raw value 5 and the same scale 2 as m.
  dcols.push_back(make_i64_column(std::vector<int64_t>(n, 5), ColumnType::decimal(2)));
  auto dfr = frame_from_block(make_block({"m", "k"}, std::move(dcols)));
  if (!dfr.ok()) return 1;
  measure("decimal_from_float", n, 0, [&] { return decimal_from_float(f, "x", 2).ok(); });
  measure("decimal_to_float", n, 0, [&] { return decimal_to_float(*dfr, "m").ok(); });
  measure("decimal_add", n, 0, [&] { return decimal_add(*dfr, "m", "k").ok(); });
  measure("decimal_mul_float", n, 0, [&] { return decimal_mul_float(*dfr, "m", 1.5).ok(); });
  // Rounding down to a smaller scale and widening to a larger one are timed separately.
  measure("decimal_round s2->s1", n, 0, [&] { return decimal_round(*dfr, "m", 1).ok(); });
  measure("decimal_round s2->s4", n, 0, [&] { return decimal_round(*dfr, "m", 4).ok(); });
  measure("decimal_sum", n, 0, [&] { return decimal_sum(*dfr, "m").ok(); });
  return 0;
}
