// pivot_table. The direct road (few keys, every aggregation but Std): the rows
// are cut into the group-by's ranges; each range numbers its index keys and
// column keys in small dictionaries (one probe per key cell, no pair hashing)
// and adds every value straight into a dense (index x column) table of cells.
// The ranges' dictionaries are then merged in range order (so keys keep their
// first appearance) and their tables summed into one, cell by cell in range
// order, which gives the same sums as the group-by. The general road (many
// keys, Std, exact sums of integer columns, or blocks whose columns do not
// line up) numbers
// every row's keys, aggregates the values per cell number t * U + u with the
// hash group-by and scatters the cells into the wide frame.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/agg_state.h"
#include "engine/compute/functions/decimal.h"
#include "engine/compute/groupby.h"
#include "engine/compute/groupby_text.h"
#include "engine/compute/hash_kit.h"
#include "engine/compute/reshape/reshape.h"
#include "engine/compute/result_budget.h"
#include "engine/compute/take.h"
#include "engine/frame/schema.h"

namespace sorvan {

namespace {

// Result cells allowed in one pivot (2 GiB of values).
constexpr uint64_t kMaxCells = uint64_t{1} << 28;
constexpr uint64_t kNaNCode = 0x7ff8000000000000ULL;

// The bytes a result cell takes: its Float64 value and its NULL flag.
constexpr uint64_t kPivotCellBytes = sizeof(double) + 1;

// Refuses a pivot of T index keys and U column keys past kMaxCells, or whose
// result (T rows of the index column, schema column ii of `frame`, and of U
// columns of cells) would pass the memory budget.
Status check_pivot_cells(const Frame& frame, std::size_t ii, uint64_t T, uint64_t U) {
  const uint64_t cells = saturating_product(T, U);
  if (cells > kMaxCells)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("pivot_table: {} index keys x {} column keys exceed {} cells", T, U, kMaxCells));
  const uint64_t index_bytes = saturating_product(T, column_row_bytes(frame, ii));
  const uint64_t cell_bytes = saturating_product(cells, kPivotCellBytes);
  const uint64_t bytes = index_bytes > UINT64_MAX - cell_bytes ? UINT64_MAX : index_bytes + cell_bytes;
  if (auto st = check_result_budget(T, bytes); !st)
    return make_error(ErrorKind::InvalidInput, fmt::format("pivot_table: {}", st.error()));
  return ok_status();
}

// The key of one cell of a key column, equal exactly when the group-by
// groups two cells together.
struct CellKey {
  uint64_t code = 0;
  std::string_view text;
  uint8_t null = 0;
};

CellKey key_of(const FlatColumn& c, uint64_t r) {
  CellKey k;
  if (!c.valid(r)) { k.null = 1; return k; }
  switch (c.dtype().tag) {
    case TypeTag::Utf8:
    case TypeTag::Json: k.text = c.text(r); break;
    case TypeTag::Float64: {
      double d = c.f64(r);
      if (std::isnan(d)) { k.code = kNaNCode; break; }
      if (d == 0) d = 0.0;
      std::memcpy(&k.code, &d, 8);
      break;
    }
    case TypeTag::Boolean: k.code = c.byte(r) != 0; break;
    default: k.code = static_cast<uint64_t>(c.i64(r)); break;
  }
  return k;
}

// Groups of the rows of `c` by key: group_of(row) numbers the keys by first
// appearance, first_row holds each key's first row.
gbkit::RangeGrouping number_cells(const FlatColumn& c, uint64_t n) {
  auto nothing = [](std::size_t, uint64_t, uint64_t, const uint32_t*, std::size_t) {};
  return gbkit::group_ranges<CellKey>(
      n, [&](uint64_t r) { return key_of(c, r); },
      [](const CellKey& k) {
        uint64_t h = gbkit::mix64(k.code ^ (uint64_t{k.null} << 63));
        return k.text.empty() ? h : gbkit::mix64(h ^ gbkit::hash_bytes(k.text));
      },
      [](const CellKey& a, const CellKey& b) {
        return a.null == b.null && a.code == b.code && gbkit::bytes_equal(a.text, b.text);
      },
      nothing);
}

// The start of a pivot's result: the index column (each index key's first
// row) and, after it, one Float64 column per column key, named by the key's
// text ("null" for the NULL key); only the index column is filled here.
struct PivotHead {
  std::vector<std::string> names;
  std::vector<SchemaField> fields;
  std::vector<Column> cols;
};

Result<PivotHead> pivot_head(const Frame& frame, std::size_t ii, std::size_t ci, std::string_view index,
                             std::span<const uint32_t> index_rows, std::span<const uint32_t> key_rows) {
  PivotHead head;
  head.cols.resize(1 + key_rows.size());
  SV_ASSIGN(head.cols[0], take_column_u32(frame, ii, index_rows));
  head.names.emplace_back(index);
  head.fields.push_back({std::string(index), frame.schema->column_types[ii]});
  SV_ASSIGN(Column keys, take_column_u32(frame, ci, key_rows));
  SV_ASSIGN(Frame key_frame, frame_from_block(make_block({"k"}, {std::move(keys)})));
  const FlatColumn key_col = FlatColumn::of(key_frame, 0);
  // Two columns of one name would shadow each other wherever columns are
  // found by name: the index name taken by a key, or two keys of one text
  // (the NULL key and the text "null").
  std::unordered_set<std::string> taken{std::string(index)};
  for (uint64_t u = 0; u < key_rows.size(); ++u) {
    std::string name = key_col.valid(u) ? cell_text(key_col, u) : "null";
    if (!taken.insert(name).second)
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("pivot_table: Failed to add column '{}': Column '{}' already exists.", name, name));
    head.fields.push_back({name, ColumnType::float64()});
    head.names.push_back(std::move(name));
  }
  return head;
}

