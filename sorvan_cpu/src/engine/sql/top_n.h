// Row order for ORDER BY on one column: with a limit, the first k rows by a
// bounded heap; without one, the stable typed order of the sort module.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::sql {

// Frame-wide indices of the rows in ORDER BY order of schema column `ci`.
// Keys are typed as the sort module types them (integers, Decimal unscaled,
// doubles in a total order, Boolean 0/1, text bytewise); NULL rows come after
// every value in both directions, in row order. With `k`, only the first k
// rows: the values through a bounded max-heap where, once full, only a
// strictly smaller key enters, evicting the largest (among equal largest
// keys, the lowest row); ties come out by row; NULL rows fill what is left of
// the k. Without `k`, every row in the stable order of argsort_column.
Result<std::vector<uint64_t>> order_rows(const Frame& f, std::size_t ci, bool descending,
                                         std::optional<uint64_t> k);

// The most order_rows holds for `rows` rows ordered by a key of type `key`,
// the row numbers it returns included: with `k`, its heap of at most k
// entries, the NULL rows it keeps (at most k) and the k row numbers; without,
// the sort's working set (kSortRowBytes a row).
uint64_t order_rows_bytes(ColumnType key, uint64_t rows, std::optional<uint64_t> k);

// What ordering every row holds a row: argsort_column's NULL flag, sort key
// and the order of the radix passes (a text key: its view and its order),
// and the row numbers order_rows copies out of it.
inline constexpr uint64_t kSortRowBytes = 48;

}  // namespace sorvan::sql
