// melt: every input row becomes one output row per value column.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/compute/reshape/reshape.h"
#include "engine/compute/result_budget.h"
#include "engine/compute/take.h"
#include "engine/frame/frame_size.h"
#include "engine/base/huge_pages.h"

namespace sorvan {

namespace {

constexpr std::size_t kMeltGrain = 1 << 14;
// The longest text cell_text gives a number: an Int64's sign and 19 digits
// (its buffer's 24), a double's shortest round-trip form.
constexpr uint64_t kNumberTextBytes = 24;

bool numeric_value_type(ColumnType t) {
  return t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64 || t.tag == TypeTag::Boolean ||
         t.tag == TypeTag::Decimal;
}

// A Utf8 column of `n` rows whose row i is texts[i % texts.size()].
Result<Column> repeated_names(const std::vector<std::string>& texts, uint64_t n) {
  const uint64_t v = texts.size();
  uint64_t round = 0;
  for (const auto& t : texts) round += t.size();
  if (round != 0 && n / v > UINT32_MAX / round) return make_error(ErrorKind::Unsupported, "melt: the variable column exceeds 4 GiB");
  Column c(ColumnType::utf8());
  c.len = n;
  c.offsets.emplace();
  c.offsets->resize(n + 1);
  c.data.resize((n / v) * round);
  (*c.offsets)[0] = 0;
  Buffer<uint32_t> local(v + 1);
  local[0] = 0;
  for (uint64_t j = 0; j < v; ++j) local[j + 1] = static_cast<uint32_t>(local[j] + texts[j].size());
  uint32_t* off = c.offsets->data();
  uint8_t* d = c.data.data();
  parallel_for(n / v, kMeltGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const uint64_t base = r * round;
      for (uint64_t j = 0; j < v; ++j) {
        std::memcpy(d + base + local[j], texts[j].data(), texts[j].size());
        off[r * v + j + 1] = static_cast<uint32_t>(base + local[j + 1]);
      }
    }
  });
  return c;
}

// Every result column needs a name of its own: an id column named twice,
// or a variable or value column named like an id column or like each
// other, would shadow a column wherever columns are found by name.
Status check_melt_names(const std::vector<std::string>& id_vars, std::string_view var_name,
                        std::string_view value_name) {
  std::unordered_set<std::string_view> taken;
  std::vector<std::string_view> out_names(id_vars.begin(), id_vars.end());
  out_names.push_back(var_name);
  out_names.push_back(value_name);
  for (std::string_view name : out_names)
    if (!taken.insert(name).second)
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("melt: Failed to add column '{}': Column '{}' already exists.", name, name));
  return ok_status();
}

// The id columns of the result (schema positions id_pos): each of the n
// input rows repeated once per value column (V of them).
Result<std::vector<Column>> repeated_id_columns(const Frame& frame, const std::vector<std::size_t>& id_pos,
                                                uint64_t n, uint64_t V) {
  const uint64_t N = n * V;
  Buffer<uint64_t> positions(N);
  advise_huge_pages(positions.data(), N * 8);
  parallel_for(n, kMeltGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      for (uint64_t j = 0; j < V; ++j) positions[r * V + j] = r;
  });
  std::vector<std::optional<Result<Column>>> taken(id_pos.size());
  parallel_each(id_pos.size(), [&](std::size_t k) { taken[k].emplace(take_column(frame, id_pos[k], positions.span())); });
  std::vector<Column> cols;
  for (std::size_t k = 0; k < id_pos.size(); ++k) {
    if (!taken[k]->ok()) return taken[k]->take_error();
    cols.push_back(std::move(*taken[k]).value());
  }
  return cols;
}

