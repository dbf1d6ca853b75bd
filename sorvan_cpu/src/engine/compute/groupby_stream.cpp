#include "engine/compute/groupby_stream.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/parallel.h"
#include "engine/compute/groupby.h"
#include "engine/compute/groupby_chunked.h"
#include "engine/compute/hash_kit.h"
#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"
#include "engine/io/mapped_file.h"

namespace sorvan {

std::string key_text(ColumnType type, uint64_t slot) {
  switch (type.tag) {
    case TypeTag::Float64: {
      double d;
      std::memcpy(&d, &slot, 8);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      if (d == 0) d = 0.0;
      char buf[400];
      auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, res.ptr);
    }
    case TypeTag::Boolean: return slot ? "true" : "false";
    case TypeTag::Decimal: {
      std::string s = format_decimal(static_cast<int64_t>(slot), type.scale);
      if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
      }
      if (s == "-0") s = "0";
      return s;
    }
    default: return fmt::format("{}", static_cast<int64_t>(slot));
  }
}

namespace {

// Calls f(get) with get(row) -> the numeric reading of a cell.
template <class F>
void with_values(const Column& c, F&& f) {
  const uint8_t* raw = c.data.data();
  switch (c.dtype.tag) {
    case TypeTag::Float64:
      return f([raw](uint64_t r) {
        double v;
        std::memcpy(&v, raw + r * 8, 8);
        return v;
      });
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp:
      return f([raw](uint64_t r) {
        int64_t v;
        std::memcpy(&v, raw + r * 8, 8);
        return static_cast<double>(v);
      });
    case TypeTag::Decimal: {
      const double div = std::pow(10.0, c.dtype.scale);
      return f([raw, div](uint64_t r) {
        int64_t v;
        std::memcpy(&v, raw + r * 8, 8);
        return static_cast<double>(v) / div;
      });
    }
    case TypeTag::Boolean: return f([raw](uint64_t r) { return static_cast<double>(raw[r]); });
    case TypeTag::Utf8:
    case TypeTag::Json: return f([&c](uint64_t r) { return text_as_f64(c.text(r)); });
  }
}

// One row group grouped on its own: its rows' local group ids by first
// appearance, each local group's first row, and per value column the local
// groups' stats.
struct LocalGroups {
  Frame rows;  // the row group's needed columns
  KeyNumbering num;
  std::vector<Buffer<GroupStats>> stats;  // per value column
};

struct Request {
  std::vector<std::string> needed;       // distinct column names, group columns first
  std::vector<ColumnType> types;         // per needed column
  std::vector<std::size_t> footer_at;    // per needed column
  std::vector<std::size_t> key_at;       // per group column: needed index
  std::vector<std::size_t> value_cols;   // distinct needed indexes aggregated
  std::vector<std::size_t> value_of;     // per spec: index into value_cols
  std::vector<uint8_t> spread;           // per value column: a Std needs the squared deviations
};

// One fixed-width key column without NULLs: the row group numbered in one
// pass over one table (the window's row groups already run in parallel).
bool number_single_fixed_key(const Request& q, LocalGroups& lg) {
  if (q.key_at.size() != 1) return false;
  const Column& c = lg.rows.blocks[0].columns[q.key_at[0]];
  if (c.validity || c.dtype.is_variable() || c.dtype.is_boolean()) return false;
  const uint64_t n = lg.rows.total_rows;
  if (n >= UINT32_MAX || c.data.size() < n * 8) return false;
  const bool is_float = c.dtype.tag == TypeTag::Float64;
  const uint8_t* raw = c.data.data();
  gbkit::KeyTable<uint64_t> table(std::min<uint64_t>(n / 4 + 16, 1 << 16));
  lg.num.id_of_row.resize(n);
  lg.num.first_row.clear();
  uint32_t* ids = lg.num.id_of_row.data();
  auto key_of = [&](uint64_t r) {
    uint64_t v;
    std::memcpy(&v, raw + r * 8, 8);
    if (is_float) {
      double d;
      std::memcpy(&d, &v, 8);
      if (std::isnan(d)) return uint64_t{0x7ff8000000000000ULL};
      if (d == 0) return uint64_t{0};
    }
    return v;
  };
  gbkit::batched_rows<uint64_t>(
      0, n, key_of, [](uint64_t v) { return gbkit::mix64(v); }, [&](uint64_t h) { table.prefetch(h); },
      [&](uint64_t r, uint64_t key, uint64_t h) {
        const std::size_t before = table.size();
        const uint32_t id = table.find_or_insert(h, key, [](uint64_t a, uint64_t b) { return a == b; });
        if (table.size() != before) lg.num.first_row.push_back(static_cast<uint32_t>(r));
        ids[r] = id;
      });
  return true;
}

Status aggregate_local(const Request& q, LocalGroups& lg) {
  if (!number_single_fixed_key(q, lg)) { SV_ASSIGN(lg.num, number_group_keys(lg.rows, q.key_at)); }
  const std::size_t groups = lg.num.first_row.size();
  const uint32_t* ids = lg.num.id_of_row.data();
  const uint64_t n = lg.rows.total_rows;
  lg.stats.resize(q.value_cols.size());
  for (std::size_t v = 0; v < q.value_cols.size(); ++v) {
    const Column& c = lg.rows.blocks[0].columns[q.value_cols[v]];
    Buffer<GroupStats>& st = lg.stats[v];
    st.assign(groups, GroupStats{});
    const uint8_t* valid = c.validity ? c.validity->data() : nullptr;
    with_values(c, [&](auto get) {
      GroupStats* s = st.data();
      if (!valid) {
        for (uint64_t r = 0; r < n; ++r) s[ids[r]].add(get(r));
      } else {
        for (uint64_t r = 0; r < n; ++r)
          if (valid[r]) s[ids[r]].add(get(r));
      }
      if (!q.spread[v]) return;
      // Deviations from each group's first mean.
      for (std::size_t g = 0; g < groups; ++g) s[g].ref = s[g].n ? s[g].sum / static_cast<double>(s[g].n) : 0.0;
      for (uint64_t r = 0; r < n; ++r) {
        if (valid && !valid[r]) continue;
        GroupStats& g = s[ids[r]];
        const double d = get(r) - g.ref;
        g.dev += d;
        g.sq += d * d;
      }
    });
  }
  return ok_status();
}

// The running groups of the whole file. A group's key is a tuple of two
// words per group column: an exact code (a text's id among the column's
// texts) and a flag telling a value (1) from NULL (0).
class Groups {
 public:
  explicit Groups(const Request& q) : q_(q), words_per_(2 * q.key_at.size()), texts_(q.key_at.size()), stats_(q.value_cols.size()) {
    for (std::size_t k = 0; k < q.key_at.size(); ++k)
      if (q.types[q.key_at[k]].is_variable()) texts_[k].emplace(1024);
  }

