// The in-memory table model: Column, Block, Schema, Frame.
//
// A frame is a shared, immutable schema plus an ordered list
// of horizontal blocks. Each block holds one Column per schema column. Column
// values live in contiguous byte buffers; Utf8/Json columns add n+1 unsigned
// 32-bit offsets; validity, when present, is one byte per row (1 = value,
// 0 = NULL).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/alloc.h"
#include "engine/base/buffer.h"
#include "engine/base/result.h"

namespace sorvan {

enum class TypeTag : uint8_t {
  Int64 = 0,
  Float64 = 1,
  Boolean = 2,
  Utf8 = 3,
  Date = 4,
  Timestamp = 5,
  Json = 6,
  Decimal = 7,
};

struct ColumnType {
  TypeTag tag = TypeTag::Int64;
  uint8_t scale = 0;  // meaningful only for Decimal

  static constexpr ColumnType int64() { return {TypeTag::Int64, 0}; }
  static constexpr ColumnType float64() { return {TypeTag::Float64, 0}; }
  static constexpr ColumnType boolean() { return {TypeTag::Boolean, 0}; }
  static constexpr ColumnType utf8() { return {TypeTag::Utf8, 0}; }
  static constexpr ColumnType date() { return {TypeTag::Date, 0}; }
  static constexpr ColumnType timestamp() { return {TypeTag::Timestamp, 0}; }
  static constexpr ColumnType json() { return {TypeTag::Json, 0}; }
  static constexpr ColumnType decimal(uint8_t s) { return {TypeTag::Decimal, s}; }

  friend bool operator==(ColumnType a, ColumnType b) {
    return a.tag == b.tag && (a.tag != TypeTag::Decimal || a.scale == b.scale);
  }
  // Width classes.
  bool is_fixed8() const {
    return tag == TypeTag::Int64 || tag == TypeTag::Float64 || tag == TypeTag::Date ||
           tag == TypeTag::Timestamp || tag == TypeTag::Decimal;
  }
  bool is_variable() const { return tag == TypeTag::Utf8 || tag == TypeTag::Json; }
  bool is_boolean() const { return tag == TypeTag::Boolean; }
};

// "Int64", ..., "Decimal(2)".
std::string type_name(ColumnType t);

struct Column {
  ByteBuffer data;
  std::optional<Buffer<uint32_t>> offsets;  // Utf8/Json only: len + 1 entries
  std::optional<ByteBuffer> validity;       // one byte per row; absent = no NULLs
  uint64_t len = 0;
  ColumnType dtype;

  Column() = default;
  explicit Column(ColumnType t) : dtype(t) {}

  bool is_valid(uint64_t row) const { return !validity || (row < validity->size() && (*validity)[row] != 0); }

  // Typed views of fixed-width data (callers check dtype first).
  template <class T>
  const T* values() const { return reinterpret_cast<const T*>(data.data()); }
  template <class T>
  T* values() { return reinterpret_cast<T*>(data.data()); }
  // Fixed-width value i read from any alignment (the caller checks the size).
  template <class T>
  T value_at(uint64_t i) const {
    T v;
    std::memcpy(&v, data.data() + i * sizeof(T), sizeof(T));
    return v;
  }

  // Text of row i of a Utf8/Json column; the caller guarantees consistent offsets.
  std::string_view text(uint64_t i) const {
    const uint32_t* o = offsets->data();
    return std::string_view(reinterpret_cast<const char*>(data.data()) + o[i], o[i + 1] - o[i]);
  }
  // Checks the invariants a column must hold (sizes agree with len and dtype,
  // offsets monotonic and inside data). Returns an error text naming the fault.
  Status check() const;
};

// Builders for the common column shapes.
Column make_i64_column(std::span<const int64_t> v, ColumnType t = ColumnType::int64());
Column make_f64_column(std::span<const double> v);
Column make_bool_column(std::span<const uint8_t> v);
Column make_text_column(const std::vector<std::string>& v, ColumnType t = ColumnType::utf8());

struct Block {
  std::vector<Column> columns;
  std::vector<std::string> column_names;
  uint64_t rows = 0;
};

struct Schema {
  std::vector<std::string> column_names;
  std::vector<ColumnType> column_types;

  // Names and types are paired up to the shorter list.
  std::size_t paired_count() const { return std::min(column_names.size(), column_types.size()); }
  bool schemaless() const { return column_names.empty(); }
  // Index of the first column with this name.
  std::optional<std::size_t> find(std::string_view name) const;
};

using SchemaPtr = std::shared_ptr<const Schema>;

struct SchemaField {
  std::string name;
  ColumnType dtype;
};

class Frame {
 public:
  SV_ALLOCATED_BY_LIBRARY

  std::vector<Block> blocks;
  SchemaPtr schema = std::make_shared<const Schema>();
  uint64_t total_rows = 0;
};


// --- structural operations ---------------------------------------------------
Frame empty_frame();
std::vector<Column> columns_for_types(const std::vector<ColumnType>& types);
Schema schema_from_fields(std::vector<SchemaField> fields);
Status validate_block_schema(const Schema& schema, const Block& block);
Status add_block(Frame& frame, Block block);
Result<Block> slice_block(const Block& block, uint64_t start, uint64_t count);
Status append_block(Block& target, const Block& source);
Result<Frame> slice_frame(const Frame& frame, uint64_t offset, uint64_t length);
Status append_column_from_frame(Frame& target, const Frame& source, const std::string& name);
void drop_manager(Frame& frame);

// Column-level pieces of the operations above.
Result<Column> slice_column(const Column& c, uint64_t start, uint64_t take);
Status append_column(Column& target, const Column& source);

// A block of exactly these columns (rows taken from the first column).
Block make_block(std::vector<std::string> names, std::vector<Column> columns);
// A frame from one block (empty frame when the block has no rows and no columns).
Result<Frame> frame_from_block(Block block);
// A frame of one block of `rows` rows holding these columns under this schema
// (the caller built the columns to match it).
Frame single_block_frame(std::vector<SchemaField> fields, std::vector<Column> columns,
                         std::vector<std::string> names, uint64_t rows);
// The same, the block's column names taken from the fields.
Frame single_block_frame(std::vector<SchemaField> fields, std::vector<Column> columns, uint64_t rows);
// All blocks of a frame merged into one block (schema order).
Result<Block> merge_blocks(const Frame& frame);
// The first schema column with this name, merged across blocks (data,
// offsets and validity). Error "Column '{}' not found" when absent.
Result<Column> merged_column(const Frame& frame, std::string_view name);
// The same by schema index.
Result<Column> merged_column_at(const Frame& frame, std::size_t index);

}  // namespace sorvan
