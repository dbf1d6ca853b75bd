// Structural operations on columns, blocks and frames.
#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/frame/frame.h"

namespace sorvan {

// Tunes the process allocators once, at static initialization through allocator_ready below. Each
// setting is applied only when the environment has not already chosen it, and the function returns
// true so its call can initialise a namespace-scope constant.
bool sv_allocator_setup() {
#if !defined(SORVAN_NO_MIMALLOC)
  // Only the variable's presence is checked: any value of MIMALLOC_LARGE_OS_PAGES, including one
  // that turns large pages off, leaves the option untouched here.
  if (!std::getenv("MIMALLOC_LARGE_OS_PAGES")) mi_option_enable(mi_option_large_os_pages);
  // A frame is tens of thousands of small buffers in mimalloc's pages. Freed
  // pages are returned to the system 25 ms after their free by default, so a
  // load that follows a free by more than that (or simply runs longer) faults
  // in and clears the same memory again. They wait as long as a freed large
  // block does instead (the lazy return happens on the next allocation).
  if (!std::getenv("MIMALLOC_DECOMMIT_DELAY") && !std::getenv("MIMALLOC_PURGE_DELAY"))
    mi_option_set(mi_option_decommit_delay, kFreedMemoryKeepMs);
#endif
#if defined(__GLIBC__)
  // Work buffers of standard containers (hundreds of KB per parallel task)
  // would each be a fresh mapping, faulted in page by page on every call, under
  // the C library's starting threshold of 128 KB. Its own adaptive ceiling
  // (32 MiB mapped, twice that kept at the top of a heap) is set from the start.
  // A threshold chosen by the user (environment or tunables) wins.
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_") && !std::getenv("MALLOC_TRIM_THRESHOLD_") &&
      !std::getenv("GLIBC_TUNABLES")) {
    // Both thresholds are set together or not at all. 32 << 20 is 33,554,432 bytes, and requests
    // below it are served from the heap rather than from a mapping of their own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // 64 << 20 bytes of free memory may sit at the heap top before it is trimmed, twice the
    // mapping threshold, so buffers freed and requested again between calls stay resident.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  }
#endif
  return true;
}

namespace {
// The flag exists only so that the setup call runs while this file's statics are initialised,
// without any caller.
[[maybe_unused]] const bool allocator_ready = sv_allocator_setup();
}  // namespace

// Gives the type names used in error messages. Only Decimal carries a parameter: scale 2 gives
// "Decimal(2)".
std::string type_name(ColumnType t) {
  switch (t.tag) {
    case TypeTag::Int64: return "Int64";
    case TypeTag::Float64: return "Float64";
    case TypeTag::Boolean: return "Boolean";
    case TypeTag::Utf8: return "Utf8";
    case TypeTag::Date: return "Date";
    case TypeTag::Timestamp: return "Timestamp";
    case TypeTag::Json: return "Json";
    case TypeTag::Decimal: return fmt::format("Decimal({})", t.scale);
  }
  // Every listed tag returns above, so this is reached only for a tag value outside those cases.
  return "Unknown";
}

// A linear scan by exact name. With duplicate names the first index wins, and an absent name gives
// nullopt.
std::optional<std::size_t> Schema::find(std::string_view name) const {
  for (std::size_t i = 0; i < column_names.size(); ++i)
    if (column_names[i] == name) return i;
  return std::nullopt;
}

// Checks that a column's buffers cover its len rows by storage kind: 8-byte values, one byte per
// boolean, or offsets into data for variable types. Only sizes and offset order are checked, not
// the text itself.
Status Column::check() const {
  if (dtype.is_fixed8()) {
    // The division rounds down, so a partial trailing value does not count: 20 bytes hold 2
    // values, and len 3 fails. Dividing also keeps the test free of overflow in len * 8.
    if (data.size() / 8 < len) return make_error("Column data shorter than its rows");
  } else if (dtype.is_boolean()) {
    if (data.size() < len) return make_error("Column data shorter than its rows");
  } else {
    // A variable-type column without offsets is accepted only when it has no rows.
    if (!offsets) {
      if (len != 0) return make_error("Offsets missing for variable type");
    } else {
      const auto& o = *offsets;
      // Offsets mark row boundaries, so n rows need n + 1 entries; 3 rows need 4.
      if (o.size() != len + 1) return make_error("Offsets count does not match rows");
      for (std::size_t i = 1; i < o.size(); ++i)
        if (o[i] < o[i - 1]) return make_error("Offsets decrease");
      // Because the loop above proved the offsets never decrease, bounding the last one bounds
      // them all. The first offset need not be zero.
      if (!o.empty() && o.back() > data.size()) return make_error("Offsets past the end of data");
    }
  }
  // Validity holds one byte per row when present. BlockCells reads a column with no validity as
  // every row valid.
  if (validity && validity->size() != len) return make_error("Validity length does not match rows");
  return ok_status();
}

// Copies the values' raw bytes in host byte order. t lets the caller label the same 8-byte storage
// with another type tag.
Column make_i64_column(std::span<const int64_t> v, ColumnType t) {
  Column c(t);
  c.data.append(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 8);
  c.len = v.size();
  return c;
}

Column make_f64_column(std::span<const double> v) {
  Column c(ColumnType::float64());
  c.data.append(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 8);
  c.len = v.size();
  return c;
}

// Booleans are stored one byte per row, copied as given, without turning nonzero bytes into 1.
Column make_bool_column(std::span<const uint8_t> v) {
  Column c(ColumnType::boolean());
  c.data.append(v.data(), v.size());
  c.len = v.size();
  return c;
}

// Offsets are running byte totals: {"ab", "", "c"} gives data "abc" and offsets 0, 2, 2, 3.
Column make_text_column(const std::vector<std::string>& v, ColumnType t) {
  Column c(t);
  c.offsets.emplace();
  c.offsets->reserve(v.size() + 1);
  c.offsets->push_back(0);
  for (const auto& s : v) {
    append_bytes(c.data, s);
    c.offsets->push_back(static_cast<uint32_t>(c.data.size()));
  }
  c.len = v.size();
  return c;
}

Frame empty_frame() { return Frame(); }

// Returns empty columns, one per type in order, each as built by Column(t).
std::vector<Column> columns_for_types(const std::vector<ColumnType>& types) {
  std::vector<Column> cols;
  cols.reserve(types.size());
  for (auto t : types) cols.emplace_back(t);
  return cols;
}

// Splits the fields into the schema's parallel name and type vectors. The names are moved out of
// fields.
Schema schema_from_fields(std::vector<SchemaField> fields) {
  Schema s;
  s.column_names.reserve(fields.size());
  s.column_types.reserve(fields.size());
  for (auto& f : fields) {
    s.column_names.push_back(std::move(f.name));
    s.column_types.push_back(f.dtype);
  }
  return s;
}

// Wraps already-built columns in a one-block frame without checking them against rows or the field
// types. rows becomes both the block's count and the frame total. names become the block's column
// names, apart from the schema's field names.
Frame single_block_frame(std::vector<SchemaField> fields, std::vector<Column> columns,
                         std::vector<std::string> names, uint64_t rows) {
  Frame out;
  out.schema = std::make_shared<const Schema>(schema_from_fields(std::move(fields)));
  Block block;
  block.columns = std::move(columns);
  block.column_names = std::move(names);
  block.rows = rows;
  out.total_rows = rows;
  out.blocks.push_back(std::move(block));
  return out;
}

// Uses the field names as the block's column names, copied before fields is moved into the other
// overload.
Frame single_block_frame(std::vector<SchemaField> fields, std::vector<Column> columns, uint64_t rows) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  return single_block_frame(std::move(fields), std::move(columns), std::move(names), rows);
}

