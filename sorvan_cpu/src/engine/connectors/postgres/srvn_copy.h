// Streaming the rows of an SRVN file into an existing PostgreSQL table
// through one COPY ... FROM STDIN (FORMAT csv), without building a frame:
// the file is mapped, its structure checked whole before anything is sent,
// and one row group at a time is decoded and rendered, so memory stays
// bounded by one row group.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/formats/srvn/reader.h"

namespace sorvan::pg {

// Receives rendered CSV text; `row` is the last row in it, counted from 0
// within its row group.
using CsvPieceSink = std::function<Status(std::string_view text, uint64_t row)>;

// Renders every row group of an opened file (its structure already checked
// by index_srvn_groups) as CSV lines and hands them to `sink` in pieces of
// about kCopyChunk bytes; returns the rows rendered. A row group whose
// streams do not decode to its row count fails ("Data decompress error: {}"
// / "Offset decompress error: {}"), as do text offsets out of order
// (Corrupt).
Result<uint64_t> render_srvn_csv(const SrvnFile& file, const std::vector<GroupRef>& groups,
                                 const CsvPieceSink& sink);

// Opens the file ("Cannot open SRVN '{}': {}", "SRVN file too small",
// "Footer SNR0 not found — invalid SRVN file", "SRVN footer corrupted...",
// "Invalid UTF-8 in column name", or the first structural fault), returns 0
// without connecting when it has no columns or no rows, then connects,
// refuses every mode but "append", and streams the rows. A failure after
// the COPY started leaves none of the rows in the table.
Result<uint64_t> write_srvn_to_postgres(const std::string& path, const std::string& conninfo,
                                        const std::string& table, const std::string& mode);

}  // namespace sorvan::pg