// The message head of a values column holding text that is no number.
std::string values_column_head(std::string_view values) {
  return fmt::format("pivot_table: values column '{}'", values);
}

// A text values column read as numbers, its NULL flags kept; the first text
// that is no number fails it.
Result<Column> text_values_as_numbers(const Frame& frame, std::size_t vi, std::string_view values) {
  const FlatColumn c = FlatColumn::of(frame, vi);
  const uint64_t n = frame.total_rows;
  if (c.len() < n) return make_error(ErrorKind::Corrupt, "pivot_table: a column holds fewer rows than the frame");
  Column out(ColumnType::float64());
  out.len = n;
  out.data.resize(n * 8);
  double* d = out.values<double>();
  TextFault fault;
  parallel_for(n, 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      d[r] = 0.0;
      if (!c.valid(r)) continue;
      const std::string_view t = c.text(r);
      if (const std::optional<double> v = text_number(t)) d[r] = *v;
      else fault.note(r, t);
    }
  });
  if (fault.any()) return fault.error(values_column_head(values));
  if (c.has_validity()) {
    out.validity.emplace(n);
    uint8_t* valid = out.validity->data();
    parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) valid[r] = c.valid(r);
    });
  }
  return out;
}

// The general road: any key counts, every aggregation. The caller has
// checked the frame (rows, the three columns, the aggregation).
Result<Frame> pivot_by_group_by(const Frame& frame, std::string_view index, std::string_view columns,
                                std::string_view values, AggKind agg) {
  const Schema& schema = *frame.schema;
  const std::size_t ii = *schema.find(index), ci = *schema.find(columns), vi = *schema.find(values);
  const uint64_t n = frame.total_rows;

  // Every row's index key and columns key numbered by first appearance.
  const FlatColumn idx_col = FlatColumn::of(frame, ii);
  const FlatColumn key_col = FlatColumn::of(frame, ci);
  if (idx_col.len() < n || key_col.len() < n)
    return make_error(ErrorKind::Corrupt, "pivot_table: a column holds fewer rows than the frame");
  gbkit::RangeGrouping rows_of, cols_of;
  parallel_each(2, [&](std::size_t k) { (k == 0 ? rows_of : cols_of) = number_cells(k == 0 ? idx_col : key_col, n); });
  const uint64_t T = rows_of.groups(), U = cols_of.groups();
  SV_TRY(check_pivot_cells(frame, ii, T, U));

  // The hash group-by aggregates the values per cell, keyed by the cell's
  // number t * U + u (one Int64 key).
  Column cell(ColumnType::int64());
  cell.len = n;
  cell.data.resize(n * 8);
  int64_t* cd = cell.values<int64_t>();
  parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      cd[r] = static_cast<int64_t>(uint64_t{rows_of.group_of(r)} * U + cols_of.group_of(r));
  });
  // Text values are read as numbers here, once (Count reads none).
  const bool text_values = schema.column_types[vi].is_variable() && agg != AggKind::Count;
  SV_ASSIGN(Column value, text_values ? text_values_as_numbers(frame, vi, values) : merged_column_at(frame, vi));
  if (value.len != n) return make_error(ErrorKind::Corrupt, "pivot_table: a column holds fewer rows than the frame");
  SV_ASSIGN(Frame cells, frame_from_block(make_block({"cell", "value"}, {std::move(cell), std::move(value)})));
  SV_ASSIGN(Frame pairs, group_by_aggregate(cells, {"cell"}, {AggSpec{"value", agg}}));
  if (pairs.blocks.size() != 1 || pairs.blocks[0].columns.size() != 2)
    return make_error(ErrorKind::Internal, "pivot_table: unexpected group-by result");
  const Column& cell_of = pairs.blocks[0].columns[0];
  const Column& agg_col = pairs.blocks[0].columns[1];
  const uint64_t m = pairs.total_rows;

  SV_ASSIGN(PivotHead head, pivot_head(frame, ii, ci, index, rows_of.first_row.span(), cols_of.first_row.span()));
  std::vector<Column>& cols = head.cols;
  // Every cell starts NULL; each pair fills its own cell.
  parallel_each(U, [&](std::size_t u) {
    Column& c = cols[1 + u];
    c.dtype = ColumnType::float64();
    c.len = T;
    c.data.assign(T * 8, 0);
    c.validity.emplace(T, uint8_t{0});
  });
  const bool count = agg_col.dtype.tag == TypeTag::Int64;
  parallel_for(m, 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t g = b; g < e; ++g) {
      const uint64_t code = static_cast<uint64_t>(cell_of.value_at<int64_t>(g));
      Column& c = cols[1 + code % U];
      const uint64_t t = code / U;
      const double v = count ? static_cast<double>(agg_col.value_at<int64_t>(g)) : agg_col.value_at<double>(g);
      std::memcpy(c.data.data() + t * 8, &v, 8);
      (*c.validity)[t] = agg_col.is_valid(g) ? 1 : 0;
      if (!(*c.validity)[t]) std::memset(c.data.data() + t * 8, 0, 8);
    }
  });
  parallel_each(U, [&](std::size_t u) {
    Column& c = cols[1 + u];
    bool all = true;
    for (uint64_t t = 0; t < T && all; ++t) all = (*c.validity)[t] != 0;
    if (all) c.validity.reset();
  });

  return single_block_frame(std::move(head.fields), std::move(cols), std::move(head.names), T);
}


