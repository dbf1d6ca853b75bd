// Feeds arbitrary bytes to the version file reader (either form) and the
// version store's index reader; whatever reads must write back to the same
// thing.
//
// The input also serves as a list of edits to a version file the target
// writes itself: whatever such an edited file reads as must be exactly the
// frame written, or the target traps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/render/json_cells.h"
#include "engine/versions/version_file.h"
#include "engine/versions/version_index.h"
#include "two_row_frame.h"
#include "support/target.h"

using namespace sorvan;

namespace {

struct VersionFixture {
  std::vector<uint8_t> file;
  std::string json;
  std::vector<ColumnType> types;
};

const VersionFixture& version_fixture() {
  static const VersionFixture fx = [] {
    VersionFixture f;
    const Frame frame = fuzz::two_row_frame();
    auto enc = encode_version_file(frame);
    if (!enc.ok()) __builtin_trap();
    const ByteBuffer bytes = join_pieces(*enc);
    f.file.assign(bytes.data(), bytes.data() + bytes.size());
    f.json = frame_to_json_records(frame, 0, UINT64_MAX);
    f.types = frame.schema->column_types;
    return f;
  }();
  return fx;
}

// Applies the input as edits to the fixture: the first byte asks for a cut
// when its high bit is set, then each three bytes XOR the byte at a 16-bit
// position (wrapped) with the third. A file that reads must hold exactly the
// frame written.
void check_edited_version(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const VersionFixture& fx = version_fixture();
  std::vector<uint8_t> file = fx.file;
  for (size_t i = 1; i + 3 <= size; i += 3) file[((size_t(data[i]) << 8) | data[i + 1]) % file.size()] ^= data[i + 2];
  if (data[0] & 0x80) file.resize(file.size() - 1 - (size % file.size()));
  auto frame = decode_version_file(file);
  if (frame.ok() && (frame_to_json_records(*frame, 0, UINT64_MAX) != fx.json || frame->schema->column_types != fx.types))
    __builtin_trap();
}

}  // namespace

SORVAN_FUZZ_TARGET(version_file)(const uint8_t* data, size_t size) {
  auto frame = decode_version_file({data, size});
  if (frame.ok()) {
    auto enc = encode_version_file(*frame);
    if (!enc.ok()) __builtin_trap();
    ByteBuffer bytes = join_pieces(*enc);
    auto again = decode_version_file({bytes.data(), bytes.size()});
    if (!again.ok() || again->total_rows != frame->total_rows ||
        again->schema->column_names != frame->schema->column_names ||
        frame_to_json_records(*again, 0, UINT64_MAX) != frame_to_json_records(*frame, 0, UINT64_MAX))
      __builtin_trap();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = parse_version_index(text);
  if (index.ok()) {
    auto again = parse_version_index(version_index_json(*index));
    if (!again.ok() || version_index_json(*again) != version_index_json(*index)) __builtin_trap();
  }
  check_edited_version(data, size);
  return 0;
}