// Compares a block with a schema position by position. Names must match exactly and in order, and
// types must match wherever both sides have an entry. Last, the block needs as many columns as
// names.
Status validate_block_schema(const Schema& schema, const Block& block) {
  if (schema.column_names.size() != block.column_names.size())
    return make_error(fmt::format("Schema mismatch: expected {} columns, got {}",
                                  schema.column_names.size(), block.column_names.size()));
  for (std::size_t i = 0; i < schema.column_names.size(); ++i) {
    if (schema.column_names[i] != block.column_names[i])
      return make_error(fmt::format("Schema mismatch at column {}: expected '{}', got '{}'", i,
                                    schema.column_names[i], block.column_names[i]));
    // These bounds are needed because equal name counts do not make the type list or the column
    // list the same length.
    if (i < schema.column_types.size() && i < block.columns.size() &&
        !(schema.column_types[i] == block.columns[i].dtype))
      return make_error(fmt::format("Type mismatch for column {}: expected {}, got {}",
                                    schema.column_names[i], type_name(schema.column_types[i]),
                                    type_name(block.columns[i].dtype)));
  }
  if (block.columns.size() != block.column_names.size())
    return make_error("Schema mismatch: block columns and names differ in count");
  return ok_status();
}

// A schemaless frame takes its schema from this block, using as many names and types as the block
// has both of. Otherwise the block must match the existing schema before its rows are counted and
// the block is kept.
Status add_block(Frame& frame, Block block) {
  if (frame.schema->schemaless()) {
    std::vector<SchemaField> fields;
    std::size_t n = std::min(block.column_names.size(), block.columns.size());
    for (std::size_t i = 0; i < n; ++i) fields.push_back({block.column_names[i], block.columns[i].dtype});
    frame.schema = std::make_shared<const Schema>(schema_from_fields(std::move(fields)));
  } else {
    SV_TRY(validate_block_schema(*frame.schema, block));
  }
  frame.total_rows += block.rows;
  frame.blocks.push_back(std::move(block));
  return ok_status();
}

