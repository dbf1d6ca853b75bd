/*
 * Reads the host interface's group-by requests from JSON text into group column names and AggSpec
 * lists. The strict aggregation parser reports a typed AggRequestFault. The lenient parser turns
 * every failure into a message and reads a non-string value as "sum". Both aggregation parsers
 * merge repeated columns through add_agg_spec.
 */
#include "engine/compute/groupby_request.h"

#include <fmt/format.h>

#include "engine/base/json.h"

namespace sorvan {

namespace {

// Adds an aggregation; a column already present keeps its position and takes
// the new kind.
void add_agg_spec(std::vector<AggSpec>& aggs, const std::string& column, AggKind kind) {
  // A linear scan by column name, so {"a":"sum","b":"min","a":"max"} ends as [a:max, b:min].
  for (auto& a : aggs)
    if (a.column == column) {
      a.kind = kind;
      return;
    }
  aggs.push_back({column, kind});
}

}  // namespace

Result<std::vector<std::string>> parse_name_array(std::string_view json_text) {
  SV_ASSIGN(json::Value v, json::parse(json_text));
  return json::read_strings(v, ErrorKind::Type);
}

std::optional<AggRequestError> parse_agg_request(std::string_view json_text, std::vector<AggSpec>& aggs) {
  auto parsed = json::parse(json_text);
  // The reader's own error is passed on; column and function stay empty for NotJson.
  if (!parsed) return AggRequestError{AggRequestFault::NotJson, parsed.error_value(), {}, {}};
  const json::Value& v = *parsed;
  if (!v.is_object())
    return AggRequestError{
        AggRequestFault::NotJson,
        make_error(ErrorKind::Type,
                   json::at(fmt::format("invalid type: {}, expected a map", json::describe(v)), v.end)),
        {},
        {}};
  // Bounded by both keys and items, so a size mismatch never indexes past either.
  for (std::size_t i = 0; i < v.keys.size() && i < v.items.size(); ++i) {
    const std::string& col = v.keys[i];
    const json::Value& fn = v.items[i];
    // Stops at the first bad member, while `aggs` keeps every spec added before it, since it is
    // filled in place.
    if (!fn.is_string()) return AggRequestError{AggRequestFault::NotText, {}, col, {}};
    const AggKind kind = parse_agg_kind(fn.text);
    if (kind == AggKind::Unknown) return AggRequestError{AggRequestFault::Unknown, {}, col, fn.text};
    add_agg_spec(aggs, col, kind);
  }
  return std::nullopt;
}

Result<std::vector<AggSpec>> parse_lenient_agg_request(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) return make_error(fmt::format("agg_json parse: {}", parsed.error()));
  if (!parsed->is_object()) return make_error("agg_json must be a JSON object");
  std::vector<AggSpec> aggs;
  for (std::size_t i = 0; i < parsed->keys.size() && i < parsed->items.size(); ++i) {
    const json::Value& fn = parsed->items[i];
    // A number, null, array or object value reads as "sum", so {"x":1} sums x.
    const std::string name = fn.is_string() ? fn.text : std::string("sum");
    const AggKind kind = parse_agg_kind(name);
    if (kind == AggKind::Unknown) return make_error(fmt::format("Unknown agg function: '{}'", name));
    add_agg_spec(aggs, parsed->keys[i], kind);
  }
  return aggs;
}

Result<std::vector<std::string>> parse_group_names(const std::string& text) {
  // A text not starting with '[' is one name taken verbatim; "city" gives ["city"], and " [..."
  // with a leading space is a name too.
  if (text.empty() || text.front() != '[') return std::vector<std::string>{text};
  auto parsed = json::parse(text);
  if (!parsed) return make_error(fmt::format("group_cols parse: {}", parsed.error()));
  std::vector<std::string> out;
  for (const auto& item : parsed->items) {
    // Any non-string item fails the whole list; no partial list is returned.
    if (!item.is_string()) return make_error("group_cols must be a JSON array of strings");
    out.push_back(item.text);
  }
  return out;
}

}  // namespace sorvan
