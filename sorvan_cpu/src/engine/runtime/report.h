// The one place the engine writes lines to the console. The engine otherwise
// prints nothing: failures travel as Result values and the C interface prints
// their lines. What must come from inside the engine (the hardware profile,
// GPU library discovery, load warnings such as values that did not fit a
// column's type) goes through report_line, each line written in one call.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace sorvan {

enum class ReportChannel : unsigned char {
  Info,   // stdout, flushed: informational lines ("[sorvaN] ...", "[SorvaN GPU] ...")
  Error,  // stderr: warnings and error lines
};

// Writes text plus a newline as one write. Text holding several lines is
// written as is, with one newline added at the end.
void report_line(ReportChannel channel, std::string_view text);

template <class... Args>
void report(ReportChannel channel, fmt::format_string<Args...> f, Args&&... args) {
  report_line(channel, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace sorvan
