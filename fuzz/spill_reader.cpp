// Feeds arbitrary bytes to the spill file reader: whole-file reads, the
// block source at several block sizes and the in-place view; every column it
// hands out must hold its invariants and the blocks must add up to the same
// rows.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/formats/spill/spill_file.h"
#include "engine/pipeline/block_stream.h"

using namespace sorvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto whole = read_spill_bytes(data, size);
  if (whole.ok())
    for (const auto& b : whole->blocks)
      for (const auto& c : b.columns)
        if (!c.check().ok() || c.len != b.rows) __builtin_trap();
  for (uint64_t rows : {uint64_t{1}, uint64_t{5}, uint64_t{0}}) {
    auto source = open_spill_source_bytes(data, size, rows);
    // Opening checks the structure only; a file that reads whole also opens
    // and streams to the same rows.
    if (whole.ok() && !source.ok()) __builtin_trap();
    if (!source.ok()) continue;
    auto frame = collect_frame(**source);
    if (whole.ok() && (!frame.ok() || frame->total_rows != whole->total_rows)) __builtin_trap();
    if (!frame.ok()) continue;
    for (const auto& b : frame->blocks)
      for (const auto& c : b.columns)
        if (!c.check().ok() || c.len != b.rows) __builtin_trap();
  }
  // The view opens exactly the files that read whole, and every text it
  // hands out lies inside the bytes.
  auto view = SpillView::over(data, size);
  if (view.ok() != whole.ok()) __builtin_trap();
  if (view.ok()) {
    if (view->rows() != whole->total_rows) __builtin_trap();
    const auto& types = view->schema()->column_types;
    for (std::size_t c = 0; c < types.size(); ++c) {
      if (!types[c].is_variable()) continue;
      const uint8_t* o = view->offsets(c);
      uint32_t last = 0;
      std::memcpy(&last, o + view->rows() * 4, 4);
      if (view->data(c) + last > data + size) __builtin_trap();
      for (uint64_t r = 0; r < view->rows(); ++r) {
        uint32_t a, b;
        std::memcpy(&a, o + r * 4, 4);
        std::memcpy(&b, o + r * 4 + 4, 4);
        if (a > b || b > last) __builtin_trap();
      }
    }
  }
  return 0;
}
