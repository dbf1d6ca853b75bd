/*
 * Turns a host's aggregation name into an AggKind by lowering ASCII capitals in a copy and
 * matching the accepted spellings.
 */
#include "engine/compute/aggkind.h"

namespace sorvan {

AggKind parse_agg_kind(std::string_view name) {
  // No spelling is longer than 16, so longer names are refused before the copy.
  if (name.empty() || name.size() > 16) return AggKind::Unknown;
  std::string s(name);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "sum") return AggKind::Sum;
  if (s == "avg" || s == "mean" || s == "average") return AggKind::Mean;
  if (s == "min") return AggKind::Min;
  if (s == "max") return AggKind::Max;
  if (s == "count") return AggKind::Count;
  if (s == "std" || s == "stddev") return AggKind::Std;
  return AggKind::Unknown;
}

}  // namespace sorvan
