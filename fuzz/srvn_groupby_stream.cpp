// Feeds arbitrary bytes, as a file, to the streaming group-by: every column
// in turn as the one group key (fixed-width keys take the partitioned road,
// with windows of one row group and of the default size) and the first two
// columns as a key pair, every column aggregated. A result's group column
// and aggregate columns must hold one row per group.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/compute/groupby_stream.h"
#include "engine/formats/srvn/reader.h"
#include "support/target.h"

using namespace sorvan;

namespace {

const std::string& scratch_path() {
  static const std::string path = "/tmp/fuzz_srvn_groupby_stream_" + std::to_string(::getpid()) + ".srvn";
  return path;
}

void check(const Result<Frame>& r, std::size_t keys) {
  if (!r.ok() || r->total_rows == 0) return;
  const Block& b = r->blocks.at(0);
  if (b.columns.size() < keys) __builtin_trap();
  for (const auto& c : b.columns)
    if (c.len != r->total_rows || !c.check().ok()) __builtin_trap();
}

}  // namespace

SORVAN_FUZZ_TARGET(srvn_groupby_stream)(const uint8_t* data, size_t size) {
  auto file = open_srvn_bytes(data, size);
  if (!file.ok() || file->columns.empty() || file->columns.size() > 16) return 0;
  std::FILE* f = std::fopen(scratch_path().c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (!written) return 0;
  std::vector<AggSpec> aggs;
  for (const auto& c : file->columns) {
    aggs.push_back({c.name, AggKind::Sum});
    aggs.push_back({c.name, AggKind::Std});
    aggs.push_back({c.name, AggKind::Min});
  }
  for (const auto& key : file->columns)
    for (const uint64_t window : {uint64_t{1}, uint64_t{0}})
      check(streaming_group_by(scratch_path(), {key.name}, aggs, window), 1);
  if (file->columns.size() >= 2)
    check(streaming_group_by(scratch_path(), {file->columns[0].name, file->columns[1].name}, aggs), 2);
  std::remove(scratch_path().c_str());
  return 0;
}
