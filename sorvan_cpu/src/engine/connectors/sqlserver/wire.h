// TDS 7.4 messages the client builds and the small pieces of the protocol
// both directions share: packet header, UTF-16 text, PRELOGIN options,
// LOGIN7, SQL batch and the sp_executesql procedure call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/connectors/sqlserver/config.h"

namespace sorvan::mssql {

// Packet types.
inline constexpr uint8_t kPacketSqlBatch = 0x01;
inline constexpr uint8_t kPacketRpc = 0x03;
inline constexpr uint8_t kPacketReply = 0x04;
inline constexpr uint8_t kPacketAttention = 0x06;
inline constexpr uint8_t kPacketLogin7 = 0x10;
inline constexpr uint8_t kPacketPrelogin = 0x12;

inline constexpr uint8_t kStatusEom = 0x01;
inline constexpr std::size_t kHeaderSize = 8;
// The packet size asked for in LOGIN7 and used until the server names another.
inline constexpr uint32_t kDefaultPacketSize = 4096;
// Packet sizes a server may set (the protocol's bounds).
inline constexpr uint32_t kMinPacketSize = 512;
inline constexpr uint32_t kMaxPacketSize = 32767;

inline constexpr uint32_t kTdsVersion74 = 0x74000004;

struct PacketHeader {
  uint8_t type = 0;
  uint8_t status = 0;
  uint16_t length = 0;  // header included
};
PacketHeader read_packet_header(const uint8_t* p);
void write_packet_header(uint8_t* p, uint8_t type, uint8_t status, uint16_t length, uint8_t packet_id);

// Little-endian appenders.
void put_u8(std::string& out, uint8_t v);
void put_u16(std::string& out, uint16_t v);
void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);

// UTF-8 text as UTF-16LE (invalid UTF-8 sequences become U+FFFD).
void append_utf16le(std::string& out, std::string_view utf8);
std::string to_utf16le(std::string_view utf8);
// UTF-16LE bytes (an odd trailing byte ignored) as UTF-8; unpaired
// surrogates become U+FFFD.
void append_utf8_from_utf16le(std::string& out, const uint8_t* p, std::size_t bytes);
// The same into `out`, which has room for bytes / 2 * 3 bytes; returns the
// bytes written.
std::size_t utf16le_to_utf8(const uint8_t* p, std::size_t bytes, uint8_t* out);

// PRELOGIN: VERSION, ENCRYPTION, INSTOPT, THREADID, MARS (off).
std::string build_prelogin(Encryption encryption);
// The ENCRYPTION option of a PRELOGIN message; errors for a malformed option table.
Result<uint8_t> read_prelogin_encryption(std::string_view payload);

// LOGIN7 with SQL Server authentication (or none without a login).
std::string build_login7(const SqlServerConfig& cfg, std::string_view client_host, std::string_view server_name);
// The password obfuscation of LOGIN7 (nibbles swapped, then XOR 0xA5), on
// UTF-16LE bytes.
std::string obfuscate_password(std::string_view utf16);

// ALL_HEADERS with the transaction descriptor (one outstanding request),
// always kAllHeadersSize bytes.
inline constexpr std::size_t kAllHeadersSize = 22;
void append_all_headers(std::string& out, uint64_t transaction);
// A SQL batch request.
std::string build_sql_batch(std::string_view sql, uint64_t transaction);
// A call of sp_executesql with the statement as NVARCHAR (NVARCHAR(MAX) when
// it is longer than 4000 UTF-16 units) and an empty parameter declaration.
std::string build_executesql(std::string_view sql, uint64_t transaction);

}  // namespace sorvan::mssql
