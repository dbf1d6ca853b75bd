#include "engine/connectors/rest/records.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"

namespace sorvan::rest {

void RecordTable::expect_records(uint64_t n) {
  expected_ = n;
  for (Col& c : cols_) {
    c.kind.reserve(n);
    c.value.reserve(n * 8);
  }
}

uint32_t RecordTable::column(std::string_view key) {
  const uint32_t k = field_++;
  if (k < hint_.size() && cols_[hint_[k]].name == key) return hint_[k];
  uint32_t col;
  if (auto it = index_.find(key); it != index_.end()) {
    col = it->second;
  } else {
    col = static_cast<uint32_t>(cols_.size());
    cols_.emplace_back();
    cols_.back().name = std::string(key);
    if (expected_ > records_) {
      cols_.back().kind.reserve(expected_);
      cols_.back().value.reserve(expected_ * 8);
    }
    index_.emplace(cols_.back().name, col);
  }
  if (k >= hint_.size()) hint_.resize(k + 1, 0);
  hint_[k] = col;
  return col;
}

void RecordTable::slot(uint32_t col, uint8_t kind) {
  Col& c = cols_[col];
  const uint64_t row = records_ - 1;
  if (c.kind.size() == row + 1) {
    // A repeated key: the earlier value of this row goes.
    if (c.kind[row] == kText) {
      uint64_t packed;
      std::memcpy(&packed, c.value.data() + row * 8, 8);
      c.text.resize(packed >> 32);
    }
  } else {
    const std::size_t from = c.kind.size();
    c.kind.resize(row + 1, kNull);
    c.value.resize((row + 1) * 8);
    std::memset(c.value.data() + from * 8, 0, (row + 1 - from) * 8);
  }
  c.kind[row] = kind;
  if (kind == kTrue || kind == kFalse) c.textual = true;
}

void RecordTable::set_number(uint32_t col, double v) {
  slot(col, kNumber);
  std::memcpy(cols_[col].value.data() + (records_ - 1) * 8, &v, 8);
}

std::string& RecordTable::text_begin(uint32_t col) {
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
  if (c.text.size() > UINT32_MAX) c.overflow = true;
  const uint64_t start = packed >> 32;
  const uint64_t len = c.text.size() - std::min<uint64_t>(start, c.text.size());
  packed = (start << 32) | std::min<uint64_t>(len, UINT32_MAX);
  std::memcpy(c.value.data() + (records_ - 1) * 8, &packed, 8);
}

void RecordTable::append_number_text(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

Column RecordTable::build_column(const Col& c, uint64_t rows, std::string& fault) const {
  if (c.overflow) {
    fault = fmt::format("rest_reader: column '{}' holds more than 4 GiB of text", c.name);
    return Column();
  }
  const std::size_t have = c.kind.size();
  auto kind_at = [&](uint64_t r) -> uint8_t { return r < have ? c.kind[r] : uint8_t{kNull}; };
  bool any_null = have < rows;
  for (std::size_t r = 0; r < have && !any_null; ++r) any_null = c.kind[r] == kNull;
  Column out(c.textual ? ColumnType::utf8() : ColumnType::float64());
  out.len = rows;
  if (any_null) {
    ByteBuffer valid(rows);
    for (uint64_t r = 0; r < rows; ++r) valid[r] = kind_at(r) != kNull;
    out.validity = std::move(valid);
  }
  if (!c.textual) {
    out.data.resize(rows * 8);
    std::memcpy(out.data.data(), c.value.data(), have * 8);
    if (rows > have) std::memset(out.data.data() + have * 8, 0, (rows - have) * 8);
    return out;
  }
  out.offsets.emplace(rows + 1);
  uint32_t* off = out.offsets->data();
  std::string bytes;
  bytes.reserve(c.text.size() + rows);
  off[0] = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    switch (kind_at(r)) {
      case kText: {
        uint64_t packed;
        std::memcpy(&packed, c.value.data() + r * 8, 8);
        bytes.append(c.text, packed >> 32, packed & 0xFFFFFFFFu);
        break;
      }
      case kNumber: {
        double v;
        std::memcpy(&v, c.value.data() + r * 8, 8);
        append_number_text(bytes, v);
        break;
      }
      case kTrue: bytes += "true"; break;
      case kFalse: bytes += "false"; break;
      default: break;
    }
    if (bytes.size() > UINT32_MAX) {
      fault = fmt::format("rest_reader: column '{}' holds more than 4 GiB of text", c.name);
      return Column();
    }
    off[r + 1] = static_cast<uint32_t>(bytes.size());
  }
  append_bytes(out.data, bytes);
  return out;
}

Result<Frame> RecordTable::build() {
  const uint64_t rows = records_;
  std::vector<Column> columns(cols_.size());
  std::vector<std::string> faults(cols_.size());
  parallel_each(cols_.size(), [&](std::size_t i) { columns[i] = build_column(cols_[i], rows, faults[i]); });
  for (const std::string& f : faults)
    if (!f.empty()) return make_error(ErrorKind::Unsupported, f);
  std::vector<SchemaField> fields;
  std::vector<std::string> names;
  for (const Col& c : cols_) {
    fields.push_back({c.name, c.textual ? ColumnType::utf8() : ColumnType::float64()});
    names.push_back(c.name);
  }
  return single_block_frame(std::move(fields), std::move(columns), std::move(names), rows);
}

}  // namespace sorvan::rest
