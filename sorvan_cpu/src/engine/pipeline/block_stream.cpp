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

Result<uint64_t> pump(BlockSource& source, BlockSink& sink) {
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

namespace {

class BorrowedFrameSource final : public BlockSource {
 public:
  explicit BorrowedFrameSource(const Frame& f) : frame_(f), schema_(f.schema) {}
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

}  // namespace

std::unique_ptr<BlockSource> frame_source(const Frame& frame) {
  return std::make_unique<BorrowedFrameSource>(frame);
}

FrameSink::FrameSink(SchemaPtr schema) : frame_(empty_frame()) { frame_.schema = std::move(schema); }

Status FrameSink::push(Block block) { return add_block(frame_, std::move(block)); }

}  // namespace sorvan
