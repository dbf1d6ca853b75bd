#include "engine/compute/groupby.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "engine/compute/hash_kit.h"
#include "engine/base/parallel.h"
#include "engine/gpu/loader.h"

namespace sorvan {

using gbkit::FlatColumn;

namespace {

constexpr uint64_t kCanonicalNaN = 0x7ff8000000000000ULL;

// The exact key code of a fixed-width cell.
uint64_t fixed_code(const FlatColumn& c, uint64_t r) {
  switch (c.dtype().tag) {
    case TypeTag::Float64: {
      double d = c.f64(r);
      if (std::isnan(d)) return kCanonicalNaN;
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return bits;
    }
    case TypeTag::Boolean: return c.byte(r) != 0 ? 1 : 0;
    default: return static_cast<uint64_t>(c.i64(r));
  }
}

struct U64Eq {
  bool operator()(uint64_t a, uint64_t b) const { return a == b; }
};
struct TextEq {
  bool operator()(std::string_view a, std::string_view b) const { return gbkit::bytes_equal(a, b); }
};

uint64_t text_hash(std::string_view s) { return gbkit::hash_bytes(s); }

// Groups the rows by the tuple of key columns; `on_range` as for
// gbkit::group_ranges.
template <class OnRange>
gbkit::RangeGrouping group_rows(const std::vector<const FlatColumn*>& keys, uint64_t n, OnRange&& on_range,
                                bool keep_ids) {
  if (keys.size() == 1) {
    const FlatColumn& c = *keys[0];
    if (c.dtype().is_variable())
      return gbkit::group_ranges<std::string_view>(
          n, [&](uint64_t r) { return c.text(r); }, text_hash, TextEq{}, on_range, keep_ids);
    auto mix = [](uint64_t v) { return gbkit::mix64(v); };
    switch (c.dtype().tag) {
      case TypeTag::Float64:
      case TypeTag::Boolean:
        return gbkit::group_ranges<uint64_t>(n, [&](uint64_t r) { return fixed_code(c, r); }, mix, U64Eq{}, on_range, keep_ids);
      default:
        if (c.raw_size() >= n * 8) {
          const uint8_t* raw = c.raw();
          return gbkit::group_ranges<uint64_t>(
              n,
              [raw](uint64_t r) {
                uint64_t v;
                std::memcpy(&v, raw + r * 8, 8);
                return v;
              },
              mix, U64Eq{}, on_range, keep_ids);
        }
        return gbkit::group_ranges<uint64_t>(n, [&](uint64_t r) { return fixed_code(c, r); }, mix, U64Eq{}, on_range, keep_ids);
    }
  }
  // Several columns: each becomes an exact code per row (text columns their
  // group id), then the code tuples are grouped; a tuple is compared column
  // by column, never as joined text.
  std::vector<Buffer<uint64_t>> codes(keys.size());
  auto nothing = [](std::size_t, uint64_t, uint64_t, const uint32_t*, std::size_t) {};
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const FlatColumn& c = *keys[k];
    Buffer<uint64_t>& out = codes[k];
    out.resize(n);
    if (c.dtype().is_variable()) {
      auto num = gbkit::group_ranges<std::string_view>(
          n, [&](uint64_t r) { return c.text(r); }, text_hash, TextEq{}, nothing);
      parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) out[r] = num.group_of(r);
      });
    } else {
      parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) out[r] = fixed_code(c, r);
      });
    }
  }
  Buffer<uint64_t> row_hash(n);
  parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      uint64_t h = 0x243f6a8885a308d3ULL;
      for (auto& c : codes) h = gbkit::mix64(h ^ c[r]) + 0x9e3779b97f4a7c15ULL;
      row_hash[r] = h;
    }
  });
  auto eq = [&](uint32_t a, uint32_t b) {
    for (auto& c : codes)
      if (c[a] != c[b]) return false;
    return true;
  };
  return gbkit::group_ranges<uint32_t>(
      n, [](uint64_t r) { return static_cast<uint32_t>(r); }, [&](uint32_t r) { return row_hash[r]; }, eq, on_range, keep_ids);
}

