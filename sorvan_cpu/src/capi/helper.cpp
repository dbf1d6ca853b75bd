/*
 * Checks C string arguments and hands results to C callers: text either sits in a per-thread slot
 * or is returned as a caller-owned sv_malloc copy, and columns and frames become new heap Frame
 * records.
 */
#include "capi/helper.h"

#include "capi/error_table.h"

#include <cstring>
#include <memory>

#include "engine/base/alloc.h"

namespace sorvan {

Result<std::string> c_str_to_string(const char* text) {
  if (!text) return make_error("Null pointer");
  std::string_view v(text);
  std::string err = utf8_error(v);
  if (!err.empty()) return make_error("Invalid UTF-8: " + err);
  return std::string(v);
}

namespace {

struct ResultSlot {
  char* text = nullptr;
  ~ResultSlot() { sv_free(text); }
};

// Each thread has its own slot, so threads never overwrite each other's text; the destructor frees
// the last string when the thread exits.
thread_local ResultSlot result_slot;

}  // namespace

const char* set_result_string(std::string text) {
  // A C reader stops at the first NUL, so text holding one comes back empty instead of cut short.
  if (text.find('\0') != std::string::npos) text.clear();
  char* fresh = static_cast<char*>(sv_malloc(text.size() + 1));
  std::memcpy(fresh, text.data(), text.size());
  fresh[text.size()] = '\0';
  // The previous text is freed only after the new copy exists, so a pointer from the last call
  // becomes invalid at exactly this point.
  sv_free(result_slot.text);
  result_slot.text = fresh;
  return fresh;
}

char* make_owned_string(std::string_view text) {
  char* s = static_cast<char*>(sv_malloc(text.size() + 1));
  if (!text.empty()) std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  return s;
}

void free_owned_string(char* s) { sv_free(s); }

Frame* into_handle(Frame frame) {
  auto* h = new Frame();
  *h = std::move(frame);
  return h;
}

Frame* single_column_result(Column column, std::string name) {
  auto* h = new Frame();
  Schema schema;
  schema.column_names.push_back(name);
  schema.column_types.push_back(column.dtype);
  // The name is stored both in the schema and in the single block, and total_rows is set to the
  // column's len.
  h->schema = std::make_shared<const Schema>(std::move(schema));
  Block b;
  b.rows = column.len;
  b.column_names.push_back(std::move(name));
  b.columns.push_back(std::move(column));
  h->total_rows = b.rows;
  h->blocks.push_back(std::move(b));
  return h;
}

Frame* column_function_result(Result<Column> r, std::string name, const char* function) {
  if (!r) return fail<Stage::ColumnFunction>(r.error_value(), function);
  return single_column_result(std::move(r).value(), std::move(name));
}

}  // namespace sorvan
