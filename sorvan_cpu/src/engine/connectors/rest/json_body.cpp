#include "engine/connectors/rest/json_body.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "engine/base/json_scan.h"
#include "engine/base/parallel.h"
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

// After a string with a fault: the position after its closing quote; npos
// when the text ends first.
std::size_t bad_string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return std::string_view::npos;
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
      const std::size_t e = bad_string_end(t, i);
      if (e == std::string_view::npos) return e;
      i = e - 1;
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
  // consumed and total count from the start of the text being read.
  if (table.records() != kEstimateAfter || consumed == 0) return;
  const double per = static_cast<double>(consumed) / static_cast<double>(kEstimateAfter);
  table.expect_records(static_cast<uint64_t>(static_cast<double>(total) / per * 1.05) + 64);
}

}  // namespace

std::size_t read_object(std::string_view t, std::size_t pos, RecordTable& table, bool* cut) {
  table.begin_record();
  std::string key_scratch;
  std::size_t i = pos + 1;
  const std::size_t n = t.size();
  // The text ends inside the object.
  auto ran_out = [&] {
    if (cut) *cut = true;
    return n;
  };
  for (;;) {
    i = skip_ws(t, i);
    if (i >= n) return ran_out();
    const char c = t[i];
    if (c == ',') {
      ++i;
      continue;
    }
    if (c != '"') return c == '}' ? i + 1 : i;
    json::Slice key;
    const std::size_t key_end = scan_value(t, i, key);
    if (key_end == 0) return bad_string_end(t, i) == std::string_view::npos ? ran_out() : i;
    std::string_view name = key.inner();
    if (key.escaped) {
      key_scratch.clear();
      json::append_decoded(key_scratch, key);
      name = key_scratch;
    }
    i = skip_ws(t, key_end);
    if (i >= n) return ran_out();
    if (t[i] != ':') return i;
    i = skip_ws(t, i + 1);
    if (i >= n) return ran_out();
    const char v = t[i];
    if (v == '"') {
      json::Slice s;
      const std::size_t end = scan_value(t, i, s);
      const uint32_t col = table.column(name);
      if (end == 0) {
        table.set_null(col);
        i = bad_string_end(t, i);
        if (i == std::string_view::npos) return ran_out();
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
        if (after == std::string_view::npos) return ran_out();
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

namespace {

// How the reading of a range of array elements ended.
enum class RangeEnd : uint8_t {
  Landed,  // exactly on the next range's start, or (the last range) at the array's ']'
  Missed,  // past the next range's start: it was no element start
  Cut,     // the last range: the text ended before the array's ']'
};

// Array elements from `from` (a element start, or just after the '[') up to
// the element start `to` (npos: to the end of the array).
RangeEnd read_array_range(std::string_view t, std::size_t from, std::size_t to, RecordTable& table) {
  const std::size_t n = t.size();
  const std::size_t span = (to == std::string_view::npos ? n : to) - from;
  std::size_t i = from;
  for (;;) {
    i = skip_ws(t, i);
    if (to != std::string_view::npos) {
      if (i == to) return RangeEnd::Landed;
      if (i > to) return RangeEnd::Missed;
    }
    if (i >= n) return to == std::string_view::npos ? RangeEnd::Cut : RangeEnd::Missed;
    if (t[i] == ']') return to == std::string_view::npos ? RangeEnd::Landed : RangeEnd::Missed;
    const char c = t[i];
    if (c == ',') {
      ++i;
    } else if (c == '{') {
      i = read_object(t, i, table);
      estimate(table, i - from, span);
    } else {
      json::Slice s;
      const std::size_t end = scan_value(t, i, s);
      i = end != 0 ? end : i + 1;
    }
  }
}

// Lines that start in [from, to). True when the text ends inside the object
// of the last of them, which no line end closes: the body was cut there.
bool read_ndjson_range(std::string_view t, std::size_t from, std::size_t to, RecordTable& table) {
  std::size_t i = from;
  bool cut = false;
  while (i < to) {
    const void* nl = std::memchr(t.data() + i, '\n', t.size() - i);
    const std::size_t e = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - t.data()) : t.size();
    std::string_view line = t.substr(i, e - i);
    while (!line.empty() && is_ws(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_ws(line.back())) line.remove_suffix(1);
    if (!line.empty() && line.front() == '{') {
      // (A line that a line end closes is whole, however it reads.)
      bool ran_out = false;
      read_object(line, 0, table, &ran_out);
      cut = ran_out && !nl;
      estimate(table, e - from, to - from);
    }
    i = e + 1;
  }
  return cut;
}

// The '{' of the next "}" ws "," ws "{" at or after pos; npos when none.
std::size_t next_element_guess(std::string_view t, std::size_t pos) {
  while (pos < t.size()) {
    const void* hit = std::memchr(t.data() + pos, '}', t.size() - pos);
    if (!hit) return std::string_view::npos;
    std::size_t i = skip_ws(t, static_cast<std::size_t>(static_cast<const char*>(hit) - t.data()) + 1);
    pos = i;
    if (i >= t.size() || t[i] != ',') continue;
    i = skip_ws(t, i + 1);
    if (i < t.size() && t[i] == '{') return i;
  }
  return std::string_view::npos;
}

}  // namespace

void read_json_array(std::string_view t, RecordTable& table) {
  const std::size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '[') return;
  read_array_range(t, i + 1, std::string_view::npos, table);
}

namespace {

Error cut_body(bool ndjson) {
  return make_error(ErrorKind::Corrupt, ndjson ? std::string(kNdjsonCut) : std::string(kArrayCut));
}

}  // namespace

Result<Frame> read_json_records(std::string_view t, bool ndjson, std::size_t range_bytes) {
  const std::size_t n = t.size();
  std::size_t first = 0;
  if (!ndjson) {
    first = skip_ws(t, 0);
    if (first >= n || t[first] != '[') return RecordTable().build();
    ++first;
  }
  // Range starts: the first record, then one cut about every range_bytes.
  std::vector<std::size_t> starts{first};
  const std::size_t step = std::max<std::size_t>(range_bytes, 1);
  for (std::size_t target = first + step; target < n; target = starts.back() + step) {
    std::size_t s;
    if (ndjson) {
      const void* nl = std::memchr(t.data() + target, '\n', n - target);
      s = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - t.data()) + 1 : n;
    } else {
      s = next_element_guess(t, target);
    }
    if (s >= n) break;
    starts.push_back(s);
  }
  if (starts.size() == 1) {
    RecordTable table;
    const bool cut = ndjson ? read_ndjson_range(t, first, n, table)
                            : read_array_range(t, first, std::string_view::npos, table) == RangeEnd::Cut;
    if (cut) return cut_body(ndjson);
    return table.build();
  }
  const std::size_t parts = starts.size();
  std::vector<RecordTable> tables(parts);
  std::vector<RangeEnd> ends(parts, RangeEnd::Landed);
  parallel_each(parts, [&](std::size_t k) {
    const std::size_t to = k + 1 < parts ? starts[k + 1] : (ndjson ? n : std::string_view::npos);
    if (ndjson) ends[k] = read_ndjson_range(t, starts[k], to, tables[k]) ? RangeEnd::Cut : RangeEnd::Landed;
    else ends[k] = read_array_range(t, starts[k], to, tables[k]);
  });
  if (std::find(ends.begin(), ends.end(), RangeEnd::Missed) != ends.end()) {
    // A guessed start was not an element start: one pass over the whole body.
    tables.clear();
    RecordTable table;
    if (read_array_range(t, first, std::string_view::npos, table) == RangeEnd::Cut) return cut_body(false);
    return table.build();
  }
  if (ends.back() == RangeEnd::Cut) return cut_body(ndjson);
  return RecordTable::build_joined(tables);
}

void read_ndjson(std::string_view t, RecordTable& table) { read_ndjson_range(t, 0, t.size(), table); }

}  // namespace sorvan::rest
