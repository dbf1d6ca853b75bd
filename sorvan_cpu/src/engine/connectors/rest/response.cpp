/*
 * ResponseParser reads an HTTP/1.1 response incrementally, driven by phase_. feed takes slices of
 * any size. Line phases buffer bytes up to a newline and pass each line to line_done. Body phases
 * copy bytes into body_ under cap_. headers_done picks the body framing: chunked, Content-Length,
 * or read until the connection closes. finish is called at end of stream and decides whether what
 * arrived is complete. direct_space and commit let a caller read length-bounded or close-delimited
 * bodies straight into body_ instead of through feed. feed and finish refuse to run once phase_ is
 * Failed.
 */
#include "engine/connectors/rest/response.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/base/utf8.h"

namespace sorvan::rest {

namespace {

// These labels prefix each error with the stage in which it arose.
constexpr const char* kStatus = "HTTP read status";
constexpr const char* kHeader = "HTTP read header";
constexpr const char* kBodyLength = "HTTP read body";
constexpr const char* kBodyOther = "HTTP read body (chunked/unknown)";

// The line without its line end ("\n", "\r\n", or several trailing CR / LF).
std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Digits only: an empty text, a sign, a space or more than 20 characters fail.
bool parse_decimal(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Overflow is refused before it happens. For example, with v = 1844674407370955161 and d = 6,
    // (UINT64_MAX-6)/10 = 1844674407370955160 is below v, so this fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

Error stage_error(const char* label, std::string_view what, ErrorKind kind = ErrorKind::Corrupt) {
  return make_error(kind, fmt::format("{}: {}", label, what));
}

}  // namespace

const char* ResponseParser::stage_label() const {
  switch (phase_) {
    case Phase::StatusLine: return kStatus;
    case Phase::Headers: return kHeader;
    case Phase::Length: return kBodyLength;
    // Plain "HTTP read body" is used only for a response framed by Content-Length and not chunked.
    default: return length_ && !chunked_ ? kBodyLength : kBodyOther;
  }
}

Status ResponseParser::feed(std::string_view bytes) {
  if (phase_ == Phase::Failed) return make_error(ErrorKind::Internal, "response parser used after a failure");
  // finish uses this to tell a connection closed with no bytes from one closed mid-line.
  if (!bytes.empty()) seen_bytes_ = true;
  while (!bytes.empty() && phase_ != Phase::Done) {
    if (phase_ == Phase::StatusLine || phase_ == Phase::Headers || phase_ == Phase::ChunkSize ||
        phase_ == Phase::ChunkEnd || phase_ == Phase::Trailers) {
      const std::size_t nl = bytes.find('\n');
      // The newline is taken with the line. A partial line waits in line_ for the next feed.
      const std::size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
      const std::size_t limit = phase_ == Phase::ChunkSize || phase_ == Phase::ChunkEnd ? kMaxChunkLine : kMaxHeadBytes;
      if (phase_ == Phase::ChunkSize || phase_ == Phase::ChunkEnd) {
        // Chunk lines are limited one at a time. Head lines, trailers included, share one running
        // total over the whole head.
        if (line_.size() + take > limit) return fail(stage_error(kBodyOther, "malformed chunk framing: line too long"));
      } else if (head_bytes_ + take > kMaxHeadBytes) {
        return fail(stage_error(phase_ == Phase::StatusLine ? kStatus : kHeader,
                                fmt::format("the response head exceeds {} bytes", kMaxHeadBytes)));
      }
      if (phase_ != Phase::ChunkSize && phase_ != Phase::ChunkEnd) head_bytes_ += take;
      line_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      // line_done may change phase_, so the loop picks the next handler afresh.
      if (nl != std::string_view::npos) SV_TRY(line_done());
      continue;
    }
    if (phase_ == Phase::Length || phase_ == Phase::ChunkData) {
      const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(remaining_, bytes.size()));
      // Only chunk data is checked here; a Content-Length body was checked against the cap once in
      // headers_done.
      if (phase_ == Phase::ChunkData) SV_TRY(grow_body(take));
      append_body(bytes.substr(0, take));
      bytes.remove_prefix(take);
      remaining_ -= take;
      // A length body ends at Done, and any bytes after it are dropped when the loop stops. A
      // chunk must still be followed by its line end.
      if (remaining_ == 0) phase_ = phase_ == Phase::Length ? Phase::Done : Phase::ChunkEnd;
      continue;
    }
    // Without framing, every byte until the close belongs to the body, still under the cap.
    if (phase_ == Phase::Close) {
      SV_TRY(grow_body(bytes.size()));
      append_body(bytes);
      bytes = {};
    }
  }
  return ok_status();
}

Status ResponseParser::grow_body(std::size_t n) {
  // Passing the cap is Unsupported rather than Corrupt: the response may be well formed, only too
  // large.
  if (body_.size() + n > cap_)
    return fail(stage_error(kBodyOther, fmt::format("the body exceeds the limit of {} bytes", cap_),
                            ErrorKind::Unsupported));
  return ok_status();
}

void ResponseParser::append_body(std::string_view bytes) {
  body_.append(bytes.data(), bytes.size(), static_cast<std::size_t>(std::min<uint64_t>(cap_, SIZE_MAX)));
}

Status ResponseParser::line_done() {
  // The line is moved out and line_ cleared, so the next line starts empty whatever the moved-from
  // state was.
  std::string line = std::move(line_);
  line_.clear();
  switch (phase_) {
    case Phase::StatusLine: return status_line_done(line);
    case Phase::Headers: return header_line_done(line);
    case Phase::ChunkSize: return chunk_size_done(line);
    case Phase::ChunkEnd:
      // Only an empty line, LF or CRLF, may follow chunk data.
      if (!strip_line_end(line).empty()) return fail(stage_error(kBodyOther, "malformed chunk framing: chunk data not followed by CRLF"));
      phase_ = Phase::ChunkSize;
      return ok_status();
    case Phase::Trailers:
      // Trailer lines are ignored until the empty line that ends them.
      if (strip_line_end(line).empty()) phase_ = Phase::Done;
      return ok_status();
    default: return ok_status();
  }
}

Status ResponseParser::status_line_done(std::string_view line) {
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(line.data()), line.size()))
    return fail(stage_error(kStatus, "stream did not contain valid UTF-8"));
  // The version token is skipped and the second token is the code. "HTTP/1.1 404 Not Found" gives
  // 404, which fails with the whole status line.
  status_line_ = std::string(ascii_trim(line));
  // "HTTP/1.1 200 OK": the second piece is the status.
  std::string_view rest = status_line_;
  std::size_t a = 0;
  while (a < rest.size() && !ascii_space(rest[a])) ++a;
  while (a < rest.size() && ascii_space(rest[a])) ++a;
  std::size_t b = a;
  while (b < rest.size() && !ascii_space(rest[b])) ++b;
  uint64_t code = 0;
  // Only 2xx is accepted, so an interim 1xx response also fails here.
  if (!parse_decimal(rest.substr(a, b - a), code) || code < 200 || code > 299)
    return fail(make_error(ErrorKind::Io, "HTTP error status: " + status_line_));
  status_ = static_cast<int>(code);
  phase_ = Phase::Headers;
  return ok_status();
}

