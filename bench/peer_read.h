// What the memory benchmarks of the database readers share: a peer served
// by a child process on 127.0.0.1 (so that the resident memory measured is
// the reader's own), one read from it measured, and the comma lists of
// their options.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace bench {

inline std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

// A peer in a child process: `child(ready)` runs there, starts listening on
// 127.0.0.1, calls ready(port) and serves; the child ends when it returns
// (or after 15 minutes) and is killed when the peer goes.
class ForkedPeer {
 public:
  using Ready = std::function<void(uint16_t)>;

  explicit ForkedPeer(const std::function<void(const Ready&)>& child) {
    int fds[2];
    if (::pipe(fds) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid_ == 0) {
      ::alarm(900);
      ::close(fds[0]);
      child([&](uint16_t port) {
        if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
        ::close(fds[1]);
      });
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_ || port_ == 0) {
      std::fprintf(stderr, "the peer did not start\n");
      std::exit(1);
    }
    ::close(fds[0]);
  }
  ~ForkedPeer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// One read and what it held.
struct ReadOutcome {
  bool ok = false;
  std::string line;
  uint64_t rows = 0;  // read (the frame's) or named by the refusal ("... after {rows} rows")
  std::size_t blocks = 0;
  double seconds = 0;
  uint64_t before = 0;     // resident memory before the call
  uint64_t peak = 0;       // its peak during the call
  uint64_t after = 0;      // resident memory once the call returned
  uint64_t allocated = 0;  // what the frame's buffers allocated
};

// Runs `read` from a quiet start (what the case before freed given back to
// the system first, so that the peak is this call's own) and measures it.
inline ReadOutcome measure_read(const std::function<sorvan::Result<sorvan::Frame>()>& read) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ReadOutcome o;
  o.before = start_peak();
  const auto t0 = Clock::now();
  {
    auto got = read();
    o.seconds = seconds_since(t0);
    o.peak = proc_kib("status", "VmHWM") * 1024;
    o.after = proc_kib("status", "VmRSS") * 1024;
    o.ok = got.ok();
    if (got) {
      o.rows = got->total_rows;
      o.blocks = got->blocks.size();
      for (const sorvan::Block& b : got->blocks)
        for (const sorvan::Column& c : b.columns)
          o.allocated += c.data.capacity() + (c.offsets ? c.offsets->capacity() * 4 : 0) +
                         (c.validity ? c.validity->capacity() : 0);
    } else {
      o.line = got.error();
      const std::string head = "after ";
      if (const auto at = o.line.rfind(head); at != std::string::npos)
        o.rows = std::strtoull(o.line.c_str() + at + head.size(), nullptr, 10);
    }
  }
  return o;
}

}  // namespace bench
