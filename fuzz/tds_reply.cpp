// Feeds arbitrary bytes to the TDS reply reader (token stream, every type
// decoder, PLP and long values), cut into packets at sizes the first byte
// picks (its top bit also puts the result under a small budget), and to the
// PRELOGIN option reader: never a crash, never a read past the input, and a
// reply that reads holds well-formed columns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/connectors/sqlserver/tokens.h"
#include "engine/connectors/sqlserver/wire.h"
#include "support/target.h"

using namespace sorvan;
using namespace sorvan::mssql;

SORVAN_FUZZ_TARGET(tds_reply)(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const ResultBudget budget((data[0] & 0x80) ? 4096 : 0);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)read_prelogin_encryption(body);
  std::size_t at = 0;
  TokenInput in([&](std::string& out) -> Result<bool> {
    const std::size_t n = std::min(piece, body.size() - at);
    out.append(body.substr(at, n));
    at += n;
    return at == body.size();
  });
  auto reply = read_reply(in, ReplyOptions{true, "fuzz", &budget});
  if (!reply.ok()) {
    if (reply.error().empty()) __builtin_trap();
    return 0;
  }
  for (ColumnBuilder& b : reply->builders) {
    if (b.rows() != reply->rows) __builtin_trap();
    if (!b.finish().check().ok()) __builtin_trap();
  }
  return 0;
}
