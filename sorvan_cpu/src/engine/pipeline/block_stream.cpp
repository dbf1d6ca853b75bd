/*
 * Turns a stream into one frame: collect_frame drains a source, and FrameSink appends pushed
 * blocks; both rely on add_block to check each block.
 */
#include "engine/pipeline/block_stream.h"

#include <utility>

namespace sorvan {

Result<Frame> collect_frame(BlockSource& source) {
  Frame frame = empty_frame();
  frame.schema = source.schema();
  for (;;) {
    SV_ASSIGN(auto block, source.next());
    if (!block) break;
    SV_TRY(add_block(frame, std::move(*block)));
  }
  return frame;
}

FrameSink::FrameSink(SchemaPtr schema) : frame_(empty_frame()) { frame_.schema = std::move(schema); }

Status FrameSink::push(Block block) { return add_block(frame_, std::move(block)); }

}  // namespace sorvan
