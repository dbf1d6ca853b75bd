#include "engine/io/cloud/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/base/json.h"
#include "engine/io/file_util.h"

namespace sorvan::cloud {
namespace {

constexpr std::size_t kErrorBodyCap = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  int sink_fd = -1;
  const uint8_t* body = nullptr;
  std::size_t body_size = 0;
  std::size_t body_pos = 0;
  std::string text;
  uint64_t received = 0;
  int write_errno = 0;
  bool to_sink = false;
  bool decided = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t->decided) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->to_sink = t->sink_fd >= 0 && status >= 200 && status < 300;
    t->decided = true;
  }
  t->received += len;
  if (t->to_sink) {
    std::size_t done = 0;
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
  if (t->text.size() < kErrorBodyCap) t->text.append(data, std::min(len, kErrorBodyCap - t->text.size()));
  return len;
}

std::size_t on_read(char* out, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = std::min(size * n, t->body_size - t->body_pos);
  if (len) std::memcpy(out, t->body + t->body_pos, len);
  t->body_pos += len;
  return len;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->body_size) return CURL_SEEKFUNC_CANTSEEK;
  t->body_pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The text between <tag> and </tag>, or empty.
std::string xml_field(const std::string& body, std::string_view tag) {
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  std::size_t b = body.find(open);
  if (b == std::string::npos) return {};
  b += open.size();
  std::size_t e = body.find(close, b);
  if (e == std::string::npos || e - b > 512) return {};
  return body.substr(b, e - b);
}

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

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, uint64_t retry) {
  auto d = policy.first_delay;
  for (uint64_t i = 0; i < retry && d < policy.max_delay; ++i) d *= 2;
  return std::min(d, policy.max_delay);
}

Result<HttpResponse> http_exchange(HttpRequest request, const RetryPolicy& policy, const PrepareAttempt& prepare) {
  global_init();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(std::min<uint64_t>(policy.timeout_secs, 1u << 30));
  std::string last_failure;
  for (uint64_t attempt = 0;; ++attempt) {
    HttpRequest req = request;
    if (prepare) SV_TRY(prepare(req));
    if (req.sink_fd >= 0) {
      if (::ftruncate(req.sink_fd, 0) != 0 || ::lseek(req.sink_fd, 0, SEEK_SET) != 0)
        return make_error(ErrorKind::Io, "temporary file: " + os_error_text(errno));
    }
    CURL* curl = curl_easy_init();
    if (!curl) return make_error(ErrorKind::Internal, "curl_easy_init failed");
    Transfer t;
    t.curl = curl;
    t.sink_fd = req.sink_fd;
    t.body = req.body;
    t.body_size = req.body_size;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const std::string& h : req.headers) headers = curl_slist_append(headers, h.c_str());
    // No "Expect: 100-continue" round trip before a body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "sorvan-cloud/1");
    // Large transfer buffers: fewer callbacks and system calls per megabyte.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
    if (!req.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.ca_file.c_str());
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
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (t.write_errno != 0) return make_error(ErrorKind::Io, "write temporary file: " + os_error_text(t.write_errno));
    bool retry = false;
    if (rc == CURLE_OK) {
      if (status < 500) {
        HttpResponse r;
        r.status = status;
        r.body = std::move(t.text);
        r.body_bytes = t.received;
        r.attempts = static_cast<uint32_t>(attempt + 1);
        return r;
      }
      retry = true;
      last_failure = fmt::format("HTTP {}", status);
      if (attempt >= policy.max_retries || std::chrono::steady_clock::now() + backoff_delay(policy, attempt) > deadline) {
        HttpResponse r;
        r.status = status;
        r.body = std::move(t.text);
        r.body_bytes = t.received;
        r.attempts = static_cast<uint32_t>(attempt + 1);
        return r;
      }
    } else {
      last_failure = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      retry = is_retryable(rc);
      if (!retry) return make_error(ErrorKind::Io, last_failure);
    }
    if (attempt >= policy.max_retries) {
      return make_error(ErrorKind::Io, fmt::format("{} (after {} attempt{})", last_failure, attempt + 1,
                                                   attempt == 0 ? "" : "s"));
    }
    const auto delay = backoff_delay(policy, attempt);
    if (std::chrono::steady_clock::now() + delay > deadline)
      return make_error(ErrorKind::Io, fmt::format("{} (retry time-out of {} s reached after {} attempts)",
                                                   last_failure, policy.timeout_secs, attempt + 1));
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
    if (!message.empty()) detail += (detail.empty() ? "" : ": ") + message.substr(0, message.find('\n'));
  } else if (auto v = json::parse(r.body); v && v->is_object()) {
    if (const json::Value* e = v->get("error"); e && e->is_object()) {
      if (const json::Value* m = e->get("message"); m && m->is_string()) detail = m->text;
    } else if (e && e->is_string()) {
      detail = e->text;
      if (const json::Value* d = v->get("error_description"); d && d->is_string()) detail += ": " + d->text;
    }
  }
  if (detail.size() > 300) detail.resize(300);
  std::string out = fmt::format("HTTP {}{}", r.status, reason);
  if (!detail.empty()) out += ": " + detail;
  return out;
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace sorvan::cloud
