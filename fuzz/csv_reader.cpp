// Fuzz target for the CSV reader: the block source over hostile text into
// every column type, its text cells always UTF-8. The first bytes pick the
// options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/base/utf8.h"
#include "engine/formats/csv/block_source.h"
#include "engine/frame/schema.h"
#include "support/target.h"

using namespace sorvan;

SORVAN_FUZZ_TARGET(csv_reader)(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  CsvReaderConfig cfg;
  const uint8_t opts = data[0];
  cfg.delimiter = (opts & 1) ? ';' : ',';
  if (opts & 2) cfg.delimiter = data[1];
  cfg.quote_char = (opts & 4) ? '\'' : '"';
  cfg.has_header = (opts & 8) != 0;
  static const uint64_t sizes[] = {0, 1, 7, 64, 1000, 65536, 1 << 20, UINT64_MAX};
  cfg.chunk_size = sizes[(opts >> 4) & 7];
  const uint8_t scale = data[2] % 19;
  std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

  auto schema = std::make_shared<Schema>();
  schema->column_names = {"i", "f", "b", "s", "d", "t", "j", "m"};
  schema->column_types = {ColumnType::int64(), ColumnType::float64(),   ColumnType::boolean(),
                          ColumnType::utf8(),  ColumnType::date(),      ColumnType::timestamp(),
                          ColumnType::json(),  ColumnType::decimal(scale)};
  // Fewer columns on some inputs, so that long records are met too.
  if (opts & 0x80) {
    schema->column_names.resize(2);
    schema->column_types.resize(2);
  }
  auto source = CsvBlockSource::over_text(text, schema, cfg);
  for (;;) {
    auto b = source->next();
    if (!b) {
      // An error is final.
      if (source->next().ok()) std::abort();
      break;
    }
    if (!*b) break;
    const Block& block = **b;
    if (block.columns.size() != schema->column_names.size() || block.rows == 0) std::abort();
    for (const auto& c : block.columns) {
      if (!c.check().ok() || c.len != block.rows) std::abort();
      // Text leaves the reader as UTF-8, cell by cell (invalid bytes repaired).
      if (c.dtype.is_variable())
        for (uint64_t r = 0; r < c.len; ++r) {
          const uint32_t a = (*c.offsets)[r], e = (*c.offsets)[r + 1];
          if (!utf8_valid(c.data.data() + a, e - a)) std::abort();
        }
    }
  }
  return 0;
}