// The text value column's cells (value has N = n * V rows and NULL flags when
// `nullable`): a chunk of input rows per task, the bytes of its cells first,
// then, once every chunk's start is known, the cells written in place.
Status melt_texts(const std::vector<FlatColumn>& src, uint64_t n, bool nullable, Column& value) {
  const uint64_t V = src.size(), N = n * V;
  auto valid_at = [&](uint64_t j, uint64_t r) { return r < src[j].len() && src[j].valid(r); };
  const std::size_t chunks = static_cast<std::size_t>((n + kMeltGrain - 1) / kMeltGrain);
  Buffer<uint64_t> at(chunks + 1);
  Buffer<uint8_t> chunk_null(chunks);
  // Cell (j, r) as text: a text column's bytes unless they need repair,
  // otherwise cell_text held in `tmp`.
  auto cell = [&](uint64_t j, uint64_t r, std::string& tmp) -> std::string_view {
    const FlatColumn& c = src[j];
    if (c.dtype().is_variable()) {
      const std::string_view t = c.text(r);
      if (utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) return t;
    }
    tmp = cell_text(c, r);
    return tmp;
  };
  parallel_each(chunks, [&](std::size_t k) {
    const uint64_t b = k * kMeltGrain, e = std::min<uint64_t>(n, b + kMeltGrain);
    std::string tmp;
    uint64_t bytes = 0;
    uint8_t nulls = 0;
    for (uint64_t r = b; r < e; ++r)
      for (uint64_t j = 0; j < V; ++j) {
        if (nullable && !valid_at(j, r)) {
          nulls = 1;
          continue;
        }
        bytes += cell(j, r, tmp).size();
      }
    at[k + 1] = bytes;
    chunk_null[k] = nulls;
  });
  at[0] = 0;
  for (std::size_t k = 0; k < chunks; ++k) at[k + 1] += at[k];
  if (at[chunks] > UINT32_MAX) return make_error(ErrorKind::Unsupported, "melt: the value column exceeds 4 GiB");
  value.offsets.emplace(N + 1);
  value.data.resize(at[chunks]);
  uint32_t* off = value.offsets->data();
  off[0] = 0;
  uint8_t* ov = nullable ? value.validity->data() : nullptr;
  parallel_each(chunks, [&](std::size_t k) {
    const uint64_t b = k * kMeltGrain, e = std::min<uint64_t>(n, b + kMeltGrain);
    std::string tmp;
    uint64_t pos = at[k];
    for (uint64_t r = b; r < e; ++r)
      for (uint64_t j = 0; j < V; ++j) {
        const bool ok = !nullable || valid_at(j, r);
        if (ov) ov[r * V + j] = ok;
        if (ok) {
          const std::string_view t = cell(j, r, tmp);
          if (!t.empty()) std::memcpy(value.data.data() + pos, t.data(), t.size());
          pos += t.size();
        }
        off[r * V + j + 1] = static_cast<uint32_t>(pos);
      }
  });
  if (value.validity && std::find(chunk_null.begin(), chunk_null.end(), 1) == chunk_null.end()) value.validity.reset();
  return ok_status();
}

// The value column: row r * V + j holds row r of value column j (src[j]),
// as a number when `numeric`, else as text; NULL flags only where some cell
// is NULL.
Result<Column> melt_values(const std::vector<FlatColumn>& src, uint64_t n, bool numeric) {
  const uint64_t V = src.size(), N = n * V;
  bool nullable = false;
  for (const auto& f : src) nullable = nullable || f.has_validity() || f.len() < n;
  auto valid_at = [&](uint64_t j, uint64_t r) { return r < src[j].len() && src[j].valid(r); };
  Column value(numeric ? ColumnType::float64() : ColumnType::utf8());
  value.len = N;
  if (nullable) value.validity.emplace(N);
  if (numeric) {
    value.data.resize(N * 8);
    double* o = value.values<double>();
    uint8_t* ov = nullable ? value.validity->data() : nullptr;
    parallel_for(n, kMeltGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r)
        for (uint64_t j = 0; j < V; ++j) {
          const bool ok = !nullable || valid_at(j, r);
          o[r * V + j] = ok ? cell_number(src[j], r) : 0.0;
          if (ov) ov[r * V + j] = ok;
        }
    });
  } else {
    SV_TRY(melt_texts(src, n, nullable, value));
  }
  if (value.validity) {
    bool all = true;
    for (uint64_t i = 0; i < N && all; ++i) all = (*value.validity)[i] != 0;
    if (all) value.validity.reset();
  }
  return value;
}

