// Hostile group-by arguments: the input is split at the first newline into the
// group-column JSON and the aggregation JSON, and run over a small frame with
// text, float and integer columns over two blocks, the second with NULL
// cells. The same bytes also serve as a join key name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/frame/frame.h"
#include "sorvan.h"
#include "support/target.h"

using namespace sorvan;

SORVAN_FUZZ_TARGET(groupby_request)(const uint8_t* data, size_t size) {
  static Frame* frame = [] {
    auto* f = new Frame();
    std::vector<Column> cols;
    cols.push_back(make_text_column({"a", "\xff", "a", ""}));
    cols.push_back(make_f64_column(std::vector<double>{1.5, -0.0, 0.0, 2.0}));
    cols.push_back(make_i64_column(std::vector<int64_t>{3, 1, 3, 7}));
    (void)add_block(*f, make_block({"s", "f", "i"}, std::move(cols)));
    // A second block with NULL cells in every column (the NULL slots hold
    // values that also occur as real ones).
    std::vector<Column> more;
    more.push_back(make_text_column({"", "a", "b"}));
    more.push_back(make_f64_column(std::vector<double>{0.0, 2.0, -1.0}));
    more.push_back(make_i64_column(std::vector<int64_t>{3, 0, 7}));
    more[0].validity.emplace(ByteBuffer{0, 1, 1});
    more[1].validity.emplace(ByteBuffer{1, 0, 1});
    more[2].validity.emplace(ByteBuffer{1, 1, 0});
    (void)add_block(*f, make_block({"s", "f", "i"}, std::move(more)));
    return f;
  }();
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string groups = in.substr(0, nl);
  std::string aggs = nl == std::string::npos ? std::string("{}") : in.substr(nl + 1);
  if (auto* h = sorvan_groupby_agg(frame, groups.c_str(), aggs.c_str())) sorvan_free_manager(h);
  if (auto* h = sorvan_hash_join(frame, frame, groups.c_str(), "s")) sorvan_free_manager(h);
  return 0;
}
