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

}  // namespace sorvan::sql
