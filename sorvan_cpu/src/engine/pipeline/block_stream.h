// Block streams: frames produced and consumed one block at a time, so that a
// scan, a spill file, an external sort, a streaming group-by, a database
// connector, an IPC stream or a cluster peer never needs the whole frame at
// once. A source's next() gives the next block, the end (an empty optional)
// or an error; after the end or an error it keeps giving the same answer.
// A sink takes blocks in order and is finished once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // The schema every block of this source follows. Known before the first
  // block (sources that must look at data first do so when they are opened).
  virtual const SchemaPtr& schema() const = 0;
  // The next block in order; std::nullopt at the end.
  virtual Result<std::optional<Block>> next() = 0;
};

class BlockSink {
 public:
  virtual ~BlockSink() = default;
  virtual Status push(Block block) = 0;
  // Called once after the last block; a sink that was never finished leaves
  // no complete output behind.
  virtual Status finish() = 0;
};

// Drains a source into a new frame (blocks checked against the schema).
Result<Frame> collect_frame(BlockSource& source);

// A sink that appends every block to a frame.
class FrameSink final : public BlockSink {
 public:
  explicit FrameSink(SchemaPtr schema);
  Status push(Block block) override;
  Status finish() override { return ok_status(); }
  Frame take() { return std::move(frame_); }

 private:
  Frame frame_;
};

}  // namespace sorvan
