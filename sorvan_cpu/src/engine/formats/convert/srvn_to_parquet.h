// SRVN file to Parquet export. Reads the SRVN file through the SRVN reader
// (mapping, footer lookup, row-group index, capped per-group decoding) and
// turns every SRVN row group into one Parquet row group of PLAIN,
// SNAPPY-compressed columns, decoding one row group at a time. A column with
// a NULL anywhere in the file is written OPTIONAL with definition levels; the
// others are REQUIRED.
#pragma once

#include <string>

#include "engine/base/result.h"

namespace sorvan {

// The whole export. Output goes to a temporary file beside parquet_path that
// replaces it only when the export succeeded; a failure leaves no output.
// Decimal columns and names that are not UTF-8 are refused with the reason.
Status export_srvn_to_parquet(const std::string& srvn_path, const std::string& parquet_path);

}  // namespace sorvan
