#include "engine/compute/groupby.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "engine/compute/groupby_kit.h"
#include "engine/core/parallel.h"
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
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Per-row ids of one text column, numbered by first appearance.
gbkit::Numbering<std::string_view> number_text(const FlatColumn& c, uint64_t n) {
  return gbkit::number_keys<std::string_view>(
      n, [&](uint64_t r) { return c.text(r); }, [](std::string_view s) { return gbkit::hash_bytes(s); },
      TextEq{});
}

gbkit::Numbering<uint64_t> number_fixed(const FlatColumn& c, uint64_t n) {
  return gbkit::number_keys<uint64_t>(
      n, [&](uint64_t r) { return fixed_code(c, r); }, [](uint64_t v) { return gbkit::mix64(v); }, U64Eq{});
}

// Row ids and first rows of the groups.
struct Grouping {
  Buffer<uint32_t> id_of_row;
  Buffer<uint32_t> first_row;
};

Grouping group_rows(const std::vector<const FlatColumn*>& keys, uint64_t n) {
  Grouping g;
  if (keys.size() == 1) {
    const FlatColumn& c = *keys[0];
    if (c.dtype().is_variable()) {
      auto num = number_text(c, n);
      g.id_of_row = std::move(num.id_of_row);
      g.first_row = std::move(num.first_row);
    } else {
      auto num = number_fixed(c, n);
      g.id_of_row = std::move(num.id_of_row);
      g.first_row = std::move(num.first_row);
    }
    return g;
  }
  // Several columns: each becomes a dense code per row, then the code tuples
  // are numbered; a tuple is compared column by column, never as joined text.
  std::vector<Buffer<uint64_t>> codes(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const FlatColumn& c = *keys[k];
    Buffer<uint64_t>& out = codes[k];
    out.resize(n);
    if (c.dtype().is_variable()) {
      auto num = number_text(c, n);
      parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) out[r] = num.id_of_row[r];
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
  auto num = gbkit::number_keys<uint32_t>(
      n, [](uint64_t r) { return static_cast<uint32_t>(r); }, [&](uint32_t r) { return row_hash[r]; }, eq);
  g.id_of_row = std::move(num.id_of_row);
  g.first_row = std::move(num.first_row);
  return g;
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

double reduce_cpu(AggKind kind, const double* v, const uint32_t* rows, uint64_t n) {
  switch (kind) {
    case AggKind::Sum:
    case AggKind::Mean: {
      double s = -0.0;
      for (uint64_t i = 0; i < n; ++i) s += v[rows[i]];
      return kind == AggKind::Sum ? s : s / static_cast<double>(n);
    }
    case AggKind::Min: {
      double m = std::numeric_limits<double>::infinity();
      for (uint64_t i = 0; i < n; ++i) m = std::fmin(m, v[rows[i]]);
      return m;
    }
    case AggKind::Max: {
      double m = -std::numeric_limits<double>::infinity();
      for (uint64_t i = 0; i < n; ++i) m = std::fmax(m, v[rows[i]]);
      return m;
    }
    case AggKind::Count: return static_cast<double>(n);
    case AggKind::Std: {
      if (n <= 1) return 0.0;
      double s = -0.0;
      for (uint64_t i = 0; i < n; ++i) s += v[rows[i]];
      const double m = s / static_cast<double>(n);
      double q = -0.0;
      for (uint64_t i = 0; i < n; ++i) {
        double d = v[rows[i]] - m;
        q += d * d;
      }
      return std::sqrt(q / static_cast<double>(n - 1));
    }
    case AggKind::Unknown: break;
  }
  return 0.0;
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
  Grouping grouping = group_rows(keys, n);
  const std::size_t groups = grouping.first_row.size();
  gbkit::GroupRows members = gbkit::rows_by_group(grouping.id_of_row, groups);
  grouping.id_of_row = Buffer<uint32_t>();

  // Numeric readings of every aggregated column (each once).
  std::vector<std::size_t> agg_distinct(agg_idx);
  std::sort(agg_distinct.begin(), agg_distinct.end());
  agg_distinct.erase(std::unique(agg_distinct.begin(), agg_distinct.end()), agg_distinct.end());
  std::vector<Buffer<double>> values(agg_distinct.size());
  for (std::size_t k = 0; k < agg_distinct.size(); ++k) {
    bool needs_values = false;
    for (std::size_t a = 0; a < aggs.size(); ++a)
      needs_values = needs_values || (agg_idx[a] == agg_distinct[k] && aggs[a].kind != AggKind::Count);
    if (!needs_values) continue;
    const FlatColumn& c = flat_of(agg_distinct[k]);
    values[k].resize(n);
    double* out = values[k].data();
    if (c.dtype().tag == TypeTag::Float64 && c.raw_size() >= n * 8) {
      std::memcpy(out, c.raw(), n * 8);
    } else if (c.dtype().tag == TypeTag::Decimal) {
      const double div = std::pow(10.0, c.dtype().scale);
      parallel_for(n, 1 << 15, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) out[r] = static_cast<double>(c.i64(r)) / div;
      });
    } else {
      parallel_for(n, 1 << 15, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) out[r] = cell_as_f64(c, r);
      });
    }
  }
  std::vector<const double*> spec_values(aggs.size(), nullptr);
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    std::size_t k = std::lower_bound(agg_distinct.begin(), agg_distinct.end(), agg_idx[a]) - agg_distinct.begin();
    spec_values[a] = values[k].data();
  }

  // Per-group results, spec-major so each output column is contiguous.
  std::vector<Buffer<double>> results(aggs.size());
  for (auto& r : results) r.resize(groups);
  const bool gpu = gpu_available();
  parallel_for(groups, 64, [&](std::size_t gb, std::size_t ge) {
    Buffer<double> gathered;
    for (std::size_t g = gb; g < ge; ++g) {
      const uint32_t* rows = members.rows.data() + members.starts[g];
      const uint64_t cnt = members.starts[g + 1] - members.starts[g];
      for (std::size_t a = 0; a < aggs.size(); ++a) {
        const AggKind kind = aggs[a].kind;
        if (kind == AggKind::Count) { results[a][g] = static_cast<double>(cnt); continue; }
        const double* v = spec_values[a];
        if (gpu && cnt >= kGroupGpuRows && gpu_reducible(kind, schema.column_types[agg_idx[a]])) {
          gathered.resize(cnt);
          for (uint64_t i = 0; i < cnt; ++i) gathered[i] = v[rows[i]];
          auto r = gpu_reduce_op(gathered.span(), gpu_kernel_for(kind));
          if (r.ok()) { results[a][g] = *r; continue; }
        }
        results[a][g] = reduce_cpu(kind, v, rows, cnt);
      }
    }
  });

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
