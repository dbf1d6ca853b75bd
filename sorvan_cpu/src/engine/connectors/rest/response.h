// The HTTP/1.1 response parser of the REST reader: status line, header lines
// and the body (Content-Length, chunked, or up to the close of the
// connection), fed with bytes as they arrive. Every length is bounded: lines,
// the header section, and the body by a cap the caller gives. The body's
// storage grows with the bytes that arrive, never from an announced length.
//
// Errors carry the read stage in their text: "HTTP read status: {}",
// "HTTP error status: {}" (a status outside 200..299, with the status line),
// "HTTP read header: {}", "HTTP read body: {}" (a body of announced length)
// and "HTTP read body (chunked/unknown): {}" (chunked or close-delimited).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/connectors/rest/body_buffer.h"

namespace sorvan::rest {

// Limits of the parts before the body.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{1} << 20;  // status line, headers, trailers
inline constexpr std::size_t kMaxChunkLine = 4096;

class ResponseParser {
 public:
  explicit ResponseParser(uint64_t body_cap) : cap_(body_cap) {}

  // Takes the next bytes from the server. Bytes after the end of the response
  // are ignored. After an error the parser takes nothing more.
  Status feed(std::string_view bytes);
  // The server closed the connection: ends a close-delimited body; anything
  // else still open is an error.
  Status finish();
  bool done() const { return phase_ == Phase::Done; }

  // The label of the stage being read, for errors of the transport:
  // "HTTP read status", "HTTP read header", "HTTP read body" or
  // "HTTP read body (chunked/unknown)".
  const char* stage_label() const;

  // While the body is a plain run of bytes (known length, or up to the close),
  // bytes may be received straight into the body: direct_space() is where (empty
  // when that is not the case now), commit(n) takes n bytes written there.
  std::span<uint8_t> direct_space();
  Status commit(std::size_t n);

  // The status line without surrounding white space, and the status code.
  const std::string& status_line() const { return status_line_; }
  int status() const { return status_; }
  // The last Content-Type header's value, trimmed; empty when absent.
  const std::string& content_type() const { return content_type_; }
  // While a body of announced length is read: how much of it is still to come.
  std::optional<uint64_t> length_remaining() const {
    return phase_ == Phase::Length ? std::optional<uint64_t>(remaining_) : std::nullopt;
  }
  bool chunked() const { return chunked_; }
  BodyBuffer& body() { return body_; }
  std::string_view body_text() const { return body_.text(); }

 private:
  enum class Phase : uint8_t { StatusLine, Headers, Length, Close, ChunkSize, ChunkData, ChunkEnd, Trailers, Done, Failed };

  Status fail(Error e) {
    phase_ = Phase::Failed;
    return e;
  }
  Status line_done();  // line_ holds one whole line (with its '\n', unless the stream ended)
  Status status_line_done(std::string_view line);
  Status header_line_done(std::string_view line);
  Status headers_done();
  Status chunk_size_done(std::string_view line);
  Status grow_body(std::size_t n);
  // Appends body bytes, the room growing by doubling up to the cap.
  void append_body(std::string_view bytes);

  uint64_t cap_;
  Phase phase_ = Phase::StatusLine;
  std::string line_;
  std::size_t head_bytes_ = 0;
  bool seen_bytes_ = false;
  std::string status_line_;
  int status_ = 0;
  std::string content_type_;
  std::optional<uint64_t> length_;
  std::vector<std::string> codings_;  // Transfer-Encoding, in order
  bool chunked_ = false;
  uint64_t remaining_ = 0;  // Length / ChunkData: bytes still to come
  BodyBuffer body_;
};

}  // namespace sorvan::rest
