// Lazy scan plans: which file to read and what to do with its rows (filters,
// a column selection, a row limit), recorded without touching the file. A
// plan is built step by step, may have its filters reordered, is described as
// JSON, and is finally run by lazy_collect (plan/execute.h), which reads the
// file once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/compute/compare.h"

namespace sorvan {

enum class LazySource : uint8_t { Csv = 0, Native = 1 };

// One row predicate: `column OP value`.
struct LazyFilter {
  std::string column;
  CompareOp op = CompareOp::Eq;
  double value = 0.0;
};

struct LazyFrame {
  std::string path;
  LazySource source = LazySource::Native;
  bool has_header = true;   // CSV only; native plans hold true
  uint8_t delimiter = 44;   // CSV field separator, 1..127; native plans hold 44
  std::vector<LazyFilter> filters;                  // all must hold
  std::optional<std::vector<std::string>> select;   // absent: every column
  std::optional<uint64_t> limit;                    // > 0 when present
};

// A CSV plan; a delimiter outside 1..127 becomes the comma.
LazyFrame lazy_scan_csv(std::string path, int32_t delimiter, bool has_header);
// A native SRVN-file plan.
LazyFrame lazy_scan_srvn(std::string path);

// The operator of a filter text: "=", "==", "eq"; "!=", "<>", "neq"; ">",
// "gt"; ">=", "gte"; "<", "lt"; "<=", "lte" (exact bytes); nullopt otherwise.
std::optional<CompareOp> lazy_op_from_text(std::string_view text);
// "eq", "neq", "gt", "gte", "lt", "lte".
const char* lazy_op_name(CompareOp op);

// How a selection text failed.
enum class SelectFault : uint8_t { NotJson, NotArray };
struct SelectError {
  SelectFault fault;
  std::string message;  // the JSON reader's message for NotJson
};
// Sets the selection from a JSON array text: its string elements in order
// (other elements skipped, duplicates kept). An array without any string
// leaves the selection as it was. On failure the plan is unchanged.
std::optional<SelectError> lazy_select_json(LazyFrame& plan, std::string_view cols_json);

// Reorders the filters: equality first, then inequality, then the range
// comparisons, each group keeping its relative order (a stable sort).
void lazy_optimize(LazyFrame& plan);

// The plan as compact JSON: source, format, delimiter, has_header, select,
// filters, limit.
std::string lazy_describe_json(const LazyFrame& plan);

}  // namespace sorvan
