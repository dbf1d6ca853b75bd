#include "engine/connectors/mongodb/reply_check.h"

#include <climits>
#include <cstring>
#include <string>

#include <bson/bson.h>
#include <fmt/format.h>

#include "engine/base/byte_order.h"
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

int32_t load_i32(const uint8_t* p) { return static_cast<int32_t>(load_le32(p)); }

Error malformed(std::string text) { return make_error(ErrorKind::Corrupt, std::move(text)); }

// The BSON lengths a reader takes: a document or string of at most 2^31 - 1
// bytes.
constexpr uint32_t kMaxBsonLength = INT32_MAX;

bool skip_cstring(ByteCursor& c) {
  const void* nul = std::memchr(c.position(), 0, c.remaining());
  return nul && c.skip(static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - c.position()) + 1);
}

// An int32 length (itself excluded, at least 1), the bytes, their last a 0.
bool skip_string(ByteCursor& c) {
  uint32_t len = 0;
  const uint8_t* bytes = nullptr;
  if (!c.le<4>(len) || len < 1 || len > kMaxBsonLength || !c.take(len, bytes)) return false;
  return bytes[len - 1] == 0;
}

// An embedded document or array: an int32 length (itself included, at least
// 5) that fits, and a last byte of 0. (Its elements are read where it is
// used.)
bool skip_document(ByteCursor& c) {
  const uint8_t* at = c.position();
  uint32_t len = 0;
  if (!c.le<4>(len) || len < 5 || len > kMaxBsonLength || !c.skip(len - 4)) return false;
  return at[len - 1] == 0;
}

// The value of an element of BSON type `type`.
bool skip_value(ByteCursor& c, uint8_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_TIMESTAMP:
    case BSON_TYPE_INT64: return c.skip(8);
    case BSON_TYPE_INT32: return c.skip(4);
    case BSON_TYPE_DECIMAL128: return c.skip(16);
    case BSON_TYPE_OID: return c.skip(12);
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
    case BSON_TYPE_MAXKEY:
    case BSON_TYPE_MINKEY: return true;
    case BSON_TYPE_BOOL: {
      uint8_t b = 0;
      return c.u8(b) && b <= 1;
    }
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL: return skip_string(c);
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: return skip_document(c);
    case BSON_TYPE_BINARY: {
      uint32_t len = 0;
      uint8_t subtype = 0;
      const uint8_t* bytes = nullptr;
      if (!c.le<4>(len) || len > kMaxBsonLength || !c.u8(subtype) || !c.take(len, bytes)) return false;
      // The old binary subtype holds its length again, inside.
      if (subtype == BSON_SUBTYPE_BINARY_DEPRECATED) return len >= 4 && load_le32(bytes) == len - 4;
      return true;
    }
    case BSON_TYPE_REGEX: return skip_cstring(c) && skip_cstring(c);
    case BSON_TYPE_DBPOINTER: return skip_string(c) && c.skip(12);
    case BSON_TYPE_CODEWSCOPE: {
      // An int32 length of the whole value (itself included), a string, a
      // document, nothing else.
      uint32_t len = 0;
      const uint8_t* bytes = nullptr;
      if (!c.le<4>(len) || len < 4 + 5 + 5 || len > kMaxBsonLength || !c.take(len - 4, bytes)) return false;
      ByteCursor inner(bytes, len - 4);
      return skip_string(inner) && skip_document(inner) && inner.empty();
    }
    default: return false;
  }
}

