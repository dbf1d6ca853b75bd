// Feeds arbitrary bytes to the readers of PostgreSQL COPY rows (text and
// binary) and the value decoders: the first byte picks the column count and
// the format, the second the column kinds; text is split into rows at line
// feeds, binary bytes go in as one piece. Every column built must hold
// together.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/connectors/postgres/values.h"

using namespace sorvan;
using namespace sorvan::pg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  constexpr ValueKind kKinds[] = {ValueKind::Bool,    ValueKind::Int,       ValueKind::Float4,
                                  ValueKind::Float8,  ValueKind::Numeric,   ValueKind::Money,
                                  ValueKind::Date,    ValueKind::Timestamp, ValueKind::TimestampTz,
                                  ValueKind::Json,    ValueKind::Text};
  const std::size_t ncols = 1 + data[0] % 4;
  std::vector<ValueKind> kinds;
  for (std::size_t i = 0; i < ncols; ++i) kinds.push_back(kKinds[(data[1] + i * 7) % std::size(kKinds)]);
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (data[0] & 0x80) {
    constexpr BinaryForm kForms[] = {BinaryForm::Bool,   BinaryForm::Int2,    BinaryForm::Int4,
                                     BinaryForm::Int8,   BinaryForm::Float4,  BinaryForm::Float8,
                                     BinaryForm::Numeric, BinaryForm::Date,   BinaryForm::Timestamp,
                                     BinaryForm::Jsonb,  BinaryForm::Bytes};
    std::vector<BinaryForm> forms;
    for (std::size_t i = 0; i < ncols; ++i) forms.push_back(kForms[(data[1] + i * 5) % std::size(kForms)]);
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
