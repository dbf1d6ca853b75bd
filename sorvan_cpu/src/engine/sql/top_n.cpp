#include "engine/sql/top_n.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "engine/base/saturating.h"
#include "engine/compute/sort.h"
#include "engine/sql/columns.h"

namespace sorvan::sql {

namespace {

// Sort keys as the sort module builds them: integers and doubles mapped to
// unsigned images of the same order, Boolean as 0/1, text bytewise.
struct NumKey {
  uint64_t v;
  bool operator<(const NumKey& o) const { return v < o.v; }
};
struct TextKey {
  std::string_view s;
  bool desc;
  bool operator<(const TextKey& o) const { return desc ? o.s < s : s < o.s; }
};

template <class Key>
struct Entry {
  Key key;
  uint64_t row;
};

// Visits (row, key) for every row of the column holding a value and
// null_row(row) for every NULL row, blocks in order.
template <class Key, class Fn, class NullFn>
Status each_key(const Frame& f, std::size_t ci, bool desc, Fn&& fn, NullFn&& null_row) {
  const ValueKind k = kind_of(f.schema->column_types[ci]);
  const uint64_t flip = desc ? ~uint64_t{0} : 0;
  return for_each_block(f, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
    const uint8_t* valid = c.validity ? c.validity->data() : nullptr;  // checked to cover the rows
    for (uint64_t i = 0; i < rows; ++i) {
      if (valid && !valid[i]) {
        null_row(base + i);
        continue;
      }
      if constexpr (std::is_same_v<Key, TextKey>) {
        fn(base + i, TextKey{text_at(c, i), desc});
      } else {
        uint64_t key = 0;
        switch (k) {
          case ValueKind::Int:
          case ValueKind::Decimal: key = i64_sort_key(i64_at(c, i)); break;
          case ValueKind::Float: key = f64_sort_key(f64_at(c, i)); break;
          case ValueKind::Bool: key = c.data[i] != 0; break;
          case ValueKind::Text: break;
        }
        fn(base + i, NumKey{key ^ flip});
      }
    }
  });
}

template <class Key>
Result<std::vector<uint64_t>> heap_top_n(const Frame& f, std::size_t ci, bool desc, uint64_t k) {
  if (k == 0) return std::vector<uint64_t>{};
  auto heap_less = [](const Entry<Key>& a, const Entry<Key>& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.row > b.row;
  };
  std::vector<Entry<Key>> heap;
  heap.reserve(static_cast<std::size_t>(std::min<uint64_t>(k, f.total_rows)) + 1);
  // NULL rows come after every value: the first k of them, in row order, fill
  // what the values leave of the k rows.
  std::vector<uint64_t> nulls;
  auto null_row = [&](uint64_t row) {
    if (nulls.size() < k) nulls.push_back(row);
  };
  SV_TRY(each_key<Key>(f, ci, desc, [&](uint64_t row, const Key& key) {
    if (heap.size() < k) {
      heap.push_back({key, row});
      std::push_heap(heap.begin(), heap.end(), heap_less);
    } else if (key < heap.front().key) {
      std::pop_heap(heap.begin(), heap.end(), heap_less);
      heap.back() = {key, row};
      std::push_heap(heap.begin(), heap.end(), heap_less);
    }
  }, null_row));
  std::sort(heap.begin(), heap.end(), [](const Entry<Key>& a, const Entry<Key>& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.row < b.row;
  });
  std::vector<uint64_t> rows;
  rows.reserve(static_cast<std::size_t>(std::min<uint64_t>(k, heap.size() + nulls.size())));
  for (const auto& e : heap) rows.push_back(e.row);
  for (std::size_t i = 0; i < nulls.size() && rows.size() < k; ++i) rows.push_back(nulls[i]);
  return rows;
}

}  // namespace

uint64_t order_rows_bytes(ColumnType key, uint64_t rows, std::optional<uint64_t> k) {
  if (!k) return saturating_product(rows, kSortRowBytes);
  const uint64_t entry = key.is_variable() ? sizeof(Entry<TextKey>) : sizeof(Entry<NumKey>);
  // The heap, the NULL rows kept and the rows returned.
  return saturating_product(std::min(*k, rows), entry + 2 * sizeof(uint64_t));
}

Result<std::vector<uint64_t>> order_rows(const Frame& f, std::size_t ci, bool descending,
                                         std::optional<uint64_t> k) {
  const bool text = kind_of(f.schema->column_types[ci]) == ValueKind::Text;
  if (k) return text ? heap_top_n<TextKey>(f, ci, descending, *k) : heap_top_n<NumKey>(f, ci, descending, *k);
  for (const auto& b : f.blocks) SV_TRY(block_column(b, ci));
  Buffer<uint64_t> order = argsort_column(f, ci, descending);
  return std::vector<uint64_t>(order.begin(), order.end());
}

}  // namespace sorvan::sql