  std::size_t size() const { return table_.size(); }

  // Folds one row group's groups in, in their order.
  void fold(const LocalGroups& lg) {
    const std::size_t W = words_per_;
    const VastaBlock& b = lg.rows.blocks[0];
    const std::size_t locals = lg.num.first_row.size();
    // Room for every local group being new, so nothing grows group by group.
    words_.reserve(words_.size() + (locals + 1) * W);
    for (auto& s : stats_) s.reserve(s.size() + locals);
    for (std::size_t l = 0; l < locals; ++l) {
      const uint32_t r = lg.num.first_row[l];
      const uint32_t cand = static_cast<uint32_t>(table_.size());
      const std::size_t at = words_.size();
      words_.resize(at + W);
      uint64_t h = 0x243f6a8885a308d3ULL;
      for (std::size_t k = 0; k < q_.key_at.size(); ++k) {
        const Column& c = b.columns[q_.key_at[k]];
        uint64_t code = 0, flag = 0;
        if (c.is_valid(r)) {
          flag = 1;
          code = texts_[k] ? intern(k, c.text(r)) : fixed_code(c, r);
        }
        words_[at + 2 * k] = code;
        words_[at + 2 * k + 1] = flag;
        h = gbkit::mix64(h ^ code) + 0x9e3779b97f4a7c15ULL;
        h = gbkit::mix64(h ^ flag) + 0x9e3779b97f4a7c15ULL;
      }
      const uint32_t id = table_.find_or_insert(h, cand, [&](uint32_t x, uint32_t y) {
        return std::memcmp(words_.data() + std::size_t{x} * W, words_.data() + std::size_t{y} * W, W * 8) == 0;
      });
      if (id != cand) {
        words_.resize(at);
      } else {
        for (auto& s : stats_) s.push_back(GroupStats{});
      }
      for (std::size_t v = 0; v < stats_.size(); ++v) stats_[v][id].fold(lg.stats[v][l], q_.spread[v]);
    }
  }

