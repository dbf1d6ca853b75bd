// Feeds arbitrary bytes to the MySQL connection URL reader and the password
// redaction of its error texts: never a crash; a URL that reads has a port,
// and every refusal is a URL error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/connectors/mysql/url.h"
#include "support/target.h"

using namespace sorvan;
using namespace sorvan::mysql;

SORVAN_FUZZ_TARGET(mysql_url)(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (redact_url(text).size() > text.size() + 3) __builtin_trap();
  auto u = parse_mysql_url(text);
  if (u.ok()) {
    if (u->port == 0) __builtin_trap();
    return 0;
  }
  if (u.error().rfind("MySQL URL Error: ", 0) != 0) __builtin_trap();
  return 0;
}