// ---- the direct road --------------------------------------------------------

// Cells one range may hold in its dense table before the pivot takes the
// general road (16 MiB of cells per range).
constexpr uint64_t kRangeCells = uint64_t{1} << 20;
// Rows numbered at a time before their values are added.
constexpr uint64_t kChunkRows = 2048;
constexpr uint32_t kNone = UINT32_MAX;

// A key column holds either texts or codes, so one of them alone is hashed.
inline uint64_t key_hash(const CellKey& k) {
  if (k.null) return 0x6a09e667f3bcc909ULL;
  return k.text.empty() ? gbkit::mix64(k.code) : gbkit::hash_bytes(k.text);
}

// Keys numbered by first appearance, with the frame row each first appears on.
struct KeyDict {
  std::vector<uint32_t> table;  // id + 1, 0 = empty
  uint64_t mask = 0;
  std::vector<CellKey> keys;
  std::vector<uint64_t> hashes;
  std::vector<uint32_t> first_row;

  KeyDict() : table(64, 0), mask(63) {}

  inline uint32_t id_of(const CellKey& k, uint64_t h, uint64_t row) {
    for (uint64_t s = h & mask;; s = (s + 1) & mask) {
      const uint32_t e = table[s];
      if (e == 0) break;
      const CellKey& o = keys[e - 1];
      if (hashes[e - 1] == h && o.null == k.null && o.code == k.code && gbkit::bytes_equal(o.text, k.text)) return e - 1;
    }
    const uint32_t id = static_cast<uint32_t>(keys.size());
    keys.push_back(k);
    hashes.push_back(h);
    first_row.push_back(static_cast<uint32_t>(row));
    if (keys.size() * 2 > table.size()) {
      table.assign(table.size() * 2, 0);
      mask = table.size() - 1;
      for (uint32_t i = 0; i < keys.size(); ++i) {
        uint64_t s = hashes[i] & mask;
        while (table[s] != 0) s = (s + 1) & mask;
        table[s] = i + 1;
      }
    } else {
      uint64_t s = h & mask;
      while (table[s] != 0) s = (s + 1) & mask;
      table[s] = id + 1;
    }
    return id;
  }
  uint32_t size() const { return static_cast<uint32_t>(keys.size()); }
};

