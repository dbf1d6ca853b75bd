// What the two roads of a lazy scan share (execute.cpp): the plan resolved
// against a file's schema, the filters' combined mask, the kept rows of a
// block, the output layout and the limit; and the two roads themselves
// (srvn_road.cpp, csv_road.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/parallel.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/plan/execute.h"
#include "engine/plan/lazy_plan.h"

namespace sorvan::plan_detail {

// What a plan reads from a file of schema `schema`.
struct Resolved {
  std::vector<std::size_t> out;      // output columns in order (repeats kept)
  std::vector<std::size_t> filters;  // the column of each filter
  std::vector<std::size_t> distinct_out;  // `out` without repeats, first-use order
  std::vector<std::size_t> out_slot;      // per output column: its place in distinct_out
  SchemaPtr out_schema;
};

// The plan's output and filter columns in `schema` (names matched exactly,
// else ignoring ASCII case); `known[i]` false marks a column whose stored
// type code is unknown (empty: all known).
Result<Resolved> resolve(const LazyFrame& plan, const Schema& schema, const std::vector<bool>& known);

// The set bytes of a mask.
uint64_t count_ones(const uint8_t* m, uint64_t n);

// The AND of the filters over the rows of one block; `column_of(k)` gives the
// column filter k tests.
template <class ColumnOf>
Result<ByteBuffer> combined_mask(const LazyFrame& plan, uint64_t rows, ColumnOf&& column_of) {
  ByteBuffer mask;
  for (std::size_t k = 0; k < plan.filters.size(); ++k) {
    const Column& c = column_of(k);
    if (c.len != rows) return make_error(ErrorKind::Internal, "Filter column length differs from its block");
    SV_ASSIGN(ByteBuffer m, lazy_filter_mask(c, plan.filters[k]));
    if (k == 0) {
      mask = std::move(m);
      continue;
    }
    uint8_t* out = mask.data();
    const uint8_t* in = m.data();
    parallel_for(rows, kRowGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) out[i] &= in[i];
    });
  }
  return mask;
}

// The block's rows kept by the mask (none: every row), narrowed to the
// distinct output columns `cols` (indices into the block, in that order);
// nullopt when no row is kept.
Result<std::optional<Block>> keep_rows(Block block, const SchemaPtr& schema, const ByteBuffer* mask,
                                            const std::vector<std::size_t>& cols);
// The distinct columns laid out as the output asks (repeats copied).
Block spread(Block distinct, const Resolved& r);
// Appends a block, cut to what the limit still allows; true once the limit
// is reached.
Result<bool> append_limited(Frame& out, Block block, const std::optional<uint64_t>& limit);

// The native road: opens the plan's file and runs lazy_collect_srvn.
Result<Frame> collect_native(const LazyFrame& plan);
// The CSV road.
Result<Frame> collect_csv(const LazyFrame& plan, const LazyReadOptions& options);

}  // namespace sorvan::plan_detail
