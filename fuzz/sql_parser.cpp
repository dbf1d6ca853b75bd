// Feeds arbitrary bytes to the SQL front end and to the SELECT engine over a
// small frame. Whatever parses must print back to text that parses again to
// the same print.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/execute.h"
#include "engine/sql/parser/parser.h"
#include "engine/sql/parser/printer.h"
#include "support/target.h"

namespace {

const sorvan::Frame& sample_frame() {
  static const sorvan::Frame frame = [] {
    std::vector<sorvan::Column> cols;
    cols.push_back(sorvan::make_i64_column(std::vector<int64_t>{3, 1, 2, 3}));
    cols.push_back(sorvan::make_f64_column(std::vector<double>{0.5, -1.0, 2.25, 1e300}));
    cols.push_back(sorvan::make_text_column({"a", "bb", "", "a%b"}));
    cols.back().validity.emplace(std::size_t{4}, uint8_t{1});
    (*cols.back().validity)[2] = 0;
    auto f = sorvan::frame_from_block(sorvan::make_block({"k", "x", "name"}, std::move(cols)));
    return std::move(f).value();
  }();
  return frame;
}

std::string print_all(const std::vector<sorvan::sql::Statement>& st) {
  std::string out;
  for (const auto& s : st) out += sorvan::sql::print_statement(s) + ";";
  return out;
}

}  // namespace

SORVAN_FUZZ_TARGET(sql_parser)(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = sorvan::sql::parse_sql(text);
  if (parsed.ok()) {
    std::string once = print_all(*parsed);
    auto again = sorvan::sql::parse_sql(once);
    if (!again.ok() || print_all(*again) != once) __builtin_trap();
  }
  (void)sorvan::sql::parse_expression(text);
  (void)sorvan::execute_sql(sample_frame(), text);
  return 0;
}
