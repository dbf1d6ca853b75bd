/*
 * Writes one report line to stdout or stderr as a single fwrite of the printable text plus a
 * newline, then flushes that stream.
 */
#include "engine/runtime/report.h"

#include <cstdio>
#include <string>

#include "engine/base/utf8.h"

namespace sorvan {

void report_line(ReportChannel channel, std::string_view text) {
  std::string s = printable_text(text, true);
  s.push_back('\n');
  std::FILE* out = channel == ReportChannel::Info ? stdout : stderr;
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

}  // namespace sorvan
