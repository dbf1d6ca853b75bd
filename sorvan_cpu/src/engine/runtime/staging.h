// The process-wide staged frame: filled by block staging and CSV scans,
// written by the staged-frame writer, emptied by reset. One mutex guards it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

std::mutex& staged_frame_mutex();
// Caller must hold staged_frame_mutex().
Frame& staged_frame_locked();

// A block without rows from a JSON array of names and a JSON array of type
// names (plain_type_from_name) of the same length. Fails on anything else.
Result<Block> create_staging_block(std::string_view names_json, std::string_view types_json);

// Adds the blocks to the staged frame in order under one hold of its mutex;
// the total row count after the additions, or the first rejection text (the
// blocks before the rejected one stay staged).
Result<uint64_t> stage_blocks(std::vector<Block> blocks);

// stage_blocks of one block.
Result<uint64_t> stage_block(Block block);

// Replaces the staged frame with an empty one.
void reset_staged_frame();

}  // namespace sorvan
