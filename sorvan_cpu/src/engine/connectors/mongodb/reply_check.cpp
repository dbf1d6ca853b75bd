#include "engine/connectors/mongodb/reply_check.h"

#include <cstring>

#include <bson/bson.h>
#include <fmt/format.h>

#include "engine/base/crc32c.h"

namespace sorvan::mongodb {

namespace {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kChecksumBytes = 4;
// The smallest OP_MSG with a checksum: header, flags, a section kind, the
// checksum.
constexpr std::size_t kMinChecksummedMsg = kHeaderBytes + 4 + 1 + kChecksumBytes;

// OP_MSG flag bits.
constexpr uint32_t kChecksumPresent = 1u << 0;
constexpr uint32_t kMoreToCome = 1u << 1;
constexpr uint32_t kRequiredBits = 0xFFFFu;  // a reader must refuse the ones it does not know

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return BSON_UINT32_FROM_LE(v);
}
int32_t read_i32(const uint8_t* p) { return static_cast<int32_t>(read_u32(p)); }
void write_u32(uint8_t* p, uint32_t v) {
  v = BSON_UINT32_TO_LE(v);
  std::memcpy(p, &v, 4);
}

Error malformed(std::string text) { return make_error(ErrorKind::Corrupt, std::move(text)); }

// One BSON document at the start of [p, p + room): its length, after checking
// it fits, ends in 0 and its top-level elements read to that byte.
Result<std::size_t> check_document(const uint8_t* p, std::size_t room, const char* where) {
  if (room < 5) return malformed(fmt::format("{}: {} bytes left, too few for a BSON document", where, room));
  const int32_t len = read_i32(p);
  if (len < 5 || static_cast<std::size_t>(len) > room)
    return malformed(fmt::format("{}: a BSON document of {} bytes where {} are left", where, len, room));
  const std::size_t n = static_cast<std::size_t>(len);
  if (p[n - 1] != 0) return malformed(fmt::format("{}: a BSON document without its final 0 byte", where));
  bson_t doc;
  if (!bson_init_static(&doc, p, n)) return malformed(fmt::format("{}: a BSON document that does not read", where));
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return malformed(fmt::format("{}: a BSON document that does not read", where));
  while (bson_iter_next(&it)) {
  }
  if (it.err_off != 0)
    return malformed(fmt::format("{}: a corrupt element at byte {} of a BSON document", where, it.err_off));
  return n;
}

Status check_msg_flags(uint32_t flags) {
  if (flags & kRequiredBits & ~(kChecksumPresent | kMoreToCome))
    return malformed(fmt::format("an OP_MSG with reserved flag bits set (flags 0x{:08x})", flags));
  if (flags & kMoreToCome) return malformed("an OP_MSG announcing more replies (moreToCome), which the client never allows");
  return ok_status();
}

Status check_op_msg(const uint8_t* p, std::size_t size) {
  if (size < kHeaderBytes + 4 + 1) return malformed(fmt::format("an OP_MSG of {} bytes holds no section", size));
  const uint32_t flags = read_u32(p + kHeaderBytes);
  SV_TRY(check_msg_flags(flags));
  std::size_t end = size;
  if (flags & kChecksumPresent) {
    if (size < kMinChecksummedMsg) return malformed("an OP_MSG with a checksum holds no section");
    end -= kChecksumBytes;
  }
  std::size_t at = kHeaderBytes + 4;
  int bodies = 0;
  while (at < end) {
    const uint8_t kind = p[at++];
    if (kind == 0) {
      SV_ASSIGN(std::size_t n, check_document(p + at, end - at, "OP_MSG body section"));
      at += n;
      ++bodies;
    } else if (kind == 1) {
      if (end - at < 4) return malformed("an OP_MSG document sequence without its size");
      const int32_t section = read_i32(p + at);
      if (section < 5 || static_cast<std::size_t>(section) > end - at)
        return malformed(
            fmt::format("an OP_MSG document sequence of {} bytes where {} are left", section, end - at));
      const std::size_t stop = at + static_cast<std::size_t>(section);
      std::size_t q = at + 4;
      const void* nul = std::memchr(p + q, 0, stop - q);
      if (!nul) return malformed("an OP_MSG document sequence whose identifier has no end");
      q = static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - p) + 1;
      while (q < stop) {
        SV_ASSIGN(std::size_t n, check_document(p + q, stop - q, "OP_MSG document sequence"));
        q += n;
      }
      at = stop;
    } else {
      return malformed(fmt::format("an OP_MSG section of kind {}", kind));
    }
  }
  if (bodies != 1) return malformed(fmt::format("an OP_MSG with {} body sections", bodies));
  if (flags & kChecksumPresent) {
    const uint32_t sent = read_u32(p + end);
    const uint32_t computed = crc32c(p, end);
    if (sent != computed)
      return malformed(fmt::format("an OP_MSG whose checksum 0x{:08x} does not match its bytes (0x{:08x})", sent,
                                   computed));
  }
  return ok_status();
}

