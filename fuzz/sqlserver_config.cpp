// Feeds arbitrary bytes to the SQL Server connection-string reader: never a
// crash, and every refusal is one of its two texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/connectors/sqlserver/config.h"
#include "support/target.h"

using namespace sorvan;
using namespace sorvan::mssql;

SORVAN_FUZZ_TARGET(sqlserver_config)(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = parse_sqlserver_connection_string(text);
  if (cfg.ok()) return 0;
  if (cfg.error() != "MSSQL Config Error: Missing 'Server' in connection string" &&
      cfg.error().rfind("MSSQL Config Error: Invalid port in Server='", 0) != 0)
    __builtin_trap();
  return 0;
}
