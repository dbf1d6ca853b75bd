/*
 * Writes frame cells and whole frames as JSON text. append_cell_json and append_value_json map
 * each type to a JSON value: any unreadable cell is null, invalid UTF-8 is replaced before
 * quoting, and in-range calendar values are strings. record_keys makes repeated column names
 * unique, so each record object has distinct keys. frame_to_json_records uses those keys, per
 * block, to write a window of rows as objects in a compact or indented layout.
 * frame_to_json_arrays writes every row as an array whose length is the schema's column count.
 */
#include "engine/render/json_cells.h"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/json.h"
#include "engine/base/utf8.h"
#include "engine/render/cells.h"

namespace sorvan {

// ---- cells ---------------------------------------------------------------------------

namespace {

void append_text_json(std::string& out, std::string_view text) {
  // Valid text is quoted as it is; only invalid text is copied through the lossy conversion.
  if (utf8_valid(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    json::write_string(out, text);
    return;
  }
  json::write_string(out, utf8_lossy(text));
}

void append_temporal_json(std::string& out, TypeTag tag, int64_t v) {
  // An in-range value becomes a quoted calendar string, and an out-of-range one a bare integer.
  if (auto t = temporal_text(tag, v)) json::write_string(out, *t);
  else append_i64(out, v);
}

}  // namespace

void append_cell_json(std::string& out, const Column& c, uint64_t row) {
  // Null, Short and Broken cells all become null.
  if (cell_state(c, row) != CellState::Value) {
    out.append("null");
    return;
  }
  switch (c.dtype.tag) {
    case TypeTag::Int64: append_i64(out, cell_i64(c, row)); return;
    case TypeTag::Float64: json::write_double(out, cell_f64(c, row)); return;
    case TypeTag::Boolean: out.append(cell_bool(c, row) ? "true" : "false"); return;
    case TypeTag::Utf8:
    case TypeTag::Json: append_text_json(out, cell_bytes(c, row)); return;
    case TypeTag::Date:
    case TypeTag::Timestamp: append_temporal_json(out, c.dtype.tag, cell_i64(c, row)); return;
    // Written unquoted, as a JSON number.
    case TypeTag::Decimal: out.append(format_decimal(cell_i64(c, row), c.dtype.scale)); return;
  }
  // Reached only when the tag matches no case above.
  out.append("null");
}

void append_value_json(std::string& out, const CellValue& v) {
  switch (v.kind) {
    case CellValue::Kind::Int64: append_i64(out, v.i); return;
    case CellValue::Kind::Float64: json::write_double(out, v.f); return;
    // The boolean is held in the integer field.
    case CellValue::Kind::Boolean: out.append(v.i != 0 ? "true" : "false"); return;
    case CellValue::Kind::Text: append_text_json(out, v.text); return;
    case CellValue::Kind::Date: append_temporal_json(out, TypeTag::Date, v.i); return;
    case CellValue::Kind::Timestamp: append_temporal_json(out, TypeTag::Timestamp, v.i); return;
    case CellValue::Kind::Decimal: out.append(format_decimal(v.i, v.scale)); return;
  }
  out.append("null");
}

std::vector<std::string> record_keys(const std::vector<std::string>& names) {
  // Holds views into names, which stay alive for the whole call; a made key equal to any given
  // name is skipped.
  std::unordered_set<std::string_view> given(names.begin(), names.end());
  std::unordered_set<std::string> used;
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) {
    // The first occurrence of a name keeps it unchanged.
    if (used.insert(name).second) {
      keys.push_back(name);
      continue;
    }
    // A made key is never a column's own name, so a name's first column
    // always keeps it, wherever it stands.
    for (uint64_t k = 2;; ++k) {
      std::string key = fmt::format("{}_{}", name, k);
      if (given.count(key) != 0) continue;
      if (!used.insert(key).second) continue;
      keys.push_back(std::move(key));
      break;
    }
  }
  return keys;
}

namespace detail {
// Each key is quoted and given a colon, ready to paste before a value.
std::vector<std::string> json_record_keys(const std::vector<std::string>& names) {
  std::vector<std::string> keys = record_keys(names);
  for (std::string& key : keys) {
    std::string quoted;
    json::write_string(quoted, key);
    quoted.push_back(':');
    key = std::move(quoted);
  }
  return keys;
}
}  // namespace detail

// ---- frames --------------------------------------------------------------------------

namespace {

// The punctuation of one layout.
struct Punctuation {
  std::string_view open_array, record_sep, close_array;
  std::string_view open_object, member_sep, close_object;
  std::string_view colon;
};

constexpr Punctuation kCompact{"[", ",", "]", "{", ",", "}", ":"};
// In the indented layout records sit at two spaces and members at four.
constexpr Punctuation kIndented{"[\n  ", ",\n  ", "\n]", "{\n    ", ",\n    ", "\n  }", ": "};

// The keys of a block's records (record_keys of its column names), each with
// its column (or none when the block lacks that column).
struct KeyPlan {
  std::vector<std::string> keys;  // quoted JSON key texts with the colon
  std::vector<const Column*> columns;
};

KeyPlan plan_keys(const Block& b, std::string_view colon) {
  KeyPlan p;
  // Keys come from the block's own column names, not the frame's schema.
  std::vector<std::string> keys = record_keys(b.column_names);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::string key;
    json::write_string(key, keys[k]);
    key.append(colon);
    p.keys.push_back(std::move(key));
    // A name with no matching column in the block is written as null.
    p.columns.push_back(k < b.columns.size() ? &b.columns[k] : nullptr);
  }
  return p;
}

void write_cell(std::string& out, const Column* c, uint64_t row) {
  if (!c) out.append("null");
  else append_cell_json(out, *c, row);
}

}  // namespace

