#include "engine/compute/groupby.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "engine/base/alloc.h"
#include "engine/compute/agg_state.h"
#include "engine/compute/exact_total.h"
#include "engine/compute/groupby_text.h"
#include "engine/compute/hash_kit.h"
#include "engine/compute/key_tuples.h"
#include "engine/compute/take.h"
#include "engine/base/parallel.h"
#include "engine/frame/schema.h"
#include "engine/gpu/loader.h"

namespace sorvan {

using gbkit::FlatColumn;

namespace {

using gbkit::TextEq;
using gbkit::U64Eq;

uint64_t text_hash(std::string_view s) { return gbkit::hash_bytes(s); }

// Whether each of the first n texts of c fits a packed text.
bool all_texts_short(const FlatColumn& c, uint64_t n) {
  std::atomic<bool> too_long{false};
  parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
    if (too_long.load(std::memory_order_relaxed)) return;
    for (std::size_t r = b; r < e; ++r)
      if (c.text(r).size() > gbkit::ShortText::kMaxLen) {
        too_long.store(true, std::memory_order_relaxed);
        return;
      }
  });
  return !too_long.load();
}

// Up to this many rows, short text keys are packed once into a buffer (16
// bytes a row) that the grouping then reads in place of the texts; beyond it
// they are packed as they are read, to keep memory flat on large frames.
constexpr uint64_t kPackedKeyRows = uint64_t{1} << 22;

// Groups rows by one text column with no NULLs whose texts are all short.
template <class OnRange, class OnPartition>
gbkit::RangeGrouping group_short_texts(const FlatColumn& c, uint64_t n, OnRange&& on_range, bool keep_ids,
                                       OnPartition&& on_partition) {
  using gbkit::ShortText;
  auto hash = [](const ShortText& t) { return gbkit::hash_short_text(t); };
  auto from_text = [&c](uint64_t r) { return ShortText::pack(c.text(r)); };
  const uint64_t distinct = gbkit::estimate_distinct<ShortText>(n, from_text, hash, gbkit::ShortTextEq{});
  if (n <= kPackedKeyRows) {
    // Scratch memory (reusable_block_bytes): a call soon after the last one
    // takes its pages again.
    Buffer<uint8_t> packed_bytes(reusable_block_bytes(n * sizeof(ShortText)));
    ShortText* packed = reinterpret_cast<ShortText*>(packed_bytes.data());
    parallel_for(n, 1 << 15, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) packed[r] = ShortText::pack(c.text(r));
    });
    return gbkit::group_ranges<ShortText>(n, [packed](uint64_t r) { return packed[r]; }, hash,
                                          gbkit::ShortTextEq{}, on_range, keep_ids, distinct, on_partition);
  }
  return gbkit::group_ranges<ShortText>(n, from_text, hash, gbkit::ShortTextEq{}, on_range, keep_ids, distinct,
                                        on_partition);
}

// Groups the rows by the tuple of key columns; `on_range` and `on_partition`
// as for gbkit::group_ranges.
template <class OnRange, class OnPartition>
gbkit::RangeGrouping group_rows(const std::vector<const FlatColumn*>& keys, uint64_t n, OnRange&& on_range,
                                bool keep_ids, OnPartition&& on_partition, const uint32_t* sel = nullptr) {
  bool nullable = false;
  for (const FlatColumn* k : keys) nullable = nullable || k->has_validity();
  if (sel) {
    // Row r is source row sel[r] (group_by_selected: one fixed-width key
    // without NULLs).
    const FlatColumn& c = *keys[0];
    auto mix = [](uint64_t v) { return gbkit::mix64(v); };
    if (c.segmented() && (c.dtype().tag != TypeTag::Float64 && c.dtype().tag != TypeTag::Boolean))
      return gbkit::group_ranges<uint64_t>(n, [&c, sel](uint64_t r) { return c.seg_u64(sel[r]); }, mix, U64Eq{},
                                           on_range, keep_ids, 0, on_partition);
    if (c.raw_size() >= c.len() * 8 && c.dtype().tag != TypeTag::Float64 && c.dtype().tag != TypeTag::Boolean) {
      const uint8_t* raw = c.raw();
      return gbkit::group_ranges<uint64_t>(
          n,
          [raw, sel](uint64_t r) {
            uint64_t v;
            std::memcpy(&v, raw + uint64_t{sel[r]} * 8, 8);
            return v;
          },
          mix, U64Eq{}, on_range, keep_ids, 0, on_partition);
    }
    return gbkit::group_ranges<uint64_t>(n, [&c, sel](uint64_t r) { return gbkit::fixed_key_code(c, sel[r]); }, mix,
                                         U64Eq{}, on_range, keep_ids, 0, on_partition);
  }
  if (keys.size() == 1 && !nullable) {
    const FlatColumn& c = *keys[0];
    if (c.dtype().is_variable()) {
      if (all_texts_short(c, n)) return group_short_texts(c, n, on_range, keep_ids, on_partition);
      return gbkit::group_ranges<std::string_view>(
          n, [&](uint64_t r) { return c.text(r); }, text_hash, TextEq{}, on_range, keep_ids, 0, on_partition);
    }
    auto mix = [](uint64_t v) { return gbkit::mix64(v); };
    switch (c.dtype().tag) {
      case TypeTag::Float64:
      case TypeTag::Boolean:
        return gbkit::group_ranges<uint64_t>(n, [&](uint64_t r) { return gbkit::fixed_key_code(c, r); }, mix, U64Eq{},
                                             on_range, keep_ids, 0, on_partition);
      default:
        if (c.segmented() && c.len() >= n)
          return gbkit::group_ranges<uint64_t>(n, [&c](uint64_t r) { return c.seg_u64(r); }, mix, U64Eq{}, on_range,
                                               keep_ids, 0, on_partition);
        if (c.raw_size() >= n * 8) {
          const uint8_t* raw = c.raw();
          return gbkit::group_ranges<uint64_t>(
              n,
              [raw](uint64_t r) {
                uint64_t v;
                std::memcpy(&v, raw + r * 8, 8);
                return v;
              },
              mix, U64Eq{}, on_range, keep_ids, 0, on_partition);
        }
        return gbkit::group_ranges<uint64_t>(n, [&](uint64_t r) { return gbkit::fixed_key_code(c, r); }, mix, U64Eq{},
                                             on_range, keep_ids, 0, on_partition);
    }
  }
  // Several columns, or a column with NULLs: the tuples of the columns' exact
  // codes are grouped (gbkit::key_tuple_words).
  const gbkit::TupleWords tuple = gbkit::key_tuple_words(keys, n);
  const Buffer<uint64_t> row_hash = tuple.row_hashes(n);
  auto eq = [&tuple](uint32_t a, uint32_t b) { return tuple.rows_equal(a, b); };
  return gbkit::group_ranges<uint32_t>(
      n, [](uint64_t r) { return static_cast<uint32_t>(r); }, [&](uint32_t r) { return row_hash[r]; }, eq, on_range,
      keep_ids, 0, on_partition);
}

