// One HTTP exchange over libcurl with the stores' retry rule: connection
// failures and 5xx answers are retried with a backoff of 100 ms doubling up
// to 15 s, at most `max_retries` times; any other answer (2xx, 3xx, 4xx) ends
// the exchange at once. The whole exchange, retries included, ends by its
// deadline (`timeout_secs` after it starts, or the policy's shared deadline
// when that is earlier): an attempt gets only the time left, and none starts
// once a backoff would end past the deadline. Within an attempt a transfer
// must keep a minimum rate (libcurl's low-speed limit: 1 KiB over each window
// of `low_speed_window_secs`). Redirects are never followed, so credentials
// go only where they were meant to go.
//
// Bodies never grow without bound: a 2xx body bound for a sink stops at the
// request's `sink_cap`; any other body (an error answer, a token reply) is
// kept up to 64 KiB and the transfer is cut there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/result.h"

namespace sorvan::cloud {

struct RetryPolicy {
  uint64_t max_retries = 10;
  uint64_t timeout_secs = 180;
  uint64_t low_speed_window_secs = 30;  // 0: no minimum rate
  std::chrono::milliseconds first_delay{100};
  std::chrono::milliseconds max_delay{15000};
  // An end shared by several exchanges of one operation (a token request and
  // the transfer it authorises); the exchange ends by the earlier of this and
  // its own time-out.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The bytes an answer body other than a sunk 2xx body may hold.
inline constexpr std::size_t kAnswerBodyCap = 64 * 1024;

// The delay before retry number `retry` (0-based): first_delay * 2^retry, at most max_delay.
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, uint64_t retry);

struct HttpRequest {
  std::string method;                // GET, PUT, POST
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  const uint8_t* body = nullptr;     // sent as is (PUT / POST); may be null with body_size 0
  std::size_t body_size = 0;
  bool send_body = false;
  int sink_fd = -1;  // a 2xx body is written here (the file is truncated before each attempt)
  uint64_t sink_cap = UINT64_MAX;  // the most bytes a 2xx body may write to the sink
  std::string ca_file;  // a CA bundle instead of the system's, when not empty
};

struct HttpResponse {
  long status = 0;
  std::string body;          // the body when there is no sink or the answer is not 2xx (first 64 KiB)
  bool body_cut = false;     // that body went on past 64 KiB; the transfer was cut there
  uint64_t body_bytes = 0;   // bytes received in the final attempt
  uint32_t attempts = 0;
};

// Signs or otherwise completes the request before each attempt (a signature
// carries the time, so it is made again for a retry).
using PrepareAttempt = std::function<Status(HttpRequest&)>;

// The final answer (whatever its status), or an error when no answer came:
// a connection or transfer failure after the last retry or at the deadline
// (Io; "... (retry time-out of {n} s reached after {k} attempts)"), a write
// to the sink that failed (Io), a 2xx body past the sink's cap (Unsupported:
// "the object exceeds the limit of {cap} bytes", or "the object's announced
// length of {n} bytes exceeds the limit of {cap} bytes" before any of it is
// taken), a failed allocation, or a failure of `prepare`.
Result<HttpResponse> http_exchange(HttpRequest request, const RetryPolicy& policy, const PrepareAttempt& prepare = {});

// "HTTP 403 Forbidden: {detail}" where detail is the service's own short
// reason taken from an XML (<Code>, <Message>) or JSON (error.message,
// error_description) error body, never the whole body: bodies can echo the
// signed request.
std::string http_status_text(const HttpResponse& response);

}  // namespace sorvan::cloud
