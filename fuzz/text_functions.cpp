// Feeds arbitrary bytes to the text column functions: the input split at NUL
// bytes gives the cells (any bytes, valid UTF-8 or not); the first cell is
// also the search and replacement text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/utf8.h"
#include "engine/compute/functions/string.h"
#include "support/target.h"

SORVAN_FUZZ_TARGET(text_functions)(const uint8_t* data, size_t size) {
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
  cols.push_back(sorvan::make_text_column(cells));
  if (!sorvan::add_block(frame, sorvan::make_block({"s"}, std::move(cols))).ok()) return 0;
  // The search text is valid UTF-8, as the exported functions guarantee.
  std::string pattern = cells[0].substr(0, 8);
  while (!sorvan::utf8_valid(reinterpret_cast<const uint8_t*>(pattern.data()), pattern.size())) pattern.pop_back();
  auto len = sorvan::str_len(frame, "s");
  auto lower = sorvan::str_lower(frame, "s");
  auto upper = sorvan::str_upper(frame, "s");
  auto trim = sorvan::str_trim(frame, "s");
  auto has = sorvan::str_contains(frame, "s", pattern);
  auto rep = sorvan::str_replace(frame, "s", pattern, "<>");
  if (!len.ok() || !lower.ok() || !upper.ok() || !trim.ok() || !has.ok() || !rep.ok()) __builtin_trap();
  for (uint64_t i = 0; i < cells.size(); ++i) {
    // Results are valid UTF-8 and trimming never grows a text.
    for (const sorvan::Column* c : {&*lower, &*upper, &*trim, &*rep}) {
      const std::string_view t = c->text(i);
      if (!sorvan::utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) __builtin_trap();
    }
    if (trim->text(i).size() > cells[i].size()) __builtin_trap();
    if (len->values<int64_t>()[i] > static_cast<int64_t>(cells[i].size())) __builtin_trap();
  }
  return 0;
}
