// Fuzz target for the Arrow IPC stream decoder: the input is the stream. The
// allocation cap is kept small so that announced sizes cannot make the
// decoder allocate far beyond the input; any frame that comes out must hold
// columns that pass their own checks, no column may count more repaired
// rows than the stream holds, and the frame must encode again to a stream
// that decodes to the same columns and values with nothing left to repair (a
// stream without rows keeps its columns).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/formats/arrow/ipc_stream.h"
#include "engine/render/json_cells.h"
#include "support/target.h"

using namespace sorvan;

SORVAN_FUZZ_TARGET(ipc_stream)(const uint8_t* data, size_t size) {
  constexpr std::size_t kCap = std::size_t{64} << 20;
  FixedDecodeBudget budget(kCap);
  DecodeNotes notes;
  auto frame = ipc_bytes_to_frame(std::span<const uint8_t>(data, size), budget, notes);
  if (!frame.ok()) return 0;
  for (const auto& b : frame->blocks)
    for (const auto& c : b.columns)
      if (!c.check().ok()) std::abort();
  const std::vector<uint64_t> repaired = notes.repaired();
  if (repaired.size() > frame->schema->column_names.size()) std::abort();
  for (uint64_t n : repaired)
    if (n > frame->total_rows) std::abort();
  auto again = frame_to_ipc_bytes(*frame);
  if (!again.ok()) std::abort();
  FixedDecodeBudget second(kCap);
  DecodeNotes clean;
  auto back = ipc_bytes_to_frame(*again, second, clean);
  if (!back.ok() || back->schema->column_names != frame->schema->column_names ||
      back->schema->column_types != frame->schema->column_types ||
      frame_to_json_records(*back, 0, UINT64_MAX) != frame_to_json_records(*frame, 0, UINT64_MAX))
    std::abort();
  for (uint64_t n : clean.repaired())
    if (n != 0) std::abort();
  return 0;
}