  Result<Frame> result(const std::vector<std::string>& group_cols, const std::vector<AggSpec>& aggs) const {
    const std::size_t groups = table_.size();
    const std::size_t W = words_per_;
    std::vector<SchemaField> fields;
    std::vector<Column> cols;
    for (std::size_t k = 0; k < q_.key_at.size(); ++k) {
      const ColumnType t = q_.types[q_.key_at[k]];
      Column c(ColumnType::utf8());
      c.len = groups;
      Buffer<uint32_t> offs;
      offs.reserve(groups + 1);
      offs.push_back(0);
      ByteBuffer valid;
      bool any_null = false;
      valid.resize(groups);
      for (std::size_t g = 0; g < groups; ++g) {
        const uint64_t code = words_[g * W + 2 * k], flag = words_[g * W + 2 * k + 1];
        valid[g] = static_cast<uint8_t>(flag);
        if (!flag) {
          any_null = true;
        } else if (texts_[k]) {
          append_bytes(c.data, texts_[k]->key(static_cast<uint32_t>(code)));
        } else {
          append_bytes(c.data, key_text(t, code));
        }
        if (c.data.size() > UINT32_MAX)
          return make_error(ErrorKind::Unsupported, fmt::format("group texts of '{}' exceed 4 GiB", group_cols[k]));
        offs.push_back(static_cast<uint32_t>(c.data.size()));
      }
      c.offsets.emplace(std::move(offs));
      if (any_null) c.validity.emplace(std::move(valid));
      fields.push_back({group_cols[k], c.dtype});
      cols.push_back(std::move(c));
    }
    for (std::size_t a = 0; a < aggs.size(); ++a) {
      const Buffer<GroupStats>& st = stats_[q_.value_of[a]];
      const AggKind kind = aggs[a].kind;
      Column c(kind == AggKind::Count ? ColumnType::int64() : ColumnType::float64());
      c.len = groups;
      c.data.resize(groups * 8);
      bool any_null = false;
      for (std::size_t g = 0; g < groups; ++g) {
        const GroupStats& s = st[g];
        if (kind == AggKind::Count) {
          const int64_t v = static_cast<int64_t>(s.n);
          std::memcpy(c.data.data() + g * 8, &v, 8);
          continue;
        }
        const double n = static_cast<double>(s.n);
        double v = 0.0;
        switch (kind) {
          case AggKind::Sum: v = s.sum; break;
          case AggKind::Mean: v = s.sum / n; break;
          case AggKind::Min: v = s.min; break;
          case AggKind::Max: v = s.max; break;
          case AggKind::Std: v = s.sample_std(); break;
          default: break;
        }
        if (s.n == 0) {
          v = 0.0;
          any_null = true;
        }
        std::memcpy(c.data.data() + g * 8, &v, 8);
      }
      if (any_null) {
        ByteBuffer valid(groups);
        for (std::size_t g = 0; g < groups; ++g) valid[g] = st[g].n != 0;
        c.validity.emplace(std::move(valid));
      }
      fields.push_back({aggs[a].column, c.dtype});
      cols.push_back(std::move(c));
    }
    Frame out;
    out.schema = std::make_shared<const VastaSchema>(schema_from_fields(fields));
    VastaBlock block;
    for (const auto& f : fields) block.column_names.push_back(f.name);
    block.columns = std::move(cols);
    block.rows = groups;
    out.total_rows = groups;
    out.blocks.push_back(std::move(block));
    return out;
  }

 private:
  static uint64_t fixed_code(const Column& c, uint64_t r) {
    if (c.dtype.is_boolean()) return c.data[r] != 0;
    uint64_t bits;
    std::memcpy(&bits, c.data.data() + r * 8, 8);
    if (c.dtype.tag == TypeTag::Float64) {
      double d;
      std::memcpy(&d, &bits, 8);
      if (std::isnan(d)) return 0x7ff8000000000000ULL;
      if (d == 0) return 0;
    }
    return bits;
  }

  uint64_t intern(std::size_t k, std::string_view s) {
    auto& t = *texts_[k];
    const uint64_t h = gbkit::hash_bytes(s);
    const int64_t found = t.find(h, s, [](std::string_view a, std::string_view b) { return gbkit::bytes_equal(a, b); });
    if (found >= 0) return static_cast<uint64_t>(found);
    const std::string& kept = arena_.emplace_back(s);
    return t.find_or_insert(h, std::string_view(kept),
                            [](std::string_view a, std::string_view b) { return gbkit::bytes_equal(a, b); });
  }

  const Request& q_;
  std::size_t words_per_;
  Buffer<uint64_t> words_;
  gbkit::KeyTable<uint32_t> table_{1024};
  std::vector<std::optional<gbkit::KeyTable<std::string_view>>> texts_;
  std::deque<std::string> arena_;
  std::vector<Buffer<GroupStats>> stats_;
};

}  // namespace

