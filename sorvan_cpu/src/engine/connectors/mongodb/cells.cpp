#include "engine/connectors/mongodb/cells.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/base/alloc.h"
#include "engine/base/utf8.h"
#include "engine/connectors/mongodb/bson_text.h"

namespace sorvan::mongodb {

ColumnType column_type_for_bson(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return ColumnType::float64();
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: return ColumnType::int64();
    case BSON_TYPE_BOOL: return ColumnType::boolean();
    case BSON_TYPE_DATE_TIME: return ColumnType::timestamp();
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: return ColumnType::json();
    default: return ColumnType::utf8();
  }
}

namespace {

// What one column costs besides its values and its name's bytes, at the
// most: its builder, its name in names_, frame_names_ and the index, its
// NULL-stamp, in vectors that double (the ones they replaced included).
constexpr uint64_t kColumnBytes = 1024;
// What a finished block costs besides its buffers and its names' bytes:
// the block, and per column its Column and its name's string.
constexpr uint64_t kBlockBytes = 256;
constexpr uint64_t kBlockColumnBytes = 256;

// The double that holds v exactly, if one does.
bool int64_as_double(int64_t v, double& out) {
  const double d = static_cast<double>(v);
  // 2^63 itself converts back out of range.
  if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != v) return false;
  out = d;
  return true;
}

}  // namespace

CellColumn::CellColumn(ColumnType type, ResultMemory* memory) : col_(type), memory_(memory) {
  if (memory_) memory_->hold(col_.reserved());
}

void CellColumn::set_float_of_int64(int64_t v) {
  double d;
  if (int64_as_double(v, d)) set_fixed(d);
  else set_misfit();
}

Status CellColumn::widen_to_float() {
  const Column ints = col_.finish();
  col_ = RowColumn(ColumnType::float64());
  for (uint64_t r = 0; r < ints.len; ++r) {
    double d = 0;
    const bool valid = ints.is_valid(r) && int64_as_double(ints.value_at<int64_t>(r), d);
    if (ints.is_valid(r) && !valid) ++misfits_;
    if (memory_) SV_TRY(col_.reserve_row(*memory_, !valid));
    col_.append_fixed(d, valid);
  }
  return ok_status();
}

Status CellColumn::widen_finished(Column& c) {
  if (c.dtype.tag != TypeTag::Int64) return ok_status();
  for (uint64_t r = 0; r < c.len; ++r) {
    if (!c.is_valid(r)) continue;
    int64_t v;
    std::memcpy(&v, c.data.data() + r * 8, 8);
    double d = 0;
    if (!int64_as_double(v, d)) {
      ++misfits_;
      if (!c.validity) {
        if (memory_) SV_TRY(memory_->charge(allocator_footprint(c.len)));
        c.validity.emplace();
        c.validity->assign(c.len, 1);
      }
      (*c.validity)[r] = 0;
    }
    std::memcpy(c.data.data() + r * 8, &d, 8);
  }
  c.dtype = ColumnType::float64();
  return ok_status();
}

Status CellColumn::render(const bson_iter_t* it) {
  const std::size_t before = scratch_.capacity();
  scratch_.clear();
  append_display_text(scratch_, it);
  // The text stays allocated for the column's next one: held from now on.
  if (memory_ && scratch_.capacity() > before) SV_TRY(memory_->charge(allocator_footprint(scratch_.capacity())));
  pending_.text = scratch_;
  return ok_status();
}

Status CellColumn::prepare(const bson_iter_t* it) {
  pending_ = Pending{};
  if (!it) return ok_status();
  const bson_type_t t = bson_iter_type(it);
  if (t == BSON_TYPE_NULL) return ok_status();
  switch (col_.type().tag) {
    case TypeTag::Int64: {
      if (t == BSON_TYPE_INT64) set_fixed(bson_iter_int64(it));
      else if (t == BSON_TYPE_INT32) set_fixed(int64_t{bson_iter_int32(it)});
      else if (t == BSON_TYPE_BOOL) set_fixed(int64_t{bson_iter_bool(it) ? 1 : 0});
      else if (t == BSON_TYPE_DOUBLE) {
        SV_TRY(widen_to_float());
        set_fixed(bson_iter_double(it));
      } else {
        set_misfit();
      }
      return ok_status();
    }
    case TypeTag::Float64: {
      if (t == BSON_TYPE_DOUBLE) set_fixed(bson_iter_double(it));
      else if (t == BSON_TYPE_INT32) set_fixed(static_cast<double>(bson_iter_int32(it)));
      else if (t == BSON_TYPE_INT64) set_float_of_int64(bson_iter_int64(it));
      else set_misfit();
      return ok_status();
    }
    case TypeTag::Boolean: {
      if (t == BSON_TYPE_BOOL) pending_.bits = bson_iter_bool(it) ? 1 : 0;
      else if (t == BSON_TYPE_INT32) pending_.bits = bson_iter_int32(it) != 0;
      else if (t == BSON_TYPE_INT64) pending_.bits = bson_iter_int64(it) != 0;
      else return set_misfit(), ok_status();
      pending_.null = false;
      return ok_status();
    }
    case TypeTag::Timestamp: {
      int64_t us;
      if (t != BSON_TYPE_DATE_TIME || __builtin_mul_overflow(bson_iter_date_time(it), int64_t{1000}, &us))
        set_misfit();
      else
        set_fixed(us);
      return ok_status();
    }
    default: {
      bool direct = false;
      if (t == BSON_TYPE_UTF8) {
        // The common case without a copy.
        uint32_t n = 0;
        const char* s = bson_iter_utf8(it, &n);
        if (utf8_valid(reinterpret_cast<const uint8_t*>(s), n)) {
          pending_.text = std::string_view(s, n);
          direct = true;
        }
      }
      if (!direct) SV_TRY(render(it));
      // A text that would carry the block's column past 4 GiB does not fit.
      if (!col_.text_fits(pending_.text.size())) {
        pending_.text = {};
        set_misfit();
      } else {
        pending_.null = false;
      }
      return ok_status();
    }
  }
}

