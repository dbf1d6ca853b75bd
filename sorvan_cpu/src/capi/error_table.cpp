#include "capi/error_table.h"

#include <cstdio>

#include "engine/base/utf8.h"

namespace sorvan::fail_table {

const FailRow& row_for(Stage s, ErrorKind kind) {
  const FailRow* base = nullptr;
  for (const FailRow& r : kRows) {
    if (r.stage != s) continue;
    if (r.kind == static_cast<KindMatch>(kind)) return r;
    if (r.kind == KindMatch::Any) base = &r;
  }
  return *base;  // every stage has its base row (checked when compiling)
}

void print_row(const FailRow& row, fmt::format_args args) {
  if (row.line.empty()) return;
  std::string s = printable_text(fmt::vformat(fmt::string_view(row.line.data(), row.line.size()), args), false);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace sorvan::fail_table
