#include "engine/runtime/report.h"

#include <cstdio>
#include <string>

namespace sorvan {

void report_line(ReportChannel channel, std::string_view text) {
  std::string s(text);
  s.push_back('\n');
  std::FILE* out = channel == ReportChannel::Info ? stdout : stderr;
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

}  // namespace sorvan