double cell_as_f64(const FlatColumn& c, uint64_t r) {
  switch (c.dtype().tag) {
    case TypeTag::Float64: return c.f64(r);
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp: return static_cast<double>(c.i64(r));
    case TypeTag::Decimal: return static_cast<double>(c.i64(r)) / power_of_ten(c.dtype().scale);
    case TypeTag::Boolean: return static_cast<double>(c.byte(r));
    case TypeTag::Utf8:
    case TypeTag::Json: return text_number(c.text(r)).value_or(0.0);
  }
  return 0.0;
}

bool gpu_reducible(AggKind k, ColumnType t) {
  if (k != AggKind::Sum && k != AggKind::Min && k != AggKind::Max) return false;
  if (sums_exactly(t, k)) return false;  // an exact total is never replaced by a float sum
  return t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64 || t.tag == TypeTag::Date ||
         t.tag == TypeTag::Timestamp;
}

const char* gpu_kernel_for(AggKind k) {
  switch (k) {
    case AggKind::Sum: return "gpu_reduce_sum_f64";
    case AggKind::Min: return "gpu_reduce_min_f64";
    default: return "gpu_reduce_max_f64";
  }
}

// Calls f(get) with get(row) -> the numeric reading of a cell of c, the
// common column types read straight from their slots. A text that is no
// number reads as 0.0 and, in a valid cell, is noted in `fault` (when given).
template <class F>
void with_reader(const FlatColumn& c, uint64_t n, TextFault* fault, F&& f) {
  const uint8_t* raw = c.raw();
  const bool whole = c.raw_size() >= n * 8;
  const bool seg = c.segmented() && c.len() >= n;
  switch (c.dtype().tag) {
    case TypeTag::Float64:
      if (seg) return f([&c](uint64_t r) { return std::bit_cast<double>(c.seg_u64(r)); });
      if (whole)
        return f([raw](uint64_t r) {
          double v;
          std::memcpy(&v, raw + r * 8, 8);
          return v;
        });
      break;
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp:
      if (seg) return f([&c](uint64_t r) { return static_cast<double>(static_cast<int64_t>(c.seg_u64(r))); });
      if (whole)
        return f([raw](uint64_t r) {
          int64_t v;
          std::memcpy(&v, raw + r * 8, 8);
          return static_cast<double>(v);
        });
      break;
    case TypeTag::Decimal: {
      const double div = power_of_ten(c.dtype().scale);
      return f([&c, div](uint64_t r) { return static_cast<double>(c.i64(r)) / div; });
    }
    case TypeTag::Utf8:
    case TypeTag::Json:
      return f([&c, fault](uint64_t r) {
        const std::string_view t = c.text(r);
        if (const std::optional<double> v = text_number(t)) return *v;
        if (fault && c.valid(r)) fault->note(r, t);
        return 0.0;
      });
    default: break;
  }
  f([&c](uint64_t r) { return cell_as_f64(c, r); });
}

// with_reader over the rows a selection names: get(r) reads source row
// sel[r] (every row when sel is null; n then the rows read).
template <class F>
void with_selected_reader(const FlatColumn& c, uint64_t n, const uint32_t* sel, TextFault* fault, F&& f) {
  if (!sel) return with_reader(c, n, fault, f);
  with_reader(c, c.len(), fault, [&](auto get) { f([get, sel](uint64_t r) { return get(sel[r]); }); });
}

// What one pass over a value column accumulates per group.
enum class SlotOp : uint8_t { Sum, Min, Max, Valid };

struct Slot {
  std::size_t col;  // column index in the frame
  SlotOp op;
  bool skip;  // NULL rows are left out
};

double slot_identity(SlotOp op) {
  switch (op) {
    case SlotOp::Min: return std::numeric_limits<double>::infinity();
    case SlotOp::Max: return -std::numeric_limits<double>::infinity();
    case SlotOp::Sum: return -0.0;
    case SlotOp::Valid: break;
  }
  return 0.0;
}

double slot_combine(SlotOp op, double a, double b) {
  switch (op) {
    case SlotOp::Min: return std::fmin(a, b);
    case SlotOp::Max: return std::fmax(a, b);
    default: return a + b;
  }
}

