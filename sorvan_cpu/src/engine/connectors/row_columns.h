// One result column filled a row at a time, shared by the database readers
// that receive their results row by row (PostgreSQL, MySQL, SQL Server,
// MongoDB).
//
// Every row is a value or a NULL. A NULL row's slot holds the type's zero
// value (one byte for Boolean, eight for the other fixed-width types, no
// bytes for text); the validity buffer is made at the first NULL, so a
// column without NULLs carries none and its rows cost no validity write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

class ResultMemory;

class RowColumn {
 public:
  explicit RowColumn(ColumnType type);

  ColumnType type() const { return col_.dtype; }
  uint64_t rows() const { return rows_; }
  // Bytes the column holds so far: values, offsets and NULL flags.
  uint64_t bytes() const {
    return col_.data.size() + (col_.offsets ? col_.offsets->size() * 4 : 0) +
           (col_.validity ? col_.validity->size() : 0);
  }

  // Bytes the column's buffers have allocated (their capacities).
  uint64_t reserved() const {
    return col_.data.capacity() + (col_.offsets ? col_.offsets->capacity() * 4 : 0) +
           (col_.validity ? col_.validity->capacity() : 0);
  }
  // What making room for the next row (NULL when `null`; a text of
  // `text_bytes` bytes in a text column) allocates: the buffers that must
  // grow (doubling; a text buffer that would land from a quarter of a large
  // block up to a whole one takes a whole one), at what the allocator takes
  // for their new capacities; 0 when the row fits.
  uint64_t growth(bool null, std::size_t text_bytes = 0) const {
    return has_room(null, text_bytes) ? 0 : room_for(null, text_bytes).added;
  }
  // Makes room for the next row before it is appended, so that appending it
  // allocates nothing. A buffer that must grow is first charged to `memory`
  // (ResultMemory::grow, as growth() weighs it); a growth that would carry
  // what the result holds past its cap is refused with the budget's error,
  // and nothing changes.
  Status reserve_row(ResultMemory& memory, bool null, std::size_t text_bytes = 0);

  // An 8-byte value (Int64, Float64, Date, Timestamp); with valid = false the
  // row is NULL and `v` fills its slot.
  template <class T>
  void append_fixed(T v, bool valid = true) {
    static_assert(sizeof(T) == 8);
    col_.data.append(reinterpret_cast<const uint8_t*>(&v), sizeof v);
    mark(valid);
  }
  // A decoded value or NULL (nullopt).
  template <class T>
  void append_optional(const std::optional<T>& v) {
    append_fixed<T>(v.value_or(T{}), v.has_value());
  }
  // A Boolean value; with valid = false the row is NULL.
  void append_bool(bool v, bool valid = true) {
    col_.data.push_back(v ? 1 : 0);
    mark(valid);
  }
  // A text cell (Utf8, Json). Offsets are 32-bit: a text that would carry
  // the column past 4 GiB is NULL instead, and the answer is false.
  bool append_text(std::string_view s);
  // Whether a text of `bytes` bytes keeps the column within 4 GiB.
  bool text_fits(std::size_t bytes) const { return col_.data.size() + bytes <= UINT32_MAX; }
  void append_null();

  // For readers that write a text cell's bytes straight into the data
  // buffer: append to data(), then end_text() closes the cell.
  ByteBuffer& data() { return col_.data; }
  void end_text() {
    col_.offsets->push_back(static_cast<uint32_t>(col_.data.size()));
    mark(true);
  }

  // The column (its len the rows appended); the builder is empty afterwards.
  Column finish();
  // Takes back the buffers of a column this builder finished, once their
  // values were copied out (pack_block): emptied, they hold the next rows, so
  // a result of many blocks grows its buffers once rather than once a block.
  // A NULL flag buffer stays (a block without NULLs drops it when packed).
  // Buffers that borrow a store, or a builder that took rows since, are left
  // as they are.
  void recycle(Column&& spent);
  // What the allocator takes for the column's buffers (allocator_footprint
  // of each capacity).
  uint64_t footprint() const;

