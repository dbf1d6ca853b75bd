// Feeds arbitrary bytes to the readers of PostgreSQL COPY rows (text and
// binary) and the value decoders: the first byte picks the column count and
// the format, the second the columns' types, whose kinds and binary forms
// are chosen as a scan chooses them; text is split into rows at line feeds,
// binary bytes go in as one piece. Every column built must hold together.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/connectors/postgres/values.h"
#include "support/target.h"

using namespace sorvan;
using namespace sorvan::pg;

SORVAN_FUZZ_TARGET(pg_copy_text)(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Type ids of every kind; the first ones also have a binary form (a scan
  // reads binary COPY only when every column has one).
  constexpr unsigned kTypes[] = {
      oid::kBool,      oid::kInt2,        oid::kInt4,  oid::kInt8,           oid::kFloat4,
      oid::kFloat8,    oid::kNumeric,     oid::kDate,  oid::kTimestamp,      oid::kTimestampTz,
      oid::kJsonb,     25 /* text */,     oid::kJson,  1043 /* varchar */,   // binary forms up to here
      oid::kMoney,     869 /* inet */};
  constexpr std::size_t kBinaryTypes = 14;
  const bool binary_copy = data[0] & 0x80;
  const std::size_t ncols = 1 + data[0] % 4;
  std::vector<ValueKind> kinds;
  std::vector<BinaryForm> forms;
  for (std::size_t i = 0; i < ncols; ++i) {
    const unsigned type = kTypes[(data[1] + i * 7) % (binary_copy ? kBinaryTypes : std::size(kTypes))];
    kinds.push_back(value_kind(type));
    forms.push_back(binary_form(type));
  }
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (binary_copy) {
    CopyBinaryReader binary(kinds, forms);
    (void)binary.add_bytes(text);
    const uint64_t rows = binary.rows();
    (void)read_numeric_binary(text);
    for (const Column& c : binary.finish())
      if (!c.check().ok() || c.len != rows) __builtin_trap();
    return 0;
  }
  CopyTextReader reader(kinds);
  uint64_t accepted = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view row = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    if (reader.add_row(row).ok()) ++accepted;
    text.remove_prefix(row.size());
    // Each row's fields through the single-value decoders as well.
    (void)read_money(row);
    (void)read_timestamp(row);
    (void)read_date(row);
  }
  if (reader.rows() != accepted) __builtin_trap();
  for (const Column& c : reader.finish())
    if (!c.check().ok() || c.len != accepted) __builtin_trap();
  return 0;
}
