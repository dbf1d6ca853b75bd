/*
 * Streams an SRVN file's rows into a PostgreSQL table. open_file maps the file, reads its footer
 * through open_srvn_bytes and rewords footer errors as Corrupt. write_srvn_to_postgres then
 * indexes every row group before connecting and starts one COPY in CSV form. It lets send_rendered
 * run render_srvn_csv, which decodes one group at a time, checks its columns and hands CSV text to
 * the COPY in pieces.
 */
#include "engine/connectors/postgres/srvn_copy.h"

#include <fmt/format.h>

#include "engine/connectors/postgres/connection.h"
#include "engine/connectors/postgres/copy_in.h"
#include "engine/connectors/postgres/sql_text.h"
#include "engine/io/mapped_file.h"

namespace sorvan::pg {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The footer errors of the SRVN reader in the words of this loader.
Error footer_error(Error e) {
  const std::string& m = e.message;
  // "Footer corrupted" is 16 characters, so substr(16) keeps whatever detail followed it behind
  // the new prefix; every footer error, reworded or not, becomes Corrupt.
  if (m == "File too small") e.message = "SRVN file too small";
  else if (starts_with(m, "Footer SNR0 not found")) e.message = "Footer SNR0 not found — invalid SRVN file";
  else if (starts_with(m, "Footer corrupted")) e.message = "SRVN footer corrupted" + m.substr(16);
  e.kind = ErrorKind::Corrupt;
  return e;
}

Result<SrvnFile> open_file(const std::string& path) {
  auto map = MappedFile::open(path);
  if (!map) return make_error(map.error_kind(), fmt::format("Cannot open SRVN '{}': {}", path, map.error()));
  auto file = open_srvn_bytes(map->data(), map->size());
  if (!file) return footer_error(file.take_error());
  // The mapping moves into the file only once its footer has been read, so the SrvnFile holds the
  // bytes it was parsed from.
  file->map = std::move(map).value();
  // Names are checked after the footer parsed; one column name that is not UTF-8 fails the whole
  // open.
  for (const FooterColumn& c : file->columns)
    if (!c.name_valid) return make_error(ErrorKind::Corrupt, "Invalid UTF-8 in column name");
  return std::move(file).value();
}

}  // namespace

Result<uint64_t> render_srvn_csv(const SrvnFile& file, const std::vector<GroupRef>& groups,
                                 const CsvPieceSink& sink) {
  std::vector<std::string> names;
  for (const FooterColumn& c : file.columns) names.push_back(c.name);
  std::string buf;
  uint64_t total = 0;
  for (const GroupRef& g : groups) {
    // Empty groups are skipped without decoding.
    if (g.rows == 0) continue;
    auto cols = decode_srvn_group(file, g);
    if (!cols) {
      Error e = cols.take_error();
      // The wording picks the prefix: a decoder message mentioning "offsets" is reported as an
      // offset fault, any other as a data fault, both as Corrupt.
      const bool offsets = e.message.find("offsets") != std::string::npos;
      e.message = (offsets ? "Offset decompress error: " : "Data decompress error: ") + e.message;
      e.kind = ErrorKind::Corrupt;
      return e;
    }
    SV_TRY(check_write_columns(*cols, names, g.rows));
    total += g.rows;
    uint64_t row = 0;
    while (row < g.rows) {
      // Rows are rendered in runs of at most 4096, so a piece can be handed on as soon as the
      // buffer passes kCopyChunk rather than only after a whole group.
      const uint64_t end = std::min<uint64_t>(g.rows, row + 4096);
      SV_TRY(append_csv_rows(buf, *cols, names, row, end));
      row = end;
      // The end of each group always flushes, so no piece spans two groups and row - 1 (the last
      // rendered, zero-based within the group) belongs to that piece's group; a 5000-row group of
      // short rows sends one piece with row 4999.
      if (buf.size() >= kCopyChunk || row == g.rows) {
        SV_TRY(sink(buf, row - 1));
        buf.clear();
      }
    }
  }
  return total;
}

Result<uint64_t> write_srvn_to_postgres(const std::string& path, const std::string& conninfo,
                                        const std::string& table, const std::string& mode) {
  SV_ASSIGN(SrvnFile file, open_file(path));
  // Returning before index_srvn_groups and the connection means an empty file never contacts the
  // server.
  if (file.columns.empty() || file.total_rows == 0) return uint64_t{0};
  // The whole structure is checked before anything is sent.
  SV_ASSIGN(std::vector<GroupRef> groups, index_srvn_groups(file));
  SV_ASSIGN(Connection conn, open_postgres_connection(conninfo));
  // The mode is checked only after connecting, so a connection failure is reported before an
  // unsupported mode.
  if (mode != "append")
    return make_error(ErrorKind::Unsupported,
                      fmt::format("write_srvn_to_postgres: mode '{}' is not supported in the streaming COPY path — "
                                  "load the file with sorvan_load_manager_srvn then call write_postgres for upsert "
                                  "support",
                                  mode));
  std::vector<std::string> names;
  for (const FooterColumn& c : file.columns) names.push_back(c.name);
  SV_ASSIGN(std::string table_sql, quote_table_name(table));
  SV_ASSIGN(std::string columns_sql, quote_identifier_list(names));
  SV_ASSIGN(CopyIn copy, CopyIn::start(conn, fmt::format("COPY {} ({}) FROM STDIN WITH (FORMAT csv)", table_sql,
                                                          columns_sql)));
  // Row groups are decoded and rendered on a second thread while the
  // previous pieces are sent.
  uint64_t rows = 0;
  // The failure message of a send names the row carried by the failing piece.
  SV_TRY(send_rendered(
      copy,
      [&](const PieceEmitter& emit) -> Status {
        SV_ASSIGN(rows, render_srvn_csv(file, groups, [&](std::string_view text, uint64_t row) {
                    // The text is copied because it views buf, which render_srvn_csv clears and
                    // refills as soon as the sink returns.
                    return emit(std::string(text), row);
                  }));
        return ok_status();
      },
      [](uint64_t row) { return fmt::format("COPY write error at row {}", row); }));
  // finish ends the COPY; rows is what render_srvn_csv counted, the sum of the non-empty groups'
  // row counts.
  SV_TRY(copy.finish());
  return rows;
}

}  // namespace sorvan::pg