double cell_as_f64(const FlatColumn& c, uint64_t r) {
  switch (c.dtype().tag) {
    case TypeTag::Float64: return c.f64(r);
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp: return static_cast<double>(c.i64(r));
    case TypeTag::Decimal: return static_cast<double>(c.i64(r)) / std::pow(10.0, c.dtype().scale);
    case TypeTag::Boolean: return static_cast<double>(c.byte(r));
    case TypeTag::Utf8:
    case TypeTag::Json: return text_as_f64(c.text(r));
  }
  return 0.0;
}

bool gpu_reducible(AggKind k, ColumnType t) {
  if (k != AggKind::Sum && k != AggKind::Min && k != AggKind::Max) return false;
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

// The value of `src` at each group's first row, as a new column.
Column gather_first(const FlatColumn& src, const Buffer<uint32_t>& first_row) {
  const std::size_t g = first_row.size();
  Column out(src.dtype());
  out.len = g;
  if (src.dtype().is_variable()) {
    out.offsets.emplace();
    out.offsets->reserve(g + 1);
    out.offsets->push_back(0);
    uint64_t total = 0;
    for (std::size_t i = 0; i < g; ++i) {
      std::string_view t = src.text(first_row[i]);
      total += t.size();
      if (total > UINT32_MAX) total = UINT32_MAX;  // cannot happen for keys read from one block
      append_bytes(out.data, t.substr(0, total - out.offsets->back()));
      out.offsets->push_back(static_cast<uint32_t>(total));
    }
  } else if (src.dtype().is_boolean()) {
    out.data.resize(g);
    for (std::size_t i = 0; i < g; ++i) out.data[i] = src.byte(first_row[i]);
  } else {
    out.data.resize(g * 8);
    int64_t* d = out.values<int64_t>();
    for (std::size_t i = 0; i < g; ++i) d[i] = src.i64(first_row[i]);
  }
  return out;
}

// Calls f(get) with get(row) -> the numeric reading of a cell of c, the
// common column types read straight from their slots.
template <class F>
void with_reader(const FlatColumn& c, uint64_t n, F&& f) {
  const uint8_t* raw = c.raw();
  const bool whole = c.raw_size() >= n * 8;
  switch (c.dtype().tag) {
    case TypeTag::Float64:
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
      if (whole)
        return f([raw](uint64_t r) {
          int64_t v;
          std::memcpy(&v, raw + r * 8, 8);
          return static_cast<double>(v);
        });
      break;
    case TypeTag::Decimal: {
      const double div = std::pow(10.0, c.dtype().scale);
      return f([&c, div](uint64_t r) { return static_cast<double>(c.i64(r)) / div; });
    }
    default: break;
  }
  f([&c](uint64_t r) { return cell_as_f64(c, r); });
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

}  // namespace

double text_as_f64(std::string_view t) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (t.empty()) return 0.0;
  if (t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '+' || t.front() == '-') return 0.0;
  }
  double v = 0.0;
  auto res = fast_float::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return 0.0;
  return v;
}

