// Test support for block sources and sinks: a source over a frame the test
// keeps alive, and a loop that drains a source into a sink. The engine's own
// roads drive their sources themselves (collect_frame, the copy and spill
// writers); these exist so a test can feed any sink the blocks of a frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/pipeline/block_stream.h"

namespace sorvan::test {

// The blocks of `frame`, copied out one at a time.
class FrameBlockSource final : public BlockSource {
 public:
  explicit FrameBlockSource(const Frame& f) : frame_(f), schema_(f.schema) {}
  const SchemaPtr& schema() const override { return schema_; }
  Result<std::optional<Block>> next() override {
    if (i_ >= frame_.blocks.size()) return std::optional<Block>();
    return std::optional<Block>(frame_.blocks[i_++]);
  }

 private:
  const Frame& frame_;
  SchemaPtr schema_;
  std::size_t i_ = 0;
};

inline std::unique_ptr<BlockSource> frame_source(const Frame& frame) { return std::make_unique<FrameBlockSource>(frame); }

// Drains a source into a sink and finishes it; the rows moved.
inline Result<uint64_t> pump(BlockSource& source, BlockSink& sink) {
  uint64_t rows = 0;
  for (;;) {
    SV_ASSIGN(auto block, source.next());
    if (!block) break;
    rows += block->rows;
    SV_TRY(sink.push(std::move(*block)));
  }
  SV_TRY(sink.finish());
  return rows;
}

}  // namespace sorvan::test
