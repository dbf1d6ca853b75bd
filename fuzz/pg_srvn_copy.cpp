// Feeds arbitrary bytes as an SRVN file to the renderer that streams its
// rows as COPY CSV into PostgreSQL (the connection replaced by a counter):
// the structure check, group decoding, offsets and every value text.
#include <cstddef>
#include <cstdint>

#include "engine/connectors/postgres/srvn_copy.h"
#include "support/target.h"

using namespace sorvan;
using namespace sorvan::pg;

SORVAN_FUZZ_TARGET(pg_srvn_copy)(const uint8_t* data, size_t size) {
  auto file = open_srvn_bytes(data, size);
  if (!file.ok()) return 0;
  auto groups = index_srvn_groups(*file);
  if (!groups.ok()) return 0;
  uint64_t lines = 0;
  auto rows = render_srvn_csv(*file, *groups, [&](std::string_view text, uint64_t) {
    for (char c : text) lines += c == '\n';
    return ok_status();
  });
  // Every row rendered is one line (line feeds inside texts are quoted, so
  // the count is at least the rows).
  if (rows.ok() && lines < *rows) __builtin_trap();
  return 0;
}
