// Helpers of the object-store tests: environment guards, a private
// temporary directory, a sample frame, frame comparison and a scripted HTTP
// server on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/frame/schema.h"
#include "engine/render/json_cells.h"
#include "hostile_peers.h"
#include "test_util.h"

namespace sorvan::test {

// Sets (or, with nullopt, unsets) environment variables for one scope.
class EnvGuard {
 public:
  // The value from before the guard is saved only the first time a name is set. A second set of
  // the same name therefore still restores the value the guard first saw.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // Each name that was set is put back: unset if it was absent before, otherwise set to its old
  // value.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // nullopt marks a variable that did not exist when it was first set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Clears every variable the credential chains read, so the machine's own
// settings cannot leak into a test.
inline void clear_cloud_env(EnvGuard& env) {
  // Each listed variable is unset, and the guard puts them back when it goes out of scope.
  for (const char* name :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION",
        "AWS_ENDPOINT", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_ALLOW_HTTP", "AWS_SKIP_SIGNATURE", "AWS_PROFILE",
        "AWS_SHARED_CREDENTIALS_FILE", "SERVICE_ACCOUNT", "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_SERVICE_ACCOUNT",
        "GOOGLE_SERVICE_ACCOUNT_PATH", "GOOGLE_SERVICE_ACCOUNT_KEY", "GOOGLE_STORAGE_ENDPOINT", "GOOGLE_ALLOW_HTTP",
        "GOOGLE_SKIP_SIGNATURE", "AZURE_STORAGE_ACCOUNT", "AZURE_STORAGE_ACCOUNT_NAME", "AZURE_STORAGE_ACCESS_KEY",
        "AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_SAS_TOKEN", "AZURE_STORAGE_ENDPOINT", "AZURE_ALLOW_HTTP"})
    env.set(name, std::nullopt);
  // HOME points to a directory that does not exist, so no file looked up under HOME can be found.
  env.set("HOME", "/nonexistent-home-for-cloud-tests");
}

// A scratch directory that is also TMPDIR for the test, so staged files can
// be seen: files the test makes itself live in its own subdirectory.
class PrivateTmp {
 public:
  // dir_ is declared before env_, so the directory exists before TMPDIR points into it. env_ is
  // destroyed first, which restores TMPDIR while the directory still exists.
  PrivateTmp() {
    std::filesystem::create_directories(dir_.path() / "tmp");
    env_.set("TMPDIR", (dir_.path() / "tmp").string());
  }
  const TempDir& dir() const { return dir_; }
  std::string tmpdir() const { return (dir_.path() / "tmp").string(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Every name in TMPDIR: a staged object never shows one.
  std::vector<std::string> staged() const {
    // Lists the full paths of every entry in the tmp subdirectory, so a test can check that
    // staging left nothing behind.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "tmp")) out.push_back(e.path().string());
    return out;
  }

 private:
  TempDir dir_;
  EnvGuard env_;
};

// Two blocks; Int64, Utf8, Decimal(2), Json, Float64 and Boolean columns with
// NULLs in each.
inline Frame sample_frame() {
  // valid holds one bitmask per row, and bit c is the validity of column c. For example, 0xFE
  // leaves id NULL in row 0, 0x3F makes all six columns valid, and 0x2A (binary 101010) keeps only
  // name, doc and odd.
  auto block = [](std::vector<int64_t> i, std::vector<std::string> s, std::vector<uint8_t> valid) {
    const std::size_t n = i.size();
    std::vector<double> f(n);
    std::vector<uint8_t> b(n);
    std::vector<std::string> js(n);
    for (std::size_t k = 0; k < n; ++k) {
      f[k] = static_cast<double>(i[k]) * 0.25;
      b[k] = i[k] % 2 != 0;
      js[k] = "{\"k\":" + std::to_string(i[k]) + "}";
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(i));
    cols.push_back(make_text_column(s));
    cols.push_back(make_i64_column(i, ColumnType::decimal(2)));
    cols.push_back(make_text_column(js, ColumnType::json()));
    cols.push_back(make_f64_column(f));
    cols.push_back(make_bool_column(b));
    // Every column gets an explicit validity buffer, even when all of its rows are valid.
    for (std::size_t c = 0; c < cols.size(); ++c) {
      ByteBuffer v(n);
      for (std::size_t k = 0; k < n; ++k) v[k] = (valid[k] >> c) & 1;
      cols[c].validity = std::move(v);
    }
    return make_block({"id", "name", "price", "doc", "ratio", "odd"}, std::move(cols));
  };
  Frame f = empty_frame();
  // The two blocks have different row counts (3 and 2), so comparisons cover more than one block.
  EXPECT_TRUE(add_block(f, block({1, 2, 3}, {"a", "", "c\xC3\xA9"}, {0xFE, 0x3F, 0x2A})).ok());
  EXPECT_TRUE(add_block(f, block({-4, 12345}, {"d", "e"}, {0x15, 0x3F})).ok());
  return f;
}

// The frame's schema and rows as text: equal texts, equal frames.
inline std::string frame_text(const Frame& f) {
  // Starts at row 0 and passes UINT64_MAX as the limit, so every row is written.
  return frame_schema_json(*f.schema) + "\n" + frame_to_json_records(f, 0, UINT64_MAX);
}

// One exchange the scripted server saw.
struct SeenRequest {
  // If a header name repeats, only its last value is kept.
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// extra_headers is inserted verbatim after Content-Length, so each line must end with CRLF.
struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string extra_headers = {};  // "Name: value\r\n" lines
};

// An HTTP/1.1 server on 127.0.0.1 that answers requests with a script of
// replies (the last one repeats) and records what it got.
class ScriptedServer {
 public:
  // The listening socket is set up before the thread starts, so serve() never sees fd_ unset.
  explicit ScriptedServer(std::vector<ScriptedReply> script) : script_(std::move(script)) {
    fd_ = test::listen_loopback(16, port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the blocked accept4 fail, which ends serve() so the
  // join can return.
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because the server thread appends to seen_ at the same
  // time.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  // Connections are served one at a time, in order. Any accept failure, including the one caused
  // by shutdown, ends the loop.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  // If the peer closes before a full header block arrives, nothing is recorded and no reply is
  // sent.
  void handle(int c) {
    std::string data;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    SeenRequest r;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For a request line such as "GET /a?b HTTP/1.1", the method is the text before the first
    // space and the target runs from there to the last space.
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1);
    r.target = r.target.substr(0, r.target.rfind(' '));
    // Header lines begin after the request line. Leading spaces are removed from each value, and
    // lines without a colon are skipped.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers[name] = value;
      }
      pos = e + 2;
    }
    // Without a Content-Length, the body is only the bytes that arrived together with the header.
    // A body shorter than promised is kept as it is when the peer closes.
    std::size_t want = r.headers.count("content-length") ? std::stoull(r.headers["content-length"]) : 0;
    r.body = data.substr(head_end + 4);
    while (r.body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    ScriptedReply reply;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Request n gets reply n, and later requests repeat the last reply. With two replies,
      // requests 0, 1 and 2 get replies 0, 1 and 1. The index is chosen and the request recorded
      // under the same lock.
      reply = script_[std::min(seen_.size(), script_.size() - 1)];
      seen_.push_back(std::move(r));
    }
    // Connection: close together with Content-Length tells the client where the reply ends. The
    // server closes the socket after every exchange.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n" + reply.extra_headers + "\r\n" + reply.body;
    std::size_t done = 0;
    while (done < out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. The loop
      // carries on after partial sends.
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  std::vector<ScriptedReply> script_;
  std::vector<SeenRequest> seen_;
  std::mutex mu_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test thread while serve() reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sorvan::test
