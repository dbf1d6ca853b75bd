/*
 * Reads the REST reader's options from a JSON config text and picks a body format from a
 * response's content type or request target. parse_rest_options starts from RestOptions defaults
 * and overwrites only members whose last occurrence has the expected JSON type; wrong types are
 * ignored, not refused. Headers pass check_header before a case-insensitive merge, so one bad
 * header fails the whole parse.
 */
#include "engine/connectors/rest/options.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/base/json.h"

namespace sorvan::rest {

namespace {

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A name must be a non-empty token. A value may hold no CR, LF or NUL. The four headers that frame
// the request are refused in any letter case.
Status check_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("rest_reader: header name {} is not a valid HTTP token", json::quote(name)));
  // The explicit length 3 keeps the NUL in the set; without it the literal would stop at the NUL.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("rest_reader: the value of header '{}' holds a line break or NUL", name));
  const std::string l = ascii_lower(name);
  if (l == "host" || l == "connection" || l == "content-length" || l == "transfer-encoding")
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("rest_reader: header '{}' is written by the reader and cannot be replaced", name));
  return ok_status();
}

}  // namespace

const char* format_name(RestFormat f) {
  switch (f) {
    case RestFormat::Json: return "Json";
    case RestFormat::Ndjson: return "Ndjson";
    case RestFormat::Csv: return "Csv";
  }
  // Reached only for a value outside the listed enumerators.
  return "Json";
}

Result<RestOptions> parse_rest_options(std::string_view text) {
  RestOptions out;
  // Empty, all-blank or exactly "{}" gives the defaults unparsed; " { } " still goes through the
  // parser.
  if (is_blank(text) || text == "{}") return out;
  auto parsed = json::parse(text);
  if (!parsed) return make_error(ErrorKind::InvalidInput, "rest_reader: invalid config JSON: " + parsed.error());
  const json::Value& v = *parsed;
  // Valid JSON that is not an object, such as [1], also gives the defaults.
  if (!v.is_object()) return out;
  // The last member of a repeated key counts.
  auto last = [&](std::string_view key) -> const json::Value* {
    const json::Value* found = nullptr;
    for (std::size_t i = 0; i < v.keys.size(); ++i)
      if (v.keys[i] == key) found = &v.items[i];
    return found;
  };
  // Fractions such as 1.5 and negatives are ignored. 3000000000 is clamped to INT_MAX by min, and
  // 99999999999999999999, beyond i64, becomes INT_MAX directly.
  if (const json::Value* t = last("timeout_ms"); t && t->is_number() && t->is_integer) {
    if (t->fits_i64 && t->int_value >= 0) out.timeout_ms = static_cast<int>(std::min<int64_t>(t->int_value, INT_MAX));
    else if (!t->fits_i64 && t->text[0] != '-') out.timeout_ms = INT_MAX;
  }
  // Unlike timeout_ms, integers above i64 that still fit u64 are kept exactly; only larger
  // positive ones become UINT64_MAX.
  if (const json::Value* m = last("max_body_bytes"); m && m->is_number() && m->is_integer) {
    if (m->fits_i64 && m->int_value >= 0) out.max_body_bytes = static_cast<uint64_t>(m->int_value);
    else if (m->fits_u64) out.max_body_bytes = m->uint_value;
    else if (!m->fits_i64 && m->text[0] != '-') out.max_body_bytes = UINT64_MAX;
  }
  if (const json::Value* f = last("format"); f && f->is_string()) {
    const std::string l = ascii_lower(f->text);
    // Any other string, such as "xml", selects Json.
    out.format = l == "csv" ? RestFormat::Csv : (l == "ndjson" || l == "jsonl") ? RestFormat::Ndjson : RestFormat::Json;
  }
  if (const json::Value* h = last("headers"); h && h->is_object()) {
    for (std::size_t i = 0; i < h->keys.size(); ++i) {
      if (!h->items[i].is_string()) continue;
      const std::string& name = h->keys[i];
      const std::string& value = h->items[i].text;
      SV_TRY(check_header(name, value));
      // A later name differing only in case replaces the value but keeps the first spelling and
      // position.
      auto same = std::find_if(out.headers.begin(), out.headers.end(),
                               [&](const auto& p) { return ascii_lower(p.first) == ascii_lower(name); });
      if (same != out.headers.end()) same->second = value;
      else out.headers.emplace_back(name, value);
    }
  }
  return out;
}

RestFormat detect_format(std::string_view content_type, std::string_view target) {
  const std::string ct = ascii_lower(content_type);
  // The content type wins over the path, so "text/csv; charset=utf-8" gives Csv whatever the
  // target.
  if (ct.find("ndjson") != std::string::npos || ct.find("jsonl") != std::string::npos) return RestFormat::Ndjson;
  if (ct.find("csv") != std::string::npos) return RestFormat::Csv;
  // Without '?' find returns npos, so min keeps the whole target; "/Data.CSV?x=1" becomes
  // "/data.csv" and gives Csv.
  std::string path = ascii_lower(target.substr(0, std::min(target.size(), target.find('?'))));
  if (path.ends_with(".ndjson") || path.ends_with(".jsonl")) return RestFormat::Ndjson;
  if (path.ends_with(".csv")) return RestFormat::Csv;
  return RestFormat::Json;
}

}  // namespace sorvan::rest
