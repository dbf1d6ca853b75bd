// The bytes of the MySQL client/server protocol a small fake server sends:
// packets, length-encoded values, OK and end packets, column definitions, a
// result set's head and a protocol-10 greeting without TLS; and the reading
// of a client's packet. Shared by the connector's fake server and the
// reader's memory bench.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/io/socket.h"

namespace sorvan::test::mysqlpeer {

inline std::string le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
// A length-encoded integer and string.
inline std::string lenenc(uint64_t n) {
  if (n < 251) return le(n, 1);
  if (n < (1u << 16)) return "\xFC" + le(n, 2);
  if (n < (1u << 24)) return "\xFD" + le(n, 3);
  return "\xFE" + le(n, 8);
}
inline std::string lstr(const std::string& s) { return lenenc(s.size()) + s; }
// One packet: a 3-byte length, the sequence number, the payload.
inline std::string packet(uint8_t seq, const std::string& payload) {
  return le(payload.size(), 3) + std::string(1, static_cast<char>(seq)) + payload;
}
inline std::string ok_payload() { return std::string("\x00\x00\x00", 3) + le(2, 2) + le(0, 2); }
inline std::string eof_payload() { return "\xFE" + le(0, 2) + le(2, 2); }

struct FieldDef {
  std::string name;
  uint8_t type;    // protocol type code (253 VARCHAR, 8 BIGINT ...)
  uint16_t flags;  // 32: UNSIGNED
};

// A column definition packet's payload.
inline std::string column_definition(const FieldDef& c) {
  return lstr("def") + lstr("") + lstr("t") + lstr("t") + lstr(c.name) + lstr(c.name) + "\x0C" + le(45, 2) +
         le(20, 4) + le(c.type, 1) + le(c.flags, 2) + le(0, 1) + le(0, 2);
}

// One packet's payload from the client; false when the client is gone.
inline bool read_packet(int fd, std::string& payload) {
  unsigned char head[4];
  if (!net::recv_exact(fd, head, 4).ok()) return false;
  const std::size_t n = head[0] | head[1] << 8 | head[2] << 16;
  payload.resize(n);
  return n == 0 || net::recv_exact(fd, payload.data(), n).ok();
}

// A result set's start: the column count, the definitions and their end
// packet; the rows' sequence numbers follow from `next_seq`.
inline std::string result_head(const std::vector<FieldDef>& cols, uint8_t& next_seq) {
  std::string out = packet(1, lenenc(cols.size()));
  uint8_t seq = 2;
  for (const FieldDef& c : cols) out += packet(seq++, column_definition(c));
  out += packet(seq++, eof_payload());
  next_seq = seq;
  return out;
}

// The server's first packet's payload: a protocol-10 handshake naming
// `version` (after the "5.5.5-" MariaDB puts first). Capabilities:
// LONG_PASSWORD, LONG_FLAG, CONNECT_WITH_DB, PROTOCOL_41, TRANSACTIONS,
// SECURE_CONNECTION, MULTI_STATEMENTS, MULTI_RESULTS, PS_MULTI_RESULTS,
// PLUGIN_AUTH; no SSL.
inline std::string greeting(const std::string& version) {
  const uint32_t caps = 1 | 4 | 8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x40000 | 0x80000;
  return "\x0A" "5.5.5-" + version + std::string(1, '\0') + le(7, 4) + "abcdefgh" + std::string(1, '\0') +
         le(caps & 0xFFFF, 2) + le(45, 1) + le(2, 2) + le(caps >> 16, 2) + le(21, 1) + std::string(10, '\0') +
         "ijklmnopqrst" + std::string(1, '\0') + "mysql_native_password" + std::string(1, '\0');
}

}  // namespace sorvan::test::mysqlpeer
