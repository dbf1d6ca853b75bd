// libFuzzer target: the newline-delimited JSON loader over arbitrary bytes,
// then the JSON and ASCII renderers over whatever frame it produced.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/formats/ndjson/reader.h"
#include "engine/render/ascii_table.h"
#include "engine/render/json_cells.h"
#include "support/target.h"

SORVAN_FUZZ_TARGET(ndjson_reader)(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = sorvan::read_ndjson(text, 7);
  if (frame.ok()) {
    (void)sorvan::frame_to_json_records(*frame, 0, 64);
    (void)sorvan::frame_to_json_records(*frame, 3, 8, sorvan::JsonLayout::Indented);
    (void)sorvan::frame_to_json_arrays(*frame);
    (void)sorvan::frame_to_ascii(*frame, 16);
  }
  return 0;
}
