// Feeds arbitrary bytes to the lazy scan of SRVN files: plans with and without
// filters, selections and limits run over the bytes lent in memory, and the
// file statistics; the filtered plan also over the bytes written to a file
// (whose streams the scan reads from the file a piece at a time), which must
// end as the lent bytes do: both read, with the same rows, or both fail.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "engine/formats/srvn/reader.h"
#include "engine/plan/execute.h"
#include "engine/plan/stats.h"
#include "support/target.h"

using namespace sorvan;

namespace {

const std::string& scratch_path() {
  static const std::string path = "/tmp/fuzz_lazy_scan_" + std::to_string(::getpid()) + ".srvn";
  return path;
}

// The same bytes as a file of their own, or an error.
Result<SrvnFile> as_file(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(scratch_path().c_str(), "wb");
  if (!f) return make_error("no scratch file");
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) return make_error("no scratch file");
  return open_srvn_file(scratch_path());
}

uint64_t checked_rows(const Frame& frame, const LazyFrame& p) {
  uint64_t rows = 0;
  for (const auto& b : frame.blocks) {
    rows += b.rows;
    for (const auto& c : b.columns)
      if (!c.check().ok() || c.len != b.rows) __builtin_trap();
  }
  if (rows != frame.total_rows || (p.limit && rows > *p.limit)) __builtin_trap();
  return rows;
}

}  // namespace

SORVAN_FUZZ_TARGET(lazy_scan)(const uint8_t* data, size_t size) {
  auto file = open_srvn_bytes(data, size);
  if (!file.ok()) return 0;
  (void)srvn_stats_json("fuzz.srvn", *file);
  std::vector<LazyFrame> plans;
  plans.push_back(lazy_scan_srvn("fuzz.srvn"));
  plans.back().limit = 1;
  plans.push_back(lazy_scan_srvn("fuzz.srvn"));
  LazyFrame reversed = lazy_scan_srvn("fuzz.srvn");
  reversed.select.emplace();
  for (auto it = file->columns.rbegin(); it != file->columns.rend(); ++it) {
    reversed.select->push_back(it->name);
    if (values_kind(it->type_code) != ValuesKind::Text)
      reversed.filters.push_back({it->name, static_cast<CompareOp>(it->type_code % 6), 0.5});
  }
  reversed.limit = 3;
  plans.push_back(reversed);
  std::optional<uint64_t> filtered_rows;  // the filtered plan's, when it read
  for (const LazyFrame& p : plans) {
    auto frame = lazy_collect_srvn(p, *file);
    if (!frame.ok()) continue;
    const uint64_t rows = checked_rows(*frame, p);
    if (&p == &plans.back()) filtered_rows = rows;
  }
  if (reversed.filters.empty()) return 0;
  auto on_disk = as_file(data, size);
  if (!on_disk.ok()) return 0;
  auto frame = lazy_collect_srvn(reversed, *on_disk);
  if (frame.ok() != filtered_rows.has_value()) __builtin_trap();
  if (frame.ok() && checked_rows(*frame, reversed) != *filtered_rows) __builtin_trap();
  return 0;
}
