// Feeds arbitrary bytes to the version file reader (SRVNVER1) and the version
// store's index reader; whatever reads must write back to the same thing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/base/buffer.h"
#include "engine/versions/version_file.h"
#include "engine/versions/version_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = sorvan::decode_version_file({data, size});
  if (frame.ok()) {
    auto enc = sorvan::encode_version_file(*frame);
    if (!enc.ok()) __builtin_trap();
    sorvan::ByteBuffer bytes = sorvan::join_pieces(*enc);
    auto again = sorvan::decode_version_file({bytes.data(), bytes.size()});
    if (!again.ok() || again->total_rows != frame->total_rows ||
        again->schema->column_names != frame->schema->column_names)
      __builtin_trap();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = sorvan::parse_version_index(text);
  if (index.ok()) {
    auto again = sorvan::parse_version_index(sorvan::version_index_json(*index));
    if (!again.ok() || sorvan::version_index_json(*again) != sorvan::version_index_json(*index)) __builtin_trap();
  }
  return 0;
}
