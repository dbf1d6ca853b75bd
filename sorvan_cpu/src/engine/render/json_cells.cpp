#include "engine/render/json_cells.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "engine/base/calendar.h"
#include "engine/base/utf8.h"

namespace sorvan {

// ---- text helpers ----------------------------------------------------------------

std::optional<std::string> date_cell_text(int64_t days) { return format_date(days); }

std::optional<std::string> timestamp_cell_text(int64_t micros) {
  const int64_t s = micros / 1000000;  // truncated toward zero
  if (micros - s * 1000000 < 0) return std::nullopt;
  return format_timestamp(micros, false);
}

// ---- cells ---------------------------------------------------------------------------

CellState cell_state(const Column& c, uint64_t row) {
  if (c.validity && !c.is_valid(row)) return CellState::Null;
  if (c.dtype.is_variable()) {
    if (!c.offsets || c.offsets->size() < 2 || row > c.offsets->size() - 2) return CellState::Short;
    const uint32_t a = (*c.offsets)[row], b = (*c.offsets)[row + 1];
    if (b < a || b > c.data.size()) return CellState::Broken;
    return CellState::Value;
  }
  const uint64_t w = c.dtype.is_boolean() ? 1 : 8;
  if (row >= c.data.size() / w) return CellState::Short;
  return CellState::Value;
}

namespace {

json::Value null_value() { return json::Value{}; }

json::Value int_value(int64_t v) {
  json::Value out;
  out.kind = json::Kind::Number;
  out.is_integer = true;
  out.fits_i64 = true;
  out.fits_u64 = v >= 0;
  out.int_value = v;
  out.uint_value = v >= 0 ? static_cast<uint64_t>(v) : 0;
  out.number = static_cast<double>(v);
  out.text = fmt::format("{}", v);
  return out;
}

json::Value string_value(std::string s) {
  json::Value out;
  out.kind = json::Kind::String;
  out.text = std::move(s);
  return out;
}

json::Value float_value(double v) {
  if (!std::isfinite(v)) return null_value();
  json::Value out;
  out.kind = json::Kind::Number;
  out.number = v;
  json::write_double(out.text, v);
  return out;
}

json::Value bool_value(bool b) {
  json::Value out;
  out.kind = json::Kind::Bool;
  out.boolean = b;
  return out;
}

int64_t read_i64(const Column& c, uint64_t row) {
  int64_t v;
  std::memcpy(&v, c.data.data() + row * 8, 8);
  return v;
}

json::Value decimal_value(int64_t unscaled, unsigned scale) {
  json::Value out;
  out.kind = json::Kind::Number;
  out.text = format_decimal(unscaled, scale);
  out.is_integer = scale == 0;
  out.fits_i64 = out.is_integer;
  out.int_value = out.is_integer ? unscaled : 0;
  out.number = std::strtod(out.text.c_str(), nullptr);
  return out;
}

}  // namespace

json::Value cell_value_to_json(const CellValue& v, TimestampText ts) {
  switch (v.kind) {
    case CellValue::Kind::Int64: return int_value(v.i);
    case CellValue::Kind::Float64: return float_value(v.f);
    case CellValue::Kind::Boolean: return bool_value(v.i != 0);
    case CellValue::Kind::Text: return string_value(utf8_lossy(v.text));
    case CellValue::Kind::Date: {
      auto t = date_cell_text(v.i);
      return t ? string_value(std::move(*t)) : int_value(v.i);
    }
    case CellValue::Kind::Timestamp: {
      auto t = ts == TimestampText::FloorSecond ? format_timestamp(v.i, false) : timestamp_cell_text(v.i);
      return t ? string_value(std::move(*t)) : int_value(v.i);
    }
    case CellValue::Kind::Decimal: return decimal_value(v.i, v.scale);
  }
  return null_value();
}

json::Value cell_to_json_value(const Column& c, uint64_t row) {
  if (cell_state(c, row) != CellState::Value) return null_value();
  CellValue v;
  switch (c.dtype.tag) {
    case TypeTag::Int64: v.kind = CellValue::Kind::Int64; v.i = read_i64(c, row); break;
    case TypeTag::Float64:
      v.kind = CellValue::Kind::Float64;
      std::memcpy(&v.f, c.data.data() + row * 8, 8);
      break;
    case TypeTag::Boolean: v.kind = CellValue::Kind::Boolean; v.i = c.data[row] != 0; break;
    case TypeTag::Utf8:
    case TypeTag::Json: {
      const uint32_t a = (*c.offsets)[row], b = (*c.offsets)[row + 1];
      v.kind = CellValue::Kind::Text;
      v.text = std::string_view(reinterpret_cast<const char*>(c.data.data()) + a, b - a);
      break;
    }
    case TypeTag::Date: v.kind = CellValue::Kind::Date; v.i = read_i64(c, row); break;
    case TypeTag::Timestamp: v.kind = CellValue::Kind::Timestamp; v.i = read_i64(c, row); break;
    case TypeTag::Decimal:
      v.kind = CellValue::Kind::Decimal;
      v.i = read_i64(c, row);
      v.scale = c.dtype.scale;
      break;
    default: return null_value();
  }
  return cell_value_to_json(v);
}

void write_json_value(std::string& out, const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Null: out.append("null"); return;
    case json::Kind::Bool: out.append(v.boolean ? "true" : "false"); return;
    case json::Kind::Number:
      if (!v.text.empty()) out.append(v.text);
      else if (v.is_integer && v.fits_i64) fmt::format_to(std::back_inserter(out), "{}", v.int_value);
      else json::write_double(out, v.number);
      return;
    case json::Kind::String: json::write_string(out, v.text); return;
    case json::Kind::Array:
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        write_json_value(out, v.items[i]);
      }
      out.push_back(']');
      return;
    case json::Kind::Object:
      out.push_back('{');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        json::write_string(out, i < v.keys.size() ? v.keys[i] : std::string());
        out.push_back(':');
        write_json_value(out, v.items[i]);
      }
      out.push_back('}');
      return;
  }
}