Status ResponseParser::header_line_done(std::string_view raw) {
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()))
    return fail(stage_error(kHeader, "stream did not contain valid UTF-8"));
  std::string_view line = strip_line_end(raw);
  // The empty line ends the head.
  if (line.empty()) return headers_done();
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return ok_status();  // not a header line: ignored
  const std::string name = ascii_lower(line.substr(0, colon));
  const std::string_view value = ascii_trim(line.substr(colon + 1));
  if (name == "content-type") {
    content_type_ = std::string(value);
  } else if (name == "content-length") {
    uint64_t n = 0;
    if (!parse_decimal(value, n))
      return fail(stage_error(kHeader, fmt::format("invalid Content-Length '{}'", utf8_lossy(value.substr(0, 64)))));
    // A repeated Content-Length is accepted only with the same value.
    if (length_ && *length_ != n) return fail(stage_error(kHeader, "conflicting Content-Length values"));
    length_ = n;
  } else if (name == "transfer-encoding") {
    std::string_view v = value;
    // Codings from every Transfer-Encoding header are gathered in order, with parameters after ';'
    // dropped. "gzip, chunked" gives ["gzip", "chunked"].
    while (!v.empty()) {
      const std::size_t comma = std::min(v.size(), v.find(','));
      std::string_view coding = ascii_trim(v.substr(0, comma));
      coding = coding.substr(0, std::min(coding.size(), coding.find(';')));
      coding = ascii_trim(coding);
      if (!coding.empty()) codings_.push_back(ascii_lower(coding));
      v.remove_prefix(std::min(v.size(), comma + 1));
    }
  } else if (name == "content-encoding") {
    const std::string coding = ascii_lower(value);
    // Only an empty or identity content coding is allowed; the body is never decoded.
    if (!coding.empty() && coding != "identity")
      return fail(stage_error(kHeader, fmt::format("unsupported content coding '{}'", utf8_lossy(value.substr(0, 64))),
                              ErrorKind::Unsupported));
  }
  return ok_status();
}

