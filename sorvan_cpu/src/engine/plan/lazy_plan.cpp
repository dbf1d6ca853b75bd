/*
 * Builds and inspects lazy scan plans without opening their files. Two constructors set the source
 * fields, operator text is mapped to and from CompareOp, a JSON array sets the selection,
 * optimizing reorders the filters, and describing writes the plan back out as JSON. The functions
 * keep no state of their own; each works only on the LazyFrame or text passed in.
 */
#include "engine/plan/lazy_plan.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/base/json.h"

namespace sorvan {

LazyFrame lazy_scan_csv(std::string path, int32_t delimiter, bool has_header) {
  LazyFrame p;
  p.path = std::move(path);
  p.source = LazySource::Csv;
  p.has_header = has_header;
  // Any value outside 1..127 falls back to 44, so 9 stays 9 while 0, -1 or 300 all become 44; the
  // range check is what makes the narrowing cast lossless.
  p.delimiter = delimiter >= 1 && delimiter <= 127 ? static_cast<uint8_t>(delimiter) : uint8_t{44};
  return p;
}

LazyFrame lazy_scan_srvn(std::string path) {
  LazyFrame p;
  p.path = std::move(path);
  p.source = LazySource::Native;
  return p;
}

std::optional<CompareOp> lazy_op_from_text(std::string_view t) {
  static constexpr std::array<std::pair<std::string_view, CompareOp>, 14> kOps = {{
      {"=", CompareOp::Eq}, {"==", CompareOp::Eq}, {"eq", CompareOp::Eq},
      {"!=", CompareOp::Neq}, {"<>", CompareOp::Neq}, {"neq", CompareOp::Neq},
      {">", CompareOp::Gt}, {"gt", CompareOp::Gt},
      {">=", CompareOp::Gte}, {"gte", CompareOp::Gte},
      {"<", CompareOp::Lt}, {"lt", CompareOp::Lt},
      {"<=", CompareOp::Lte}, {"lte", CompareOp::Lte},
  }};
  // This is a linear scan of the 14 pairs comparing exact bytes, so "EQ", " =" or "=>" all return
  // nullopt.
  for (const auto& [text, op] : kOps)
    if (text == t) return op;
  return std::nullopt;
}

const char* lazy_op_name(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "eq";
    case CompareOp::Neq: return "neq";
    case CompareOp::Gt: return "gt";
    case CompareOp::Gte: return "gte";
    case CompareOp::Lt: return "lt";
    case CompareOp::Lte: return "lte";
  }
  // This line is reached only when op holds a value outside the six enumerators.
  return "eq";
}

std::optional<SelectError> lazy_select_json(LazyFrame& plan, std::string_view cols_json) {
  auto parsed = json::parse(cols_json);
  if (!parsed) return SelectError{SelectFault::NotJson, parsed.error()};
  if (!parsed->is_array()) return SelectError{SelectFault::NotArray, {}};
  std::vector<std::string> names;
  // Non-string elements are dropped without error, so ["a",1,"a"] selects {"a","a"}.
  for (const json::Value& v : parsed->items)
    if (v.is_string()) names.push_back(v.text);
  // An empty result leaves any earlier selection in place, so [] cannot clear it.
  if (!names.empty()) plan.select = std::move(names);
  return std::nullopt;
}

void lazy_optimize(LazyFrame& plan) {
  // Filters are ranked eq 0, neq 1, range 2, and the stable sort keeps order within a rank: [gt x,
  // eq y, lt z, eq w] becomes [eq y, eq w, gt x, lt z].
  auto rank = [](const LazyFilter& f) { return f.op == CompareOp::Eq ? 0 : f.op == CompareOp::Neq ? 1 : 2; };
  std::stable_sort(plan.filters.begin(), plan.filters.end(),
                   [&](const LazyFilter& a, const LazyFilter& b) { return rank(a) < rank(b); });
}

std::string lazy_describe_json(const LazyFrame& plan) {
  std::string out = "{\"source\":";
  json::write_string(out, plan.path);
  out += ",\"format\":";
  out += plan.source == LazySource::Csv ? "\"csv\"" : "\"srvn\"";
  out += ",\"delimiter\":";
  // The delimiter byte is written as a one-character JSON string.
  json::write_string(out, std::string_view(reinterpret_cast<const char*>(&plan.delimiter), 1));
  out += ",\"has_header\":";
  out += plan.has_header ? "true" : "false";
  out += ",\"select\":";
  // An absent selection is written as the string "*", not as an array.
  if (!plan.select) {
    out += "\"*\"";
  } else {
    out += '[';
    for (std::size_t i = 0; i < plan.select->size(); ++i) {
      if (i) out += ',';
      json::write_string(out, (*plan.select)[i]);
    }
    out += ']';
  }
  out += ",\"filters\":[";
  for (std::size_t i = 0; i < plan.filters.size(); ++i) {
    const LazyFilter& f = plan.filters[i];
    if (i) out += ',';
    out += "{\"col\":";
    json::write_string(out, f.column);
    out += ",\"op\":\"";
    out += lazy_op_name(f.op);
    out += "\",\"value\":";
    json::write_double(out, f.value);
    out += '}';
  }
  out += "],\"limit\":";
  // An absent limit is written as JSON null.
  out += plan.limit ? std::to_string(*plan.limit) : std::string("null");
  out += '}';
  return out;
}

}  // namespace sorvan