// One BSON document at the start of [p, p + room): its length, after checking
// it fits, ends in 0 and its top-level elements fit before that byte and end
// exactly there (and the library's iterator, which the driver uses, reads
// them to it).
Result<std::size_t> check_document(const uint8_t* p, std::size_t room, std::string_view where) {
  if (room < 5) return malformed(fmt::format("{}: {} bytes left, too few for a BSON document", where, room));
  const int32_t len = load_i32(p);
  if (len < 5 || static_cast<std::size_t>(len) > room)
    return malformed(fmt::format("{}: a BSON document of {} bytes where {} are left", where, len, room));
  const std::size_t n = static_cast<std::size_t>(len);
  if (p[n - 1] != 0) return malformed(fmt::format("{}: a BSON document without its final 0 byte", where));
  ByteCursor elements(p + 4, n - 5);
  while (!elements.empty()) {
    const std::size_t at = static_cast<std::size_t>(elements.position() - p);
    uint8_t type = 0;
    if (!elements.u8(type) || type == 0 || !skip_cstring(elements) || !skip_value(elements, type))
      return malformed(fmt::format("{}: a corrupt element at byte {} of a BSON document", where, at));
  }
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

// A batch of a cursor: an array (checked by check_document as an element of
// its cursor document) whose every element is a document that passes
// check_document, each one's length ending where the next element starts and
// the last one's at the array's final 0.
Status check_batch(const uint8_t* p, std::size_t n, std::string_view where) {
  ByteCursor c(p, n - 1);
  c.skip(4);
  for (uint64_t i = 0; !c.empty(); ++i) {
    uint8_t type = 0;
    c.u8(type);
    if (!skip_cstring(c)) return malformed(fmt::format("{}: element {} has a key without its end", where, i));
    if (type != BSON_TYPE_DOCUMENT)
      return malformed(fmt::format("{}: element {} is of BSON type 0x{:02x}, not a document", where, i, type));
    SV_ASSIGN(std::size_t len,
              check_document(c.position(), c.remaining(), fmt::format("{}, document {}", where, i)));
    c.skip(len);
  }
  return ok_status();
}

// A command reply document that passed check_document: each "cursor"
// document in it passes check_document, and each "firstBatch" or
// "nextBatch" in one of those is an array that passes check_batch.
Status check_cursor_batches(const uint8_t* p, std::size_t n, std::string_view where) {
  bson_t doc;
  bson_iter_t it;
  if (!bson_init_static(&doc, p, n) || !bson_iter_init(&it, &doc)) return ok_status();  // (checked already)
  while (bson_iter_next(&it)) {
    if (std::string_view(bson_iter_key(&it)) != "cursor" || !BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
    uint32_t cursor_len = 0;
    const uint8_t* cursor = nullptr;
    bson_iter_document(&it, &cursor_len, &cursor);
    const std::string in_cursor = fmt::format("{}: cursor", where);
    SV_TRY(check_document(cursor, cursor_len, in_cursor));
    bson_t cursor_doc;
    bson_iter_t field;
    if (!bson_init_static(&cursor_doc, cursor, cursor_len) || !bson_iter_init(&field, &cursor_doc)) continue;
    while (bson_iter_next(&field)) {
      const std::string_view key = bson_iter_key(&field);
      if (key != "firstBatch" && key != "nextBatch") continue;
      const std::string batch_where = fmt::format("{}.{}", in_cursor, key);
      if (!BSON_ITER_HOLDS_ARRAY(&field))
        return malformed(fmt::format("{}: of BSON type 0x{:02x}, not an array", batch_where,
                                     static_cast<unsigned>(bson_iter_type(&field))));
      uint32_t batch_len = 0;
      const uint8_t* batch = nullptr;
      bson_iter_array(&field, &batch_len, &batch);
      SV_TRY(check_batch(batch, batch_len, batch_where));
    }
  }
  return ok_status();
}

// A command reply document at the start of [p, p + room): check_document,
// then check_cursor_batches.
Result<std::size_t> check_command_reply(const uint8_t* p, std::size_t room, std::string_view where) {
  SV_ASSIGN(std::size_t n, check_document(p, room, where));
  SV_TRY(check_cursor_batches(p, n, where));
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
  const uint32_t flags = load_le32(p + kHeaderBytes);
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
      SV_ASSIGN(std::size_t n, check_command_reply(p + at, end - at, "OP_MSG body section"));
      at += n;
      ++bodies;
    } else if (kind == 1) {
      if (end - at < 4) return malformed("an OP_MSG document sequence without its size");
      const int32_t section = load_i32(p + at);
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
    const uint32_t sent = load_le32(p + end);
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
  const int32_t count = load_i32(p + kFixed - 4);
  if (count < 0) return malformed(fmt::format("an OP_REPLY announcing {} documents", count));
  std::size_t at = kFixed;
  int64_t found = 0;
  while (at < size) {
    SV_ASSIGN(std::size_t n, check_command_reply(p + at, size - at, "OP_REPLY"));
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

namespace {

const char* op_name(int32_t op) {
  switch (op) {
    case kOpReply: return "OP_REPLY";
    case kOpQuery: return "OP_QUERY";
    case kOpGetMore: return "OP_GET_MORE";
    case kOpMsg: return "OP_MSG";
    default: return "OP_?";
  }
}

}  // namespace

Status check_reply_kind(int32_t request_op, int32_t request_id, int32_t reply_op) {
  // (The driver reads its legacy handshake's reply by the reply's own kind.)
  if (request_op == kOpQuery && (reply_op == kOpReply || reply_op == kOpMsg)) return ok_status();
  const int32_t expected = request_op == kOpMsg ? kOpMsg : kOpReply;
  if (reply_op == expected) return ok_status();
  return malformed(fmt::format("an {} in answer to request {}, an {}, which only an {} answers", op_name(reply_op),
                               request_id, op_name(request_op), op_name(expected)));
}

Status check_reply(std::string_view message) {
  const auto* p = reinterpret_cast<const uint8_t*>(message.data());
  if (message.size() < kHeaderBytes) return malformed(fmt::format("a message of {} bytes", message.size()));
  const int32_t length = load_i32(p);
  SV_TRY(check_reply_length(length));
  if (static_cast<std::size_t>(length) != message.size())
    return malformed(fmt::format("a message announcing {} bytes holds {}", length, message.size()));
  const int32_t op = load_i32(p + 12);
  SV_TRY(check_reply_op_code(op));
  return op == kOpMsg ? check_op_msg(p, message.size()) : check_op_reply(p, message.size());
}

bool reply_reports_failure(std::string_view message) {
  const auto* p = reinterpret_cast<const uint8_t*>(message.data());
  const std::size_t size = message.size();
  // The command reply's place; the message passed check_reply, so every
  // length read here is in bounds.
  std::size_t at = 0;
  if (load_i32(p + 12) == kOpMsg) {
    at = kHeaderBytes + 4;
    while (p[at] != 0) at += 1 + static_cast<std::size_t>(load_i32(p + at + 1));  // document sequences
    ++at;
  } else {
    at = kHeaderBytes + 4 + 8 + 4 + 4;
    if (at == size) return false;  // no document
  }
  bson_t doc;
  if (!bson_init_static(&doc, p + at, static_cast<std::size_t>(load_i32(p + at)))) return false;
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
  const uint32_t length = load_le32(prefix);
  if (load_i32(prefix + 12) != kOpMsg) return length;
  const uint32_t flags = load_le32(prefix + kHeaderBytes);
  SV_TRY(check_msg_flags(flags));
  uint32_t handed = length;
  if (flags & kChecksumPresent) {
    if (length < kMinChecksummedMsg) return malformed("an OP_MSG with a checksum holds no section");
    handed -= kChecksumBytes;
  }
  store_le<4>(out, handed);
  store_le<4>(out + kHeaderBytes, 0u);
  return handed;
}

}  // namespace sorvan::mongodb
