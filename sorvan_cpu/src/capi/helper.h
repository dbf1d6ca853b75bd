// C-interface helpers shared by every exported function: reading string
// arguments, returning text (thread-local or owned), wrapping one computed
// column as a frame, expanding a file pattern, and printing lines. Failures
// are returned through the failure table (capi/error_table.h: fail<Stage>).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/base/result.h"
#include "engine/base/utf8.h"
#include "engine/frame/vastablock.h"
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
VastaBlockManager* single_column_result(Column column, std::string name);

// A column function's result (date, decimal and text functions) as a new
// one-column frame, or its failure as the line "[SorvaN {function}] {error}"
// and NULL.
VastaBlockManager* column_function_result(Result<Column> r, std::string name, const char* function);

// Moves a frame into a new heap record for a C caller.
VastaBlockManager* into_handle(Frame frame);

// A path whose file part holds one '*' to the matching regular files.
Result<std::vector<std::string>> expand_wildcard_path(const std::string& pattern);

// One line to stderr, written in one call: for lines that report progress
// rather than a failure (a failure's line comes from fail<Stage>).
template <class... Args>
void print_err(fmt::format_string<Args...> f, Args&&... args) {
  std::string s = printable_text(fmt::format(f, std::forward<Args>(args)...), false);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stderr);
}
// One line to stdout, written in one call.
template <class... Args>
void print_out(fmt::format_string<Args...> f, Args&&... args) {
  std::string s = printable_text(fmt::format(f, std::forward<Args>(args)...), false);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace sorvan

// Marks an exported C function. Exports are noexcept: an exception that
// escapes one ends the process instead of unwinding into a C caller.
#define SORVAN_EXPORT extern "C" __attribute__((visibility("default")))
