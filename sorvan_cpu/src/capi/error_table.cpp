#include "capi/error_table.h"

#include "engine/base/json.h"
#include "engine/base/utf8.h"
#include "engine/base/report.h"

namespace sorvan::fail_table {

namespace {

const FailRow* row_of_kind(Stage s, KindMatch kind) {
  for (const FailRow& r : kRows)
    if (r.stage == s && r.kind == kind) return &r;
  return nullptr;
}

}  // namespace

const FailRow& row_for(Stage s, ErrorKind kind) {
  if (const FailRow* r = row_of_kind(s, static_cast<KindMatch>(kind))) return *r;
  if (kind == ErrorKind::Budget)
    if (const FailRow* r = row_of_kind(s, KindMatch::InvalidInput)) return *r;
  return *row_of_kind(s, KindMatch::Any);  // every stage has its base row (checked when compiling)
}

void print_row(const FailRow& row, fmt::format_args args) {
  if (row.line.empty()) return;
  const std::string line = fmt::vformat(fmt::string_view(row.line.data(), row.line.size()), args);
  // The report writer keeps newlines; a row that does not keep them has them
  // escaped here first, so its line stays one line.
  report_line(ReportChannel::Error, row.keeps_newlines ? line : printable_text(line, false));
}

std::string text_of(const FailRow& row, const Error* error) {
  // A text without a placeholder ignores the argument.
  const fmt::string_view format(row.text.data(), row.text.size());
  return fmt::format(fmt::runtime(format), json::quote(error ? std::string_view(error->message) : std::string_view()));
}

}  // namespace sorvan::fail_table
