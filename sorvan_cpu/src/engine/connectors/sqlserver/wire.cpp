/*
 * Builds the TDS messages the client sends and parses the few fixed pieces it reads back, with the
 * text conversions both directions need. The put_* appenders and append_utf16le are the building
 * blocks: build_prelogin, build_login7, build_sql_batch and build_executesql each return a bare
 * payload, and write_packet_header frames it separately. Batch and RPC payloads both start with
 * append_all_headers, which carries the transaction descriptor. On the receiving side,
 * read_packet_header, read_prelogin_encryption and utf16le_to_utf8 turn server bytes into values
 * and UTF-8 text.
 */
#include "engine/connectors/sqlserver/wire.h"

#include <unistd.h>

#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/base/utf8.h"

namespace sorvan::mssql {

PacketHeader read_packet_header(const uint8_t* p) {
  PacketHeader h;
  h.type = p[0];
  h.status = p[1];
  // The packet length is big-endian, unlike the little-endian fields inside the payloads.
  h.length = load_be16(p + 2);
  return h;
}

void write_packet_header(uint8_t* p, uint8_t type, uint8_t status, uint16_t length, uint8_t packet_id) {
  p[0] = type;
  p[1] = status;
  store_be<2>(p + 2, length);
  p[4] = p[5] = 0;  // SPID
  p[6] = packet_id;
  p[7] = 0;
}

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
namespace {
template <int Bytes>
void put_le_bytes(std::string& out, uint64_t v) {
  uint8_t x[Bytes];
  store_le<Bytes>(x, v);
  out.append(reinterpret_cast<const char*>(x), Bytes);
}
}  // namespace
void put_u16(std::string& out, uint16_t v) { put_le_bytes<2>(out, v); }
void put_u32(std::string& out, uint32_t v) { put_le_bytes<4>(out, v); }
void put_u64(std::string& out, uint64_t v) { put_le_bytes<8>(out, v); }

void append_utf16le(std::string& out, std::string_view utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  // Each UTF-8 byte of valid input yields at most two output bytes (one ASCII byte gives two, a
  // four-byte sequence gives four), so this reserve covers the whole conversion.
  out.reserve(out.size() + 2 * n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      // A run of ASCII: each byte and a zero.
      std::size_t end = i + 1;
      while (end < n && s[end] < 0x80) ++end;
      const std::size_t at = out.size();
      // resize zero-fills the new bytes, so only the low byte of each unit is written; "Hi"
      // becomes 48 00 69 00.
      out.resize(at + 2 * (end - i));
      char* p = out.data() + at;
      for (std::size_t k = i; k < end; ++k, p += 2) *p = static_cast<char>(s[k]);
      i = end;
      continue;
    }
    std::size_t bad = 0;
    // As used here, a result of 0 means an invalid sequence: its `bad` bytes are consumed and
    // replaced by a single U+FFFD.
    const std::size_t k = utf8_sequence(s, n, i, bad);
    uint32_t cp;
    if (k == 0) {
      cp = 0xFFFD;
      i += bad;
    } else {
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      if (k == 2) cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      else if (k == 3) cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      else cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      i += k;
    }
    // Code points above the BMP become a surrogate pair; U+1F600 leaves 0xF600, giving D83D then
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      const uint16_t hi = static_cast<uint16_t>(0xD800 + (cp >> 10));
      const uint16_t lo = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
      put_u16(out, hi);
      put_u16(out, lo);
    } else {
      put_u16(out, static_cast<uint16_t>(cp));
    }
  }
}

std::string to_utf16le(std::string_view utf8) {
  std::string out;
  append_utf16le(out, utf8);
  return out;
}

std::size_t utf16le_to_utf8(const uint8_t* p, std::size_t bytes, uint8_t* out) {
  // Integer division drops an odd trailing byte.
  const std::size_t units = bytes / 2;
  uint8_t* o = out;
  std::size_t i = 0;
  while (i < units) {
    // ASCII runs four units at a time.
    if (units - i >= 4) {
      uint64_t w;
      std::memcpy(&w, p + 2 * i, 8);
      // On a little-endian host each 16-bit lane of w is one unit; the mask is zero only when all
      // four are below 0x80, so their low bytes are the UTF-8 output.
      if ((w & 0xFF80FF80FF80FF80ULL) == 0) {
        o[0] = p[2 * i];
        o[1] = p[2 * i + 2];
        o[2] = p[2 * i + 4];
        o[3] = p[2 * i + 6];
        o += 4;
        i += 4;
        continue;
      }
    }
    uint32_t cp = load_le16(p + 2 * i);
    ++i;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate at the end compares against 0 and becomes U+FFFD; when the next unit is
      // not a low surrogate, it is left unconsumed and decoded on its own.
      const uint32_t lo = i < units ? load_le16(p + 2 * i) : 0u;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      *o++ = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
      *o++ = static_cast<uint8_t>(0xC0 | (cp >> 6));
      *o++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *o++ = static_cast<uint8_t>(0xE0 | (cp >> 12));
      *o++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<uint8_t>(0xF0 | (cp >> 18));
      *o++ = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    }
  }
  return static_cast<std::size_t>(o - out);
}

