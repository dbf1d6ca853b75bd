/*
 * RecordTable gathers records into columns one field at a time. begin_record starts a row, column
 * maps a key to a column index, and one setter fills that row's cell. Each Col keeps one kind byte
 * per row and an 8-byte slot per row. The slot holds either a double or a packed text position:
 * the start offset in the upper 32 bits and the length in the lower 32, pointing into the column's
 * text string. Rows that a column missed become nulls, either when slot fills a gap or at build
 * time. build_joined merges columns of several tables by name and builds each output column in
 * parallel, writing numbers and booleans as text in Utf8 columns.
 */
#include "engine/connectors/rest/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/base/number_text.h"

namespace sorvan::rest {

// The value buffer needs 8 bytes per record. The text estimate scales the average so far: 1000
// text bytes over 100 records with n = 500 gives 1000/100*500*1.1 = 5500 bytes. With no records or
// no text there is no average, so text is left alone.
void RecordTable::expect_records(uint64_t n) {
  expected_ = n;
  for (Col& c : cols_) {
    c.kind.reserve(n);
    c.value.reserve(n * 8);
    // Text at the same bytes per record so far, and a little more.
    if (records_ > 0 && !c.text.empty())
      c.text.reserve(static_cast<std::size_t>(static_cast<double>(c.text.size()) / static_cast<double>(records_) *
                                              static_cast<double>(n) * 1.1));
  }
}

uint32_t RecordTable::column(std::string_view key) {
  // field_ counts key positions in the current record and is reset by begin_record. hint_[k] is
  // the column that held position k before, so records repeating the same key order skip the hash
  // lookup.
  const uint32_t k = field_++;
  // The hint counts only when the name matches; a record with a different key order falls through
  // to the map.
  if (k < hint_.size() && cols_[hint_[k]].name == key) return hint_[k];
  uint32_t col;
  // The transparent Hash and Eq let a string_view search the map without building a std::string.
  if (auto it = index_.find(key); it != index_.end()) {
    col = it->second;
  } else {
    col = static_cast<uint32_t>(cols_.size());
    cols_.emplace_back();
    cols_.back().name = std::string(key);
    // A column first seen after expect_records gets the same kind and value reservation as the
    // others; its text gets none.
    if (expected_ > records_) {
      cols_.back().kind.reserve(expected_);
      cols_.back().value.reserve(expected_ * 8);
    }
    index_.emplace(cols_.back().name, col);
  }
  // New entries are filled with 0, which is a valid column here because at least one column exists
  // by now.
  if (k >= hint_.size()) hint_.resize(k + 1, 0);
  hint_[k] = col;
  return col;
}

void RecordTable::slot(uint32_t col, uint8_t kind) {
  Col& c = cols_[col];
  // The current row. begin_record must have been called first, or this wraps below zero.
  const uint64_t row = records_ - 1;
  const std::size_t have = c.kind.size();
  // The kind count says where the column stands: exactly at this row, already holding it (a
  // repeated key), or behind by several rows.
  if (have == row) {  // the usual case: the next row of the column
    c.kind.push_back(kind);
    c.value.resize((row + 1) * 8);
    const uint64_t zero = 0;
    // The slot starts at zero, so a null or boolean leaves 8 zero bytes behind.
    std::memcpy(c.value.data() + row * 8, &zero, 8);
  } else if (have == row + 1) {
    // A repeated key: the earlier value of this row goes.
    if (c.kind[row] == kText) {
      uint64_t packed;
      std::memcpy(&packed, c.value.data() + row * 8, 8);
      // This row's text is the last one appended to the column, so cutting the text back to its
      // start drops it. For example, a start of 40 leaves 40 bytes.
      c.text.resize(packed >> 32);
    }
    c.kind[row] = kind;
  } else {  // rows without the key before this one
    // Rows the column missed become nulls. For example, with have = 2 and row = 5, rows 2 to 4 are
    // kNull and rows 2 to 5 get zeroed slots.
    c.kind.resize(row + 1, kNull);
    c.value.resize((row + 1) * 8);
    std::memset(c.value.data() + have * 8, 0, (row + 1 - have) * 8);
    c.kind[row] = kind;
  }
  // Booleans are written later as "true" or "false", so they make the column Utf8 just as text
  // does.
  if (kind == kTrue || kind == kFalse) c.textual = true;
}

void RecordTable::set_number(uint32_t col, double v) {
  slot(col, kNumber);
  // slot runs first so the row's 8 bytes exist before they are overwritten with the double.
  std::memcpy(cols_[col].value.data() + (records_ - 1) * 8, &v, 8);
}

std::string& RecordTable::text_begin(uint32_t col) {
  // The caller must call text_end for this column before the next text_begin on it, since the
  // length is the text that grew in between.
  slot(col, kText);
  Col& c = cols_[col];
  c.textual = true;
  // The start offset sits in the upper half until text_end adds the length.
  const uint64_t packed = static_cast<uint64_t>(std::min<std::size_t>(c.text.size(), UINT32_MAX)) << 32;
  std::memcpy(c.value.data() + (records_ - 1) * 8, &packed, 8);
  return c.text;
}

void RecordTable::text_end(uint32_t col) {
  Col& c = cols_[col];
  uint64_t packed;
  std::memcpy(&packed, c.value.data() + (records_ - 1) * 8, 8);
  // Offsets are 32-bit, so once the text passes 4 GiB the column is marked and build_column
  // refuses it rather than emit cut values.
  if (c.text.size() > UINT32_MAX) c.overflow = true;
  const uint64_t start = packed >> 32;
  // The length is the bytes appended since the start. For example, start 120 with the text now 135
  // bytes gives len 15 and packed = 120<<32 | 15.
  const uint64_t len = c.text.size() - std::min<uint64_t>(start, c.text.size());
  packed = (start << 32) | std::min<uint64_t>(len, UINT32_MAX);
  std::memcpy(c.value.data() + (records_ - 1) * 8, &packed, 8);
}

Column RecordTable::build_column(const std::vector<const Col*>& segments, const std::vector<uint64_t>& rows,
                                 bool textual, std::string& fault) {
  // Every return gives `out` (one named result, no move on return).
  Column out(textual ? ColumnType::utf8() : ColumnType::float64());
  uint64_t total = 0;
  bool any_null = false;
  for (std::size_t p = 0; p < segments.size(); ++p) {
    // One entry per table: segments[p] is that table's Col or nullptr, and rows[p] is its row
    // count.
    total += rows[p];
    const Col* c = segments[p];
    if (!c) {
      any_null = any_null || rows[p] > 0;
      continue;
    }
    if (c->overflow) {
      fault = fmt::format("rest_reader: column '{}' holds more than 4 GiB of text", c->name);
      out = Column();
      return out;
    }
    // A Col shorter than its table means trailing rows never set the key, so they are nulls as
    // well.
    any_null = any_null || c->kind.size() < rows[p] ||
               std::find(c->kind.begin(), c->kind.end(), uint8_t{kNull}) != c->kind.end();
  }
  out.len = total;
  if (any_null) {
    // One byte per row, 1 where a value is present; the mask is built only when some cell is null.
    ByteBuffer valid(total);
    uint64_t at = 0;
    for (std::size_t p = 0; p < segments.size(); ++p) {
      const Col* c = segments[p];
      const uint64_t have = c ? c->kind.size() : 0;
      for (uint64_t r = 0; r < have; ++r) valid[at + r] = c->kind[r] != kNull;
      // Trailing rows past a Col's kinds are null.
      if (rows[p] > have) std::memset(valid.data() + at + have, 0, rows[p] - have);
      at += rows[p];
    }
    out.validity = std::move(valid);
  }
  if (!textual) {
    out.data.resize(total * 8);
    uint64_t at = 0;
    for (std::size_t p = 0; p < segments.size(); ++p) {
      const Col* c = segments[p];
      const uint64_t have = c ? c->kind.size() : 0;
      // Slots are copied as they stand, so null cells keep whatever 8 bytes their slot held;
      // validity marks them.
      if (have) std::memcpy(out.data.data() + at * 8, c->value.data(), have * 8);
      if (rows[p] > have) std::memset(out.data.data() + (at + have) * 8, 0, (rows[p] - have) * 8);
      at += rows[p];
    }
    return out;
  }
  // total + 1 offsets: off[i] and off[i+1] bound row i in the data bytes.
  out.offsets.emplace(total + 1);
  uint32_t* off = out.offsets->data();
  off[0] = 0;
  std::size_t text_bytes = 0;
  for (const Col* c : segments) text_bytes += c ? c->text.size() : 0;
  std::string bytes;
  bytes.reserve(text_bytes + total);
  uint64_t at = 0;
  for (std::size_t p = 0; p < segments.size(); ++p) {
    const Col* c = segments[p];
    const uint64_t have = c ? c->kind.size() : 0;
    for (uint64_t r = 0; r < rows[p]; ++r, ++at) {
      // Rows beyond the Col's kinds, and null cells, add no bytes and give an empty span.
      switch (r < have ? c->kind[r] : uint8_t{kNull}) {
        case kText: {
          uint64_t packed;
          std::memcpy(&packed, c->value.data() + r * 8, 8);
          bytes.append(c->text, packed >> 32, packed & 0xFFFFFFFFu);
          break;
        }
        case kNumber: {
          double v;
          std::memcpy(&v, c->value.data() + r * 8, 8);
          // A number in a textual column is written as decimal text.
          append_positional_double(bytes, v);
          break;
        }
        case kTrue: bytes += "true"; break;
        case kFalse: bytes += "false"; break;
        default: break;
      }
      // This is checked after every row because the next offset must fit in 32 bits.
      if (bytes.size() > UINT32_MAX) {
        fault = fmt::format("rest_reader: column '{}' holds more than 4 GiB of text", c->name);
        out = Column();
        return out;
      }
      off[at + 1] = static_cast<uint32_t>(bytes.size());
    }
  }
  append_bytes(out.data, bytes);
  return out;
}

Result<Frame> RecordTable::build() {
  std::vector<RecordTable> one;
  // The table is moved into a one-element vector so it goes through the same join path. It is left
  // empty afterwards.
  one.push_back(std::move(*this));
  auto f = build_joined(one);
  *this = RecordTable();
  return f;
}

Result<Frame> RecordTable::build_joined(std::vector<RecordTable>& parts) {
  std::vector<std::string> names;
  std::vector<uint8_t> textual;
  std::vector<std::vector<const Col*>> segments;
  // The keys view Col names inside parts, so parts must not change until the columns are built;
  // names holds its own copies.
  std::unordered_map<std::string_view, std::size_t> where;
  std::vector<uint64_t> rows;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    rows.push_back(parts[p].records_);
    for (const Col& c : parts[p].cols_) {
      // Tables are scanned in order, so output columns follow each name's first appearance across
      // all tables.
      auto [it, fresh] = where.emplace(c.name, names.size());
      if (fresh) {
        names.push_back(c.name);
        textual.push_back(0);
        segments.emplace_back(parts.size(), nullptr);
      }
      // Every name gets a slot per table, and tables lacking the name keep nullptr.
      segments[it->second][p] = &c;
      // A name is Utf8 when any table holds text or booleans under it.
      textual[it->second] |= c.textual;
    }
  }
  std::vector<Column> columns(names.size());
  std::vector<std::string> faults(names.size());
  // Each task writes only its own columns[k] and faults[k] and reads the tables, so the tasks
  // share no written state.
  parallel_each(names.size(), [&](std::size_t k) { columns[k] = build_column(segments[k], rows, textual[k], faults[k]); });
  for (const std::string& f : faults)
    if (!f.empty()) return make_error(ErrorKind::Unsupported, f);
  uint64_t total = 0;
  for (uint64_t r : rows) total += r;
  std::vector<SchemaField> fields;
  for (std::size_t k = 0; k < names.size(); ++k)
    fields.push_back({names[k], textual[k] ? ColumnType::utf8() : ColumnType::float64()});
  auto frame = single_block_frame(std::move(fields), std::move(columns), std::move(names), total);
  // The tables are emptied only now, since segments pointed into them until the frame was made.
  for (RecordTable& t : parts) t = RecordTable();
  return frame;
}

}  // namespace sorvan::rest
