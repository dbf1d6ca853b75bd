// Access to the npm test peers (DuckDB and hyparquet) from the Parquet tests:
// fixture generation and reading a file back as JSON rows.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/base/json.h"

namespace sorvan::test {

inline std::string peers_dir() { return std::string(SORVAN_SOURCE_DIR) + "/tests/peers"; }

// Empty when the peers are usable, else the reason (the test must fail on it).
inline std::string peers_missing() {
  if (!std::filesystem::exists(peers_dir() + "/node_modules/hyparquet") ||
      !std::filesystem::exists(peers_dir() + "/node_modules/@duckdb/node-api"))
    return "npm test peers missing: run scripts/setup.sh (npm ci in tests/peers) before the Parquet tests";
  if (std::system("node --version > /dev/null 2>&1") != 0) return "node is not installed: run scripts/setup.sh";
  return {};
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Runs a command and returns its stdout; `status` receives the exit code.
inline std::string run_capture(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) { status = -1; return out; }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The fixture directory, generated once per build tree and shared by the
// test processes. ctest runs test processes in parallel, so the check and the
// generation happen under an exclusive lock: the first process generates
// (into a private directory, then renamed into place), the others wait and
// find it ready.
inline std::string parquet_fixtures() {
  const char* base = std::getenv("SORVAN_TEST_TMP");
  std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::filesystem::path dir = root / "parquet_fixtures";
  std::filesystem::path script = peers_dir() + "/make_parquet_fixtures.mjs";
  const std::string lock_path = (root / "parquet_fixtures.lock").string();
  int lock_fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock_fd < 0) return {};
  while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing releases the lock
  } unlock{lock_fd};
  if (std::filesystem::exists(dir / "manifest.json") &&
      std::filesystem::last_write_time(dir / "manifest.json") >= std::filesystem::last_write_time(script))
    return dir.string();
  std::filesystem::path tmp = root / ("parquet_fixtures_tmp_" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp);
  int status = 0;
  std::string cmd = "cd " + shell_quote(peers_dir()) + " && node make_parquet_fixtures.mjs " + shell_quote(tmp.string()) + " 1>&2";
  run_capture(cmd, status);
  if (status != 0) return {};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::rename(tmp, dir, ec);
  if (ec) std::filesystem::remove_all(tmp, ec);
  return std::filesystem::exists(dir / "manifest.json") ? dir.string() : std::string{};
}

// Reads a Parquet file through a peer ("hyparquet" or "duckdb") as JSON rows.
inline Result<json::Value> peer_read(const std::string& peer, const std::string& file) {
  int status = 0;
  std::string cmd = "cd " + shell_quote(peers_dir()) + " && node read_parquet.mjs " + peer + " " + shell_quote(file);
  std::string out = run_capture(cmd, status);
  if (status != 0) return make_error(peer + " could not read " + file);
  return json::parse(out, 1000);
}

}  // namespace sorvan::test