Result<Frame> group_by_aggregate(const Frame& frame, const std::vector<std::string>& group_cols,
                                 const std::vector<AggSpec>& aggs) {
  if (frame.total_rows == 0) return empty_frame();
  if (group_cols.empty()) return make_error("GroupBy: at least one group column must be specified.");
  if (aggs.empty()) return make_error("GroupBy: at least one aggregation spec must be specified.");
  const VastaSchema& schema = *frame.schema;
  std::vector<std::size_t> group_idx, agg_idx;
  for (const auto& name : group_cols) {
    auto i = schema.find(name);
    if (!i || *i >= schema.column_types.size())
      return make_error(fmt::format("GroupBy: group column '{}' not found", name));
    group_idx.push_back(*i);
  }
  for (const auto& a : aggs) {
    auto i = schema.find(a.column);
    if (!i || *i >= schema.column_types.size())
      return make_error(fmt::format("GroupBy: agg column '{}' not found", a.column));
    agg_idx.push_back(*i);
  }
  if (frame.total_rows >= UINT32_MAX)
    return make_error("GroupBy: frames of 4294967295 rows or more are not supported");
  const uint64_t n = frame.total_rows;

  // One flattened view per distinct column.
  std::vector<std::size_t> needed(group_idx);
  needed.insert(needed.end(), agg_idx.begin(), agg_idx.end());
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  std::vector<FlatColumn> flat(needed.size());
  parallel_each(needed.size(), [&](std::size_t k) { flat[k] = FlatColumn::of(frame, needed[k]); });
  auto flat_of = [&](std::size_t idx) -> const FlatColumn& {
    return flat[std::lower_bound(needed.begin(), needed.end(), idx) - needed.begin()];
  };
  for (auto& f : flat)
    if (f.len() < n) return make_error("GroupBy: a column holds fewer rows than the frame");

  std::vector<const FlatColumn*> keys;
  for (auto i : group_idx) keys.push_back(&flat_of(i));

  // The passes each spec needs, each once: a spec skips NULL rows only when
  // asked and its column has NULL flags.
  std::vector<Slot> slots;
  auto slot_of = [&](std::size_t col, SlotOp op, bool skip) -> std::size_t {
    for (std::size_t k = 0; k < slots.size(); ++k)
      if (slots[k].col == col && slots[k].op == op && slots[k].skip == skip) return k;
    slots.push_back({col, op, skip});
    return slots.size() - 1;
  };
  constexpr std::size_t kRows = SIZE_MAX;  // the group's row count
  struct Plan {
    bool skip = false;
    std::size_t value = kRows;  // Sum / Min / Max slot
    std::size_t count = kRows;  // Valid slot, or kRows
  };
  std::vector<Plan> plans(aggs.size());
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    Plan& p = plans[a];
    p.skip = aggs[a].skip_null && flat_of(agg_idx[a]).has_validity();
    if (p.skip) p.count = slot_of(agg_idx[a], SlotOp::Valid, true);
    switch (aggs[a].kind) {
      case AggKind::Sum:
      case AggKind::Mean:
      case AggKind::Std: p.value = slot_of(agg_idx[a], SlotOp::Sum, p.skip); break;
      case AggKind::Min: p.value = slot_of(agg_idx[a], SlotOp::Min, p.skip); break;
      case AggKind::Max: p.value = slot_of(agg_idx[a], SlotOp::Max, p.skip); break;
      default: break;
    }
  }

  // One pass: each range numbers its keys and accumulates its rows per key.
  uint64_t range_rows = 1;
  std::size_t ranges = 0;
  gbkit::RangeGrouping::plan(n, range_rows, ranges);
  std::vector<Buffer<uint32_t>> row_part(ranges);
  std::vector<std::vector<Buffer<double>>> part(slots.size(), std::vector<Buffer<double>>(ranges));
  auto on_range = [&](std::size_t r, uint64_t b, uint64_t e, const uint32_t* ids, std::size_t locals) {
    Buffer<uint32_t>& cnt = row_part[r];
    cnt.assign(locals, 0);
    for (uint64_t i = 0; i < e - b; ++i) cnt[ids[i]]++;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      Buffer<double>& acc = part[k][r];
      acc.assign(locals, slot_identity(slots[k].op));
      const FlatColumn& c = flat_of(slots[k].col);
      with_reader(c, n, [&](auto get) { accumulate(slots[k], c, ids, b, e, acc.data(), get); });
    }
  };
  bool need_ids = gpu_available();
  for (const auto& a : aggs) need_ids = need_ids || a.kind == AggKind::Std;
  gbkit::RangeGrouping grouping = group_rows(keys, n, on_range, need_ids);
  const std::size_t groups = grouping.groups();

  // Range partials merged per group in range order.
  Buffer<uint64_t> rows_of(groups, 0);
  std::vector<Buffer<double>> merged(slots.size());
  for (std::size_t k = 0; k < slots.size(); ++k) merged[k].assign(groups, slot_identity(slots[k].op));
  grouping.merge_each([&](uint32_t g, std::size_t r, uint32_t l) {
    rows_of[g] += row_part[r][l];
    for (std::size_t k = 0; k < slots.size(); ++k) merged[k][g] = slot_combine(slots[k].op, merged[k][g], part[k][r][l]);
  });
  row_part.clear();
  part.clear();
  auto count_of = [&](const Plan& p, std::size_t g) -> double {
    return p.count == kRows ? static_cast<double>(rows_of[g]) : merged[p.count][g];
  };

  // Standard deviation: a second pass over the rows around each group's mean.
  std::vector<Buffer<double>> sq(aggs.size());
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    if (aggs[a].kind != AggKind::Std) continue;
    std::size_t same = a;
    for (std::size_t o = 0; o < a; ++o)
      if (aggs[o].kind == AggKind::Std && agg_idx[o] == agg_idx[a] && plans[o].skip == plans[a].skip) same = o;
    if (same != a) continue;
    const Plan& p = plans[a];
    Buffer<double> mean(groups);
    for (std::size_t g = 0; g < groups; ++g) mean[g] = merged[p.value][g] / count_of(p, g);
    const FlatColumn& c = flat_of(agg_idx[a]);
    std::vector<Buffer<double>> qpart(ranges);
    parallel_each(ranges, [&](std::size_t r) {
      const uint64_t b = grouping.range_begin(r), e = grouping.range_end(r);
      Buffer<double>& q = qpart[r];
      q.assign(grouping.to_group[r].size(), -0.0);
      const uint32_t* ids = grouping.local_id.data() + b;
      const uint32_t* tg = grouping.to_group[r].data();
      with_reader(c, n, [&](auto get) {
        for (uint64_t i = 0; i < e - b; ++i) {
          if (p.skip && !c.valid(b + i)) continue;
          const double d = get(b + i) - mean[tg[ids[i]]];
          q[ids[i]] += d * d;
        }
      });
    });
    sq[a].assign(groups, -0.0);
    grouping.merge_each([&](uint32_t g, std::size_t r, uint32_t l) { sq[a][g] += qpart[r][l]; });
  }

  // Per-group results, spec-major so each output column is contiguous.
  std::vector<Buffer<double>> results(aggs.size());
  std::vector<Buffer<uint8_t>> result_valid(aggs.size());
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    const Plan& p = plans[a];
    const AggKind kind = aggs[a].kind;
    Buffer<double>& out = results[a];
    out.resize(groups);
    std::size_t std_src = a;
    for (std::size_t o = 0; o < a && kind == AggKind::Std; ++o)
      if (aggs[o].kind == AggKind::Std && agg_idx[o] == agg_idx[a] && plans[o].skip == p.skip && std_src == a) std_src = o;
    bool any_null = false;
    for (std::size_t g = 0; g < groups; ++g) {
      const double cnt = count_of(p, g);
      switch (kind) {
        case AggKind::Count: out[g] = cnt; continue;
        case AggKind::Sum:
        case AggKind::Min:
        case AggKind::Max: out[g] = merged[p.value][g]; break;
        case AggKind::Mean: out[g] = merged[p.value][g] / cnt; break;
        case AggKind::Std: out[g] = cnt <= 1 ? 0.0 : std::sqrt(sq[std_src][g] / (cnt - 1)); break;
        default: out[g] = 0.0; break;
      }
      if (cnt == 0) { out[g] = 0.0; any_null = true; }
    }
    if (any_null) {
      result_valid[a].resize(groups);
      for (std::size_t g = 0; g < groups; ++g) result_valid[a][g] = count_of(p, g) != 0 ? 1 : 0;
    }
  }

  // Large groups may reduce Sum/Min/Max on the GPU library, from their values
  // in row order.
  if (gpu_available()) {
    std::vector<std::size_t> gpu_specs;
    for (std::size_t a = 0; a < aggs.size(); ++a)
      if (gpu_reducible(aggs[a].kind, schema.column_types[agg_idx[a]])) gpu_specs.push_back(a);
    std::vector<uint32_t> big;
    for (std::size_t g = 0; g < groups && !gpu_specs.empty(); ++g)
      if (rows_of[g] >= kGroupGpuRows) big.push_back(static_cast<uint32_t>(g));
    if (!big.empty()) {
      Buffer<uint32_t> big_index(groups, UINT32_MAX);
      for (std::size_t i = 0; i < big.size(); ++i) big_index[big[i]] = static_cast<uint32_t>(i);
      std::vector<std::vector<uint32_t>> members(big.size());
      for (uint64_t r = 0; r < n; ++r) {
        const uint32_t k = big_index[grouping.group_of(r)];
        if (k != UINT32_MAX) members[k].push_back(static_cast<uint32_t>(r));
      }
      parallel_each(big.size(), [&](std::size_t i) {
        Buffer<double> gathered;
        for (std::size_t a : gpu_specs) {
          const FlatColumn& c = flat_of(agg_idx[a]);
          gathered.clear();
          for (uint32_t r : members[i])
            if (!plans[a].skip || c.valid(r)) gathered.push_back(cell_as_f64(c, r));
          if (gathered.size() == 0) continue;
          auto res = gpu_reduce_op(gathered.span(), gpu_kernel_for(aggs[a].kind));
          if (res.ok()) results[a][big[i]] = *res;
        }
      });
    }
  }

  // Assemble the single result block.
  std::vector<SchemaField> fields;
  std::vector<Column> cols(group_idx.size() + aggs.size());
  std::vector<std::string> names;
  for (std::size_t k = 0; k < group_idx.size(); ++k) {
    fields.push_back({group_cols[k], schema.column_types[group_idx[k]]});
    names.push_back(group_cols[k]);
  }
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    ColumnType t = aggs[a].kind == AggKind::Count ? ColumnType::int64() : ColumnType::float64();
    fields.push_back({aggs[a].column, t});
    names.push_back(aggs[a].column);
  }
  parallel_each(cols.size(), [&](std::size_t k) {
    if (k < group_idx.size()) {
      cols[k] = gather_first(*keys[k], grouping.first_row);
      return;
    }
    const std::size_t a = k - group_idx.size();
    Column c(fields[k].dtype);
    c.len = groups;
    c.data.resize(groups * 8);
    if (aggs[a].kind == AggKind::Count) {
      int64_t* d = c.values<int64_t>();
      for (std::size_t g = 0; g < groups; ++g) d[g] = static_cast<int64_t>(results[a][g]);
    } else {
      std::memcpy(c.data.data(), results[a].data(), groups * 8);
    }
    if (result_valid[a].size() == groups) c.validity.emplace(result_valid[a].data(), groups);
    cols[k] = std::move(c);
  });
  Frame out;
  out.schema = std::make_shared<const VastaSchema>(schema_from_fields(std::move(fields)));
  VastaBlock block;
  block.columns = std::move(cols);
  block.column_names = std::move(names);
  block.rows = groups;
  out.total_rows = groups;
  out.blocks.push_back(std::move(block));
  return out;
}

Frame shape_group_result(Frame grouped, const std::unordered_map<std::string, std::string>& first,
                         const std::unordered_map<std::string, std::string>& second) {
  std::vector<std::string> names = grouped.schema->column_names;
  for (auto& n : names) {
    if (auto it = first.find(n); it != first.end()) n = it->second;
    else if (auto it2 = second.find(n); it2 != second.end()) n = it2->second;
  }
  VastaSchema s;
  s.column_names = names;
  s.column_types = grouped.schema->column_types;
  grouped.schema = std::make_shared<const VastaSchema>(std::move(s));
  uint64_t total = 0;
  for (auto& b : grouped.blocks) {
    b.column_names = names;
    total += b.rows;
  }
  grouped.total_rows = total;
  return grouped;
}

}  // namespace sorvan
