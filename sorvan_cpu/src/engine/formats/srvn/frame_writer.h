// Writing whole frames as SRVN files: one file, or shards of a bounded row
// count named {stem}_{i}.{ext}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/frame/vastablock.h"

namespace sorvan {

enum class SrvnWriteStep : uint8_t { Create, Block, Finish };

struct SrvnWriteFailure {
  SrvnWriteStep step;
  uint32_t shard = 0;  // sharded writes: the shard being created or closed
  std::string message;
};

// Writes the frame's non-empty blocks, in order, to one file, without copying
// them (the writer is joined before this returns). A failed block
// abandons the file without a footer.
std::optional<SrvnWriteFailure> write_frame_srvn(const Frame& frame, const std::string& path);

// The path of shard i: {dir}/{stem}_{i}.{ext}, ext "parquet" when the base
// name has none.
std::string shard_path(const std::string& base_path, uint32_t index);

struct ShardedWrite {
  uint64_t rows = 0;
  std::optional<SrvnWriteFailure> failure;
};
// Writes the frame in shards of whole blocks; a shard is closed before a block
// once it holds rows_per_shard rows or more (no limit when < 1).
ShardedWrite write_frame_sharded(const Frame& frame, const std::string& base_path, int64_t rows_per_shard);

}  // namespace sorvan
