// The one place the engine writes lines to the console. The engine otherwise
// prints nothing: failures travel as Result values and the C interface prints
// their lines. What must come from inside the engine (the hardware profile,
// GPU library discovery, load warnings such as values that did not fit a
// column's type) goes through report_line, each line written in one call.
#pragma once

#include <cstdint>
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

// The two load warnings every reader gives once per column, formatted here
// only. `where` opens the line ("[SorvaN Cast]", "[SorvaN Core] CSV",
// "[SorvaN MySQL]", "[SorvaN Flight] IPC", ...):
// "{where} column '{name}': {n} values did not fit type {type} and were read as NULL"
void report_misfit_values(std::string_view where, std::string_view column, uint64_t count, std::string_view type);
// "{where} column '{name}': {n} values were not valid UTF-8 and were repaired (U+FFFD)"
void report_repaired_text(std::string_view where, std::string_view column, uint64_t count);

}  // namespace sorvan