// Accumulates rows [b, e) of one range into acc (by local id).
template <class Get>
void accumulate(const Slot& s, const FlatColumn& c, const uint32_t* ids, uint64_t b, uint64_t e, double* acc,
                Get&& get) {
  const uint64_t n = e - b;
  switch (s.op) {
    case SlotOp::Sum:
      if (s.skip) {
        for (uint64_t i = 0; i < n; ++i)
          if (c.valid(b + i)) acc[ids[i]] += get(b + i);
      } else {
        for (uint64_t i = 0; i < n; ++i) acc[ids[i]] += get(b + i);
      }
      break;
    case SlotOp::Min:
      for (uint64_t i = 0; i < n; ++i)
        if (!s.skip || c.valid(b + i)) acc[ids[i]] = std::fmin(acc[ids[i]], get(b + i));
      break;
    case SlotOp::Max:
      for (uint64_t i = 0; i < n; ++i)
        if (!s.skip || c.valid(b + i)) acc[ids[i]] = std::fmax(acc[ids[i]], get(b + i));
      break;
    case SlotOp::Valid:
      for (uint64_t i = 0; i < n; ++i) acc[ids[i]] += c.valid(b + i);
      break;
  }
}

// ---- plan: columns, key views and the passes every spec needs --------------

constexpr std::size_t kRows = SIZE_MAX;  // "the group's row count" instead of a slot

// How one spec is read off the merged slots.
struct SpecPlan {
  bool skip = false;          // NULL rows are left out
  std::size_t value = kRows;  // Sum / Min / Max slot (the float sum of a Std)
  std::size_t count = kRows;  // Valid slot, or kRows
  std::size_t min = kRows, max = kRows;  // a Std's extremes (they tell NaN and infinite values apart)
  bool exact = false;         // Sum / Mean of an integer column: from its exact totals (sums_exactly)
};

struct GroupPlan {
  uint64_t n = 0;
  // Set by group_by_selected: row r of the grouping is row sel[r] of the
  // frame (n rows; no key or value column has NULL flags).
  const uint32_t* sel = nullptr;
  std::vector<std::size_t> group_idx, agg_idx;
  std::vector<std::size_t> needed;  // distinct columns read, ascending
  std::vector<FlatColumn> flat;     // one view per needed column
  std::vector<const FlatColumn*> keys;
  std::vector<Slot> slots;
  std::vector<SpecPlan> specs;
  // Per needed column: its first text that is no number, as the value
  // passes meet it.
  std::unique_ptr<TextFault[]> faults;

  std::size_t pos_of(std::size_t idx) const {
    return static_cast<std::size_t>(std::lower_bound(needed.begin(), needed.end(), idx) - needed.begin());
  }
  const FlatColumn& flat_of(std::size_t idx) const { return flat[pos_of(idx)]; }
  TextFault* fault_of(std::size_t idx) const { return &faults[pos_of(idx)]; }
};

Result<GroupPlan> plan_group_by(const Frame& frame, const std::vector<std::string>& group_cols,
                                const std::vector<AggSpec>& aggs) {
  if (group_cols.empty()) return make_error("GroupBy: at least one group column must be specified.");
  if (aggs.empty()) return make_error("GroupBy: at least one aggregation spec must be specified.");
  const Schema& schema = *frame.schema;
  GroupPlan plan;
  for (const auto& name : group_cols) {
    auto i = schema.find(name);
    if (!i || *i >= schema.column_types.size())
      return make_error(fmt::format("GroupBy: group column '{}' not found", name));
    plan.group_idx.push_back(*i);
  }
  for (const auto& a : aggs) {
    auto i = schema.find(a.column);
    if (!i || *i >= schema.column_types.size())
      return make_error(fmt::format("GroupBy: agg column '{}' not found", a.column));
    plan.agg_idx.push_back(*i);
  }
  if (frame.total_rows >= UINT32_MAX)
    return make_error("GroupBy: frames of 4294967295 rows or more are not supported");
  plan.n = frame.total_rows;

  // One flattened view per distinct column.
  plan.needed = plan.group_idx;
  plan.needed.insert(plan.needed.end(), plan.agg_idx.begin(), plan.agg_idx.end());
  std::sort(plan.needed.begin(), plan.needed.end());
  plan.needed.erase(std::unique(plan.needed.begin(), plan.needed.end()), plan.needed.end());
  plan.flat.resize(plan.needed.size());
  plan.faults = std::make_unique<TextFault[]>(plan.needed.size());
  parallel_each(plan.needed.size(), [&](std::size_t k) { plan.flat[k] = FlatColumn::in_place(frame, plan.needed[k]); });
  for (auto& f : plan.flat)
    if (f.len() < plan.n) return make_error("GroupBy: a column holds fewer rows than the frame");
  for (auto i : plan.group_idx) plan.keys.push_back(&plan.flat_of(i));

  // The passes each spec needs, each once: a spec skips NULL rows when asked
  // and its column has NULL flags.
  auto slot_of = [&](std::size_t col, SlotOp op, bool skip) -> std::size_t {
    for (std::size_t k = 0; k < plan.slots.size(); ++k)
      if (plan.slots[k].col == col && plan.slots[k].op == op && plan.slots[k].skip == skip) return k;
    plan.slots.push_back({col, op, skip});
    return plan.slots.size() - 1;
  };
  plan.specs.resize(aggs.size());
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    SpecPlan& p = plan.specs[a];
    const std::size_t col = plan.agg_idx[a];
    p.skip = aggs[a].skip_null && plan.flat_of(col).has_validity();
    if (p.skip) p.count = slot_of(col, SlotOp::Valid, true);
    p.exact = sums_exactly(plan.flat_of(col).dtype(), aggs[a].kind);
    switch (aggs[a].kind) {
      case AggKind::Sum:
      case AggKind::Mean:
        if (!p.exact) p.value = slot_of(col, SlotOp::Sum, p.skip);
        break;
      case AggKind::Std:
        p.value = slot_of(col, SlotOp::Sum, p.skip);
        p.min = slot_of(col, SlotOp::Min, p.skip);
        p.max = slot_of(col, SlotOp::Max, p.skip);
        break;
      case AggKind::Min: p.value = slot_of(col, SlotOp::Min, p.skip); break;
      case AggKind::Max: p.value = slot_of(col, SlotOp::Max, p.skip); break;
      default: break;
    }
  }
  return plan;
}

