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

namespace {

// The double that holds v exactly, if one does.
bool int64_as_double(int64_t v, double& out) {
  const double d = static_cast<double>(v);
  // 2^63 itself converts back out of range.
  if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != v) return false;
  out = d;
  return true;
}

}  // namespace

void CellColumn::append_float_of_int64(int64_t v) {
  double d;
  if (int64_as_double(v, d)) col_.append_fixed(d);
  else misfit();
}

void CellColumn::widen_to_float() {
  const Column ints = col_.finish();
  col_ = RowColumn(ColumnType::float64());
  col_.data().reserve(ints.len * 8);
  for (uint64_t r = 0; r < ints.len; ++r) {
    if (!ints.is_valid(r)) col_.append_null();
    else append_float_of_int64(ints.value_at<int64_t>(r));
  }
}

void CellColumn::append(const bson_iter_t* it) {
  const bson_type_t t = bson_iter_type(it);
  if (t == BSON_TYPE_NULL) return col_.append_null();
  switch (col_.type().tag) {
    case TypeTag::Int64: {
      int64_t v;
      if (t == BSON_TYPE_INT64) v = bson_iter_int64(it);
      else if (t == BSON_TYPE_INT32) v = bson_iter_int32(it);
      else if (t == BSON_TYPE_BOOL) v = bson_iter_bool(it) ? 1 : 0;
      else if (t == BSON_TYPE_DOUBLE) {
        widen_to_float();
        return col_.append_fixed(bson_iter_double(it));
      } else {
        return misfit();
      }
      return col_.append_fixed(v);
    }
    case TypeTag::Float64: {
      if (t == BSON_TYPE_DOUBLE) return col_.append_fixed(bson_iter_double(it));
      if (t == BSON_TYPE_INT32) return col_.append_fixed(static_cast<double>(bson_iter_int32(it)));
      if (t == BSON_TYPE_INT64) return append_float_of_int64(bson_iter_int64(it));
      return misfit();
    }
    case TypeTag::Boolean: {
      bool v;
      if (t == BSON_TYPE_BOOL) v = bson_iter_bool(it);
      else if (t == BSON_TYPE_INT32) v = bson_iter_int32(it) != 0;
      else if (t == BSON_TYPE_INT64) v = bson_iter_int64(it) != 0;
      else return misfit();
      return col_.append_bool(v);
    }
    case TypeTag::Timestamp: {
      int64_t us;
      if (t != BSON_TYPE_DATE_TIME || __builtin_mul_overflow(bson_iter_date_time(it), int64_t{1000}, &us))
        return misfit();
      return col_.append_fixed(us);
    }
    default: {
      // Texts that would carry the column past 4 GiB are NULL (append_text).
      if (t == BSON_TYPE_UTF8) {
        // The common case without a copy.
        uint32_t n = 0;
        const char* s = bson_iter_utf8(it, &n);
        if (utf8_valid(reinterpret_cast<const uint8_t*>(s), n)) {
          col_.append_text(std::string_view(s, n));
          return;
        }
      }
      scratch_.clear();
      append_display_text(scratch_, it);
      col_.append_text(scratch_);
    }
  }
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

uint64_t DocumentTable::bytes() const {
  uint64_t n = 0;
  for (const CellColumn& c : columns_) n += c.bytes();
  return n;
}

Result<Frame> DocumentTable::finish() {
  if (names_.empty() || rows_ == 0) return empty_frame();
  std::vector<std::string> names;
  names.reserve(names_.size());
  for (const std::string& n : names_) names.push_back(utf8_lossy(n));
  std::vector<Column> columns;
  columns.reserve(columns_.size());
  for (CellColumn& c : columns_) columns.push_back(c.finish());
  return one_block_frame(std::move(names), std::move(columns), rows_);
}

void DocumentTable::report_misfits() const {
  std::vector<std::string> names;
  std::vector<ColumnType> types;
  std::vector<uint64_t> counts;
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    names.push_back(utf8_lossy(names_[c]));
    types.push_back(columns_[c].type());
    counts.push_back(columns_[c].misfits());
  }
  report_column_misfits("MongoDB", names, types, counts);
}

}  // namespace sorvan::mongodb