// The ids of rows [b, e) of block column c (frame row of b: row0) into out.
void number_keys(const Column& c, uint64_t b, uint64_t e, uint64_t row0, KeyDict& d, uint32_t* out) {
  const uint8_t* valid = c.validity ? c.validity->data() : nullptr;
  const uint8_t* data = c.data.data();
  auto each = [&](auto&& key_at) {
    for (uint64_t r = b; r < e; ++r) {
      CellKey k;
      if (valid && !valid[r]) k.null = 1;
      else key_at(r, k);
      out[r - b] = d.id_of(k, key_hash(k), row0 + (r - b));
    }
  };
  switch (c.dtype.tag) {
    case TypeTag::Utf8:
    case TypeTag::Json: {
      const uint32_t* o = c.offsets->data();
      const uint64_t size = c.data.size();
      each([&](uint64_t r, CellKey& k) {
        const uint32_t x = o[r], y = o[r + 1];
        if (y >= x && y <= size) k.text = std::string_view(reinterpret_cast<const char*>(data) + x, y - x);
      });
      break;
    }
    case TypeTag::Float64:
      each([&](uint64_t r, CellKey& k) {
        double v;
        std::memcpy(&v, data + r * 8, 8);
        if (std::isnan(v)) { k.code = kNaNCode; return; }
        if (v == 0) v = 0.0;
        std::memcpy(&k.code, &v, 8);
      });
      break;
    case TypeTag::Boolean: each([&](uint64_t r, CellKey& k) { k.code = data[r] != 0; }); break;
    default:
      if (!valid) {
        // 64-bit integer keys without NULLs: the common case, with a one-key cache.
        uint64_t last = 0;
        uint32_t last_id = kNone;
        for (uint64_t r = b; r < e; ++r) {
          uint64_t v;
          std::memcpy(&v, data + r * 8, 8);
          if (v != last || last_id == kNone) {
            CellKey k;
            k.code = v;
            last = v;
            last_id = d.id_of(k, key_hash(k), row0 + (r - b));
          }
          out[r - b] = last_id;
        }
        break;
      }
      each([&](uint64_t r, CellKey& k) { std::memcpy(&k.code, data + r * 8, 8); });
      break;
  }
}

// One cell of a dense table: the running aggregate, the rows it covers and
// how many of them hold a value.
struct Cell {
  double v;
  uint32_t rows;
  uint32_t valid;
};

// A cell's result, finished by AggState; nullopt (NULL) for a cell without
// rows, or without values unless counted.
template <AggKind A>
std::optional<double> cell_result(const Cell& s) {
  if (s.rows == 0) return std::nullopt;
  AggState st;
  st.n = s.valid;
  if constexpr (A == AggKind::Min) st.min = s.v;
  else if constexpr (A == AggKind::Max) st.max = s.v;
  else st.sum = s.v;
  return st.finish(A);
}

double cell_identity(AggKind agg) {
  switch (agg) {
    case AggKind::Min: return std::numeric_limits<double>::infinity();
    case AggKind::Max: return -std::numeric_limits<double>::infinity();
    default: return -0.0;
  }
}

// Adds values into cells: Sum / Mean add, Min / Max keep the extreme (NaN
// left out as in the group-by), Count only counts.
template <AggKind A>
inline void fold(double& acc, double x) {
  if constexpr (A == AggKind::Min) acc = std::fmin(acc, x);
  else if constexpr (A == AggKind::Max) acc = std::fmax(acc, x);
  else if constexpr (A == AggKind::Sum || A == AggKind::Mean) acc += x;
}

template <AggKind A, class Get>
void add_values(Cell* cells, uint32_t width, const uint32_t* t, const uint32_t* u, uint64_t m,
                const uint8_t* valid, Get&& get) {
  if (valid) {
    for (uint64_t i = 0; i < m; ++i) {
      Cell& c = cells[uint64_t{t[i]} * width + u[i]];
      ++c.rows;
      if (!valid[i]) continue;
      ++c.valid;
      if constexpr (A != AggKind::Count) fold<A>(c.v, get(i));
    }
  } else {
    for (uint64_t i = 0; i < m; ++i) {
      Cell& c = cells[uint64_t{t[i]} * width + u[i]];
      ++c.rows;
      ++c.valid;
      if constexpr (A != AggKind::Count) fold<A>(c.v, get(i));
    }
  }
}