Status ResponseParser::headers_done() {
  for (std::size_t i = 0; i < codings_.size(); ++i) {
    const bool last = i + 1 == codings_.size();
    // chunked counts only as the last coding. ["identity", "chunked"] passes, while ["chunked",
    // "identity"] fails on "chunked".
    if (codings_[i] == "chunked" && last) chunked_ = true;
    else if (codings_[i] != "identity")
      return fail(stage_error(kHeader, fmt::format("unsupported transfer coding '{}'", codings_[i]),
                              ErrorKind::Unsupported));
  }
  // 204 and 304 carry no body even when a length is announced. Chunked framing takes precedence
  // over Content-Length.
  if (status_ == 204 || status_ == 304) {
    phase_ = Phase::Done;
  } else if (chunked_) {
    phase_ = Phase::ChunkSize;
  } else if (length_) {
    // An announced length over the cap fails before any body byte is read.
    if (*length_ > cap_)
      return fail(stage_error(kBodyLength, fmt::format("Content-Length {} exceeds the limit of {} bytes", *length_, cap_),
                              ErrorKind::Unsupported));
    // The announced length is only a bound: the body grows as bytes arrive.
    remaining_ = *length_;
    phase_ = remaining_ == 0 ? Phase::Done : Phase::Length;
  } else {
    // With no framing, the body runs until the connection closes.
    phase_ = Phase::Close;
  }
  return ok_status();
}

Status ResponseParser::chunk_size_done(std::string_view raw) {
  std::string_view line = strip_line_end(raw);
  line = line.substr(0, std::min(line.size(), line.find(';')));  // chunk extensions are ignored
  line = ascii_trim(line);
  uint64_t size = 0;
  // At most 16 hex digits, so the size fits in 64 bits. "1A;ext=1" gives 26.
  bool ok = !line.empty() && line.size() <= 16;
  for (char c : line) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else {
      ok = false;
      break;
    }
    size = size * 16 + d;
  }
  if (!ok) return fail(stage_error(kBodyOther, "malformed chunk framing: invalid chunk size line"));
  // A zero-size chunk ends the data; trailers follow.
  if (size == 0) {
    phase_ = Phase::Trailers;
    return ok_status();
  }
  // The room left is the cap minus what is held. With cap 100, 90 held and a chunk of 20, this
  // fails because 20 > 10.
  if (size > cap_ - std::min<uint64_t>(cap_, body_.size()))
    return fail(stage_error(kBodyOther, fmt::format("the body exceeds the limit of {} bytes", cap_), ErrorKind::Unsupported));
  remaining_ = size;
  phase_ = Phase::ChunkData;
  return ok_status();
}

