#include "engine/plan/stats.h"

#include <cmath>
#include <limits>
#include <optional>

#include "engine/base/json.h"
#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"

namespace sorvan {

namespace {

struct Extremes {
  double min = 0.0, max = 0.0;
};

// Minimum and maximum of a numeric column (Int64, Float64, Decimal by value)
// over every row group (NULL and NaN skipped; 0.0 for both when no value
// remains).
Result<Extremes> column_extremes(const SrvnFile& file, const std::vector<GroupRef>& groups, std::size_t j) {
  double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
  bool seen = false;
  for (const GroupRef& g : groups) {
    SV_ASSIGN(Column c, decode_srvn_column(file, g, j, g.rows));
    const bool ints = c.dtype.tag == TypeTag::Int64 || c.dtype.tag == TypeTag::Decimal;
    const double div = c.dtype.tag == TypeTag::Decimal ? std::pow(10.0, c.dtype.scale) : 1.0;
    for (uint64_t i = 0; i < c.len; ++i) {
      if (!c.is_valid(i)) continue;
      const double v = ints ? static_cast<double>(c.value_at<int64_t>(i)) / div : c.value_at<double>(i);
      if (std::isnan(v)) continue;
      if (!seen || v < lo) lo = v;
      if (!seen || v > hi) hi = v;
      seen = true;
    }
  }
  if (!seen) return Extremes{};
  return Extremes{lo, hi};
}

}  // namespace

std::string lazy_stats_json(const LazyFrame& plan) {
  if (plan.source != LazySource::Native) return "{}";
  auto opened = open_srvn_file(plan.path);
  if (!opened) return "{}";
  return srvn_stats_json(plan.path, *opened);
}

std::string srvn_stats_json(const std::string& source, const SrvnFile& file) {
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
    std::optional<Extremes> ex;
    if ((fc.type_code == 0 || fc.type_code == 1 || (fc.type_code & 0x80) != 0) && groups.ok()) {
      auto r = column_extremes(file, *groups, j);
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
