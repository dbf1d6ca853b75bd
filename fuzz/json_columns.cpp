// Feeds arbitrary bytes to the JSON column functions: the input split at NUL
// bytes gives the cells of a Json column (any bytes); the first cell's first
// bytes also give the key path of json_extract. Every call must succeed or
// fail with an error value, and its text results must be valid UTF-8. Each
// cell is also read both by the scanner and by the tree reader: they must
// accept the same texts and write the same value text; the path finder must
// agree with the tree on the text and on the value at the key path, and
// json_extract with the path finder on every cell.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"
#include "engine/base/json_scan.h"
#include "engine/base/utf8.h"
#include "engine/compute/distinct.h"
#include "engine/compute/nested/nested.h"
#include "support/target.h"

namespace {

void check_texts(const sorvan::Frame& f) {
  for (const auto& b : f.blocks)
    for (const auto& c : b.columns) {
      if (!c.check().ok()) __builtin_trap();
      if (!c.dtype.is_variable()) continue;
      for (uint64_t i = 0; i < c.len; ++i) {
        const std::string_view t = c.text(i);
        if (!sorvan::utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) __builtin_trap();
      }
    }
}

// The scanner and the tree reader agree on one cell.
void check_scanner(const std::string& cell) {
  auto tree = sorvan::json::parse(cell);
  sorvan::json::Scanner s(cell);
  sorvan::json::Slice v;
  const bool scanned = s.value(v) && s.finish();
  if (scanned != tree.ok() || sorvan::json::valid(cell) != tree.ok()) __builtin_trap();
  if (!scanned) return;
  std::string want, got, element;
  sorvan::json::write_value(want, *tree, true);
  sorvan::json::append_compact(got, v.text);
  if (got != want) __builtin_trap();
  if (tree->is_null()) return;
  sorvan::json::append_element(element, v);
  if (tree->is_string() ? element != tree->text : element != want) __builtin_trap();
}

// The path finder gives the tree's verdict and the tree's value at `path`
// (each segment the last member of that name).
void check_path(const std::string& cell, const std::vector<std::string_view>& path) {
  auto tree = sorvan::json::parse(cell);
  sorvan::json::Slice found;
  bool have = false;
  if (sorvan::json::find_path(cell, path, found, have) != tree.ok()) __builtin_trap();
  if (!tree.ok()) return;
  const sorvan::json::Value* at = &*tree;
  for (std::string_view seg : path) {
    const sorvan::json::Value* next = nullptr;
    if (at->is_object())
      for (std::size_t i = 0; i < at->keys.size(); ++i)
        if (at->keys[i] == seg) next = &at->items[i];
    at = next;
    if (!at) break;
  }
  if (have != (at != nullptr)) __builtin_trap();
  if (!have) return;
  std::string want, got;
  sorvan::json::write_value(want, *at, true);
  sorvan::json::append_compact(got, found.text);
  if (got != want || found.kind != at->kind) __builtin_trap();
}

}  // namespace

SORVAN_FUZZ_TARGET(json_columns)(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> cells;
  std::size_t at = 0;
  while (true) {
    const std::size_t nul = text.find('\0', at);
    cells.emplace_back(text.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  sorvan::Frame frame;
  std::vector<sorvan::Column> cols;
  cols.push_back(sorvan::make_text_column(cells, sorvan::ColumnType::json()));
  std::vector<int64_t> ids(cells.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
  cols.push_back(sorvan::make_i64_column(ids));
  if (!sorvan::add_block(frame, sorvan::make_block({"j", "id"}, std::move(cols))).ok()) return 0;
  std::string path = cells[0].substr(0, 6);
  std::vector<std::string_view> segments;
  for (std::size_t at = 0;;) {
    const std::size_t dot = path.find('.', at);
    segments.push_back(std::string_view(path).substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  for (const std::string& cell : cells) {
    check_scanner(cell);
    check_path(cell, segments);
    check_path(cell, {"a"});
  }

  auto ex = sorvan::nested::explode(frame, "j");
  if (!ex.ok()) __builtin_trap();
  check_texts(*ex);
  if (ex->total_rows < cells.size()) __builtin_trap();
  auto un = sorvan::nested::unnest(frame, "j");
  if (un.ok()) {
    check_texts(*un);
    if (un->total_rows != cells.size()) __builtin_trap();
  }
  auto jx = sorvan::nested::json_extract(frame, "j", path);
  if (!jx.ok()) __builtin_trap();
  check_texts(*jx);
  if (jx->total_rows != cells.size()) __builtin_trap();
  // Each cell is the path finder's value (the quick path for compact text
  // must give what the full reader gives).
  const sorvan::Column& got = jx->blocks.at(0).columns.at(0);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    sorvan::json::Slice found;
    bool have = false;
    const bool whole = sorvan::json::find_path(cells[i], segments, found, have);
    if (!whole || !have || found.kind == sorvan::json::Kind::Null) {
      if (got.is_valid(i)) __builtin_trap();
      continue;
    }
    std::string want;
    sorvan::json::append_element(want, found);
    if (!got.is_valid(i) || got.text(i) != want) __builtin_trap();
  }
  auto u = sorvan::unique_json(frame, "j");
  auto v = sorvan::value_counts_json(frame, "j");
  if (!u.ok() || !v.ok()) __builtin_trap();
  return 0;
}
