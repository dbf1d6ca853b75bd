// Feeds arbitrary bytes to the SRVN reader: footer search, structure walk,
// decoding (whole files, the block source and group by group) and the column statistics.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"
#include "engine/pipeline/block_stream.h"
#include "engine/render/json_cells.h"
#include "support/target.h"

using namespace sorvan;

namespace {
uint64_t whole_size_cap(ColumnType t, uint64_t rows) { return rows * (t.is_boolean() ? 1 : 8); }
}  // namespace

SORVAN_FUZZ_TARGET(srvn_reader)(const uint8_t* data, size_t size) {
  auto file = open_srvn_bytes(data, size);
  if (!file.ok()) return 0;
  (void)srvn_schema_json(*file);
  for (uint64_t limit : {uint64_t{1}, UINT64_MAX}) {
    auto rows = read_srvn_rows(*file, limit);
    if (!rows.ok()) continue;
    auto again = open_srvn_bytes(data, size);
    if (!again.ok()) __builtin_trap();
    auto source = open_srvn_source(std::move(again).value(), limit);
    if (!source.ok()) continue;
    auto frame = collect_frame(**source);
    if (!frame.ok()) continue;
    (void)frame_to_json_records(*frame, 0, UINT64_MAX);
    for (const auto& b : frame->blocks)
      for (const auto& c : b.columns)
        if (!c.check().ok()) __builtin_trap();
  }
  if (auto groups = index_srvn_groups(*file); groups.ok())
    for (const auto& g : *groups)
      if (auto cols = decode_srvn_group(*file, g); cols.ok())
        for (const auto& c : *cols)
          if (c.len != g.rows) __builtin_trap();
  // Chunk after chunk of each column decoded into one reused column, as the
  // streaming group-by does.
  if (auto groups = index_srvn_groups(*file); groups.ok())
    for (std::size_t j = 0; j < file->columns.size(); ++j) {
      auto type = type_from_code(file->columns[j].type_code);
      if (!type) continue;
      Column reused;
      for (const auto& g : *groups) {
        if (j >= g.chunks.size()) break;
        if (!decode_srvn_chunk_into(g.chunks[j], *type, g.rows, file->columns[j].name, reused).ok()) continue;
        if (reused.len != g.rows || !reused.check().ok()) __builtin_trap();
      }
    }
  // Fixed-width chunks read piece by piece: never more rows than the group
  // holds, and the same bytes as the whole-chunk decoder when both read.
  if (auto groups = index_srvn_groups(*file); groups.ok())
    for (std::size_t j = 0; j < file->columns.size(); ++j) {
      auto type = type_from_code(file->columns[j].type_code);
      if (!type || type->is_variable()) continue;
      for (const auto& g : *groups) {
        if (j >= g.chunks.size()) break;
        auto whole = decode_srvn_chunk(g.chunks[j], *type, g.rows, file->columns[j].name);
        SrvnChunkReader reader;
        if (!reader.open(g.chunks[j], *type, g.rows, file->columns[j].name).ok()) continue;
        Column piece;
        ByteBuffer data;
        bool ok = true;
        for (;;) {
          auto n = reader.next(4093, piece);
          if (!n.ok()) {
            ok = false;
            break;
          }
          if (*n == 0) break;
          if (piece.len != *n || !piece.check().ok()) __builtin_trap();
          data.append(piece.data.data(), piece.data.size());
          if (data.size() > whole_size_cap(*type, g.rows)) __builtin_trap();
        }
        if (ok && whole.ok() && (data.size() != whole->data.size() ||
                                 (data.size() && std::memcmp(data.data(), whole->data.data(), data.size()) != 0)))
          __builtin_trap();
        // Decoded in place into memory for the whole chunk: the same bytes
        // again (tried only where the whole decode showed the rows are real).
        if (!whole.ok()) continue;
        SrvnChunkReader in_place;
        if (!in_place.open(g.chunks[j], *type, g.rows, file->columns[j].name).ok()) continue;
        ByteBuffer values(whole_size_cap(*type, g.rows)), marks(g.rows);
        if (!in_place.set_destination(values.data(), marks.data()).ok()) continue;
        uint64_t read = 0;
        bool placed = true;
        for (;;) {
          auto n = in_place.next_in_place(4093);
          if (!n.ok()) {
            placed = false;
            break;
          }
          if (*n == 0) break;
          read += *n;
          if (read > g.rows) __builtin_trap();
        }
        if (placed && (read != g.rows || values.size() != whole->data.size() ||
                       (values.size() && std::memcmp(values.data(), whole->data.data(), values.size()) != 0)))
          __builtin_trap();
      }
    }
  for (const auto& c : file->columns) {
    (void)srvn_column_min(*file, c.name);
    (void)srvn_column_max(*file, c.name);
    (void)srvn_column_sum(*file, c.name);
  }
  // The same bytes as a file opened by path, read through its descriptor:
  // the structure walk finds the same chunks (or the same error) as over the
  // bytes, and the block source reading staged chunks gives the same answer.
  const int fd = ::memfd_create("srvn", MFD_CLOEXEC);
  if (fd < 0) return 0;
  bool written = true;
  for (size_t at = 0; written && at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  if (written) {
    auto opened = open_srvn_file("/proc/self/fd/" + std::to_string(fd));
    if (!opened.ok()) __builtin_trap();
    auto lent_groups = index_srvn_groups(*file);
    auto file_groups = index_srvn_groups(*opened);
    if (lent_groups.ok() != file_groups.ok()) __builtin_trap();
    if (!lent_groups.ok() && lent_groups.error() != file_groups.error()) __builtin_trap();
    if (lent_groups.ok()) {
      if (lent_groups->size() != file_groups->size()) __builtin_trap();
      for (size_t g = 0; g < lent_groups->size(); ++g) {
        const GroupRef &a = (*lent_groups)[g], &b = (*file_groups)[g];
        if (a.position != b.position || a.rows != b.rows || a.chunks.size() != b.chunks.size()) __builtin_trap();
        for (size_t c = 0; c < a.chunks.size(); ++c) {
          const ChunkRef &x = a.chunks[c], &y = b.chunks[c];
          auto at = [](const uint8_t* p, const uint8_t* base) { return p ? p - base : -1; };
          if (x.type_code != y.type_code || x.data_len != y.data_len || x.offsets_len != y.offsets_len ||
              x.validity_len != y.validity_len || at(x.data, file->mapping) != at(y.data, opened->mapping) ||
              at(x.offsets, file->mapping) != at(y.offsets, opened->mapping) ||
              at(x.validity, file->mapping) != at(y.validity, opened->mapping))
            __builtin_trap();
        }
      }
    }
    auto lent = open_srvn_bytes(data, size);
    auto lent_source = open_srvn_source(std::move(lent).value(), UINT64_MAX);
    auto file_source = open_srvn_source(std::move(opened).value(), UINT64_MAX);
    if (lent_source.ok() != file_source.ok()) __builtin_trap();
    if (lent_source.ok()) {
      auto a = collect_frame(**lent_source);
      auto b = collect_frame(**file_source);
      if (a.ok() != b.ok() || (a.ok() && a->total_rows != b->total_rows)) __builtin_trap();
      if (!a.ok() && a.error() != b.error()) __builtin_trap();
    }
  }
  ::close(fd);
  return 0;
}
