// Feeds arbitrary bytes to the MySQL text-protocol cell decoders: the first
// byte picks the column types (by protocol type code), the rest is split into
// cells at 0x00 bytes (0x01 alone standing for SQL NULL). Every column built
// must hold together, have one value per cell, and hold a NULL cell for every
// value it counted as not fitting; what the columns hold is charged to their
// budget, which never passes its cap. The same bytes also go in
// as a row packet of 1 to 8 columns (an accepted packet has one cell per
// column, each inside the packet) and as a column definition, a column
// count, an OK and an end packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/connectors/mysql/reply_packets.h"
#include "engine/connectors/mysql/values.h"
#include "engine/connectors/number_cells.h"
#include "support/target.h"

using namespace sorvan;
using namespace sorvan::mysql;

SORVAN_FUZZ_TARGET(mysql_cells)(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  constexpr unsigned kCodes[] = {0, 1, 4, 6, 7, 8, 10, 11, 12, 13, 16, 245, 246, 252, 253};
  {
    const std::string_view packet(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::optional<std::string_view>> cells;
    const std::size_t columns = 1 + data[0] % 8;
    if (split_text_row(packet, columns, cells).ok()) {
      if (cells.size() != columns) __builtin_trap();
      std::size_t used = 0;
      for (const auto& c : cells) {
        if (!c) {
          ++used;
          continue;
        }
        if (c->data() < packet.data() || c->data() + c->size() > packet.data() + packet.size()) __builtin_trap();
        used += c->size() + 1;
      }
      if (used > packet.size()) __builtin_trap();
    }
    // The same bytes as the other packets of a reply: whatever is read
    // views the packet.
    ColumnDefinition d;
    if (read_column_definition(packet, d).ok() &&
        (d.name.data() < packet.data() || d.name.data() + d.name.size() > packet.data() + packet.size()))
      __builtin_trap();
    (void)read_column_count(packet);
    (void)read_ok_packet(packet);
    if (read_end_packet(packet) && packet.size() >= 9) __builtin_trap();
  }
  const std::size_t ncols = 1 + data[0] % 3;
  // The columns grow against a small budget: a refused cell appends
  // nothing, and the budget holds at least what the columns allocated.
  ResultMemory memory(ResultBudget(4096));
  std::vector<CellColumn> cols;
  for (std::size_t i = 0; i < ncols; ++i)
    cols.emplace_back(column_type_for_mysql(kCodes[(data[0] / 3 + i * 5) % std::size(kCodes)]),
                      static_cast<Sign>((data[0] >> 6) % 3), "c", &memory);
  const char* p = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1, cell = 0;
  while (true) {
    const void* z = left ? std::memchr(p, 0, left) : nullptr;
    const std::size_t len = z ? static_cast<std::size_t>(static_cast<const char*>(z) - p) : left;
    const std::string_view s(p, len);
    (void)read_int_cell(s);
    (void)read_float_cell(s);
    (void)read_mysql_date(s);
    (void)read_mysql_timestamp(s);
    CellColumn& c = cols[cell++ % ncols];
    if (len == 1 && p[0] == 1) (void)c.append_null();
    else (void)c.append(p, len);
    if (!z) break;
    p += len + 1;
    left -= len + 1;
  }
  uint64_t reserved = 0;
  for (const CellColumn& c : cols) reserved += c.reserved();
  if (reserved > memory.held() || memory.held() > 4096) __builtin_trap();
  for (CellColumn& c : cols) {
    const uint64_t rows = c.rows();
    const uint64_t misfits = c.misfits();
    const Column col = c.finish();
    if (!col.check().ok() || col.len != rows) __builtin_trap();
    // Every value counted as not fitting is a NULL cell.
    uint64_t nulls = 0;
    for (uint64_t r = 0; r < rows; ++r) nulls += col.is_valid(r) ? 0 : 1;
    if (misfits > nulls) __builtin_trap();
  }
  return 0;
}
