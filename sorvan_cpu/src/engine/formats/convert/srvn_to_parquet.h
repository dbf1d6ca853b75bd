// SRVN file to Parquet export. Reads the SRVN file through the SRVN reader
// (mapping, footer lookup, row-group index, capped per-group decoding) and
// turns every SRVN row group into one Parquet row group of required, PLAIN,
// SNAPPY-compressed columns, decoding one row group at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/formats/parquet/writer.h"
#include "engine/formats/srvn/reader.h"

namespace sorvan {

struct ExportColumn {
  std::string name;
  uint8_t type_code = 0;
};

struct ExportFooter {
  uint64_t total_rows = 0;
  std::vector<ExportColumn> columns;
};

// The type code when it is 0..6, else "Unknown SRVN dtype code: {}".
Result<uint8_t> parse_export_type_code(uint8_t code);
// The footer columns the export accepts: names must be valid UTF-8 and type
// codes 0..6 (a Decimal column cannot be exported).
Result<std::vector<ExportColumn>> check_export_columns(const std::vector<FooterColumn>& columns);
// Footer bytes from the "SNR0" magic to the end of the file, parsed by the
// SRVN reader and checked as above.
Result<ExportFooter> read_export_footer(std::span<const uint8_t> bytes);
// One required Parquet field per footer column, in footer order.
Result<std::vector<parquet::WriteField>> build_parquet_schema(const std::vector<ExportColumn>& columns);

// The whole export. Output goes to a temporary file beside parquet_path that
// replaces it only when the export succeeded; a failure leaves no output.
Status export_srvn_to_parquet(const std::string& srvn_path, const std::string& parquet_path);

}  // namespace sorvan
