// Feeds arbitrary bytes to the SRVN reader: footer search, structure walk,
// decoding (whole files, the block source and group by group) and the column statistics.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"
#include "engine/pipeline/block_stream.h"
#include "engine/render/json_cells.h"

using namespace sorvan;

namespace {
uint64_t whole_size_cap(ColumnType t, uint64_t rows) { return rows * (t.is_boolean() ? 1 : 8); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
      }
    }
  for (const auto& c : file->columns) {
    (void)srvn_column_min(*file, c.name);
    (void)srvn_column_max(*file, c.name);
    (void)srvn_column_sum(*file, c.name);
  }
  return 0;
}