// Copies rows [start, start + take) into a new column, rebasing text offsets so the slice starts
// at zero. Offsets 0, 2, 5, 9 with start 1 and take 2 copy bytes 2 to 9 and give offsets 0, 3, 7.
Result<Column> slice_column(const Column& c, uint64_t start, uint64_t take) {
  Column out(c.dtype);
  out.len = take;
  if (c.dtype.is_variable()) {
    if (!c.offsets) return make_error("Offsets missing for variable type");
    const auto& o = *c.offsets;
    // A slice of take rows reads take + 1 offsets, beginning at index start.
    if (o.size() < start + take + 1) return make_error("Offsets shorter than the slice");
    uint32_t lo = o[start], hi = o[start + take];
    if (lo > hi || hi > c.data.size()) return make_error("Offsets outside the column data");
    out.data.append(c.data.data() + lo, hi - lo);
    out.offsets.emplace();
    out.offsets->resize(take + 1);
    for (uint64_t i = 0; i <= take; ++i) {
      uint32_t v = o[start + i];
      // Each offset is held to the slice's own bounds, so one below lo or above hi is an error
      // rather than a wrapped v - lo.
      if (v < lo || v > hi) return make_error("Offsets outside the column data");
      (*out.offsets)[i] = v - lo;
    }
  } else {
    // Booleans take one byte per row; every other fixed type takes eight.
    uint64_t w = c.dtype.is_boolean() ? 1 : 8;
    // A range the data does not hold is a broken column, never an empty one
    // that claims rows.
    if (c.data.size() < (start + take) * w) return make_error("Column data shorter than the slice");
    out.data.append(c.data.data() + start * w, take * w);
  }
  if (c.validity) {
    // Validity is cut to the same row range, one byte per row.
    if (c.validity->size() < start + take) return make_error("Validity shorter than the slice");
    out.validity.emplace(c.validity->data() + start, take);
  }
  return out;
}

// A start at or past the end gives a zero-row block that keeps the names and column types.
// Otherwise count is cut to the rows left: start 8 and count 5 in a 10-row block take 2.
Result<Block> slice_block(const Block& block, uint64_t start, uint64_t count) {
  Block out;
  out.column_names = block.column_names;
  if (start >= block.rows) {
    std::vector<ColumnType> types;
    for (const auto& c : block.columns) types.push_back(c.dtype);
    out.columns = columns_for_types(types);
    out.rows = 0;
    return out;
  }
  uint64_t take = std::min(count, block.rows - start);
  out.columns.reserve(block.columns.size());
  for (const auto& c : block.columns) {
    SV_ASSIGN(Column col, slice_column(c, start, take));
    out.columns.push_back(std::move(col));
  }
  out.rows = take;
  return out;
}

