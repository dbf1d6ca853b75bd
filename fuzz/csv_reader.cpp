// Fuzz target for the CSV reader: chunk planning and chunk parsing of hostile
// text into every column type. The first bytes pick the options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/frame/schema.h"
#include "engine/formats/csv/reader.h"

using namespace sorvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  CsvReaderConfig cfg;
  const uint8_t opts = data[0];
  cfg.delimiter = (opts & 1) ? ';' : ',';
  if (opts & 2) cfg.delimiter = data[1];
  cfg.quote_char = (opts & 4) ? '\'' : '"';
  cfg.has_header = (opts & 8) != 0;
  static const uint64_t sizes[] = {0, 1, 7, 64, 1000, 65536, 1 << 20, UINT64_MAX};
  cfg.chunk_size = sizes[(opts >> 4) & 7];
  const uint8_t scale = data[2] % 24;
  std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

  VastaSchema schema;
  schema.column_names = {"i", "f", "b", "s", "d", "t", "j", "m"};
  schema.column_types = {ColumnType::int64(), ColumnType::float64(),   ColumnType::boolean(),
                         ColumnType::utf8(),  ColumnType::date(),      ColumnType::timestamp(),
                         ColumnType::json(),  ColumnType::decimal(scale)};
  uint64_t rows = 0;
  for (const auto& b : parse_csv_text(text, schema, cfg)) {
    if (b.columns.size() != schema.column_names.size() || b.rows == 0) std::abort();
    for (const auto& c : b.columns)
      if (!c.check().ok() || c.len != b.rows) std::abort();
    rows += b.rows;
  }
  // The plan covers the text exactly, in order.
  auto chunks = plan_csv_chunks(text, cfg.chunk_size, cfg.quote_char);
  uint64_t at = 0;
  for (const auto& c : chunks) {
    if (c.start != at || c.end <= c.start) std::abort();
    at = c.end;
  }
  if (at != text.size()) std::abort();
  (void)rows;
  return 0;
}
