/*
 * Parses a text query's reply packets one at a time: status and warnings from end and OK packets,
 * the column count, each definition's alias, type and flags, and a row's cells. Reads go through
 * PacketReader, which returns false at the packet's end, so each parser turns a short or overlong
 * packet into Corrupt.
 */
#include "engine/connectors/mysql/reply_packets.h"

#include <fmt/format.h>

#include "engine/base/byte_order.h"

namespace sorvan::mysql {

namespace {

Error corrupt(std::string why) { return make_error(ErrorKind::Corrupt, std::move(why)); }

// Reads a packet forward through the engine's bounds-checked cursor, adding
// the protocol's length-encoded integers and strings; every read is checked
// against the packet's end.
class PacketReader {
 public:
  explicit PacketReader(std::string_view p) : c_(p) {}

  std::size_t left() const { return c_.remaining(); }
  bool byte(unsigned& out) {
    uint8_t b = 0;
    if (!c_.u8(b)) return false;
    out = b;
    return true;
  }
  // A little-endian integer of `Bytes` bytes.
  template <int Bytes>
  bool fixed(uint64_t& out) {
    return c_.le<Bytes>(out);
  }
  // The rest of a length-encoded integer whose first byte is `first`: the
  // integer itself below 0xFB, else a 2-, 3- or 8-byte length after 0xFC,
  // 0xFD or 0xFE.
  bool lenenc_rest(unsigned first, uint64_t& out) {
    switch (first) {
      case 0xFC: return fixed<2>(out);
      case 0xFD: return fixed<3>(out);
      case 0xFE: return fixed<8>(out);
      default:
        out = first;
        // Any first byte from 0xFB up is no integer and gives false; e.g. 0x2A is 42.
        return first < 0xFB;
    }
  }
  // A length-encoded integer (0xFB, NULL, and 0xFF are no integers).
  bool lenenc(uint64_t& out) {
    unsigned first;
    // e.g. the bytes FC 10 27 read as 0x2710, which is 10000.
    return byte(first) && first != 0xFB && first != 0xFF && lenenc_rest(first, out);
  }
  // The next `len` bytes, a view of the packet.
  bool text(uint64_t len, std::string_view& out) {
    // The length is compared with left() before narrowing to size_t, so a huge 8-byte length
    // cannot wrap into a short take.
    return len <= left() && c_.take(static_cast<std::size_t>(len), out);
  }
  bool lenenc_text(std::string_view& out) {
    uint64_t len;
    return lenenc(len) && text(len, out);
  }
  bool skip(std::size_t n) { return c_.skip(n); }

 private:
  ByteCursor c_;
};

}  // namespace

std::optional<ReplyEnd> read_end_packet(std::string_view packet) {
  if (packet.empty() || packet.size() >= 9 || static_cast<uint8_t>(packet[0]) != 0xFE) return std::nullopt;
  PacketReader r(packet.substr(1));
  uint64_t warnings = 0, status = 0;
  // A packet ending before its warnings or status leaves them 0 instead of failing; e.g. the lone
  // byte 0xFE gives 0 and 0.
  if (r.fixed<2>(warnings)) (void)r.fixed<2>(status);
  return ReplyEnd{static_cast<unsigned>(status), static_cast<unsigned>(warnings)};
}

Result<ReplyEnd> read_ok_packet(std::string_view packet) {
  PacketReader r(packet);
  unsigned head;
  uint64_t affected, insert_id, status, warnings;
  // Affected rows and insert id are read only to reach the status and warnings after them.
  if (!r.byte(head) || head != 0 || !r.lenenc(affected) || !r.lenenc(insert_id) || !r.fixed<2>(status) ||
      !r.fixed<2>(warnings))
    return corrupt(fmt::format("an OK packet of {} bytes ends before its status", packet.size()));
  return ReplyEnd{static_cast<unsigned>(status), static_cast<unsigned>(warnings)};
}

Result<uint64_t> read_column_count(std::string_view packet) {
  PacketReader r(packet);
  uint64_t count;
  // A first byte 0x00 gives count 0, the header of an OK packet, which cannot start a result set.
  if (!r.lenenc(count) || count == 0) return corrupt("its column count is not a count of columns");
  unsigned metadata = 1;
  // The metadata flag is taken only when exactly one byte follows the count; other leftovers are
  // refused.
  if (r.left() == 1) (void)r.byte(metadata);
  if (r.left() != 0) return corrupt(fmt::format("its column count packet has {} more bytes", r.left()));
  if (metadata != 1) return corrupt("it does not describe its columns");
  return count;
}

Status read_column_definition(std::string_view packet, ColumnDefinition& out) {
  constexpr std::size_t kFixed = 13;  // 0x0C and its twelve bytes
  PacketReader r(packet);
  std::string_view texts[6];
  for (std::string_view& t : texts)
    if (!r.lenenc_text(t)) return corrupt("its definition ends inside its names");
  // Exactly 13 bytes after the six texts is the plain form; any other remainder must be one
  // length-encoded block followed by exactly 13 bytes.
  if (const std::size_t after = r.left(); after != kFixed) {
    // Extended metadata: a length-encoded block before the fixed part.
    std::string_view extended;
    if (!r.lenenc_text(extended) || r.left() != kFixed)
      return corrupt(fmt::format("its definition has {} bytes after its names where the fixed part takes {}",
                                 after, kFixed));
  }
  unsigned fixed_length;
  uint64_t type, flags;
  // Skips the 2-byte character set and 4-byte length to reach the 1-byte type and 2-byte flags;
  // decimals and filler stay unread.
  if (!r.byte(fixed_length) || fixed_length != 0x0C || !r.skip(6) || !r.fixed<1>(type) || !r.fixed<2>(flags))
    return corrupt("its definition's fixed part is not 0x0C and twelve bytes");
  // texts[4] is the column alias, the fifth of the six texts.
  out.name = texts[4];
  out.type = static_cast<unsigned>(type);
  out.flags = static_cast<unsigned>(flags);
  return ok_status();
}

Status split_text_row(std::string_view packet, std::size_t columns,
                      std::vector<std::optional<std::string_view>>& cells) {
  // On a Corrupt return, cells holds only the cells read before the fault.
  cells.clear();
  PacketReader r(packet);
  for (std::size_t c = 0; c < columns; ++c) {
    unsigned first;
    if (!r.byte(first)) return corrupt(fmt::format("it ends after {} of {} values", c, columns));
    // Checked before lenenc_rest, which refuses 0xFB, because in a row it means NULL.
    if (first == 0xFB) {
      cells.emplace_back(std::nullopt);
      continue;
    }
    if (first == 0xFF) return corrupt(fmt::format("value {} has the length prefix 0xFF", c));
    uint64_t len;
    if (!r.lenenc_rest(first, len)) return corrupt(fmt::format("it ends inside the length of value {}", c));
    std::string_view value;
    if (!r.text(len, value))
      return corrupt(fmt::format("value {} announces {} bytes, {} are left in its packet", c, len, r.left()));
    cells.emplace_back(value);
  }
  if (r.left() != 0)
    return corrupt(fmt::format("it has {} more bytes after the value of its last column", r.left()));
  return ok_status();
}

}  // namespace sorvan::mysql
