// Feeds arbitrary bytes to the lazy scan of SRVN files: plans with and without
// filters, selections and limits run over the bytes as a file, and the file
// statistics.
#include <cstddef>
#include <cstdint>

#include "engine/formats/srvn/reader.h"
#include "engine/plan/execute.h"
#include "engine/plan/stats.h"

using namespace sorvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  for (const LazyFrame& p : plans) {
    auto frame = lazy_collect_srvn(p, *file);
    if (!frame.ok()) continue;
    uint64_t rows = 0;
    for (const auto& b : frame->blocks) {
      rows += b.rows;
      for (const auto& c : b.columns)
        if (!c.check().ok() || c.len != b.rows) __builtin_trap();
    }
    if (rows != frame->total_rows || (p.limit && rows > *p.limit)) __builtin_trap();
  }
  return 0;
}