Status check_op_reply(const uint8_t* p, std::size_t size) {
  constexpr std::size_t kFixed = kHeaderBytes + 4 + 8 + 4 + 4;
  if (size < kFixed) return malformed(fmt::format("an OP_REPLY of {} bytes", size));
  const int32_t count = read_i32(p + kFixed - 4);
  if (count < 0) return malformed(fmt::format("an OP_REPLY announcing {} documents", count));
  std::size_t at = kFixed;
  int64_t found = 0;
  while (at < size) {
    SV_ASSIGN(std::size_t n, check_document(p + at, size - at, "OP_REPLY"));
    at += n;
    ++found;
  }
  if (found != count) return malformed(fmt::format("an OP_REPLY announcing {} documents holds {}", count, found));
  return ok_status();
}

}  // namespace

Status check_reply_length(int32_t length) {
  if (length < static_cast<int32_t>(kHeaderBytes) || static_cast<uint32_t>(length) > kMaxReplyBytes)
    return malformed(fmt::format("a message length of {} (outside {} to {})", length, kHeaderBytes, kMaxReplyBytes));
  return ok_status();
}

Status check_reply_op_code(int32_t op_code) {
  if (op_code == kOpMsg || op_code == kOpReply) return ok_status();
  if (op_code == kOpCompressed) return malformed("a compressed message, though the client offered no compression");
  return malformed(fmt::format("a message of op code {}", op_code));
}

Status check_reply(std::string_view message) {
  const auto* p = reinterpret_cast<const uint8_t*>(message.data());
  if (message.size() < kHeaderBytes) return malformed(fmt::format("a message of {} bytes", message.size()));
  const int32_t length = read_i32(p);
  SV_TRY(check_reply_length(length));
  if (static_cast<std::size_t>(length) != message.size())
    return malformed(fmt::format("a message announcing {} bytes holds {}", length, message.size()));
  const int32_t op = read_i32(p + 12);
  SV_TRY(check_reply_op_code(op));
  return op == kOpMsg ? check_op_msg(p, message.size()) : check_op_reply(p, message.size());
}

bool reply_reports_failure(std::string_view message) {
  const auto* p = reinterpret_cast<const uint8_t*>(message.data());
  const std::size_t size = message.size();
  // The command reply's place; the message passed check_reply, so every
  // length read here is in bounds.
  std::size_t at = 0;
  if (read_i32(p + 12) == kOpMsg) {
    at = kHeaderBytes + 4;
    while (p[at] != 0) at += 1 + static_cast<std::size_t>(read_i32(p + at + 1));  // document sequences
    ++at;
  } else {
    at = kHeaderBytes + 4 + 8 + 4 + 4;
    if (at == size) return false;  // no document
  }
  bson_t doc;
  if (!bson_init_static(&doc, p + at, static_cast<std::size_t>(read_i32(p + at)))) return false;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, "writeConcernError")) return true;
  if (!bson_iter_init_find(&it, &doc, "ok")) return false;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: return bson_iter_double(&it) != 1.0;
    case BSON_TYPE_INT32: return bson_iter_int32(&it) != 1;
    case BSON_TYPE_INT64: return bson_iter_int64(&it) != 1;
    case BSON_TYPE_BOOL: return !bson_iter_bool(&it);
    default: return true;
  }
}

Result<uint32_t> driver_prefix(const uint8_t* prefix, uint8_t* out) {
  std::memcpy(out, prefix, kReplyPrefixBytes);
  const uint32_t length = read_u32(prefix);
  if (read_i32(prefix + 12) != kOpMsg) return length;
  const uint32_t flags = read_u32(prefix + kHeaderBytes);
  SV_TRY(check_msg_flags(flags));
  uint32_t handed = length;
  if (flags & kChecksumPresent) {
    if (length < kMinChecksummedMsg) return malformed("an OP_MSG with a checksum holds no section");
    handed -= kChecksumBytes;
  }
  write_u32(out, handed);
  write_u32(out + kHeaderBytes, 0);
  return handed;
}

}  // namespace sorvan::mongodb