std::string frame_to_json_records(const Frame& frame, uint64_t start, uint64_t limit, JsonLayout layout) {
  // A start past the last row, or a zero limit, gives an empty array.
  if (start >= frame.total_rows || limit == 0) return "[]";
  const Punctuation& p = layout == JsonLayout::Indented ? kIndented : kCompact;
  std::string out(p.open_array);
  // The count is clamped to the rows that follow start.
  uint64_t left = std::min(limit, frame.total_rows - start);
  uint64_t at = 0;  // frame row of the block's first row
  bool first = true;
  for (const auto& b : frame.blocks) {
    if (left == 0) break;
    const uint64_t end = at + b.rows;
    // Blocks that end at or before start are only counted past.
    if (b.rows == 0 || end <= start) { at = end; continue; }
    // With start 150 and blocks of 100 rows, the second block has at = 100, so reading begins at
    // its row 50.
    const uint64_t from = start > at ? start - at : 0;
    const uint64_t take = std::min(left, b.rows - from);
    // Planned once per block, because each block carries its own column names.
    const KeyPlan plan = plan_keys(b, p.colon);
    for (uint64_t r = from; r < from + take; ++r) {
      if (!first) out.append(p.record_sep);
      first = false;
      // A block without columns gives an empty object per row.
      if (plan.keys.empty()) {
        out.append("{}");
        continue;
      }
      out.append(p.open_object);
      for (std::size_t k = 0; k < plan.keys.size(); ++k) {
        if (k) out.append(p.member_sep);
        out.append(plan.keys[k]);
        write_cell(out, plan.columns[k], r);
      }
      out.append(p.close_object);
    }
    left -= take;
    at = end;
  }
  // The array is not closed on this path, so an empty result is returned whole here.
  if (first) return "[]";  // the blocks supplied no row
  out.append(p.close_array);
  return out;
}

std::string frame_to_json_arrays(const Frame& frame) {
  // Row width follows the schema; a block with fewer columns pads with null.
  const std::size_t width = frame.schema->column_names.size();
  std::string out = "[";
  bool first = true;
  for (const auto& b : frame.blocks) {
    for (uint64_t r = 0; r < b.rows; ++r) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('[');
      for (std::size_t k = 0; k < width; ++k) {
        if (k) out.push_back(',');
        write_cell(out, k < b.columns.size() ? &b.columns[k] : nullptr, r);
      }
      out.push_back(']');
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace sorvan
