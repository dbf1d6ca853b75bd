// Feeds arbitrary bytes to the spill file reader: whole-file reads, the
// block source at several block sizes and the in-place view; every column it
// hands out must hold its invariants and the blocks must add up to the same
// rows.
//
// The input also serves as a list of edits to a spill file the target
// writes itself: whatever such an edited file reads as must be exactly the
// frame written, or the target traps.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/formats/spill/spill_file.h"
#include "engine/pipeline/block_stream.h"
#include "engine/render/json_cells.h"
#include "support/target.h"

using namespace sorvan;

namespace {

// Two Int64 columns of one shape, text with a NULL, a Boolean.
Frame spill_fixture_frame() {
  Block b;
  b.rows = 3;
  b.column_names = {"salary", "bonus", "note", "flag"};
  Column salary(ColumnType::int64()), bonus(ColumnType::int64()), note(ColumnType::utf8()), flag(ColumnType::boolean());
  const int64_t s[] = {1000, 2000, 3000}, o[] = {999999, 7, -1};
  salary.data.append(reinterpret_cast<const uint8_t*>(s), 24);
  bonus.data.append(reinterpret_cast<const uint8_t*>(o), 24);
  note.data.append(reinterpret_cast<const uint8_t*>("ab\xC3\xA9"), 4);
  note.offsets.emplace(Buffer<uint32_t>{0, 2, 2, 4});
  note.validity.emplace(ByteBuffer{1, 0, 1});
  flag.data = ByteBuffer{1, 0, 1};
  for (Column* c : {&salary, &bonus, &note, &flag}) c->len = 3;
  b.columns.push_back(std::move(salary));
  b.columns.push_back(std::move(bonus));
  b.columns.push_back(std::move(note));
  b.columns.push_back(std::move(flag));
  Frame f = empty_frame();
  if (!add_block(f, std::move(b)).ok()) __builtin_trap();
  return f;
}

struct SpillFixture {
  std::vector<uint8_t> file;
  std::string json;
  std::vector<ColumnType> types;
};

// The fixture written once through the writer into a scratch file, and its
// bytes kept.
const SpillFixture& spill_fixture() {
  static const SpillFixture fx = [] {
    SpillFixture f;
    const Frame frame = spill_fixture_frame();
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvan-fuzz-spill-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) __builtin_trap();
    auto size = write_spill_file(frame, path);
    if (!size.ok()) __builtin_trap();
    f.file.resize(*size);
    if (::pread(fd, f.file.data(), f.file.size(), 0) != ssize_t(f.file.size())) __builtin_trap();
    ::close(fd);
    ::unlink(path.c_str());
    f.json = frame_to_json_records(frame, 0, UINT64_MAX);
    f.types = frame.schema->column_types;
    return f;
  }();
  return fx;
}

// Applies the input as edits to the fixture: the first byte asks for a cut
// when its high bit is set, then each three bytes XOR the byte at a 16-bit
// position (wrapped) with the third. A file that reads must hold exactly the
// frame written, through each reader.
void check_edited_spill(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const SpillFixture& fx = spill_fixture();
  std::vector<uint8_t> file = fx.file;
  for (size_t i = 1; i + 3 <= size; i += 3) file[((size_t(data[i]) << 8) | data[i + 1]) % file.size()] ^= data[i + 2];
  if (data[0] & 0x80) file.resize(file.size() - 1 - (size % file.size()));
  auto whole = read_spill_bytes(file.data(), file.size());
  if (whole.ok() && (frame_to_json_records(*whole, 0, UINT64_MAX) != fx.json || whole->schema->column_types != fx.types))
    __builtin_trap();
  auto source = open_spill_source_bytes(file.data(), file.size(), 2);
  if (source.ok()) {
    auto streamed = collect_frame(**source);
    if (!streamed.ok() || frame_to_json_records(*streamed, 0, UINT64_MAX) != fx.json) __builtin_trap();
  }
  auto view = SpillView::over(file.data(), file.size());
  if (view.ok() && (!whole.ok() || view->rows() != 3)) __builtin_trap();
}

}  // namespace

SORVAN_FUZZ_TARGET(spill_reader)(const uint8_t* data, size_t size) {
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
  check_edited_spill(data, size);
  return 0;
}
