#include "engine/connectors/row_columns.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "engine/base/alloc.h"
#include "engine/base/shared_store.h"
#include "engine/runtime/profile.h"
#include "engine/base/report.h"

namespace sorvan {

RowColumn::RowColumn(ColumnType type) : col_(type) { start(); }

void RowColumn::start() {
  if (col_.dtype.is_variable()) {
    col_.offsets.emplace();
    col_.offsets->push_back(0);
  }
}

bool RowColumn::append_text(std::string_view s) {
  if (!text_fits(s.size())) {
    append_null();
    return false;
  }
  col_.data.append(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  end_text();
  return true;
}

void RowColumn::append_null() {
  if (col_.dtype.is_variable()) {
    col_.offsets->push_back(static_cast<uint32_t>(col_.data.size()));
  } else if (col_.dtype.is_boolean()) {
    col_.data.push_back(0);
  } else {
    const int64_t zero = 0;  // 0.0 has the same bits
    col_.data.append(reinterpret_cast<const uint8_t*>(&zero), sizeof zero);
  }
  mark(false);
}

namespace {

// The capacity a buffer of `cap` values takes to hold `need`: itself when
// it does, else doubled (at least 64 values, at least `need`).
std::size_t grown(std::size_t cap, std::size_t need) {
  if (need <= cap) return cap;
  return std::max({need, cap * 2, std::size_t{64}});
}

}  // namespace

RowColumn::Room RowColumn::room_for(bool null, std::size_t text_bytes) const {
  const bool text = col_.dtype.is_variable();
  // A text that would carry the column past 4 GiB is appended as NULL.
  if (text && !null && !text_fits(text_bytes)) null = true;
  const std::size_t width = text ? (null ? 0 : text_bytes) : col_.dtype.is_boolean() ? 1 : 8;
  Room r;
  r.data = grown(col_.data.capacity(), col_.data.size() + width);
  // A text column's data grows by doubling from its first text's size, so
  // its capacities fall anywhere. One that would land from a quarter of a
  // large block up to a whole one is made a whole large block
  // (reusable_block_bytes): one just under a large block goes to mimalloc,
  // whose segments do not give back what such buffers leave (measured with
  // the MongoDB reader's texts of 16,000 bytes: a read held about the
  // budget + 45% before its line).
  if (text && r.data != col_.data.capacity()) {
    const std::size_t whole = reusable_block_bytes(r.data);
    if (whole != r.data && text_fits(whole - col_.data.size())) r.data = whole;
  }
  r.offsets = text ? grown(col_.offsets->capacity(), col_.offsets->size() + 1) : 0;
  r.new_validity = null && !col_.validity;
  r.validity = col_.validity ? grown(col_.validity->capacity(), col_.validity->size() + 1)
               : r.new_validity ? grown(0, rows_ + 1)
                                : 0;
  // The new buffers (the ones they replace stay allocated).
  auto weigh = [&](std::size_t old_bytes, std::size_t new_bytes) {
    if (new_bytes != old_bytes) r.added += allocator_footprint(new_bytes);
  };
  weigh(col_.data.capacity(), r.data);
  if (text) weigh(col_.offsets->capacity() * 4, r.offsets * 4);
  weigh(col_.validity ? col_.validity->capacity() : 0, r.validity);
  return r;
}

Status RowColumn::reserve_row(ResultMemory& memory, bool null, std::size_t text_bytes) {
  if (has_room(null, text_bytes)) return ok_status();
  const Room r = room_for(null, text_bytes);
  if (r.added == 0) return ok_status();
  SV_TRY(memory.grow(r.added));

  col_.data.reserve(r.data);
  if (col_.offsets) col_.offsets->reserve(r.offsets);
  if (r.new_validity) {
    col_.validity.emplace();
    col_.validity->reserve(r.validity);
    col_.validity->assign(rows_, 1);
  } else if (col_.validity) {
    col_.validity->reserve(r.validity);
  }
  return ok_status();
}

Column RowColumn::finish() {
  col_.len = rows_;
  Column out = std::move(col_);
  col_ = Column(out.dtype);
  start();
  rows_ = 0;
  return out;
}

void RowColumn::recycle(Column&& spent) {
  if (rows_ != 0 || spent.dtype != col_.dtype || spent.data.store()) return;
  const bool text = col_.dtype.is_variable();
  if (text && (!spent.offsets || spent.offsets->store())) return;
  if (spent.validity && spent.validity->store()) return;
  spent.data.clear();
  col_.data = std::move(spent.data);
  if (text) {
    spent.offsets->clear();
    spent.offsets->push_back(0);
    col_.offsets = std::move(spent.offsets);
  }
  if (spent.validity) spent.validity->clear();
  col_.validity = std::move(spent.validity);
}

uint64_t RowColumn::footprint() const {
  return allocator_footprint(col_.data.capacity()) +
         (col_.offsets ? allocator_footprint(col_.offsets->capacity() * 4) : 0) +
         (col_.validity ? allocator_footprint(col_.validity->capacity()) : 0);
}

uint64_t allocator_footprint(uint64_t bytes) {
  constexpr uint64_t kSlice = uint64_t{64} << 10, kPage = uint64_t{2} << 20;
  auto up = [](uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; };
  // (Measured: an allocation of 16 MiB is about 18 MiB resident, one of 8
  // MiB and a few bytes among others like it about 10.)
  if (bytes >= kPage) return up(bytes + kSlice, kPage);
  if (bytes > 2 * kSlice) return up(bytes, kSlice);
  return bytes;
}

std::vector<Column> pack_block(std::vector<Column>& columns, ResultMemory& memory) {
  constexpr std::size_t kAlign = 64;  // each slice starts on a cache line
  auto slice = [](std::size_t bytes) { return (bytes + kAlign - 1) & ~(kAlign - 1); };
  // A block without a NULL in a column whose builder made its flags for an
  // earlier block carries none.
  auto needed = [](const Column& c) {
    return c.validity && std::memchr(c.validity->data(), 0, c.validity->size()) != nullptr;
  };
  auto each = [&](auto&& f) {
    for (Column& c : columns) {
      f(c.data);
      if (c.offsets) f(*c.offsets);
      if (c.validity && needed(c)) f(*c.validity);
    }
  };
  std::size_t total = 0;
  uint64_t capacity = 0;
  for (const Column& c : columns)
    capacity += c.data.capacity() + (c.offsets ? c.offsets->capacity() * 4 : 0) +
                (c.validity ? c.validity->capacity() : 0);
  each([&](auto& b) { total += slice(b.size_bytes()); });
  if (total == 0 || !memory.charge_kept(allocator_footprint(SharedStore::kHeader + total)).ok()) {
    memory.keep_as_is(capacity);
    return {};
  }
  SharedStore* store = SharedStore::create(total);
  std::vector<Column> spent;
  spent.reserve(columns.size());
  for (Column& c : columns) {
    Column& s = spent.emplace_back(c.dtype);
    if (c.validity && !needed(c)) {
      s.validity = std::move(c.validity);
      c.validity.reset();
    }
  }
  std::size_t at = 0, k = 0;
  for (Column& c : columns) {
    Column& s = spent[k++];
    auto move_out = [&](auto& b, auto& to) {
      using B = std::decay_t<decltype(b)>;
      const std::size_t n = b.size(), bytes = b.size_bytes();
      to = std::move(b);
      if (n == 0) {
        b = B();
        return;
      }
      std::memcpy(store->data() + at, to.data(), bytes);
      b = B::borrow(*store, at, n);
      at += slice(bytes);
    };
    move_out(c.data, s.data);
    if (c.offsets) {
      s.offsets.emplace();
      move_out(*c.offsets, *s.offsets);
    }
    if (c.validity) {
      s.validity.emplace();
      move_out(*c.validity, *s.validity);
    }
  }
  store->release();  // the slices hold it from now on
  return spent;
}

ResultMemory::ResultMemory(const ResultBudget& budget)
    : budget_(budget),
      block_limit_(budget.cap() == 0 ? kMaxBlockBytes : std::clamp(budget.cap() / 8, kMinBlockBytes, kMaxBlockBytes)) {}

ResultBudget::ResultBudget() : cap_(read_global_profile().budget_bytes) {}

Status ResultBudget::check(uint64_t held_bytes, uint64_t rows) const {
  if (cap_ == 0 || held_bytes <= cap_) return ok_status();
  return make_error(ErrorKind::Budget,
                    fmt::format("the result outgrew the memory budget of {} bytes after {} rows", cap_, rows));
}

Result<Frame> one_block_frame(std::vector<std::string> names, std::vector<Column> columns, uint64_t rows) {
  auto schema = std::make_shared<Schema>();
  schema->column_names = names;
  for (const Column& c : columns) schema->column_types.push_back(c.dtype);
  Frame frame;
  frame.schema = std::move(schema);
  Block block;
  block.column_names = std::move(names);
  block.columns = std::move(columns);
  block.rows = rows;
  if (auto st = add_block(frame, std::move(block)); !st) {
    Error e = st.take_error();
    drop_manager(frame);
    return e;
  }
  return frame;
}

void report_column_misfits(std::string_view tag, std::span<const std::string> names,
                           std::span<const ColumnType> types, std::span<const uint64_t> counts) {
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    report_misfit_values(fmt::format("[SorvaN {}]", tag), names[i], counts[i], type_name(types[i]));
  }
}

void report_column_repairs(std::string_view tag, std::span<const std::string> names,
                           std::span<const uint64_t> counts) {
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    report_repaired_text(fmt::format("[SorvaN {}]", tag), names[i], counts[i]);
  }
}

}  // namespace sorvan
