// The process-wide staged frame: filled by block staging and CSV scans,
// written by the staged-frame writer, emptied by reset. One mutex guards it.
#pragma once

#include <mutex>

#include "engine/frame/frame.h"

namespace sorvan {

std::mutex& staged_frame_mutex();
// Caller must hold staged_frame_mutex().
Frame& staged_frame_locked();

}  // namespace sorvan
