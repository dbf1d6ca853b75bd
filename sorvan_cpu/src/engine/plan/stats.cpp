/*
 * Builds a JSON summary of an SRVN file from its footer and per-column extremes, without loading
 * its rows. lazy_stats_json opens the file a native plan names and hands it to srvn_stats_json.
 * That function indexes the row groups once, then asks for each qualifying column's extremes by
 * column index. A failure to open gives "{}", and a failure to index or read gives null extremes
 * rather than an error.
 */
#include "engine/plan/stats.h"

#include <optional>

#include "engine/base/json.h"
#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"

namespace sorvan {

std::string lazy_stats_json(const LazyFrame& plan) {
  // Only a Native source has a footer to read, so any other source stops here.
  if (plan.source != LazySource::Native) return "{}";
  auto opened = open_srvn_file(plan.path);
  if (!opened) return "{}";
  return srvn_stats_json(plan.path, *opened);
}

std::string srvn_stats_json(const std::string& source, const SrvnFile& file) {
  // Indexed once and shared by every column; if indexing fails, names and types are still written
  // and every min and max is null.
  auto groups = index_srvn_groups(file);
  std::string out = "{\"source\":";
  json::write_string(out, source);
  out += ",\"format\":\"srvn\",\"row_count\":";
  out += std::to_string(file.total_rows);
  out += ",\"columns\":[";
  for (std::size_t j = 0; j < file.columns.size(); ++j) {
    const FooterColumn& fc = file.columns[j];
    if (j) out += ',';
    out += "{\"column\":";
    json::write_string(out, fc.name);
    out += ",\"type\":";
    json::write_string(out, code_type_name(fc.type_code));
    std::optional<SrvnExtremes> ex;
    // Only type codes 0 and 1, and any code with the 0x80 bit set, are asked for extremes; every
    // other column keeps null.
    if ((fc.type_code == 0 || fc.type_code == 1 || (fc.type_code & 0x80) != 0) && groups.ok()) {
      auto r = srvn_column_extremes(file, *groups, j);
      if (r.ok()) ex = *r;
    }
    out += ",\"min\":";
    if (ex) json::write_double(out, ex->min);
    else out += "null";
    out += ",\"max\":";
    if (ex) json::write_double(out, ex->max);
    else out += "null";
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace sorvan
