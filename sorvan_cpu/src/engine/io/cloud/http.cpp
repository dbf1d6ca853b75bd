/*
 * Runs one HTTP exchange through libcurl and repeats attempts under a RetryPolicy. It stops when
 * an answer below 500 arrives, a failure is not retryable, the retries run out or the deadline
 * passes. Each attempt copies the request, lets the caller's prepare hook complete it, empties the
 * sink file, and builds a fresh easy handle whose callbacks share one Transfer record. on_header
 * and on_write decide, per answer, whether the body goes to the sink file or to a capped text
 * buffer; they stop the transfer by returning 0 and record the reason in Transfer::stop, which
 * http_exchange then turns into an error or a cut answer. http_status_text turns a final answer
 * into a short line, with detail taken from an XML or JSON error body.
 */
#include "engine/io/cloud/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/base/ascii.h"
#include "engine/base/json.h"
#include "engine/io/file_util.h"

namespace sorvan::cloud {
namespace {

// curl_global_init runs once per process, however many threads enter http_exchange at the same
// time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Why a callback stopped the transfer.
enum class Stop : uint8_t { None, OverCap, AnnouncedOverCap, BodyCut, NoMemory };

// State of one attempt, reached by the header, write, read and seek callbacks through their user
// pointer; each attempt makes a new one, so counters and the sink decision never carry over to a
// retry.
struct Transfer {
  CURL* curl = nullptr;
  int sink_fd = -1;
  // UINT64_MAX means no cap; on the sink path received never passes sink_cap, so sink_cap -
  // received cannot wrap.
  uint64_t sink_cap = UINT64_MAX;
  const uint8_t* body = nullptr;
  std::size_t body_size = 0;
  std::size_t body_pos = 0;
  std::string text;
  uint64_t received = 0;
  uint64_t announced = 0;  // Content-Length of the answer being read
  // Cleared at every status line, so a Content-Length seen on a 1xx or earlier answer never
  // applies to the next answer.
  bool has_announced = false;
  // errno of a failed write to the sink; http_exchange checks it before the stop reason.
  int write_errno = 0;
  Stop stop = Stop::None;
  // Set at the first body chunk from the status code known then, so one answer's whole body goes
  // to a single place.
  bool to_sink = false;
  bool decided = false;
};

// The size check comes first, so substr never compares a shorter piece of s against the prefix.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Header lines of each answer (1xx answers included). A 2xx answer bound for
// the sink that announces more than the sink's cap is refused before its body.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  // libcurl passes one whole header line per call, line ending included; any return other than len
  // aborts the transfer.
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  // A status line starts a new answer (for example after a 1xx), so a length announced before it
  // is dropped.
  if (starts_with_nocase(line, "http/")) {
    t->has_announced = false;
  } else if (starts_with_nocase(line, "content-length:")) {
    // 15 is the length of "content-length:"; optional blanks follow before the digits.
    std::string_view v = line.substr(15);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    uint64_t value = 0;
    bool digits = false;
    for (char c : v) {
      if (c < '0' || c > '9') break;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Saturates instead of wrapping: a 25-digit length becomes UINT64_MAX, which still exceeds
      // any finite cap.
      value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
      digits = true;
    }
    // A value without a leading digit is ignored, so has_announced stays as the status line left
    // it.
    if (digits) {
      t->announced = value;
      t->has_announced = true;
    }
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends this answer's headers, so its status is final. A 2xx answer bound for
    // the sink that announces 2 000 bytes against a cap of 1 000 is refused here, before any body
    // byte arrives.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (t->sink_fd >= 0 && status >= 200 && status < 300 && t->has_announced && t->announced > t->sink_cap) {
      t->stop = Stop::AnnouncedOverCap;
      return 0;
    }
  }
  return len;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The status is known by the first body chunk, and that chunk fixes the destination for the rest
  // of the body.
  if (!t->decided) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->to_sink = t->sink_fd >= 0 && status >= 200 && status < 300;
    t->decided = true;
  }
  if (t->to_sink) {
    // Written as a subtraction so the sum cannot overflow: with a cap of 1 000 and 900 received, a
    // 200-byte chunk stops the transfer.
    if (len > t->sink_cap - t->received) {
      t->stop = Stop::OverCap;
      return 0;
    }
    t->received += len;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop runs until the chunk is written; EINTR is
    // retried, and any other error is kept for http_exchange.
    while (done < len) {
      ssize_t w = ::write(t->sink_fd, data + done, len - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->write_errno = errno;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
    return len;
  }
  // Counted in full even when only part is kept, so body_bytes reports everything that arrived.
  t->received += len;
  // text never grows past kAnswerBodyCap, so room cannot wrap.
  const std::size_t room = kAnswerBodyCap - t->text.size();
  // No exception may leave this callback: the transfer library calls it.
  if (!guard_alloc("", [&] {
        // Keeps at most room bytes: with 65 000 held and 1 000 arriving, 536 are kept and the
        // transfer is then cut.
        t->text.append(data, std::min(len, room));
        return ok_status();
      })) {
    t->stop = Stop::NoMemory;
    return 0;
  }
  // A chunk that exactly fills the room is accepted; only the next chunk, finding room 0, cuts the
  // answer.
  if (len > room) {
    // Enough of an answer that is not the object: the rest is not waited for.
    t->stop = Stop::BodyCut;
    return 0;
  }
  return len;
}

// Feeds the request body to libcurl from body_pos, as much as its buffer takes; returning 0 once
// the body is used up ends the upload. A null body with size 0 copies nothing.
std::size_t on_read(char* out, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = std::min(size * n, t->body_size - t->body_pos);
  if (len) std::memcpy(out, t->body + t->body_pos, len);
  t->body_pos += len;
  return len;
}

int on_seek(void* user, curl_off_t offset, int origin) noexcept {
  auto* t = static_cast<Transfer*>(user);
  // Only absolute positions inside the body are accepted, which lets libcurl rewind the body to
  // send it again; any other request is reported as impossible.
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->body_size) return CURL_SEEKFUNC_CANTSEEK;
  t->body_pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The text between <tag> and </tag>, or empty.
std::string xml_field(const std::string& body, std::string_view tag) {
  // Takes the first opening tag and the first closing tag after it; a field longer than 512 bytes
  // counts as absent, so a large echoed body is never copied out.
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  std::size_t b = body.find(open);
  if (b == std::string::npos) return {};
  b += open.size();
  std::size_t e = body.find(close, b);
  if (e == std::string::npos || e - b > 512) return {};
  return body.substr(b, e - b);
}

// Failures to connect or resolve, time-outs, and broken sends or receives are retried; every other
// code, including the write error a callback causes, ends the exchange at once.
bool is_retryable(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Stops doubling once max_delay is reached, so d cannot overflow. With 100 ms and 15 s, retries 0
// to 7 give 100, 200, and so on up to 12 800 ms, and retry 8 onward gives 15 000 ms.
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, uint64_t retry) {
  auto d = policy.first_delay;
  for (uint64_t i = 0; i < retry && d < policy.max_delay; ++i) d *= 2;
  return std::min(d, policy.max_delay);
}

// request is taken by value and copied again for each attempt.
Result<HttpResponse> http_exchange(HttpRequest request, const RetryPolicy& policy, const PrepareAttempt& prepare) {
  using Clock = std::chrono::steady_clock;
  global_init();
  const auto start = Clock::now();
  // The time-out is capped at 2^30 s so adding it to the clock cannot overflow; the policy's
  // shared deadline wins when it is earlier.
  const auto deadline =
      std::min(start + std::chrono::seconds(std::min<uint64_t>(policy.timeout_secs, 1u << 30)), policy.deadline);
  const auto timed_out = [&](const std::string& failure, uint64_t attempts) {
    return make_error(ErrorKind::Io, fmt::format("{} (retry time-out of {} s reached after {} attempt{})", failure,
                                                 policy.timeout_secs, attempts, attempts == 1 ? "" : "s"));
  };
  std::string last_failure;
  for (uint64_t attempt = 0;; ++attempt) {
    // Rounded up, so a deadline 0.3 ms away still allows an attempt limited to 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // A deadline already gone before anything was sent gets its own message, with no failure to
      // report.
      if (attempt == 0)
        return make_error(ErrorKind::Io, fmt::format("the retry time-out of {} s passed before the request was sent",
                                                     policy.timeout_secs));
      return timed_out(last_failure, attempt);
    }
    // Each attempt starts from the caller's request, so headers or a signature added by prepare do
    // not pile up across retries.
    HttpRequest req = request;
    if (prepare) SV_TRY(prepare(req));
    // The sink is emptied and rewound, so a retried download does not append to the bytes of a
    // failed one.
    if (req.sink_fd >= 0) {
      if (::ftruncate(req.sink_fd, 0) != 0 || ::lseek(req.sink_fd, 0, SEEK_SET) != 0)
        return make_error(ErrorKind::Io, "temporary file: " + os_error_text(errno));
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return make_error(ErrorKind::Internal, "curl_easy_init failed");
    CURL* curl = handle.get();
    Transfer t;
    t.curl = curl;
    t.sink_fd = req.sink_fd;
    t.sink_cap = req.sink_cap;
    t.body = req.body;
    t.body_size = req.body_size;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    // curl_slist_append returns the new head, or null with the old list untouched. On success,
    // release followed by reset moves ownership to the new head; on failure, reset(nullptr) frees
    // the old list.
    const auto add_header = [&](const char* h) {
      curl_slist* next = curl_slist_append(headers.get(), h);
      if (next) headers.release();
      headers.reset(next);
      return next != nullptr;
    };
    bool headers_ok = true;
    // After the first failed append, the remaining headers are skipped.
    for (const std::string& h : req.headers) headers_ok = headers_ok && add_header(h.c_str());
    // No "Expect: 100-continue" round trip before a body.
    headers_ok = headers_ok && add_header("Expect:");
    if (!headers_ok) return make_error(ErrorKind::Io, "out of memory building the request");
    // The attempt gets only the time left; connecting gets at most 30 s of it.
    const long left_ms = static_cast<long>(std::min<int64_t>(left, LONG_MAX));
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    // Only http and https are accepted, and redirects are never followed.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Time-outs must not rely on signals, which would be unsafe in a threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(left_ms, 30000L));
    if (policy.low_speed_window_secs > 0) {
      // 1 KiB over each window, as a rate libcurl checks every second.
      const uint64_t window = std::min<uint64_t>(policy.low_speed_window_secs, 1u << 30);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(window));
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>((1024 + window - 1) / window));
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "sorvan-cloud/1");
    // Large transfer buffers: fewer callbacks and system calls per megabyte.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
    if (!req.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.ca_file.c_str());
    // PUT uploads with a known size; every other method except GET is sent as POST with its size,
    // and renamed through CUSTOMREQUEST unless it is POST.
    if (req.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &t);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    } else {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &t);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_size));
      if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // Returns when the transfer ends, or when a callback returns a short count, which libcurl
    // reports as a write error.
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // Read before the handle is freed; it is 0 when no answer arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Freed before any backoff sleep, so no connection or header list is held while waiting.
    handle.reset();
    headers.reset();

    // A failed sink write is the cause of the abort, so it is reported ahead of the stop reason
    // and the curl code.
    if (t.write_errno != 0) return make_error(ErrorKind::Io, "write temporary file: " + os_error_text(t.write_errno));
    switch (t.stop) {
      case Stop::None: break;
      case Stop::OverCap:
        return make_error(ErrorKind::Unsupported, fmt::format("the object exceeds the limit of {} bytes", req.sink_cap));
      case Stop::AnnouncedOverCap:
        return make_error(ErrorKind::Unsupported, fmt::format("the object's announced length of {} bytes exceeds the "
                                                              "limit of {} bytes", t.announced, req.sink_cap));
      case Stop::NoMemory: return make_error(ErrorKind::Io, "out of memory reading the answer");
      case Stop::BodyCut:
        // The answer is whole enough: its status and the start of its body.
        if (rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
        break;
    }
    // Builds the response from this attempt's Transfer; attempts includes the current one.
    const auto answer = [&] {
      HttpResponse r;
      r.status = status;
      r.body = std::move(t.text);
      r.body_cut = t.stop == Stop::BodyCut;
      r.body_bytes = t.received;
      r.attempts = static_cast<uint32_t>(attempt + 1);
      return r;
    };
    if (rc == CURLE_OK) {
      // Every answer below 500, including 3xx and 4xx, is final.
      if (status < 500) return answer();
      // A server error is retried while the retries and the time-out allow;
      // otherwise it is the answer (one reading of the clock decides).
      last_failure = fmt::format("HTTP {}", status);
      const auto delay = backoff_delay(policy, attempt);
      // With max_retries 10, the eleventh attempt returns its 5xx answer. Running out of time also
      // returns the answer, not an error.
      if (attempt >= policy.max_retries || Clock::now() + delay > deadline) return answer();
      std::this_thread::sleep_for(delay);
      continue;
    }
    // libcurl's error buffer, when filled, is more specific than the generic text for the code.
    last_failure = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (!is_retryable(rc)) return make_error(ErrorKind::Io, last_failure);
    // With max_retries 0, a retryable failure ends after the first attempt with "(after 1
    // attempt)".
    if (attempt >= policy.max_retries) {
      return make_error(ErrorKind::Io, fmt::format("{} (after {} attempt{})", last_failure, attempt + 1,
                                                   attempt == 0 ? "" : "s"));
    }
    const auto delay = backoff_delay(policy, attempt);
    // No retry starts whose backoff alone would pass the deadline; the last failure is reported
    // with the time-out.
    if (Clock::now() + delay > deadline) return timed_out(last_failure, attempt + 1);
    std::this_thread::sleep_for(delay);
  }
}