void append_utf8_from_utf16le(std::string& out, const uint8_t* p, std::size_t bytes) {
  const std::size_t at = out.size();
  // A single unit encodes to at most three UTF-8 bytes, and a surrogate pair (two units) to four,
  // so bytes / 2 * 3 is always enough room.
  out.resize(at + bytes / 2 * 3);
  const std::size_t n = utf16le_to_utf8(p, bytes, reinterpret_cast<uint8_t*>(out.data()) + at);
  // Shrinks the buffer back to the bytes actually written.
  out.resize(at + n);
}

std::string build_prelogin(Encryption encryption) {
  // Option table: token, offset (big-endian), length (big-endian); 0xFF ends it.
  struct Opt {
    uint8_t token;
    std::string data;
  };
  const Opt opts[] = {
      {0x00, std::string("\x0F\x00\x07\xD0\x00\x00", 6)},  // client version 15.0.2000, sub-build 0
      {0x01, std::string(1, static_cast<char>(encryption))},
      {0x02, std::string(1, '\0')},  // no instance name
      {0x03, std::string(4, '\0')},  // thread id
      {0x04, std::string(1, '\0')},  // MARS off
  };
  // Five options of five bytes plus the 0xFF terminator make 26, so the option data starts at
  // offset 26: version at 26, encryption at 32, instance at 33, thread id at 34, MARS at 38.
  const std::size_t table = std::size(opts) * 5 + 1;
  std::string out;
  std::string data;
  for (const Opt& o : opts) {
    const std::size_t off = table + data.size();
    out.push_back(static_cast<char>(o.token));
    out.push_back(static_cast<char>(off >> 8));
    out.push_back(static_cast<char>(off));
    out.push_back(static_cast<char>(o.data.size() >> 8));
    out.push_back(static_cast<char>(o.data.size()));
    data += o.data;
  }
  out.push_back(static_cast<char>(0xFF));
  return out + data;
}

Result<uint8_t> read_prelogin_encryption(std::string_view payload) {
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  std::size_t i = 0;
  while (i < payload.size()) {
    // Reaching the terminator, or the end of the payload without one, falls through to the
    // missing-option error.
    if (p[i] == 0xFF) break;
    if (payload.size() - i < 5) return make_error(ErrorKind::Corrupt, "truncated PRELOGIN option table");
    const uint8_t token = p[i];
    const std::size_t off = load_be16(p + i + 1);
    const std::size_t len = load_be16(p + i + 3);
    // off is checked first, so size - off cannot wrap when len is compared.
    if (off > payload.size() || len > payload.size() - off)
      return make_error(ErrorKind::Corrupt, "PRELOGIN option outside the message");
    if (token == 0x01) {
      if (len < 1) return make_error(ErrorKind::Corrupt, "empty PRELOGIN ENCRYPTION option");
      // Only the first ENCRYPTION option is used, and only its first byte.
      return p[off];
    }
    i += 5;
  }
  return make_error(ErrorKind::Corrupt, "PRELOGIN answer without an ENCRYPTION option");
}

std::string obfuscate_password(std::string_view utf16) {
  std::string out(utf16);
  for (char& ch : out) {
    const auto b = static_cast<uint8_t>(ch);
    // Example: 0x12 becomes 0x21 after the swap, then 0x84 after the XOR.
    ch = static_cast<char>(static_cast<uint8_t>((b << 4) | (b >> 4)) ^ 0xA5);
  }
  return out;
}