 private:
  // The capacities the buffers need for the next row, and what growing to
  // them allocates.
  struct Room {
    std::size_t data = 0, offsets = 0, validity = 0;
    bool new_validity = false;
    uint64_t added = 0;
  };
  Room room_for(bool null, std::size_t text_bytes) const;
  // Whether the next row fits the buffers as they are (the common case,
  // checked without working out any growth).
  bool has_room(bool null, std::size_t text_bytes) const {
    if (col_.dtype.is_variable()) {
      if (col_.offsets->size() == col_.offsets->capacity()) return false;
      if (!null && (col_.data.capacity() - col_.data.size() < text_bytes || !text_fits(text_bytes))) return false;
    } else if (col_.data.capacity() - col_.data.size() < (col_.dtype.is_boolean() ? 1u : 8u)) {
      return false;
    }
    return col_.validity ? col_.validity->size() < col_.validity->capacity() : !null;
  }
  void start();
  void mark(bool valid) {
    if (!valid && !col_.validity) {
      col_.validity.emplace();
      col_.validity->assign(rows_, 1);
    }
    if (col_.validity) col_.validity->push_back(valid ? 1 : 0);
    ++rows_;
  }

  Column col_;
  uint64_t rows_ = 0;
};

// What one database result may hold in memory: the memory profile's budget
// unless a smaller cap is given. A server can send rows for ever; a reader
// adds up its columns' bytes every kCheckRows rows (RowColumn::bytes) and
// stops with this error once they pass the cap, or charges every growth of
// its columns before it happens (ResultMemory), so the call fails with a
// line instead of the process running out of memory.
class ResultBudget {
 public:
  static constexpr uint64_t kCheckRows = 1024;

  ResultBudget();
  explicit ResultBudget(uint64_t cap) : cap_(cap) {}

  uint64_t cap() const { return cap_; }
  // Whether rows (the count so far) is a row at which to check.
  static bool due(uint64_t rows) { return rows % kCheckRows == 0; }
  // Fails with "the result outgrew the memory budget of {cap} bytes after
  // {rows} rows" when held_bytes is above the cap.
  Status check(uint64_t held_bytes, uint64_t rows) const;

 private:
  uint64_t cap_ = 0;
};

// What the allocator takes for one allocation of `bytes`, resident: one of
// a 2 MiB page or more takes whole 2 MiB pages with a header (the library
// asks for large OS pages: a page partly used is resident whole), a medium
// one comes in 64 KiB slices, a small one is taken as it is.
uint64_t allocator_footprint(uint64_t bytes);

// What a result built as blocks of bounded size holds, charged against its
// budget before it is allocated (RowColumn::reserve_row, pack_block).
//
// The allocator does not give back what a buffer frees: it keeps the memory
// for a later request of about its size (mimalloc's segments hold freed
// spans resident for a while, and for good where the segment sits in large
// OS pages; the large-block cache holds a freed block of 16 MiB or more), and
// the packed blocks kept between such spans leave most of them unfit for
// reuse. So a buffer replaced by a larger one (doubling) stays the process's
// for the rest of the read, and none is freed a block: the builders keep their
// buffers from block to block (RowColumn::recycle), each finished block being
// copied into one allocation of its size (pack_block). A block ends before a
// growth would carry the builders' buffers, with every buffer they replaced,
// past block_limit(), so they grow in the first blocks and then no more. What
// is charged is so:
//  - kept: the finished blocks, at what the allocator takes for them;
//  - the builders' buffers, and every buffer they replaced since the read
//    began, at what the allocator takes for them;
//  - everything else the result holds (names, builders, the client library's
//    buffer), as charged.
// A result reaches most of the cap in values: all of it but its builders'
// buffers and those they replaced (block_limit()), the allocator's rounding
// and the names.
class ResultMemory {
 public:
  // The builders' buffers, those they replaced included, take an eighth of
  // the cap, within these bounds (the upper one without a cap).
  static constexpr uint64_t kMinBlockBytes = uint64_t{64} << 10;
  static constexpr uint64_t kMaxBlockBytes = uint64_t{64} << 20;

  explicit ResultMemory(const ResultBudget& budget);

  uint64_t held() const { return other_ + kept_ + spent_ + growing(); }
  uint64_t block_limit() const { return block_limit_; }
  // Whether a growth of `bytes` carries the builders' buffers, with every
  // buffer they replaced, past block_limit(): the reader ends the block
  // before the row (unless the block is empty: a row must find room), and
  // the next block starts in the same buffers.
  bool block_full(uint64_t bytes) const { return block_ != 0 && spent_ + growing() + bytes > block_limit_; }