// Values of rows [b, e) of block column c into the cells of rows t, u. A
// text that is no number counts as 0.0 and is noted in `fault` as frame
// row row0 + its block row.
template <AggKind A>
void add_block_values(const Column& c, uint64_t b, uint64_t e, Cell* cells, uint32_t width, const uint32_t* t,
                      const uint32_t* u, TextFault& fault, uint64_t row0) {
  const uint8_t* valid = c.validity ? c.validity->data() + b : nullptr;
  const uint8_t* data = c.data.data();
  const uint64_t m = e - b;
  switch (c.dtype.tag) {
    case TypeTag::Float64:
      add_values<A>(cells, width, t, u, m, valid, [&](uint64_t i) {
        double v;
        std::memcpy(&v, data + (b + i) * 8, 8);
        return v;
      });
      break;
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp:
      add_values<A>(cells, width, t, u, m, valid, [&](uint64_t i) {
        int64_t v;
        std::memcpy(&v, data + (b + i) * 8, 8);
        return static_cast<double>(v);
      });
      break;
    case TypeTag::Decimal: {
      const double div = power_of_ten(c.dtype.scale);
      add_values<A>(cells, width, t, u, m, valid, [&](uint64_t i) {
        int64_t v;
        std::memcpy(&v, data + (b + i) * 8, 8);
        return static_cast<double>(v) / div;
      });
      break;
    }
    case TypeTag::Boolean:
      add_values<A>(cells, width, t, u, m, valid, [&](uint64_t i) { return static_cast<double>(data[b + i]); });
      break;
    case TypeTag::Utf8:
    case TypeTag::Json: {
      const uint32_t* o = c.offsets->data();
      const uint64_t size = c.data.size();
      // Only valid cells are read (add_values).
      add_values<A>(cells, width, t, u, m, valid, [&](uint64_t i) {
        const uint32_t x = o[b + i], y = o[b + i + 1];
        const std::string_view text =
            y < x || y > size ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data) + x, y - x);
        if (const std::optional<double> v = text_number(text)) return *v;
        fault.note(row0 + b + i, text);
        return 0.0;
      });
      break;
    }
  }
}

// A block column the direct road reads in place: the schema's type, at
// least `rows` values, offsets and NULL flags covering them.
bool column_fits(const Block& block, std::size_t index, ColumnType type) {
  if (index >= block.columns.size()) return false;
  const Column& c = block.columns[index];
  const uint64_t rows = block.rows;
  if (c.dtype != type || c.len < rows) return false;
  if (c.validity && c.validity->size() < rows) return false;
  if (type.is_variable()) return c.offsets && c.offsets->size() >= rows + 1;
  return c.data.size() >= rows * (type.is_boolean() ? 1 : 8);
}

// One range's dictionaries and dense table (row t_local, column u_local at
// t_local * width + u_local).
struct RangeCells {
  KeyDict rows, cols;
  std::vector<Cell> cells;
  uint32_t width = 0;
};

// Makes room for the range's current keys; false past kRangeCells.
bool fit_table(RangeCells& rc, double identity) {
  const uint32_t T = rc.rows.size(), U = rc.cols.size();
  if (uint64_t{T} * std::max<uint32_t>(U, rc.width) > kRangeCells) return false;
  if (U > rc.width) {
    // Exactly the keys seen so far, with room to grow once they keep coming.
    uint32_t w = rc.width == 0 ? U : std::max<uint32_t>(U, rc.width + rc.width / 2);
    w = (w + 3) & ~uint32_t{3};
    if (uint64_t{T} * w > kRangeCells) w = U;
    std::vector<Cell> grown(std::size_t{T} * w, Cell{identity, 0, 0});
    const std::size_t old_rows = rc.width ? rc.cells.size() / rc.width : 0;
    for (std::size_t t = 0; t < old_rows; ++t)
      std::copy_n(rc.cells.begin() + t * rc.width, rc.width, grown.begin() + t * w);
    rc.cells = std::move(grown);
    rc.width = w;
  }
  if (rc.cells.size() < std::size_t{T} * rc.width) {
    std::size_t want = std::max<std::size_t>(rc.cells.size() * 2, std::size_t{T} * rc.width);
    want = std::min<std::size_t>(want, kRangeCells / rc.width * rc.width);
    want = std::max<std::size_t>(want, std::size_t{T} * rc.width);
    rc.cells.resize(want, Cell{identity, 0, 0});
  }
  return true;
}

