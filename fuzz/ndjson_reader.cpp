// libFuzzer target: the newline-delimited JSON loader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/formats/ndjson/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvan::Frame frame;
  sorvan::NdjsonError err;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (sorvan::read_ndjson(text, 7, frame, err)) sorvan::drop_manager(frame);
  return 0;
}
