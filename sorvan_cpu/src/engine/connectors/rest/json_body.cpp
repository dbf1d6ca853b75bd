#include "engine/connectors/rest/json_body.h"

#include <cstring>

#include "engine/base/json_scan.h"
#include "engine/formats/csv/fields.h"

namespace sorvan::rest {

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// The end of the JSON value that starts at t[i], read by the engine's JSON
// scanner; 0 when it is not one.
inline std::size_t scan_value(std::string_view t, std::size_t i, json::Slice& out) {
  json::Scanner s(t.substr(i));
  if (!s.value(out)) return 0;
  return static_cast<std::size_t>(out.text.data() + out.text.size() - t.data());
}

// After a string with a fault: the position after its closing quote (or the end).
std::size_t skip_bad_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// After a container that the scanner refused: the position after the bracket
// that closes it, counting only brackets of its own kind outside strings;
// npos when the text ends first.
std::size_t skip_bad_container(std::string_view t, std::size_t i) {
  const char open = t[i], close = open == '{' ? '}' : ']';
  int depth = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      i = skip_bad_string(t, i) - 1;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

inline bool ends_token(char c) { return c == ',' || c == '}' || c == ']' || is_ws(c); }

// Records read before the table is told how many to expect.
constexpr uint64_t kEstimateAfter = 256;

// After the first records, the table is sized for the whole body at the
// same bytes per record (a little more, so a close guess does not grow).
inline void estimate(RecordTable& table, std::size_t consumed, std::size_t total) {
  if (table.records() != kEstimateAfter || consumed == 0) return;
  const double per = static_cast<double>(consumed) / static_cast<double>(kEstimateAfter);
  table.expect_records(static_cast<uint64_t>(static_cast<double>(total) / per * 1.05) + 64);
}

}  // namespace

std::size_t read_object(std::string_view t, std::size_t pos, RecordTable& table) {
  table.begin_record();
  std::string key_scratch;
  std::size_t i = pos + 1;
  const std::size_t n = t.size();
  for (;;) {
    i = skip_ws(t, i);
    if (i >= n) return n;
    const char c = t[i];
    if (c == ',') {
      ++i;
      continue;
    }
    if (c != '"') return c == '}' ? i + 1 : i;
    json::Slice key;
    const std::size_t key_end = scan_value(t, i, key);
    if (key_end == 0) return i;
    std::string_view name = key.inner();
    if (key.escaped) {
      key_scratch.clear();
      json::append_decoded(key_scratch, key);
      name = key_scratch;
    }
    i = skip_ws(t, key_end);
    if (i >= n || t[i] != ':') return i;
    i = skip_ws(t, i + 1);
    if (i >= n) return n;
    const char v = t[i];
    if (v == '"') {
      json::Slice s;
      const std::size_t end = scan_value(t, i, s);
      const uint32_t col = table.column(name);
      if (end == 0) {
        table.set_null(col);
        i = skip_bad_string(t, i);
      } else {
        std::string& out = table.text_begin(col);
        if (s.escaped) json::append_decoded(out, s);
        else out.append(s.inner());
        table.text_end(col);
        i = end;
      }
    } else if (v == '{' || v == '[') {
      json::Slice s;
      const std::size_t end = scan_value(t, i, s);
      if (end != 0) {
        const uint32_t col = table.column(name);
        std::string& out = table.text_begin(col);
        json::append_compact(out, s.text);
        table.text_end(col);
        i = end;
      } else {
        const std::size_t after = skip_bad_container(t, i);
        if (after == std::string_view::npos) return n;
        table.set_null(table.column(name));
        i = after;
      }
    } else {
      std::size_t e = i;
      while (e < n && !ends_token(t[e])) ++e;
      const std::string_view tok = t.substr(i, e - i);
      const uint32_t col = table.column(name);
      double d;
      if (tok == "true") table.set_bool(col, true);
      else if (tok == "false") table.set_bool(col, false);
      else if (tok == "null") table.set_null(col);
      else if (csv::parse_float64(tok, d)) table.set_number(col, d);
      else table.set_null(col);
      i = e;
    }
  }
}

void read_json_array(std::string_view t, RecordTable& table) {
  std::size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '[') return;
  ++i;
  const std::size_t n = t.size();
  for (;;) {
    i = skip_ws(t, i);
    if (i >= n || t[i] == ']') return;
    const char c = t[i];
    if (c == ',') {
      ++i;
    } else if (c == '{') {
      i = read_object(t, i, table);
      estimate(table, i, n);
    } else {
      json::Slice s;
      const std::size_t end = scan_value(t, i, s);
      i = end != 0 ? end : i + 1;
    }
  }
}

void read_ndjson(std::string_view t, RecordTable& table) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    const void* nl = std::memchr(t.data() + i, '\n', n - i);
    const std::size_t e = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - t.data()) : n;
    std::string_view line = t.substr(i, e - i);
    while (!line.empty() && is_ws(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_ws(line.back())) line.remove_suffix(1);
    if (!line.empty() && line.front() == '{') {
      read_object(line, 0, table);
      estimate(table, e, n);
    }
    i = e + 1;
  }
}

}  // namespace sorvan::rest