// ---- accumulate: number the keys per range, sum up each range's rows -------

// The partials of one hash partition (grouping.by_partition), per local id.
struct PartitionPartials {
  Buffer<uint32_t> rows;               // the group's rows
  std::vector<Buffer<double>> slots;   // per slot
};

struct Accumulated {
  gbkit::RangeGrouping grouping;
  std::vector<Buffer<uint32_t>> row_part;          // per range, per local id: rows
  std::vector<std::vector<Buffer<double>>> part;   // per slot, per range, per local id
  std::vector<PartitionPartials> partitions;       // by_partition: per hash partition
};

// The partials of one partition's rows (ascending; ids their local ids).
// Each slot is summed up range by range, a range's rows in row order from
// the slot's identity, and the range results are combined in range order:
// the very operations of the per-range partials and their merge, so every
// result is the same to the bit (a range without rows of a group adds the
// identity, which changes nothing, so it is left out).
void accumulate_partition(const GroupPlan& plan, uint64_t range_rows, const uint32_t* rows, const uint32_t* ids,
                          uint64_t count, std::size_t locals, PartitionPartials& out) {
  out.rows.assign(locals, 0);
  for (uint64_t i = 0; i < count; ++i) out.rows[ids[i]]++;
  out.slots.resize(plan.slots.size());
  if (plan.slots.empty() || count == 0) {
    for (std::size_t k = 0; k < plan.slots.size(); ++k) out.slots[k].assign(locals, slot_identity(plan.slots[k].op));
    return;
  }
  // Runs of rows of one range, and the locals each run touches (each once);
  // the work arrays are the thread's, kept for its next partition.
  struct Scratch {
    std::vector<uint64_t> run_end, touched_end;
    Buffer<uint32_t> touched, stamp;
    Buffer<double> part;
  };
  static thread_local Scratch scratch;
  constexpr std::size_t kKeepBytes = std::size_t{4} << 20;  // a thread keeps at most this much
  if ((scratch.touched.capacity() + scratch.stamp.capacity()) * 4 + scratch.part.capacity() * 8 > kKeepBytes)
    scratch = Scratch{};
  std::vector<uint64_t>& run_end = scratch.run_end;
  std::vector<uint64_t>& touched_end = scratch.touched_end;
  run_end.clear();
  touched_end.clear();
  for (uint64_t i = 0; i < count;) {
    const uint64_t limit = (rows[i] / range_rows + 1) * range_rows;
    i = static_cast<uint64_t>(std::lower_bound(rows + i, rows + count, limit, [](uint32_t r, uint64_t x) { return r < x; }) - rows);
    run_end.push_back(i);
  }
  Buffer<uint32_t>& touched = scratch.touched;
  Buffer<uint32_t>& stamp = scratch.stamp;
  touched.resize(count);
  stamp.assign(locals, UINT32_MAX);
  uint64_t t = 0;
  for (std::size_t j = 0, b = 0; j < run_end.size(); b = run_end[j++]) {
    for (uint64_t i = b; i < run_end[j]; ++i) {
      const uint32_t l = ids[i];
      touched[t] = l;
      t += stamp[l] != j;
      stamp[l] = static_cast<uint32_t>(j);
    }
    touched_end.push_back(t);
  }
  Buffer<double>& part = scratch.part;
  part.resize(locals);
  for (std::size_t k = 0; k < plan.slots.size(); ++k) {
    const Slot& s = plan.slots[k];
    const FlatColumn& c = plan.flat_of(s.col);
    const double ident = slot_identity(s.op);
    Buffer<double>& tot = out.slots[k];
    tot.assign(locals, ident);
    double* acc = part.data();
    if (s.op == SlotOp::Valid) {
      for (uint64_t i = 0; i < count; ++i) tot[ids[i]] += c.valid(rows[i]);
      continue;
    }
    with_selected_reader(c, plan.n, plan.sel, plan.fault_of(s.col), [&](auto get) {
      for (std::size_t j = 0, b = 0, tb = 0; j < run_end.size(); b = run_end[j], tb = touched_end[j], ++j) {
        const uint64_t e = run_end[j], te = touched_end[j];
        for (uint64_t x = tb; x < te; ++x) acc[touched[x]] = ident;
        switch (s.op) {
          case SlotOp::Sum:
            if (s.skip) {
              for (uint64_t i = b; i < e; ++i)
                if (c.valid(rows[i])) acc[ids[i]] += get(rows[i]);
            } else {
              for (uint64_t i = b; i < e; ++i) acc[ids[i]] += get(rows[i]);
            }
            break;
          case SlotOp::Min:
            for (uint64_t i = b; i < e; ++i)
              if (!s.skip || c.valid(rows[i])) acc[ids[i]] = std::fmin(acc[ids[i]], get(rows[i]));
            break;
          case SlotOp::Max:
            for (uint64_t i = b; i < e; ++i)
              if (!s.skip || c.valid(rows[i])) acc[ids[i]] = std::fmax(acc[ids[i]], get(rows[i]));
            break;
          case SlotOp::Valid: break;
        }
        for (uint64_t x = tb; x < te; ++x) {
          const uint32_t l = touched[x];
          tot[l] = slot_combine(s.op, tot[l], acc[l]);
        }
      }
    });
  }
}

