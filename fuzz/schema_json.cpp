// Feeds arbitrary bytes to the JSON reader and to the schema and CSV option
// readers built on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/frame/schema.h"
#include "engine/base/json.h"
#include "support/target.h"

SORVAN_FUZZ_TARGET(schema_json)(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sorvan::json::parse(text);
  auto schema = sorvan::parse_schema_json(text);
  if (schema.ok()) {
    // Whatever parsed must write back and parse again.
    auto again = sorvan::parse_schema_json(sorvan::schema_json(*schema));
    if (!again.ok() || again->column_names != schema->column_names) __builtin_trap();
    (void)sorvan::frame_schema_json(*schema);
  }
  (void)sorvan::parse_csv_config(text);
  return 0;
}