std::string build_login7(const SqlServerConfig& cfg, std::string_view client_host, std::string_view server_name) {
  // The byte count of everything appended to `out` before `data`: 36 bytes of fixed fields, 9
  // offset/length pairs, the 6-byte client id, 3 more pairs and the 4-byte SSPI length. Offsets
  // are counted from the start of the message, so adding or removing a fixed field means changing
  // this number.
  constexpr std::size_t kFixed = 94;
  const std::string host = to_utf16le(client_host);
  const std::string user = cfg.login ? to_utf16le(cfg.login->first) : std::string();
  const std::string password = cfg.login ? obfuscate_password(to_utf16le(cfg.login->second)) : std::string();
  const std::string app = to_utf16le("SorvaN");
  const std::string server = to_utf16le(server_name);
  const std::string library = to_utf16le("SorvaN");
  const std::string database = cfg.database ? to_utf16le(*cfg.database) : std::string();

  std::string out;
  put_u32(out, 0);  // length, filled below
  put_u32(out, kTdsVersion74);
  put_u32(out, kDefaultPacketSize);
  put_u32(out, 0x01000000);  // client program version
  put_u32(out, static_cast<uint32_t>(::getpid()));
  put_u32(out, 0);    // connection id
  put_u8(out, 0xE0);  // OptionFlags1: USE_DB, INIT_DB_FATAL, SET_LANG
  put_u8(out, 0x03);  // OptionFlags2: INIT_LANG_FATAL, ODBC
  put_u8(out, 0x00);  // TypeFlags: SQL_DFLT
  put_u8(out, 0x00);  // OptionFlags3
  put_u32(out, 0);    // client time zone
  put_u32(out, 0x0409);  // client LCID

  std::string data;
  auto field = [&](const std::string& text) {
    put_u16(out, static_cast<uint16_t>(kFixed + data.size()));
    // Offsets are in bytes but lengths are in UTF-16 units; both are cut to 16 bits.
    put_u16(out, static_cast<uint16_t>(text.size() / 2));
    data += text;
  };
  field(host);
  field(user);
  field(password);
  field(app);
  field(server);
  // An empty field still takes a pair, pointing at the current end of data with length 0.
  field(std::string());  // unused / extension
  field(library);
  field(std::string());  // language
  field(database);
  out.append(6, '\0');   // client id (MAC address)
  field(std::string());  // SSPI
  field(std::string());  // attach file
  field(std::string());  // change password
  put_u32(out, 0);       // long SSPI length
  out += data;
  const auto total = static_cast<uint32_t>(out.size());
  // Writes the final length little-endian into the four placeholder bytes at the start.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(total >> (8 * i));
  return out;
}

void append_all_headers(std::string& out, uint64_t transaction) {
  // 22 = the 4-byte total plus one 18-byte header: 4 length, 2 type, 8 transaction descriptor and
  // 4 outstanding-request count.
  put_u32(out, 22);      // total length
  put_u32(out, 18);      // this header's length
  put_u16(out, 0x0002);  // transaction descriptor header
  put_u64(out, transaction);
  put_u32(out, 1);  // outstanding requests
}

std::string build_sql_batch(std::string_view sql, uint64_t transaction) {
  std::string out;
  // Matches kAllHeadersSize plus append_utf16le's upper bound for the text.
  out.reserve(22 + 2 * sql.size());
  append_all_headers(out, transaction);
  append_utf16le(out, sql);
  return out;
}

namespace {

// Latin1_General_CI_AS: the collation sent with NVARCHAR parameters.
constexpr char kCollation[5] = {0x09, 0x04, static_cast<char>(0xD0), 0x00, 0x34};

// An unnamed NVARCHAR input parameter.
void append_nvarchar_param(std::string& out, std::string_view utf8) {
  const std::string text = to_utf16le(utf8);
  put_u8(out, 0);     // no name
  put_u8(out, 0);     // status: input
  put_u8(out, 0xE7);  // NVARCHAR
  // 8000 bytes is 4000 UTF-16 units: shorter text fits the declared maximum length, with a 16-bit
  // length.
  if (text.size() <= 8000) {
    put_u16(out, 8000);
    out.append(kCollation, 5);
    put_u16(out, static_cast<uint16_t>(text.size()));
    out += text;
    return;
  }
  // The value is sent as its total length, then one chunk with a 32-bit length, then a zero-length
  // chunk that ends it.
  put_u16(out, 0xFFFF);  // NVARCHAR(MAX): partially length-prefixed value
  out.append(kCollation, 5);
  put_u64(out, text.size());
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
  put_u32(out, 0);  // terminator
}

}  // namespace

std::string build_executesql(std::string_view sql, uint64_t transaction) {
  std::string out;
  out.reserve(64 + 2 * sql.size());
  append_all_headers(out, transaction);
  // 0xFFFF in the name-length position means a procedure id follows instead of a name.
  put_u16(out, 0xFFFF);  // procedure given by id
  put_u16(out, 10);      // sp_executesql
  put_u16(out, 0);       // option flags
  append_nvarchar_param(out, sql);
  // The second parameter is the parameter-declaration string; left empty, no further parameters
  // follow the statement.
  append_nvarchar_param(out, "");
  return out;
}

}  // namespace sorvan::mssql
