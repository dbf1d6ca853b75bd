// Fuzz target for the Arrow IPC stream decoder: the input is the stream. The
// allocation cap is kept small so that announced sizes cannot make the
// decoder allocate far beyond the input; any frame that comes out must hold
// columns that pass their own checks, and must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/formats/arrow/ipc_stream.h"

using namespace sorvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = ipc_bytes_to_frame(std::span<const uint8_t>(data, size), std::size_t{64} << 20);
  if (!frame.ok()) return 0;
  for (const auto& b : frame->blocks)
    for (const auto& c : b.columns)
      if (!c.check().ok()) std::abort();
  auto again = frame_to_ipc_bytes(*frame);
  if (!again.ok()) std::abort();
  return 0;
}
