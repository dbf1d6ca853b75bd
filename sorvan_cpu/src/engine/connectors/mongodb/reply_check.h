// The framing of the wire messages a MongoDB server sends, checked before the
// driver reads them. The driver trusts the lengths inside a reply (a section
// length of 0x7fffffff sends its reply scatter past the message), so every
// reply is held to these rules first:
//   header   int32 length (16 .. kMaxReplyBytes, the bytes that follow it
//            included), request id, response-to, op code
//   OP_MSG   uint32 flags (bit 0: a 4-byte checksum ends the message), then
//            sections up to the message's end (or its checksum): kind 0 is
//            one BSON document, kind 1 an int32 size (itself included), a
//            NUL-terminated identifier and BSON documents filling the rest
//            exactly; exactly one kind-0 section; no other kind
//   OP_REPLY int32 flags, int64 cursor id, int32 starting-from, int32 count,
//            then exactly `count` BSON documents filling the rest
// A BSON document here: int32 length of at least 5 inside its space, a last
// byte of 0, and top-level elements that read to that byte. Every other op
// code (compressed messages included: the client never offers compression)
// is refused.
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
inline constexpr int32_t kOpCompressed = 2012;
inline constexpr int32_t kOpMsg = 2013;

// The announced length of a message (its first four bytes, little-endian);
// Corrupt when it is outside 16 .. kMaxReplyBytes.
Status check_reply_length(int32_t length);
// The op code (bytes 12..15); Corrupt unless OP_MSG or OP_REPLY.
Status check_reply_op_code(int32_t op_code);
// A whole message, header included; Corrupt with the first rule it breaks.
Status check_reply(std::string_view message);

}  // namespace sorvan::mongodb
