#include "engine/connectors/mongodb/cells.h"

#include <cmath>
#include <limits>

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

CellColumn::CellColumn(ColumnType type) : col_(type) {
  if (col_.dtype.is_variable()) {
    col_.offsets.emplace();
    col_.offsets->push_back(0);
  }
}

void CellColumn::mark_null() {
  if (!col_.validity) {
    col_.validity.emplace();
    col_.validity->assign(rows_, 1);
  }
  col_.validity->push_back(0);
}

void CellColumn::append_null() {
  switch (col_.dtype.tag) {
    case TypeTag::Boolean: col_.data.push_back(0); break;
    case TypeTag::Utf8:
    case TypeTag::Json: col_.offsets->push_back(static_cast<uint32_t>(col_.data.size())); break;
    default: append_i64(0); break;  // 0.0 has the same bits
  }
  mark_null();
  ++rows_;
}

void CellColumn::append_text_done() {
  // Offsets are 32-bit: a text that would carry the column past 4 GiB is NULL.
  if (col_.data.size() + scratch_.size() > UINT32_MAX) {
    append_null();
    return;
  }
  col_.data.append(reinterpret_cast<const uint8_t*>(scratch_.data()), scratch_.size());
  col_.offsets->push_back(static_cast<uint32_t>(col_.data.size()));
  if (col_.validity) col_.validity->push_back(1);
  ++rows_;
}

void CellColumn::append(const bson_iter_t* it) {
  const bson_type_t t = bson_iter_type(it);
  if (t == BSON_TYPE_NULL) {
    append_null();
    return;
  }
  switch (col_.dtype.tag) {
    case TypeTag::Int64: {
      int64_t v;
      if (t == BSON_TYPE_INT64) v = bson_iter_int64(it);
      else if (t == BSON_TYPE_INT32) v = bson_iter_int32(it);
      else if (t == BSON_TYPE_BOOL) v = bson_iter_bool(it) ? 1 : 0;
      else if (t == BSON_TYPE_DOUBLE) {
        const double d = bson_iter_double(it);
        if (std::isnan(d)) return append_null();
        if (d >= 9223372036854775808.0) v = std::numeric_limits<int64_t>::max();
        else if (d < -9223372036854775808.0) v = std::numeric_limits<int64_t>::min();
        else v = static_cast<int64_t>(d);
      } else {
        return append_null();
      }
      append_i64(v);
      break;
    }
    case TypeTag::Float64: {
      double v;
      if (t == BSON_TYPE_DOUBLE) v = bson_iter_double(it);
      else if (t == BSON_TYPE_INT32) v = bson_iter_int32(it);
      else if (t == BSON_TYPE_INT64) v = static_cast<double>(bson_iter_int64(it));
      else return append_null();
      append_f64(v);
      break;
    }
    case TypeTag::Boolean: {
      uint8_t v;
      if (t == BSON_TYPE_BOOL) v = bson_iter_bool(it) ? 1 : 0;
      else if (t == BSON_TYPE_INT32) v = bson_iter_int32(it) != 0;
      else if (t == BSON_TYPE_INT64) v = bson_iter_int64(it) != 0;
      else return append_null();
      col_.data.push_back(v);
      break;
    }
    case TypeTag::Timestamp: {
      int64_t us;
      if (t != BSON_TYPE_DATE_TIME || __builtin_mul_overflow(bson_iter_date_time(it), int64_t{1000}, &us))
        return append_null();
      append_i64(us);
      break;
    }
    default: {
      if (t == BSON_TYPE_UTF8) {
        // The common case without a copy.
        uint32_t n = 0;
        const char* s = bson_iter_utf8(it, &n);
        if (utf8_valid(reinterpret_cast<const uint8_t*>(s), n) && col_.data.size() + n <= UINT32_MAX) {
          col_.data.append(reinterpret_cast<const uint8_t*>(s), n);
          col_.offsets->push_back(static_cast<uint32_t>(col_.data.size()));
          if (col_.validity) col_.validity->push_back(1);
          ++rows_;
          return;
        }
      }
      scratch_.clear();
      append_display_text(scratch_, it);
      append_text_done();
      return;
    }
  }
  if (col_.validity) col_.validity->push_back(1);
  ++rows_;
}

Column CellColumn::finish(uint64_t rows) {
  col_.len = rows;
  Column out = std::move(col_);
  col_ = Column(out.dtype);
  rows_ = 0;
  return out;
}

Status DocumentTable::start(const bson_t* first) {
  bson_iter_t it;
  if (!bson_iter_init(&it, first)) return make_error(ErrorKind::Corrupt, "corrupt BSON document");
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == "_id") continue;
    bool repeated = false;
    for (const std::string& n : names_) repeated = repeated || n == key;
    if (repeated) continue;
    names_.emplace_back(key);
    types_.push_back(column_type_for_bson(bson_iter_type(&it)));
  }
  if (it.err_off != 0) {
    names_.clear();
    types_.clear();
    return make_error(ErrorKind::Corrupt, "corrupt BSON document");
  }
  // Document keys are matched by their stored bytes; the frame's column
  // names are those bytes with invalid UTF-8 repaired (finish).
  for (std::size_t i = 0; i < names_.size(); ++i) {
    columns_.emplace_back(types_[i]);
    seen_.push_back(0);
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
  const uint64_t stamp = rows_ + 1;
  int guess = 0;
  while (bson_iter_next(&it)) {
    const int c = find_column(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), guess);
    if (c < 0) continue;
    guess = c + 1;
    if (seen_[c] == stamp) continue;  // a repeated key: the first one counts
    seen_[c] = stamp;
    columns_[c].append(&it);
  }
  for (std::size_t c = 0; c < columns_.size(); ++c)
    if (seen_[c] != stamp) columns_[c].append_null();
  ++rows_;
  return ok_status();
}

Result<Frame> DocumentTable::finish() {
  if (names_.empty() || rows_ == 0) return empty_frame();
  std::vector<std::string> names;
  names.reserve(names_.size());
  for (const std::string& n : names_) names.push_back(utf8_lossy(n));
  auto schema = std::make_shared<VastaSchema>();
  schema->column_names = names;
  schema->column_types = types_;
  VastaBlock block;
  block.column_names = std::move(names);
  block.rows = rows_;
  for (CellColumn& c : columns_) block.columns.push_back(c.finish(rows_));
  Frame frame;
  frame.schema = std::move(schema);
  auto st = add_block(frame, std::move(block));
  if (!st) {
    Error e = st.take_error();
    drop_manager(frame);
    return e;
  }
  return frame;
}

}  // namespace sorvan::mongodb
