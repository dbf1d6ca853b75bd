// Feeds arbitrary bytes to the data-contract reader and validates a small
// frame of every column type against whatever contract it reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/contracts/contract.h"
#include "engine/contracts/quarantine.h"
#include "support/target.h"

namespace {

// Three rows in one column of each type: int64 with a null, floats with -1e300 and NaN, booleans,
// text that is empty, ASCII and two-byte UTF-8, decimal of scale 2, and date.
sorvan::Frame sample_frame() {
  using namespace sorvan;
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, -5, INT64_MAX}));
  cols.push_back(make_f64_column(std::vector<double>{0.5, -1e300, __builtin_nan("")}));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1}));
  cols.push_back(make_text_column({"", "abc", "h\xC3\xA9"}));
  cols.push_back(make_i64_column(std::vector<int64_t>{1234, 0, -1}, ColumnType::decimal(2)));
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 19000, -1}, ColumnType::date()));
  // One validity byte per row, all valid, then row 1 marked null.
  cols[0].validity.emplace(std::size_t{3}, uint8_t{1});
  (*cols[0].validity)[1] = 0;
  auto f = frame_from_block(make_block({"i", "f", "b", "s", "d", "dt"}, std::move(cols)));
  return std::move(f).value();
}

}  // namespace

SORVAN_FUZZ_TARGET(contract_text)(const uint8_t* data, size_t size) {
  // Built once and shared by every input, so validation may only read it.
  static const sorvan::Frame frame = sample_frame();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto contract = sorvan::parse_data_contract(text);
  if (contract.ok()) {
    auto out = sorvan::validate_contract(frame, *contract);
    // Any contract the reader accepts must validate without error and keep at most the frame's
    // rows.
    if (!out.ok() || out->total_rows > frame.total_rows) __builtin_trap();
    for (const auto& b : out->blocks)
      for (const auto& c : b.columns)
        if (!c.check().ok()) __builtin_trap();
    (void)sorvan::quarantine_logs_json();
    // Quarantine state is cleared after each input so records do not pile up across runs.
    sorvan::clear_quarantine();
  }
  return 0;
}