Status CellColumn::reserve() {
  if (!memory_) return ok_status();
  return col_.reserve_row(*memory_, pending_.null, pending_.text.size());
}

void CellColumn::append() {
  if (pending_.null) {
    if (pending_.misfit) ++misfits_;
    col_.append_null();
    return;
  }
  switch (col_.type().tag) {
    case TypeTag::Boolean: col_.append_bool(pending_.bits != 0); break;
    case TypeTag::Int64:
    case TypeTag::Float64:
    case TypeTag::Timestamp: col_.append_fixed(pending_.bits); break;
    default: col_.append_text(pending_.text);
  }
}

DocumentTable::DocumentTable(const ResultBudget& budget) : memory_(budget) {}

Status DocumentTable::start(const bson_t* first) {
  bson_iter_t it;
  if (!bson_iter_init(&it, first)) return make_error(ErrorKind::Corrupt, "corrupt BSON document");
  std::vector<std::string> names;
  std::vector<ColumnType> types;
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == "_id") continue;
    bool repeated = false;
    for (const std::string& n : names) repeated = repeated || n == key;
    if (repeated) continue;
    // The name in names, names_, frame_names_, the index and a block.
    SV_TRY(memory_.charge(kColumnBytes + 4 * key.size()));
    names.emplace_back(key);
    types.push_back(column_type_for_bson(bson_iter_type(&it)));
  }
  if (it.err_off != 0) return make_error(ErrorKind::Corrupt, "corrupt BSON document");
  names_ = std::move(names);
  // Document keys are matched by their stored bytes; the frame's column
  // names are those bytes with invalid UTF-8 repaired.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    columns_.emplace_back(types[i], &memory_);
    seen_.push_back(0);
    frame_names_.push_back(utf8_lossy(names_[i]));
    block_names_ += kBlockColumnBytes + frame_names_.back().size();
  }
  for (std::size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], static_cast<int>(i));
  return ok_status();
}

int DocumentTable::find_column(std::string_view key, int guess) const {
  if (guess < static_cast<int>(names_.size()) && names_[guess] == key) return guess;
  auto f = index_.find(key);
  return f == index_.end() ? -1 : f->second;
}

Status DocumentTable::append(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return make_error(ErrorKind::Corrupt, "corrupt BSON document");
  // A corrupt document must add nothing: check it fully first (top level
  // only; nested values are checked when their text is written).
  {
    bson_iter_t probe = it;
    while (bson_iter_next(&probe)) {}
    if (probe.err_off != 0) return make_error(ErrorKind::Corrupt, "corrupt BSON document");
  }
  memory_.at_row(rows_);
  // Every cell is read first, then the row's room reserved in every column,
  // then the row appended: a row the budget refuses adds nothing.
  const uint64_t stamp = rows_ + 1;
  int guess = 0;
  while (bson_iter_next(&it)) {
    const int c = find_column(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), guess);
    if (c < 0) continue;
    guess = c + 1;
    if (seen_[c] == stamp) continue;  // a repeated key: the first one counts
    seen_[c] = stamp;
    SV_TRY(columns_[c].prepare(&it));
  }
  for (std::size_t c = 0; c < columns_.size(); ++c)
    if (seen_[c] != stamp) SV_TRY(columns_[c].prepare(nullptr));
  // A row whose growth would carry the block past its size starts the next
  // block.
  if (block_rows_ != 0) {
    uint64_t growth = 0;
    for (const CellColumn& c : columns_) growth += c.growth();
    if (growth != 0 && memory_.block_full(growth)) SV_TRY(end_block());
  }
  for (CellColumn& c : columns_) SV_TRY(c.reserve());
  for (CellColumn& c : columns_) c.append();
  ++rows_;
  ++block_rows_;
  return ok_status();
}

Status DocumentTable::charge(uint64_t bytes) {
  memory_.at_row(rows_);
  return memory_.charge(bytes);
}

Status DocumentTable::end_block() {
  SV_TRY(memory_.charge(kBlockBytes + block_names_));
  blocks_.push_back(take_block(frame_names_, columns_, block_rows_, memory_));
  block_rows_ = 0;
  return ok_status();
}

Result<Frame> DocumentTable::finish() {
  if (names_.empty() || rows_ == 0) return empty_frame();
  if (block_rows_ != 0) SV_TRY(end_block());
  // A column that widened after some blocks were finished: those blocks'
  // columns widen too.
  for (Block& b : blocks_)
    for (std::size_t c = 0; c < columns_.size(); ++c)
      if (!(b.columns[c].dtype == columns_[c].type())) SV_TRY(columns_[c].widen_finished(b.columns[c]));
  auto schema = std::make_shared<Schema>();
  schema->column_names = frame_names_;
  for (const CellColumn& c : columns_) schema->column_types.push_back(c.type());
  Frame frame;
  frame.schema = std::move(schema);
  for (Block& b : blocks_) {
    if (auto st = add_block(frame, std::move(b)); !st) {
      Error e = st.take_error();
      drop_manager(frame);
      return e;
    }
  }
  blocks_.clear();
  return frame;
}

void DocumentTable::report_misfits() const {
  std::vector<ColumnType> types;
  std::vector<uint64_t> counts;
  for (const CellColumn& c : columns_) {
    types.push_back(c.type());
    counts.push_back(c.misfits());
  }
  report_column_misfits("MongoDB", frame_names_, types, counts);
}

}  // namespace sorvan::mongodb
