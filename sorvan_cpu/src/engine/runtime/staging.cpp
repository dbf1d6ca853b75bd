/*
 * Keeps the process-wide staged frame behind one mutex and builds empty staging blocks from JSON
 * arrays of column names and type names. create_staging_block validates both arrays and makes
 * typed columns with no rows; stage_blocks appends blocks to the frame under the lock, and
 * reset_staged_frame swaps in an empty frame.
 */
#include "engine/runtime/staging.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/json.h"
#include "engine/frame/column_cast.h"

namespace sorvan {

std::mutex& staged_frame_mutex() {
  static std::mutex m;
  return m;
}

Frame& staged_frame_locked() {
  static Frame* frame = new Frame();  // lives until the process ends
  return *frame;
}

namespace {

// Fails when the text is not JSON, is not an array, or holds any non-string item; an empty array
// gives an empty vector.
Result<std::vector<std::string>> string_array(std::string_view text, std::string_view what) {
  auto v = json::parse(text);
  if (!v) return make_error(fmt::format("{} is not JSON: {}", what, v.error()));
  if (!v->is_array()) return make_error(fmt::format("{} must be a JSON array of strings", what));
  std::vector<std::string> out;
  out.reserve(v->items.size());
  for (const auto& item : v->items) {
    if (!item.is_string()) return make_error(fmt::format("{} must be a JSON array of strings", what));
    out.push_back(item.text);
  }
  return out;
}

}  // namespace

Result<Block> create_staging_block(std::string_view names_json, std::string_view types_json) {
  SV_ASSIGN(std::vector<std::string> names, string_array(names_json, "Column names"));
  SV_ASSIGN(std::vector<std::string> type_names, string_array(types_json, "Column types"));
  // Both arrays are parsed and their counts compared before any type name is looked up.
  if (names.size() != type_names.size())
    return make_error(fmt::format("{} column names but {} types", names.size(), type_names.size()));
  std::vector<ColumnType> types;
  types.reserve(type_names.size());
  for (const auto& t : type_names) {
    auto ct = plain_type_from_name(t);
    if (!ct) return make_error(fmt::format("Unknown column type '{}'", t));
    types.push_back(*ct);
  }
  Block b;
  b.columns = columns_for_types(types);
  for (auto& c : b.columns)
    if (c.dtype.is_variable()) c.offsets.emplace(std::size_t{1}, uint32_t{0});
  b.column_names = std::move(names);
  b.rows = 0;
  return b;
}

Result<uint64_t> stage_blocks(std::vector<Block> blocks) {
  std::lock_guard<std::mutex> lock(staged_frame_mutex());
  Frame& staged = staged_frame_locked();
  // The whole batch goes in under one hold of the lock, so no other caller's block lands between
  // these.
  for (Block& b : blocks) SV_TRY(add_block(staged, std::move(b)));
  return staged.total_rows;
}

Result<uint64_t> stage_block(Block block) {
  std::vector<Block> one;
  one.push_back(std::move(block));
  return stage_blocks(std::move(one));
}

void reset_staged_frame() {
  // The empty frame is built before locking and swapped in, so the lock covers only the swap.
  Frame fresh = empty_frame();
  {
    std::lock_guard<std::mutex> lock(staged_frame_mutex());
    std::swap(staged_frame_locked(), fresh);
  }
  // The old contents are released here, outside the lock.
}

}  // namespace sorvan