template <AggKind A>
std::optional<Result<Frame>> pivot_direct_as(const Frame& frame, std::size_t ii, std::size_t ci, std::size_t vi,
                                             std::string_view index, std::string_view values) {
  const Schema& schema = *frame.schema;
  const uint64_t n = frame.total_rows;
  const std::size_t nb = frame.blocks.size();
  std::vector<uint64_t> block_at(nb + 1, 0);
  for (std::size_t k = 0; k < nb; ++k) {
    const Block& b = frame.blocks[k];
    if (b.rows != 0 && (!column_fits(b, ii, schema.column_types[ii]) || !column_fits(b, ci, schema.column_types[ci]) ||
                        !column_fits(b, vi, schema.column_types[vi])))
      return std::nullopt;
    block_at[k + 1] = block_at[k] + b.rows;
  }
  if (block_at[nb] != n) return std::nullopt;

  uint64_t range_rows = 1;
  std::size_t ranges = 0;
  gbkit::RangeGrouping::plan(n, range_rows, ranges);
  const double identity = cell_identity(A);
  std::vector<RangeCells> parts(ranges);
  std::atomic<bool> too_many{false};
  TextFault fault;
  parallel_each(ranges, [&](std::size_t r) {
    RangeCells& rc = parts[r];
    const uint64_t rb = r * range_rows, re = std::min<uint64_t>(n, rb + range_rows);
    uint32_t t[kChunkRows], u[kChunkRows];
    std::size_t k = static_cast<std::size_t>(std::upper_bound(block_at.begin(), block_at.end(), rb) - block_at.begin()) - 1;
    for (; k < nb && block_at[k] < re; ++k) {
      const Block& blk = frame.blocks[k];
      const uint64_t lb = rb > block_at[k] ? rb - block_at[k] : 0;
      const uint64_t le = std::min<uint64_t>(blk.rows, re - block_at[k]);
      for (uint64_t b = lb; b < le; b += kChunkRows) {
        if (too_many.load(std::memory_order_relaxed)) return;
        const uint64_t e = std::min(le, b + kChunkRows);
        number_keys(blk.columns[ii], b, e, block_at[k] + b, rc.rows, t);
        number_keys(blk.columns[ci], b, e, block_at[k] + b, rc.cols, u);
        if (!fit_table(rc, identity)) { too_many.store(true); return; }
        add_block_values<A>(blk.columns[vi], b, e, rc.cells.data(), rc.width, t, u, fault, block_at[k]);
      }
    }
  });
  if (too_many.load()) return std::nullopt;
  // Every range was read in full: the fault held is the first.
  if (fault.any()) return Result<Frame>(fault.error(values_column_head(values)));

  // One dictionary per key column, merged range by range.
  KeyDict rows_of, cols_of;
  std::vector<std::vector<uint32_t>> t_of(ranges), u_of(ranges);
  for (std::size_t r = 0; r < ranges; ++r) {
    const RangeCells& rc = parts[r];
    t_of[r].resize(rc.rows.size());
    u_of[r].resize(rc.cols.size());
    for (uint32_t i = 0; i < rc.rows.size(); ++i)
      t_of[r][i] = rows_of.id_of(rc.rows.keys[i], rc.rows.hashes[i], rc.rows.first_row[i]);
    for (uint32_t i = 0; i < rc.cols.size(); ++i)
      u_of[r][i] = cols_of.id_of(rc.cols.keys[i], rc.cols.hashes[i], rc.cols.first_row[i]);
  }
  const uint64_t T = rows_of.size(), U = cols_of.size();
  if (auto st = check_pivot_cells(frame, ii, T, U); !st) return Result<Frame>(st.take_error());
  if (T * U > kRangeCells * ranges) return std::nullopt;  // sparse keys: the general road

  // The ranges' tables summed per cell in range order, a run of index keys per task.
  std::vector<std::vector<uint32_t>> local_t(ranges);
  for (std::size_t r = 0; r < ranges; ++r) {
    local_t[r].assign(T, kNone);
    for (uint32_t i = 0; i < t_of[r].size(); ++i) local_t[r][t_of[r][i]] = i;
  }
  std::vector<Cell> table(T * U, Cell{identity, 0, 0});
  parallel_for(T, std::max<uint64_t>(1, 4096 / std::max<uint64_t>(U, 1)), [&](std::size_t b, std::size_t e) {
    for (std::size_t r = 0; r < ranges; ++r) {
      const RangeCells& rc = parts[r];
      const uint32_t Ur = rc.cols.size();
      for (std::size_t g = b; g < e; ++g) {
        const uint32_t tl = local_t[r][g];
        if (tl == kNone) continue;
        const Cell* src = rc.cells.data() + uint64_t{tl} * rc.width;
        Cell* dst = table.data() + g * U;
        for (uint32_t ul = 0; ul < Ur; ++ul) {
          const Cell& s = src[ul];
          if (s.rows == 0) continue;
          Cell& d = dst[u_of[r][ul]];
          d.rows += s.rows;
          d.valid += s.valid;
          if constexpr (A == AggKind::Min) d.v = std::fmin(d.v, s.v);
          else if constexpr (A == AggKind::Max) d.v = std::fmax(d.v, s.v);
          else d.v += s.v;
        }
      }
    }
  });
  parts.clear();

  SV_ASSIGN(PivotHead head, pivot_head(frame, ii, ci, index, std::span<const uint32_t>(rows_of.first_row),
                                       std::span<const uint32_t>(cols_of.first_row)));
  std::vector<Column>& cols = head.cols;
  parallel_each(U, [&](std::size_t u) {
    Column& c = cols[1 + u];
    c.dtype = ColumnType::float64();
    c.len = T;
    c.data.resize(T * 8);
    double* out = c.values<double>();
    bool all = true;
    for (uint64_t t = 0; t < T; ++t) {
      const std::optional<double> v = cell_result<A>(table[t * U + u]);
      out[t] = v.value_or(0.0);
      all = all && v.has_value();
    }
    if (!all) {
      c.validity.emplace(T, uint8_t{0});
      uint8_t* valid = c.validity->data();
      for (uint64_t t = 0; t < T; ++t) valid[t] = cell_result<A>(table[t * U + u]).has_value();
    }
  });
  return Result<Frame>(single_block_frame(std::move(head.fields), std::move(cols), std::move(head.names), T));
}