Result<Frame> streaming_group_by(const std::string& path, const std::vector<std::string>& group_cols,
                                 const std::vector<AggSpec>& aggs) {
  if (group_cols.empty()) return make_error("Streaming GroupBy: at least one group column is required");
  if (aggs.empty()) return make_error("Streaming GroupBy: at least one aggregation is required");
  auto map = MappedFile::open(path);
  if (!map) return make_error(map.error_kind(), fmt::format("Cannot open '{}': {}", path, map.error()));
  SV_ASSIGN(SrvnFile file, open_srvn_bytes(map->data(), map->size()));
  file.map = std::move(map).value();
  if (file.total_rows == 0) return empty_frame();

  Request q;
  auto need = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < q.needed.size(); ++i)
      if (q.needed[i] == name) return i;
    std::size_t at = 0;
    while (at < file.columns.size() && !(file.columns[at].name_valid && file.columns[at].name == name)) ++at;
    if (at == file.columns.size())
      return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found in .srvn file '{}'", name, path));
    auto type = type_from_code(file.columns[at].type_code);
    if (!type)
      return make_error(ErrorKind::Corrupt,
                        fmt::format("Unknown type code {} for column '{}'", file.columns[at].type_code, name));
    q.needed.push_back(name);
    q.types.push_back(*type);
    q.footer_at.push_back(at);
    return q.needed.size() - 1;
  };
  for (const auto& g : group_cols) {
    SV_ASSIGN(std::size_t i, need(g));
    q.key_at.push_back(i);
  }
  for (const auto& a : aggs) {
    SV_ASSIGN(std::size_t i, need(a.column));
    std::size_t v = std::find(q.value_cols.begin(), q.value_cols.end(), i) - q.value_cols.begin();
    if (v == q.value_cols.size()) {
      q.value_cols.push_back(i);
      q.spread.push_back(0);
    }
    if (a.kind == AggKind::Std) q.spread[v] = 1;
    q.value_of.push_back(v);
  }

  SV_ASSIGN(std::vector<GroupRef> rgs, index_srvn_groups(file));
  std::vector<SchemaField> fields;
  for (std::size_t i = 0; i < q.needed.size(); ++i) fields.push_back({q.needed[i], q.types[i]});
  const SchemaPtr schema = std::make_shared<const VastaSchema>(schema_from_fields(std::move(fields)));

  Groups groups(q);
  const std::size_t window = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t ncols = q.needed.size();
  for (std::size_t w0 = 0; w0 < rgs.size(); w0 += window) {
    const std::size_t w1 = std::min(rgs.size(), w0 + window);
    const std::size_t tasks = (w1 - w0) * ncols;
    std::vector<Column> cols(tasks);
    std::vector<Status> status(tasks);
    parallel_each(tasks, [&](std::size_t t) {
      const GroupRef& g = rgs[w0 + t / ncols];
      const std::size_t c = t % ncols;
      if (g.rows == 0) return;
      auto col = decode_srvn_chunk(g.chunks[q.footer_at[c]], q.types[c], g.rows, q.needed[c]);
      if (col.ok()) cols[t] = std::move(col).value();
      else status[t] = col.take_error();
    });
    for (std::size_t t = 0; t < tasks; ++t)
      if (!status[t].ok())
        return make_error(status[t].error_kind(), fmt::format("row group {}: {}", w0 + t / ncols, status[t].error()));
    std::vector<LocalGroups> local(w1 - w0);
    std::vector<Status> agg_status(w1 - w0);
    parallel_each(w1 - w0, [&](std::size_t i) {
      const GroupRef& g = rgs[w0 + i];
      if (g.rows == 0) return;
      LocalGroups& lg = local[i];
      lg.rows.schema = schema;
      VastaBlock b;
      b.rows = g.rows;
      b.column_names = q.needed;
      for (std::size_t c = 0; c < ncols; ++c) b.columns.push_back(std::move(cols[i * ncols + c]));
      lg.rows.total_rows = g.rows;
      lg.rows.blocks.push_back(std::move(b));
      agg_status[i] = aggregate_local(q, lg);
    });
    for (auto& st : agg_status)
      if (!st.ok()) return st.take_error();
    for (auto& lg : local)
      if (lg.rows.total_rows > 0) groups.fold(lg);
  }
  if (groups.size() == 0) return empty_frame();
  return groups.result(group_cols, aggs);
}

}  // namespace sorvan
