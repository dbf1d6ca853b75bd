// Test helpers of the SQL Server connector: the scripted TDS peer
// (tests/peers/tds/peer.mjs) run as a child process per test, a throw-away
// self-signed certificate, and a small builder of TDS token streams.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/json.h"
#include "test_util.h"

// The process environment, passed to posix_spawn so node inherits it.
extern char** environ;

namespace sorvan::test {

// The first executable `name` on PATH, or empty.
inline std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    const std::string p = dir + "/" + name;
    // Empty PATH entries are skipped rather than taken as the root. An unset PATH reads as empty,
    // and the result is then empty.
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

inline std::string hex(const std::string& bytes) {
  // Two lowercase digits per byte, high nibble first, so "\x0A\xFF" becomes "0aff".
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

// A self-signed certificate for "localhost" and 127.0.0.1, made once per
// test process; empty paths when openssl is missing.
struct TestCertificate {
  std::string key, cert;
};
inline const TestCertificate& test_certificate() {
  // Built once per process through the static local's thread-safe initialization. The directory
  // name includes the pid, so test processes running at once do not share files. If openssl fails,
  // out keeps empty key and cert paths.
  static const TestCertificate c = [] {
    TestCertificate out;
    const char* base = std::getenv("SORVAN_TEST_TMP");
    const std::string dir = std::string(base ? base : "/tmp") + "/tds_cert_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
                            " -out " + cert +
                            " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                            ">/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) out = {key, cert};
    return out;
  }();
  return c;
}

// One peer process with its script and log.
class TdsPeer {
 public:
  TdsPeer() = default;
  TdsPeer(const TdsPeer&) = delete;
  ~TdsPeer() { stop(); }

  // Starts the peer; a text saying why it could not (the test then skips or fails).
  std::optional<std::string> start(const std::string& script_json, uint16_t port = 0) {
    const std::string node = find_program("node");
    if (node.empty()) return "node is not installed: the TDS peer cannot run";
    // The script and log live in this peer's own temporary directory; events() later reads the log
    // from there.
    script_ = dir_.file("script.json");
    log_ = dir_.file("log.jsonl");
    std::ofstream(script_) << script_json;
    const std::string peer = SORVAN_SOURCE_DIR "/tests/peers/tds/peer.mjs";
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end, and the child closes its copy of the read
    // end.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args = {node, peer, "--script", script_, "--log", log_, "--port", port_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end at once, so read reports end of file if the child exits
    // without writing a line.
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return "could not start node";
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Reads until a newline arrives. The loop also ends on a poll that waits 15 s with nothing, on
    // end of file, or on a read error, keeping whatever was read.
    while (line.find('\n') == std::string::npos) {
      if (poll(&p, 1, 15000) <= 0) break;
      char buf[128];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // The first line must start with "PORT ", and the port is taken from that line, not from the
    // argument. On this failure pid_ is still set, so the destructor's stop still ends the child.
    if (line.rfind("PORT ", 0) != 0) return "the TDS peer did not start: " + line;
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    return std::nullopt;
  }

  void stop() {
    if (pid_ > 0) {
      // Sends SIGTERM, then waitpid blocks until the child exits and reaps it. Resetting pid_ to
      // -1 makes a second stop, such as the destructor's, do nothing.
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  uint16_t port() const { return port_; }
  // "Server=127.0.0.1,{port};" + rest.
  std::string conn(const std::string& rest = "Encrypt=false") const {
    return "Server=127.0.0.1," + std::to_string(port_) + ";" + rest;
  }

  // The log's entries (one JSON object a line) of the event `ev`, or all.
  std::vector<json::Value> events(const std::string& ev = "") const {
    std::vector<json::Value> out;
    // A missing log gives no entries, and lines that are not JSON are skipped.
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::parse(line);
      if (!v) continue;
      if (ev.empty() || field(*v, "ev") == ev) out.push_back(std::move(v).value());
    }
    return out;
  }

  // A member's text (strings as such, other values as JSON).
  static std::string field(const json::Value& v, const std::string& key) {
    // A linear scan over the parallel keys and items; the first match wins, and a missing key
    // gives "<absent>".
    for (std::size_t i = 0; i < v.keys.size(); ++i)
      if (v.keys[i] == key) {
        if (v.items[i].is_string()) return v.items[i].text;
        std::string out;
        json::write_value(out, v.items[i]);
        return out;
      }
    return "<absent>";
  }
  static const json::Value* member(const json::Value& v, const std::string& key) {
    for (std::size_t i = 0; i < v.keys.size(); ++i)
      if (v.keys[i] == key) return &v.items[i];
    return nullptr;
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string script_, log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Token streams, byte by byte (little-endian as on the wire).
struct Tds {
  std::string b;
  Tds& u8(uint8_t v) { b.push_back(static_cast<char>(v)); return *this; }
  // Writes the low byte first, so u16(0x1234) appends 34 12; u32 and u64 build on it the same way.
  Tds& u16(uint16_t v) { u8(v & 0xFF); return u8(v >> 8); }
  Tds& u32(uint32_t v) { u16(v & 0xFFFF); return u16(v >> 16); }
  Tds& u64(uint64_t v) { u32(static_cast<uint32_t>(v)); return u32(static_cast<uint32_t>(v >> 32)); }
  Tds& raw(const std::string& s) { b += s; return *this; }
  // UTF-16 of ASCII text.
  static std::string w(const std::string& ascii) {
    std::string out;
    // Appends a zero byte after each character, which is correct UTF-16LE only for ASCII text.
    for (char c : ascii) { out.push_back(c); out.push_back('\0'); }
    return out;
  }
  // The length prefix counts characters, not bytes: one byte for bname (so at most 255) and two
  // for usname.
  Tds& bname(const std::string& ascii) { u8(static_cast<uint8_t>(ascii.size())); return raw(w(ascii)); }
  Tds& usname(const std::string& ascii) { u16(static_cast<uint16_t>(ascii.size())); return raw(w(ascii)); }
  // COLMETADATA of (name, TYPE_INFO bytes) pairs.
  Tds& columns(const std::vector<std::pair<std::string, std::string>>& cols) {
    // Writes the token byte and the column count, then for each column two fixed fields, its
    // TYPE_INFO bytes as given, and its name. Nothing here checks that info is complete.
    u8(0x81).u16(static_cast<uint16_t>(cols.size()));
    for (auto& [name, info] : cols) u32(0).u16(1).raw(info).bname(name);
    return *this;
  }
  Tds& row() { return u8(0xD1); }
  // The caller picks the token byte; then come the status, a zero two-byte field and the 64-bit
  // count.
  Tds& done(uint8_t token, uint16_t status, uint64_t count) { return u8(token).u16(status).u16(0).u64(count); }
  Tds& error(int32_t number, const std::string& message, uint8_t severity = 16) {
    Tds body;
    body.u32(static_cast<uint32_t>(number)).u8(1).u8(severity).usname(message).bname("peer").bname("").u32(1);
    return u8(0xAA).u16(static_cast<uint16_t>(body.b.size())).raw(body.b);
  }
};

inline const std::string kCollation("\x09\x04\xD0\x00\x34", 5);

}  // namespace sorvan::test