// ---- frames --------------------------------------------------------------------------

namespace {

// The keys of a block's records: names in first-seen order, each with the
// column of its last occurrence (or none when the block lacks that column).
struct KeyPlan {
  std::vector<std::string> keys;  // quoted JSON key texts with the colon
  std::vector<const Column*> columns;
};

KeyPlan plan_keys(const VastaBlock& b) {
  KeyPlan p;
  std::unordered_map<std::string_view, std::size_t> seen;
  for (std::size_t k = 0; k < b.column_names.size(); ++k) {
    const Column* col = k < b.columns.size() ? &b.columns[k] : nullptr;
    auto [it, fresh] = seen.emplace(b.column_names[k], p.keys.size());
    if (!fresh) {
      p.columns[it->second] = col;
      continue;
    }
    std::string key;
    json::write_string(key, b.column_names[k]);
    key.push_back(':');
    p.keys.push_back(std::move(key));
    p.columns.push_back(col);
  }
  return p;
}

void write_cell(std::string& out, const Column* c, uint64_t row) {
  if (!c) { out.append("null"); return; }
  write_json_value(out, cell_to_json_value(*c, row));
}

}  // namespace

std::string frame_to_json_records(const Frame& frame, uint64_t start, uint64_t limit) {
  std::string out = "[";
  if (start >= frame.total_rows) return "[]";
  uint64_t left = std::min(limit, frame.total_rows - start);
  uint64_t p = 0;  // frame row of the block's first row
  bool first = true;
  for (const auto& b : frame.blocks) {
    if (left == 0) break;
    const uint64_t end = p + b.rows;
    if (b.rows == 0 || end <= start) { p = end; continue; }
    const uint64_t from = start > p ? start - p : 0;
    const uint64_t take = std::min(left, b.rows - from);
    const KeyPlan plan = plan_keys(b);
    for (uint64_t r = from; r < from + take; ++r) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('{');
      for (std::size_t k = 0; k < plan.keys.size(); ++k) {
        if (k) out.push_back(',');
        out.append(plan.keys[k]);
        write_cell(out, plan.columns[k], r);
      }
      out.push_back('}');
    }
    left -= take;
    p = end;
  }
  out.push_back(']');
  return out;
}

std::string frame_to_json_arrays(const Frame& frame) {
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

// ---- decoded columns -------------------------------------------------------------

std::size_t DecodedColumn::size() const {
  switch (kind) {
    case Kind::Int64:
    case Kind::Date:
    case Kind::Timestamp: return ints.size();
    case Kind::Float64: return floats.size();
    case Kind::Boolean: return bools.size();
    case Kind::Text: return texts.size();
  }
  return 0;
}

namespace detail {
std::vector<std::string> json_record_keys(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& n : names) {
    std::string key;
    json::write_string(key, n);
    key.push_back(':');
    keys.push_back(std::move(key));
  }
  return keys;
}
}  // namespace detail

std::string column_values_to_json_records(const std::vector<std::string>& names,
                                          const std::map<std::string, DecodedColumn>& columns,
                                          uint64_t row_count) {
  std::vector<const DecodedColumn*> cols;
  cols.reserve(names.size());
  for (const auto& n : names) {
    auto it = columns.find(n);
    cols.push_back(it == columns.end() ? nullptr : &it->second);
  }
  std::string out;
  append_json_records(out, names, row_count, [&](uint64_t r, std::size_t k) -> std::optional<CellValue> {
    const DecodedColumn* c = cols[k];
    if (!c || r >= c->size() || (!c->validity.empty() && (r >= c->validity.size() || c->validity[r] == 0)))
      return std::nullopt;
    CellValue v;
    switch (c->kind) {
      case DecodedColumn::Kind::Int64: v.kind = CellValue::Kind::Int64; v.i = c->ints[r]; break;
      case DecodedColumn::Kind::Float64: v.kind = CellValue::Kind::Float64; v.f = c->floats[r]; break;
      case DecodedColumn::Kind::Boolean: v.kind = CellValue::Kind::Boolean; v.i = c->bools[r] != 0; break;
      case DecodedColumn::Kind::Text: v.kind = CellValue::Kind::Text; v.text = c->texts[r]; break;
      case DecodedColumn::Kind::Date: v.kind = CellValue::Kind::Date; v.i = c->ints[r]; break;
      case DecodedColumn::Kind::Timestamp: v.kind = CellValue::Kind::Timestamp; v.i = c->ints[r]; break;
    }
    return v;
  });
  return out;
}

}  // namespace sorvan