  // The rows read so far, which a refusal names.
  void at_row(uint64_t rows) { rows_ = rows; }
  // Memory outside the blocks' columns about to be allocated (names,
  // builders, a finished block's names): held when it fits, the budget's
  // error when held + bytes passes its cap.
  Status charge(uint64_t bytes) {
    SV_TRY(check(bytes));
    other_ += bytes;
    return ok_status();
  }
  // A buffer of the current block about to be allocated (a growth: the
  // buffer it replaces stays charged).
  Status grow(uint64_t bytes) {
    SV_TRY(check(bytes));
    block_ += bytes;
    return ok_status();
  }
  // A buffer of the current block allocated already (a text column's first
  // offset), charged as it is.
  void hold(uint64_t bytes) { block_ += bytes; }
  // A finished block's allocation (its packed store), about to be made.
  Status charge_kept(uint64_t bytes) {
    SV_TRY(check(bytes));
    kept_ += bytes;
    return ok_status();
  }
  // A finished block's buffer kept as it is, at its capacity.
  void keep_as_is(uint64_t bytes) {
    kept_ += bytes;
    kept_as_is_ += bytes;
  }
  // The current block is finished: the builders start the next one with
  // buffers of `carried` bytes (RowColumn::footprint, held already); the
  // block's other buffers, but for those kept as they are, were freed and
  // stay charged.
  void end_block(uint64_t carried) {
    const uint64_t freed = growing();
    spent_ += freed > carried ? freed - carried : 0;
    block_ = carried;
    kept_as_is_ = 0;
  }

 private:
  Status check(uint64_t bytes) const { return budget_.check(held() + bytes, rows_); }
  // The builders' buffers and those they replaced in the current block, less
  // the buffers kept as they are (charged as kept from then on).
  uint64_t growing() const { return block_ > kept_as_is_ ? block_ - kept_as_is_ : 0; }

  ResultBudget budget_;
  uint64_t block_limit_;
  uint64_t other_ = 0;
  uint64_t kept_ = 0;
  uint64_t spent_ = 0;  // freed by the builders in earlier blocks
  uint64_t block_ = 0;
  uint64_t kept_as_is_ = 0;  // of the block being finished
  uint64_t rows_ = 0;
};

// Lays the finished columns of one block of a result held against `memory`
// back to back in one store of their size (SharedStore, each buffer then
// borrowing its slice; a NULL flag buffer without a NULL is dropped), so that
// the block costs one allocation of its values. Returns the buffers the
// values were copied from, a column for each, for the builders to take back
// (RowColumn::recycle). The store is charged as kept before it is made, at
// what the allocator takes for it; where it does not fit the budget, the
// buffers are kept as they are, at their capacities, and none is returned.
std::vector<Column> pack_block(std::vector<Column>& columns, ResultMemory& memory);

// The block of the `rows` rows `builders` took since the last one (one
// builder a column, each with finish(), recycle(Column&&) and footprint()),
// named `names`: its columns packed (pack_block), the buffers they were
// copied from handed back to the builders, and the block ended in the memory
// with what the builders carry into the next one.
template <class Builders>
Block take_block(const std::vector<std::string>& names, Builders& builders, uint64_t rows, ResultMemory& memory) {
  Block block;
  block.column_names = names;
  block.columns.reserve(builders.size());
  for (auto& b : builders) block.columns.push_back(b.finish());
  std::vector<Column> spent = pack_block(block.columns, memory);
  uint64_t carried = 0;
  for (std::size_t i = 0; i < builders.size(); ++i) {
    if (i < spent.size()) builders[i].recycle(std::move(spent[i]));
    carried += builders[i].footprint();
  }
  spent.clear();
  memory.end_block(carried);
  block.rows = rows;
  return block;
}

// The frame of one block of `rows` rows: these names, these finished
// columns, the schema's types those of the columns.
Result<Frame> one_block_frame(std::vector<std::string> names, std::vector<Column> columns, uint64_t rows);

// One line per column with a non-zero count of values that did not fit its
// type, through the engine's report writer: "[SorvaN {tag}] column
// '{name}': {n} values did not fit type {type} and were read as NULL". The
// three lists run in step.
void report_column_misfits(std::string_view tag, std::span<const std::string> names,
                           std::span<const ColumnType> types, std::span<const uint64_t> counts);

// One line per column with a non-zero count of values whose bytes were not
// valid UTF-8, read with every invalid sequence replaced by U+FFFD:
// "[SorvaN {tag}] column '{name}': {n} values were not valid UTF-8 and were
// repaired (U+FFFD)". The two lists run in step.
void report_column_repairs(std::string_view tag, std::span<const std::string> names,
                           std::span<const uint64_t> counts);

}  // namespace sorvan
