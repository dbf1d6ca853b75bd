// The framing of the wire messages a MongoDB server sends, checked before the
// driver reads them. The driver trusts the lengths inside a reply (a section
// length of 0x7fffffff sends its reply scatter past the message), so every
// reply is held to these rules first:
//   header   int32 length (16 .. kMaxReplyBytes, the bytes that follow it
//            included), request id, response-to, op code
//   OP_MSG   uint32 flags, then sections up to the message's end (or its
//            checksum): kind 0 is one BSON document, kind 1 an int32 size
//            (itself included), a NUL-terminated identifier and BSON
//            documents filling the rest exactly; exactly one kind-0 section;
//            no other kind. Flag bit 0 (checksumPresent): the last 4 bytes
//            are the CRC-32C of every byte before them, and must match. Bit 1
//            (moreToCome) is refused: it announces replies the client never
//            allows (it sets no exhaustAllowed), and the driver would take
//            them for answers to later requests. Bits 2 to 15 are reserved,
//            and the wire protocol requires refusing them; bits 16 to 31 are
//            optional ones that a reader must ignore.
//   OP_REPLY int32 flags, int64 cursor id, int32 starting-from, int32 count,
//            then exactly `count` BSON documents filling the rest
// A BSON document here: int32 length of at least 5 inside its space, a last
// byte of 0, and top-level elements that each fit before that byte and end
// exactly at it (an embedded document or array holds its own length and
// final 0 the same way; what is inside it is read where it is used). In a
// command reply (the OP_MSG body, each OP_REPLY document) every "cursor"
// document is such a document, its "firstBatch" and "nextBatch" are arrays,
// and every element of those is a document held to these rules, each one's
// length ending exactly where the next element starts: the driver reads the
// documents of a batch by their own lengths, and one that lies makes it drop
// documents in silence or abort. Every other op code (compressed messages
// included: the client never offers compression) is refused.
//
// What answers what: an OP_MSG request only an OP_MSG (the driver parses its
// answer as one, and an OP_REPLY there crashes it), a legacy OP_GET_MORE only
// an OP_REPLY; an OP_REPLY answers nothing but those and the legacy OP_QUERY
// (the driver's first handshake of a connection), whose reply the driver
// reads by the reply's own kind, OP_REPLY or OP_MSG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/base/result.h"

namespace sorvan::mongodb {

// The largest message a server sends (maxMessageSizeBytes of every server
// release).
inline constexpr uint32_t kMaxReplyBytes = 48'000'000;

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpGetMore = 2005;
inline constexpr int32_t kOpCompressed = 2012;
inline constexpr int32_t kOpMsg = 2013;

// The announced length of a message (its first four bytes, little-endian);
// Corrupt when it is outside 16 .. kMaxReplyBytes.
Status check_reply_length(int32_t length);
// The op code (bytes 12..15); Corrupt unless OP_MSG or OP_REPLY.
Status check_reply_op_code(int32_t op_code);
// A reply of op code `reply_op` to request `request_id`, a request of op code
// `request_op` (OP_MSG, OP_QUERY or OP_GET_MORE); Corrupt unless that kind of
// reply answers that kind of request.
Status check_reply_kind(int32_t request_op, int32_t request_id, int32_t reply_op);
// A whole message, header included; Corrupt with the first rule it breaks.
Status check_reply(std::string_view message);

// Whether a message that passed check_reply reports a failure: its command
// reply (the OP_MSG body, or the first OP_REPLY document) holds an "ok" that
// is not 1, or a "writeConcernError". The driver may retry an operation after
// such a reply as it does after a lost connection.
bool reply_reports_failure(std::string_view message);

// What the driver is handed of a message: an OP_MSG without its checksum
// (verified by check_reply before the driver sees the message's end), its
// length 4 bytes shorter, and with no flag bits set; any other message as it
// came. Apart from the checksum left off its end, only a message's first
// kReplyPrefixBytes bytes change, so the checking stream holds them until
// they are all in.
inline constexpr std::size_t kReplyPrefixBytes = 20;

// Given the first kReplyPrefixBytes bytes of a message whose length and op
// code passed, writes the first kReplyPrefixBytes bytes the driver gets to
// `out` and returns the length the driver sees; Corrupt for refused flag bits
// or a checksummed OP_MSG too short to hold a section.
Result<uint32_t> driver_prefix(const uint8_t* prefix, uint8_t* out);

}  // namespace sorvan::mongodb