// The direct road, or nothing when the pivot must take the general one.
std::optional<Result<Frame>> pivot_direct(const Frame& frame, std::size_t ii, std::size_t ci, std::size_t vi,
                                          std::string_view index, std::string_view values, AggKind agg) {
  // Sums of integer columns are exact: the group-by's (the general road)
  // add the integers.
  if (sums_exactly(frame.schema->column_types[vi], agg)) return std::nullopt;
  switch (agg) {
    case AggKind::Sum: return pivot_direct_as<AggKind::Sum>(frame, ii, ci, vi, index, values);
    case AggKind::Mean: return pivot_direct_as<AggKind::Mean>(frame, ii, ci, vi, index, values);
    case AggKind::Min: return pivot_direct_as<AggKind::Min>(frame, ii, ci, vi, index, values);
    case AggKind::Max: return pivot_direct_as<AggKind::Max>(frame, ii, ci, vi, index, values);
    case AggKind::Count: return pivot_direct_as<AggKind::Count>(frame, ii, ci, vi, index, values);
    default: return std::nullopt;
  }
}

}  // namespace

Result<Frame> pivot_table(const Frame& frame, std::string_view index, std::string_view columns,
                          std::string_view values, AggKind agg) {
  if (frame.total_rows == 0) return empty_frame();
  const Schema& schema = *frame.schema;
  for (std::string_view name : {index, columns, values}) {
    auto i = schema.find(name);
    if (!i || *i >= schema.column_types.size())
      return make_error(ErrorKind::NotFound, fmt::format("pivot_table: column '{}' not found", name));
  }
  if (agg == AggKind::Unknown) return make_error(ErrorKind::InvalidInput, "pivot_table: unknown aggregation");
  if (frame.total_rows >= UINT32_MAX)
    return make_error(ErrorKind::Unsupported, "pivot_table: frames of 4294967295 rows or more are not supported");
  auto direct = pivot_direct(frame, *schema.find(index), *schema.find(columns), *schema.find(values), index, values, agg);
  if (direct) return std::move(*direct);
  return pivot_by_group_by(frame, index, columns, values, agg);
}

}  // namespace sorvan