Accumulated accumulate_ranges(const GroupPlan& plan, const std::vector<AggSpec>& aggs) {
  const uint64_t n = plan.n;
  uint64_t range_rows = 1;
  std::size_t ranges = 0;
  gbkit::RangeGrouping::plan(n, range_rows, ranges);
  Accumulated acc;
  acc.row_part.resize(ranges);
  acc.part.assign(plan.slots.size(), std::vector<Buffer<double>>(ranges));
  auto on_range = [&](std::size_t r, uint64_t b, uint64_t e, const uint32_t* ids, std::size_t locals) {
    Buffer<uint32_t>& cnt = acc.row_part[r];
    cnt.assign(locals, 0);
    for (uint64_t i = 0; i < e - b; ++i) cnt[ids[i]]++;
    for (std::size_t k = 0; k < plan.slots.size(); ++k) {
      Buffer<double>& out = acc.part[k][r];
      out.assign(locals, slot_identity(plan.slots[k].op));
      const FlatColumn& c = plan.flat_of(plan.slots[k].col);
      with_selected_reader(c, n, plan.sel, plan.fault_of(plan.slots[k].col),
                           [&](auto get) { accumulate(plan.slots[k], c, ids, b, e, out.data(), get); });
    }
  };
  bool need_ids = gpu_available();
  for (const auto& a : aggs) need_ids = need_ids || a.kind == AggKind::Std;
  for (const SpecPlan& p : plan.specs) need_ids = need_ids || p.exact;
  // Without per-row ids, keys numbered once go by hash partition: each
  // partition's partials then hold only its own groups.
  acc.partitions.resize(std::size_t{1} << gbkit::Numbering<uint64_t>::kPartitionBits);
  auto on_partition = [&](std::size_t p, const uint32_t* rows, const uint32_t* ids, uint64_t count, std::size_t locals) {
    accumulate_partition(plan, range_rows, rows, ids, count, locals, acc.partitions[p]);
  };
  acc.grouping = group_rows(plan.keys, n, on_range, need_ids, on_partition, plan.sel);
  if (!acc.grouping.by_partition) acc.partitions.clear();
  return acc;
}

// ---- merge: range partials per group, in range order -----------------------

struct Merged {
  Buffer<uint64_t> rows_of;            // per group: its rows
  std::vector<Buffer<double>> slots;   // per slot, per group

  double count_of(const SpecPlan& p, std::size_t g) const {
    return p.count == kRows ? static_cast<double>(rows_of[g]) : slots[p.count][g];
  }
};

Merged merge_partials(const GroupPlan& plan, Accumulated& acc) {
  const std::size_t groups = acc.grouping.groups();
  Merged m;
  if (acc.grouping.by_partition) {
    // Every group lives in one partition: its partials are put in place.
    m.rows_of.resize(groups);
    m.slots.resize(plan.slots.size());
    for (auto& s : m.slots) s.resize(groups);
    parallel_each(acc.partitions.size(), [&](std::size_t p) {
      const PartitionPartials& pp = acc.partitions[p];
      const uint32_t* to_group = acc.grouping.partition_groups[p].data();
      for (std::size_t l = 0; l < pp.rows.size(); ++l) m.rows_of[to_group[l]] = pp.rows[l];
      for (std::size_t k = 0; k < plan.slots.size(); ++k) {
        const double* src = pp.slots[k].data();
        double* dst = m.slots[k].data();
        for (std::size_t l = 0; l < pp.rows.size(); ++l) dst[to_group[l]] = src[l];
      }
    });
    acc.partitions.clear();
    return m;
  }
  m.rows_of.assign(groups, 0);
  m.slots.resize(plan.slots.size());
  for (std::size_t k = 0; k < plan.slots.size(); ++k) m.slots[k].assign(groups, slot_identity(plan.slots[k].op));
  if (acc.grouping.ids_are_groups) {
    // Partials are indexed by group id in every range: combined range after
    // range (the order merge_each gives), a run of groups per task.
    const std::size_t R = acc.grouping.ranges;
    parallel_for(groups, 1 << 14, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = 0; r < R; ++r) {
        const uint32_t* cnt = acc.row_part[r].data();
        for (std::size_t g = b; g < e; ++g) m.rows_of[g] += cnt[g];
        for (std::size_t k = 0; k < plan.slots.size(); ++k) {
          const double* src = acc.part[k][r].data();
          double* dst = m.slots[k].data();
          switch (plan.slots[k].op) {
            case SlotOp::Min:
              for (std::size_t g = b; g < e; ++g) dst[g] = std::fmin(dst[g], src[g]);
              break;
            case SlotOp::Max:
              for (std::size_t g = b; g < e; ++g) dst[g] = std::fmax(dst[g], src[g]);
              break;
            default:
              for (std::size_t g = b; g < e; ++g) dst[g] += src[g];
              break;
          }
        }
      }
    });
    acc.row_part.clear();
    acc.part.clear();
    return m;
  }
  acc.grouping.merge_each([&](uint32_t g, std::size_t r, uint32_t l) {
    m.rows_of[g] += acc.row_part[r][l];
    for (std::size_t k = 0; k < plan.slots.size(); ++k)
      m.slots[k][g] = slot_combine(plan.slots[k].op, m.slots[k][g], acc.part[k][r][l]);
  });
  acc.row_part.clear();
  acc.part.clear();
  return m;
}