std::string http_status_text(const HttpResponse& r) {
  const char* reason = "";
  switch (r.status) {
    case 400: reason = " Bad Request"; break;
    case 401: reason = " Unauthorized"; break;
    case 403: reason = " Forbidden"; break;
    case 404: reason = " Not Found"; break;
    case 409: reason = " Conflict"; break;
    case 412: reason = " Precondition Failed"; break;
    case 500: reason = " Internal Server Error"; break;
    case 502: reason = " Bad Gateway"; break;
    case 503: reason = " Service Unavailable"; break;
    case 504: reason = " Gateway Timeout"; break;
    default: break;
  }
  std::string detail;
  std::string code = xml_field(r.body, "Code"), message = xml_field(r.body, "Message");
  if (!code.empty() || !message.empty()) {
    detail = code;
    // Only the first line of Message is kept: Code "AccessDenied" with Message "a\nb" gives
    // "AccessDenied: a".
    if (!message.empty()) detail += (detail.empty() ? "" : ": ") + message.substr(0, message.find('\n'));
  } else if (auto v = json::parse(r.body); v && v->is_object()) {
    if (const json::Value* e = v->get("error"); e && e->is_object()) {
      if (const json::Value* m = e->get("message"); m && m->is_string()) detail = m->text;
    } else if (e && e->is_string()) {
      detail = e->text;
      if (const json::Value* d = v->get("error_description"); d && d->is_string()) detail += ": " + d->text;
    }
  }
  // Detail is capped at 300 bytes, so the line stays short whatever the body holds.
  if (detail.size() > 300) detail.resize(300);
  std::string out = fmt::format("HTTP {}{}", r.status, reason);
  if (!detail.empty()) out += ": " + detail;
  return out;
}

}  // namespace sorvan::cloud