// Appends s's rows to t in place. s's text is copied from its first offset to its last, and its
// offsets are shifted onto t's end. If t ends at offset 10 and s has offsets 4, 6, 9, t gains
// offsets 12 and 15 plus bytes 4 to 9 of s.
Status append_column(Column& t, const Column& s) {
  // A target with no offsets yet gets the leading zero before its first text is appended.
  if (s.offsets && !t.offsets) {
    t.offsets.emplace();
    t.offsets->push_back(0);
  }
  if (t.offsets && s.offsets) {
    if (s.offsets->empty()) return make_error("Offsets missing for variable type");
    uint64_t base = t.offsets->empty() ? 0 : t.offsets->back();
    if (t.offsets->empty()) t.offsets->push_back(0);
    uint64_t total = base + (s.offsets->back() - (*s.offsets)[0]);
    // Offsets are 32-bit, so one column's combined text must stay within UINT32_MAX bytes. This is
    // checked before any offset or byte is appended.
    if (total > UINT32_MAX) return make_error("Column text exceeds 4 GiB in one block");
    uint32_t first = (*s.offsets)[0];
    for (std::size_t i = 1; i < s.offsets->size(); ++i)
      t.offsets->push_back(static_cast<uint32_t>(base + ((*s.offsets)[i] - first)));
    t.data.append(s.data.data() + first, s.offsets->back() - first);
  } else {
    // Fixed-width data is copied whole.
    t.data.append(s.data.data(), s.data.size());
  }
  // Validity is built only when either side has it, and rows from a side without validity count as
  // valid. A 3-row t without validity plus an s of {0,1} gives {1,1,1,0,1}.
  if (t.validity || s.validity) {
    if (!t.validity) t.validity.emplace(t.len, uint8_t{1});
    if (s.validity) t.validity->append(s.validity->data(), s.validity->size());
    else {
      std::size_t old = t.validity->size();
      t.validity->resize(old + s.len);
      std::fill(t.validity->data() + old, t.validity->data() + old + s.len, uint8_t{1});
    }
  }
  t.len += s.len;
  return ok_status();
}

// If column i fails, the columns before it are already extended and target.rows is left as it was.
Status append_block(Block& target, const Block& source) {
  if (target.columns.size() != source.columns.size()) return make_error("Schema mismatch in append_block");
  for (std::size_t i = 0; i < target.columns.size(); ++i) SV_TRY(append_column(target.columns[i], source.columns[i]));
  target.rows += source.rows;
  return ok_status();
}

// p is the frame row where each block begins. Blocks ending at or before offset are skipped and
// overlapping ones are sliced. With blocks of 4, 4, 4 rows, offset 6 and length 4 take rows 2 to 3
// of the second block and 0 to 1 of the third.
Result<Frame> slice_frame(const Frame& frame, uint64_t offset, uint64_t length) {
  Frame out;
  out.schema = frame.schema;
  // An offset past the end gives a frame with no blocks that still shares the schema.
  if (offset >= frame.total_rows) return out;
  uint64_t wanted = std::min(length, frame.total_rows - offset);
  uint64_t remaining = wanted;
  uint64_t p = 0;
  for (const auto& b : frame.blocks) {
    if (remaining == 0) break;
    uint64_t end = p + b.rows;
    if (end <= offset) { p = end; continue; }
    if (p >= offset + wanted) break;
    uint64_t local = offset > p ? offset - p : 0;
    uint64_t take = std::min(remaining, b.rows - local);
    if (take > 0) {
      SV_ASSIGN(Block s, slice_block(b, local, take));
      out.total_rows += take;
      remaining -= take;
      out.blocks.push_back(std::move(s));
    }
    p = end;
  }
  return out;
}

// Adds source's single column to target under name. Either the blocks pair one to one with equal
// rows, or source is one block cut to target's block sizes.
Status append_column_from_frame(Frame& target, const Frame& source, const std::string& name) {
  if (target.total_rows != source.total_rows)
    return make_error(fmt::format("Row count mismatch: Target has {}, Source has {}", target.total_rows,
                                  source.total_rows));
  if (source.schema->column_names.size() != 1 || source.schema->column_types.size() != 1)
    return make_error("Source manager must have exactly 1 column to append.");
  if (target.schema->find(name)) return make_error(fmt::format("Column '{}' already exists.", name));
  const bool aligned = target.blocks.size() == source.blocks.size();
  if (aligned) {
    for (std::size_t i = 0; i < target.blocks.size(); ++i) {
      if (target.blocks[i].rows != source.blocks[i].rows)
        return make_error("Block alignment error: Rows in matching blocks differ.");
      if (source.blocks[i].columns.empty()) return make_error("Source block unexpectedly empty.");
    }
  } else if (!(source.blocks.size() == 1 && target.blocks.size() > 1)) {
    return make_error(fmt::format(
        "Block count mismatch (Fragmentation): Target {}, Source {}. Need re-chunking logic for N:M cases.",
        target.blocks.size(), source.blocks.size()));
  } else if (source.blocks[0].columns.empty()) {
    return make_error("Source block unexpectedly empty.");
  }
  // Build every new column before touching the target, so a failure leaves it unchanged.
  std::vector<Column> pieces;
  if (aligned) {
    for (const auto& b : source.blocks) {
      // Columns taken whole are copied as they are, so each is checked first; sliced pieces are
      // bounded by slice_column's own checks.
      SV_TRY(b.columns[0].check());
      pieces.push_back(b.columns[0]);
    }
  } else {
    uint64_t p = 0;
    for (const auto& tb : target.blocks) {
      // p is the source row where this target block begins: target blocks of 3 and 5 rows take
      // source rows 0 to 2 and 3 to 7.
      SV_ASSIGN(Block s, slice_block(source.blocks[0], p, tb.rows));
      if (s.columns.empty()) return make_error("Failed to slice source block.");
      pieces.push_back(std::move(s.columns[0]));
      p += tb.rows;
    }
  }
  // The schema sits behind a pointer to const, so it is copied, extended and swapped in, while
  // other holders of the old pointer keep the old schema.
  auto schema = std::make_shared<Schema>(*target.schema);
  schema->column_names.push_back(name);
  schema->column_types.push_back(source.schema->column_types[0]);
  target.schema = std::move(schema);
  for (std::size_t i = 0; i < target.blocks.size(); ++i) {
    target.blocks[i].columns.push_back(std::move(pieces[i]));
    target.blocks[i].column_names.push_back(name);
  }
  return ok_status();
}