// The first spec computing the same standard deviation as spec a (itself
// when none comes earlier).
std::size_t std_source(const GroupPlan& plan, const std::vector<AggSpec>& aggs, std::size_t a) {
  for (std::size_t o = 0; o < a; ++o)
    if (aggs[o].kind == AggKind::Std && plan.agg_idx[o] == plan.agg_idx[a] && plan.specs[o].skip == plan.specs[a].skip)
      return o;
  return a;
}

// Standard deviation: a second pass over the rows around each group's mean
// (AggState's spread of one part); per Std spec (only at its std_source) the
// group's deviations from its mean.
using Deviations = AggState::Deviations;

std::vector<Buffer<Deviations>> squared_deviations(const GroupPlan& plan, const std::vector<AggSpec>& aggs,
                                                   const gbkit::RangeGrouping& grouping, const Merged& m) {
  const std::size_t groups = grouping.groups();
  std::vector<Buffer<Deviations>> sq(aggs.size());
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    if (aggs[a].kind != AggKind::Std || std_source(plan, aggs, a) != a) continue;
    const SpecPlan& p = plan.specs[a];
    Buffer<double> mean(groups);
    for (std::size_t g = 0; g < groups; ++g) {
      AggState st;
      st.n = static_cast<uint64_t>(m.count_of(p, g));
      st.sum = m.slots[p.value][g];
      st.begin_spread();
      mean[g] = st.ref;
    }
    const FlatColumn& c = plan.flat_of(plan.agg_idx[a]);
    std::vector<Buffer<Deviations>> qpart(grouping.ranges);
    parallel_each(grouping.ranges, [&](std::size_t r) {
      const uint64_t b = grouping.range_begin(r), e = grouping.range_end(r);
      Buffer<Deviations>& q = qpart[r];
      q.assign(grouping.to_group[r].size(), Deviations{});
      const uint32_t* ids = grouping.local_id.data() + b;
      const uint32_t* tg = grouping.to_group[r].data();
      // The value pass has read these rows already: no fault is left to note.
      with_reader(c, plan.n, nullptr, [&](auto get) {
        for (uint64_t i = 0; i < e - b; ++i) {
          if (p.skip && !c.valid(b + i)) continue;
          q[ids[i]].add(get(b + i), mean[tg[ids[i]]]);
        }
      });
    });
    sq[a].assign(groups, Deviations{});
    grouping.merge_each([&](uint32_t g, std::size_t r, uint32_t l) { sq[a][g] += qpart[r][l]; });
  }
  return sq;
}

// The first exact spec over the same column and rows as spec a (itself when
// none comes earlier).
std::size_t exact_source(const GroupPlan& plan, std::size_t a) {
  for (std::size_t o = 0; o < a; ++o)
    if (plan.specs[o].exact && plan.agg_idx[o] == plan.agg_idx[a] && plan.specs[o].skip == plan.specs[a].skip)
      return o;
  return a;
}

// Integer sums: per exact spec (only at its exact_source) the groups' exact
// totals of the integers (a Decimal's unscaled values), range by range.
// Integer totals do not depend on the order they are added in.
std::vector<Buffer<DecimalTotal>> exact_totals(const GroupPlan& plan, const gbkit::RangeGrouping& grouping) {
  const std::size_t groups = grouping.groups();
  std::vector<Buffer<DecimalTotal>> tot(plan.specs.size());
  for (std::size_t a = 0; a < plan.specs.size(); ++a) {
    const SpecPlan& p = plan.specs[a];
    if (!p.exact || exact_source(plan, a) != a) continue;
    const FlatColumn& c = plan.flat_of(plan.agg_idx[a]);
    std::vector<Buffer<DecimalTotal>> part(grouping.ranges);
    parallel_each(grouping.ranges, [&](std::size_t r) {
      const uint64_t b = grouping.range_begin(r), e = grouping.range_end(r);
      Buffer<DecimalTotal>& q = part[r];
      q.assign(grouping.to_group[r].size(), 0);
      const uint32_t* ids = grouping.local_id.data() + b;
      if (plan.sel) {
        // Row r of the grouping is row sel[r] of the frame (no NULL flags).
        for (uint64_t i = 0; i < e - b; ++i) q[ids[i]] += c.i64(plan.sel[b + i]);
        return;
      }
      for (uint64_t i = 0; i < e - b; ++i)
        if (!p.skip || c.valid(b + i)) q[ids[i]] += c.i64(b + i);
    });
    tot[a].assign(groups, 0);
    grouping.merge_each([&](uint32_t g, std::size_t r, uint32_t l) { tot[a][g] += part[r][l]; });
  }
  return tot;
}

// ---- finalize: per-group results and the result frame -----------------------

struct SpecResult {
  Buffer<double> values;  // per group
  Buffer<uint8_t> valid;  // per group, only when some group has no valid row
};

