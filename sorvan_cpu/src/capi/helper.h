// C-interface helpers shared by every exported function: reading string
// arguments, returning text (thread-local or owned), wrapping one computed
// column as a frame, and progress lines. Failures are returned (and their
// lines printed) through the failure table (capi/error_table.h: fail<Stage>).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/base/result.h"
#include "engine/base/utf8.h"
#include "engine/frame/frame.h"
#include "engine/base/report.h"
#include "capi/error_table.h"

namespace sorvan {

// Copies a C string argument. NULL gives "Null pointer"; bytes that are not
// UTF-8 give "Invalid UTF-8: ..." describing the first fault.
Result<std::string> c_str_to_string(const char* text);

// Stores text in the calling thread's result slot and returns a pointer to it,
// valid until the thread's next such call. A text holding a NUL byte is
// returned as the empty text.
const char* set_result_string(std::string text);

// A string the caller releases with sorvan_free_string.
char* make_owned_string(std::string_view text);
void free_owned_string(char* s);

// Wraps one column as a new one-column frame (heap record, caller owns).
Frame* single_column_result(Column column, std::string name);

// A column function's result (date, decimal and text functions) as a new
// one-column frame, or its failure as the line "[SorvaN {function}] {error}"
// and NULL.
Frame* column_function_result(Result<Column> r, std::string name, const char* function);

// Moves a frame into a new heap record for a C caller.
Frame* into_handle(Frame frame);

// A progress line (not a failure: a failure's line comes from fail<Stage>)
// through the report writer, as one line: newlines in the text are escaped.
template <class... Args>
void report_progress(ReportChannel channel, fmt::format_string<Args...> f, Args&&... args) {
  report_line(channel, printable_text(fmt::format(f, std::forward<Args>(args)...), false));
}

}  // namespace sorvan

// Marks an exported C function. Exports are noexcept: an exception that
// escapes one ends the process instead of unwinding into a C caller.
#define SORVAN_EXPORT extern "C" __attribute__((visibility("default")))
