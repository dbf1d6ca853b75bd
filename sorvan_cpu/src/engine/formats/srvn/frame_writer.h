// Writing whole frames as SRVN files: one file, or shards of a bounded row
// count named {stem}_{i}.{ext}.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// The steps of writing a frame to an SRVN file.
enum class SrvnWriteStep : uint8_t { Create, Block, Finish };

// Writes frames to SRVN files. After a failed write, step() tells which step
// failed and shard() which shard it was creating, writing or closing, so a
// caller can answer each step differently.
class SrvnFrameWriter {
 public:
  // Writes the frame's non-empty blocks, in order, to one file, without
  // copying them (the writer is joined before this returns). A failed block
  // abandons the file without a footer.
  Status write(const Frame& frame, const std::string& path);

  // Writes the frame in shards of whole blocks named by shard_path(); a shard
  // is closed before a block once it holds rows_per_shard rows or more (no
  // limit when < 1). Returns the rows written.
  Result<uint64_t> write_sharded(const Frame& frame, const std::string& base_path, int64_t rows_per_shard);

  // Writes the process-wide staged frame (runtime/staging.h) to one file,
  // holding the staging lock throughout; returns its rows. A staged frame
  // without rows writes nothing and gives 0.
  Result<uint64_t> write_staged(const std::string& path);

  SrvnWriteStep step() const { return step_; }
  uint32_t shard() const { return shard_; }

 private:
  SrvnWriteStep step_ = SrvnWriteStep::Create;
  uint32_t shard_ = 0;
};

// One file, when the failing step does not matter.
Status write_frame_srvn(const Frame& frame, const std::string& path);

// The path of shard i: {dir}/{stem}_{i}.{ext}, ext "parquet" when the base
// name has none.
std::string shard_path(const std::string& base_path, uint32_t index);

}  // namespace sorvan