// Every group's result, finished by AggState from the merged slots.
std::vector<SpecResult> finalize_specs(const GroupPlan& plan, const std::vector<AggSpec>& aggs, const Merged& m,
                                       const std::vector<Buffer<Deviations>>& sq,
                                       const std::vector<Buffer<DecimalTotal>>& exact, std::size_t groups) {
  std::vector<SpecResult> results(aggs.size());
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    const SpecPlan& p = plan.specs[a];
    const AggKind kind = aggs[a].kind;
    Buffer<double>& out = results[a].values;
    out.resize(groups);
    const std::size_t std_src = kind == AggKind::Std ? std_source(plan, aggs, a) : a;
    const Buffer<DecimalTotal>* totals = p.exact ? &exact[exact_source(plan, a)] : nullptr;
    const std::optional<unsigned> scale =
        p.exact ? exact_sum_scale(plan.flat_of(plan.agg_idx[a]).dtype(), kind) : std::nullopt;
    bool any_null = false;
    for (std::size_t g = 0; g < groups; ++g) {
      AggState st;
      st.n = static_cast<uint64_t>(m.count_of(p, g));
      if (p.value != kRows) {
        if (kind == AggKind::Min) st.min = m.slots[p.value][g];
        else if (kind == AggKind::Max) st.max = m.slots[p.value][g];
        else st.sum = m.slots[p.value][g];
      }
      if (p.min != kRows) st.min = m.slots[p.min][g];
      if (p.max != kRows) st.max = m.slots[p.max][g];
      if (totals) st.exact = (*totals)[g];
      if (kind == AggKind::Std) {
        st.begin_spread();
        st.set_deviations(sq[std_src][g]);
        st.end_spread();
      }
      const std::optional<double> v = st.finish(kind, scale);
      out[g] = v.value_or(0.0);
      any_null = any_null || !v;
    }
    if (any_null) {
      results[a].valid.resize(groups);
      for (std::size_t g = 0; g < groups; ++g) results[a].valid[g] = m.count_of(p, g) != 0 ? 1 : 0;
    }
  }
  return results;
}

// Large groups may reduce Sum/Min/Max on the GPU library, from their values
// in row order.
void reduce_large_groups_on_gpu(const GroupPlan& plan, const std::vector<AggSpec>& aggs, const Frame& frame,
                                const gbkit::RangeGrouping& grouping, const Merged& m,
                                std::vector<SpecResult>& results) {
  if (!gpu_available()) return;
  const std::size_t groups = grouping.groups();
  std::vector<std::size_t> gpu_specs;
  for (std::size_t a = 0; a < aggs.size(); ++a)
    if (gpu_reducible(aggs[a].kind, frame.schema->column_types[plan.agg_idx[a]])) gpu_specs.push_back(a);
  std::vector<uint32_t> big;
  for (std::size_t g = 0; g < groups && !gpu_specs.empty(); ++g)
    if (m.rows_of[g] >= kGroupGpuRows) big.push_back(static_cast<uint32_t>(g));
  if (big.empty()) return;
  Buffer<uint32_t> big_index(groups, UINT32_MAX);
  for (std::size_t i = 0; i < big.size(); ++i) big_index[big[i]] = static_cast<uint32_t>(i);
  std::vector<std::vector<uint32_t>> members(big.size());
  for (uint64_t r = 0; r < plan.n; ++r) {
    const uint32_t k = big_index[grouping.group_of(r)];
    if (k != UINT32_MAX) members[k].push_back(static_cast<uint32_t>(r));
  }
  parallel_each(big.size(), [&](std::size_t i) {
    Buffer<double> gathered;
    for (std::size_t a : gpu_specs) {
      const FlatColumn& c = plan.flat_of(plan.agg_idx[a]);
      gathered.clear();
      for (uint32_t r : members[i])
        if (!plan.specs[a].skip || c.valid(r)) gathered.push_back(cell_as_f64(c, r));
      if (gathered.size() == 0) continue;
      auto res = gpu_reduce_op(gathered.span(), gpu_kernel_for(aggs[a].kind));
      if (res.ok()) results[a].values[big[i]] = *res;
    }
  });
}

Result<Frame> assemble_result(const GroupPlan& plan, const Frame& frame, const std::vector<std::string>& group_cols,
                      const std::vector<AggSpec>& aggs, const gbkit::RangeGrouping& grouping,
                      const std::vector<SpecResult>& results) {
  const Schema& schema = *frame.schema;
  const std::size_t groups = grouping.groups();
  const std::size_t nkeys = plan.group_idx.size();
  std::vector<SchemaField> fields;
  std::vector<Column> cols(nkeys + aggs.size());
  std::vector<std::string> names;
  for (std::size_t k = 0; k < nkeys; ++k) {
    fields.push_back({group_cols[k], schema.column_types[plan.group_idx[k]]});
    names.push_back(group_cols[k]);
  }
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    fields.push_back({aggs[a].column, agg_result_type(aggs[a].kind)});
    names.push_back(aggs[a].column);
  }
  std::vector<std::optional<Result<Column>>> key_cols(nkeys);
  parallel_each(cols.size(), [&](std::size_t k) {
    if (k < nkeys) {
      // The key of each group is its first row's cell (NULL flag included).
      if (plan.sel) {
        Buffer<uint32_t> at(groups);
        for (std::size_t g = 0; g < groups; ++g) at[g] = plan.sel[grouping.first_row[g]];
        key_cols[k].emplace(take_column_u32(frame, plan.group_idx[k], at.span()));
        return;
      }
      key_cols[k].emplace(take_column_u32(frame, plan.group_idx[k], grouping.first_row.span()));
      return;
    }
    const std::size_t a = k - nkeys;
    Column c(fields[k].dtype);
    c.len = groups;
    c.data.resize(groups * 8);
    if (aggs[a].kind == AggKind::Count) {
      int64_t* d = c.values<int64_t>();
      for (std::size_t g = 0; g < groups; ++g) d[g] = static_cast<int64_t>(results[a].values[g]);
    } else {
      std::memcpy(c.data.data(), results[a].values.data(), groups * 8);
    }
    if (results[a].valid.size() == groups) c.validity.emplace(results[a].valid.data(), groups);
    cols[k] = std::move(c);
  });
  for (std::size_t k = 0; k < nkeys; ++k) {
    if (!key_cols[k]->ok()) return key_cols[k]->take_error();
    cols[k] = std::move(*key_cols[k]).value();
  }
  return single_block_frame(std::move(fields), std::move(cols), std::move(names), groups);
}