// Resets the frame to a new empty schema and no blocks, also freeing the block vector's capacity.
void drop_manager(Frame& frame) {
  frame.schema = std::make_shared<const Schema>();
  frame.blocks.clear();
  frame.blocks.shrink_to_fit();
  frame.total_rows = 0;
}

// Takes the row count from the first column's len, or zero with no columns. Names and columns are
// not checked against each other.
Block make_block(std::vector<std::string> names, std::vector<Column> columns) {
  Block b;
  b.rows = columns.empty() ? 0 : columns[0].len;
  b.column_names = std::move(names);
  b.columns = std::move(columns);
  return b;
}

// Adds the block to a default Frame through add_block, so add_block's schema rules decide the
// result.
Result<Frame> frame_from_block(Block block) {
  Frame f;
  SV_TRY(add_block(f, std::move(block)));
  return f;
}

// Concatenates every block into one, with names and types from the schema. Each column's data is
// reserved to the sum of its block sizes, and text columns start with their leading zero offset,
// so appending only extends them.
Result<Block> merge_blocks(const Frame& frame) {
  Block out;
  out.column_names = frame.schema->column_names;
  out.columns = columns_for_types(frame.schema->column_types);
  // Resizing to the name count pads with default columns when the schema lists fewer types than
  // names.
  out.columns.resize(out.column_names.size());
  for (std::size_t i = 0; i < out.columns.size(); ++i) {
    uint64_t bytes = 0;
    for (const auto& b : frame.blocks)
      if (i < b.columns.size()) bytes += b.columns[i].data.size();
    out.columns[i].data.reserve(bytes);
    if (out.columns[i].dtype.is_variable()) {
      out.columns[i].offsets.emplace();
      out.columns[i].offsets->reserve(frame.total_rows + 1);
      out.columns[i].offsets->push_back(0);
    }
  }
  // Blocks are appended in frame order, and each must have as many columns as the schema has
  // names.
  for (const auto& b : frame.blocks) SV_TRY(append_block(out, b));
  return out;
}

// Concatenates a single column by schema index. Unlike merge_blocks, it fails on a block that
// lacks the column.
Result<Column> merged_column_at(const Frame& frame, std::size_t index) {
  if (index >= frame.schema->column_types.size()) return make_error("Column index out of range");
  Column out(frame.schema->column_types[index]);
  uint64_t bytes = 0;
  for (const auto& b : frame.blocks)
    if (index < b.columns.size()) bytes += b.columns[index].data.size();
  out.data.reserve(bytes);
  if (out.dtype.is_variable()) {
    out.offsets.emplace();
    out.offsets->reserve(frame.total_rows + 1);
    out.offsets->push_back(0);
  }
  for (const auto& b : frame.blocks) {
    if (index >= b.columns.size()) return make_error("Block is missing a schema column");
    SV_TRY(append_column(out, b.columns[index]));
  }
  return out;
}

// Looks the name up in the schema, where the first match wins, then merges that column.
Result<Column> merged_column(const Frame& frame, std::string_view name) {
  auto idx = frame.schema->find(name);
  if (!idx) return make_error(fmt::format("Column '{}' not found", name));
  return merged_column_at(frame, *idx);
}

}  // namespace sorvan
