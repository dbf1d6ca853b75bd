/*
 * Writes console lines, escaped and ended with a newline, to stdout or stderr. It also holds the
 * fixed texts of the two per-column load warnings, which go to the Error channel through report.
 */
#include "engine/base/report.h"

#include <cstdio>
#include <string>

#include "engine/base/utf8.h"

namespace sorvan {

void report_line(ReportChannel channel, std::string_view text) {
  // Newlines are kept so that a multi-line message keeps its lines, while other control bytes
  // become visible escapes.
  std::string s = printable_text(text, true);
  s.push_back('\n');
  std::FILE* out = channel == ReportChannel::Info ? stdout : stderr;
  std::fwrite(s.data(), 1, s.size(), out);
  // The stream is flushed after every line, on either channel.
  std::fflush(out);
}

void report_misfit_values(std::string_view where, std::string_view column, uint64_t count, std::string_view type) {
  report(ReportChannel::Error, "{} column '{}': {} values did not fit type {} and were read as NULL", where, column, count,
         type);
}

void report_repaired_text(std::string_view where, std::string_view column, uint64_t count) {
  report(ReportChannel::Error, "{} column '{}': {} values were not valid UTF-8 and were repaired (U+FFFD)", where, column,
         count);
}

}  // namespace sorvan