// What the result of melting n rows holds, column by column as melt lays it
// out: each id column repeated (its row bytes a row), the variable column (an
// offset a row and every value column's name once per input row), and the
// value column: a number (a NULL flag only when some value column has them),
// or a text of each value column's own bytes (a number as cell_text writes
// it, at most kNumberTextBytes).
uint64_t melt_result_bytes(const Frame& frame, const std::vector<std::size_t>& id_pos,
                           const std::vector<std::string>& value_vars, const std::vector<std::size_t>& value_pos,
                           uint64_t n, bool numeric) {
  const uint64_t V = value_vars.size(), N = saturating_product(n, V);
  uint64_t per_row = row_bytes(ColumnType::utf8(), false);
  for (std::size_t p : id_pos) per_row = saturating_sum(per_row, column_row_bytes(frame, p));
  bool flags = false;
  for (std::size_t p : value_pos) flags = flags || column_has_flags(frame, p);
  per_row = saturating_sum(per_row, row_bytes(numeric ? ColumnType::float64() : ColumnType::utf8(), flags));
  uint64_t bytes = saturating_product(N, per_row);
  for (std::size_t j = 0; j < V; ++j) {
    uint64_t cell = value_vars[j].size();  // its name in the variable column
    if (!numeric) {
      const ColumnType t = frame.schema->column_types[value_pos[j]];
      cell += t.is_variable() ? column_row_bytes(frame, value_pos[j]) - row_bytes(t, column_has_flags(frame, value_pos[j]))
                              : kNumberTextBytes;
    }
    bytes = saturating_sum(bytes, saturating_product(n, cell));
  }
  return bytes;
}

}  // namespace

Result<Frame> melt(const Frame& frame, const std::vector<std::string>& id_vars,
                   const std::vector<std::string>& value_vars, std::string_view var_name,
                   std::string_view value_name) {
  if (value_vars.empty() || frame.total_rows == 0) return empty_frame();
  SV_TRY(check_melt_names(id_vars, var_name, value_name));
  const Schema& schema = *frame.schema;
  auto position = [&](const std::string& name) -> Result<std::size_t> {
    auto i = schema.find(name);
    if (!i || *i >= schema.column_types.size())
      return make_error(ErrorKind::NotFound, fmt::format("melt: column '{}' not found", name));
    return *i;
  };
  std::vector<std::size_t> id_pos, value_pos;
  for (const auto& n : id_vars) {
    SV_ASSIGN(std::size_t p, position(n));
    id_pos.push_back(p);
  }
  bool numeric = true;
  for (const auto& n : value_vars) {
    SV_ASSIGN(std::size_t p, position(n));
    value_pos.push_back(p);
    numeric = numeric && numeric_value_type(schema.column_types[p]);
  }
  const uint64_t n = frame.total_rows;
  const uint64_t V = value_vars.size();
  if (n > UINT64_MAX / V / 8) return make_error(ErrorKind::InvalidInput, "melt: too many result rows");
  const uint64_t N = n * V;
  if (auto st = check_result_budget(N, melt_result_bytes(frame, id_pos, value_vars, value_pos, n, numeric)); !st)
    return make_error(ErrorKind::InvalidInput, fmt::format("melt: {}", st.error()));

  std::vector<SchemaField> fields;
  std::vector<std::string> names;
  std::vector<Column> cols;
  if (!id_pos.empty()) {
    SV_ASSIGN(cols, repeated_id_columns(frame, id_pos, n, V));
    for (std::size_t k = 0; k < id_pos.size(); ++k) {
      fields.push_back({id_vars[k], schema.column_types[id_pos[k]]});
      names.push_back(id_vars[k]);
    }
  }
  SV_ASSIGN(Column var_col, repeated_names(value_vars, N));
  cols.push_back(std::move(var_col));
  fields.push_back({std::string(var_name), ColumnType::utf8()});
  names.emplace_back(var_name);

  std::vector<FlatColumn> src(V);
  parallel_each(V, [&](std::size_t j) { src[j] = FlatColumn::of(frame, value_pos[j]); });
  SV_ASSIGN(Column value, melt_values(src, n, numeric));
  cols.push_back(std::move(value));
  fields.push_back({std::string(value_name), numeric ? ColumnType::float64() : ColumnType::utf8()});
  names.emplace_back(value_name);

  return single_block_frame(std::move(fields), std::move(cols), std::move(names), N);
}

}  // namespace sorvan