Status ResponseParser::finish() {
  if (phase_ == Phase::Failed) return make_error(ErrorKind::Internal, "response parser used after a failure");
  switch (phase_) {
    case Phase::StatusLine:
      if (!seen_bytes_) return fail(stage_error(kStatus, "connection closed before the status line", ErrorKind::Io));
      // A status line cut off without its newline is still judged, then the new phase is finished
      // in turn.
      SV_TRY(line_done());
      return finish();
    case Phase::Headers:
      // The stream ended inside the header section: what came is taken as
      // the whole head.
      if (!line_.empty()) SV_TRY(line_done());
      // An unterminated head is closed as if its empty line had come, so the framing is still
      // chosen.
      if (phase_ == Phase::Headers) SV_TRY(headers_done());
      if (phase_ == Phase::Done || phase_ == Phase::Close) {
        phase_ = Phase::Done;
        return ok_status();
      }
      // A framing that needs body bytes is judged by its own case. For example, an announced
      // length with no body fails in Length.
      return finish();
    case Phase::Length:
      // This is reached only with bytes missing, because feed and commit switch to Done when
      // remaining_ hits zero.
      return fail(stage_error(kBodyLength,
                              fmt::format("connection closed after {} of {} bytes", body_.size(), *length_),
                              ErrorKind::Io));
    case Phase::Close:
      // A close-delimited body is complete exactly when the connection closes.
      phase_ = Phase::Done;
      return ok_status();
    case Phase::Trailers:  // the last chunk came; missing trailers' end is harmless
      phase_ = Phase::Done;
      return ok_status();
    case Phase::ChunkSize:
    case Phase::ChunkData:
    case Phase::ChunkEnd:
      // Closing anywhere before the zero-size chunk loses data.
      return fail(stage_error(kBodyOther, "connection closed inside the chunked body", ErrorKind::Io));
    default: return ok_status();
  }
}

std::span<uint8_t> ResponseParser::direct_space() {
  if (phase_ != Phase::Length && phase_ != Phase::Close) return {};
  // Room for what may still come, grown with what has come (at most doubling
  // it), never sized from the announced length: a server can announce any
  // length and send nothing.
  constexpr std::size_t kStep = std::size_t{1} << 18;
  const std::size_t have = body_.size();
  // Under Content-Length, exactly what is still owed; when reading until close, up to the cap.
  const uint64_t limit = phase_ == Phase::Length ? have + remaining_ : cap_;
  if (have >= limit) return {};  // the next feed reports the limit
  if (body_.capacity() - have < kStep) {
    // For example, have = 1 MiB gives want = min(limit, max(2 MiB, 1 MiB + 1 MiB)) = 2 MiB; from
    // empty, the first step is 1 MiB (4 * kStep).
    const uint64_t want = std::min<uint64_t>(limit, std::max<uint64_t>(uint64_t{have} * 2, have + 4 * kStep));
    if (want > body_.capacity()) body_.reserve(static_cast<std::size_t>(want));
  }
  // The span is bounded by both the reserved capacity and the limit, so committed bytes can never
  // pass it.
  const std::size_t room = static_cast<std::size_t>(std::min<uint64_t>(body_.capacity() - have, limit - have));
  return {body_.data() + have, room};
}

Status ResponseParser::commit(std::size_t n) {
  if (n == 0) return ok_status();
  seen_bytes_ = true;
  // n must not exceed the span direct_space last returned; body_ is extended over the bytes the
  // caller wrote there.
  body_.resize(body_.size() + n);
  if (phase_ == Phase::Length) {
    // Only length bodies count down; a close-delimited body ends in finish.
    remaining_ -= std::min<uint64_t>(remaining_, n);
    if (remaining_ == 0) phase_ = Phase::Done;
  }
  return ok_status();
}

}  // namespace sorvan::rest
