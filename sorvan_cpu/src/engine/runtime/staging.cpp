#include "engine/runtime/staging.h"

namespace sorvan {

std::mutex& staged_frame_mutex() {
  static std::mutex m;
  return m;
}

Frame& staged_frame_locked() {
  static Frame* frame = new Frame();  // lives until the process ends
  return *frame;
}

}  // namespace sorvan