// The steps after planning, shared by both entry points.
Result<Frame> run_group_plan(GroupPlan& plan, const Frame& frame, const std::vector<std::string>& group_cols,
                             const std::vector<AggSpec>& aggs) {
  Accumulated acc = accumulate_ranges(plan, aggs);
  // A text value that is no number fails the call (Count reads none).
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    const TextFault& fault = *plan.fault_of(plan.agg_idx[a]);
    if (fault.any()) return fault.error(fmt::format("GroupBy: agg column '{}'", aggs[a].column));
  }
  const Merged merged = merge_partials(plan, acc);
  const std::size_t groups = acc.grouping.groups();
  const auto sq = squared_deviations(plan, aggs, acc.grouping, merged);
  const auto exact = exact_totals(plan, acc.grouping);
  std::vector<SpecResult> results = finalize_specs(plan, aggs, merged, sq, exact, groups);
  reduce_large_groups_on_gpu(plan, aggs, frame, acc.grouping, merged, results);
  return assemble_result(plan, frame, group_cols, aggs, acc.grouping, results);
}

}  // namespace

Frame empty_group_result(std::vector<SchemaField> key_fields, const std::vector<AggSpec>& aggs) {
  for (const AggSpec& a : aggs) key_fields.push_back({a.column, agg_result_type(a.kind)});
  Frame out;
  out.schema = std::make_shared<const Schema>(schema_from_fields(std::move(key_fields)));
  return out;
}

Result<Frame> group_by_aggregate(const Frame& frame, const std::vector<std::string>& group_cols,
                                 const std::vector<AggSpec>& aggs) {
  if (frame.total_rows == 0 && frame.schema->schemaless()) return empty_frame();
  SV_ASSIGN(GroupPlan plan, plan_group_by(frame, group_cols, aggs));
  if (frame.total_rows == 0) {
    // No rows, no groups: the result columns without rows.
    std::vector<SchemaField> keys;
    for (std::size_t k = 0; k < group_cols.size(); ++k)
      keys.push_back({group_cols[k], frame.schema->column_types[plan.group_idx[k]]});
    return empty_group_result(std::move(keys), aggs);
  }
  return run_group_plan(plan, frame, group_cols, aggs);
}

std::optional<Result<Frame>> group_by_selected(const Frame& frame, std::span<const uint8_t> mask,
                                               const std::vector<std::string>& group_cols,
                                               const std::vector<AggSpec>& aggs) {
  // The frame's columns are read where they lie (FlatColumn::in_place).
  const bool in_place = FlatColumn::equal_power_of_two_blocks(frame.blocks.size(),
                                                              [&](std::size_t k) { return frame.blocks[k].rows; });
  if (group_cols.size() != 1 || aggs.empty() || mask.size() != frame.total_rows || frame.total_rows == 0 ||
      frame.total_rows >= UINT32_MAX || gpu_available() || !in_place)
    return std::nullopt;
  const Schema& schema = *frame.schema;
  for (const auto& a : aggs)
    if (a.kind == AggKind::Std || a.kind == AggKind::Unknown) return std::nullopt;
  auto key = schema.find(group_cols[0]);
  if (!key || *key >= schema.column_types.size() || schema.column_types[*key].is_variable()) return std::nullopt;
  for (const auto& a : aggs) {
    auto i = schema.find(a.column);
    if (!i || *i >= schema.column_types.size()) return std::nullopt;
  }
  auto planned = plan_group_by(frame, group_cols, aggs);
  if (!planned.ok()) return std::nullopt;
  GroupPlan plan = std::move(planned).value();
  for (const FlatColumn& f : plan.flat)
    if (f.has_validity() || (!f.segmented() && frame.blocks.size() > 1)) return std::nullopt;

  // The kept rows' numbers, in order: counted per stretch, then written.
  constexpr uint64_t kStretch = uint64_t{1} << 16;
  const uint64_t total = frame.total_rows;
  const std::size_t stretches = static_cast<std::size_t>((total + kStretch - 1) / kStretch);
  std::vector<uint64_t> before(stretches + 1, 0);
  parallel_each(stretches, [&](std::size_t k) {
    const uint64_t b = k * kStretch, e = std::min(total, b + kStretch);
    uint64_t c = 0;
    for (uint64_t r = b; r < e; ++r) c += mask[r] != 0;
    before[k + 1] = c;
  });
  for (std::size_t k = 0; k < stretches; ++k) before[k + 1] += before[k];
  const uint64_t kept = before[stretches];
  if (kept == 0) return std::nullopt;
  Buffer<uint32_t> sel(reusable_block_bytes(kept * 4) / 4);
  parallel_each(stretches, [&](std::size_t k) {
    const uint64_t b = k * kStretch, e = std::min(total, b + kStretch);
    uint32_t* out = sel.data() + before[k];
    for (uint64_t r = b; r < e; ++r)
      if (mask[r]) *out++ = static_cast<uint32_t>(r);
  });
  plan.n = kept;
  plan.sel = sel.data();
  return run_group_plan(plan, frame, group_cols, aggs);
}

}  // namespace sorvan
