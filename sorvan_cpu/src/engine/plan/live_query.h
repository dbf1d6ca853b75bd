// Live queries: the answer to one SQL SELECT over one SRVN file, kept up to
// date by a watcher thread.
//
// The watcher loads the file and runs the query once, then wakes every
// interval, looks at the file's modification time and reloads when it has
// changed. The host polls: version() counts the loads, take() hands over the
// newest result (once). Ordering: a successful load stores its result first
// and then raises the version (release / acquire), so a host that sees
// version n can take result n. A change whose reload fails raises the version
// too (after its line is printed) and leaves an untaken result in place; the
// same file state is not retried. A failed load prints one line naming the
// file: "[SorvaN LiveQuery] initial load failed for '{path}': {error}" or
// "[SorvaN LiveQuery] reload error for '{path}': {error}". Destroying the query wakes the watcher at
// once and joins it; a load under way runs to its end first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// The whole file as a frame, or the query's result over it when the SQL text
// is not blank. Errors: the reader's texts, "SRVN returned 0 rows or no
// columns", the SQL engine's texts.
Result<Frame> live_query_load(const std::string& path, const std::string& sql);

// The sleep between two looks at the file: an interval below 1 means 250 ms,
// and none is shorter than 50 ms.
int64_t live_query_sleep_ms(int64_t interval_ms);

class LiveQuery {
 public:
  // Starts the watcher; the first load runs on it.
  LiveQuery(std::string path, std::string sql, int64_t interval_ms);
  ~LiveQuery();
  LiveQuery(const LiveQuery&) = delete;
  LiveQuery& operator=(const LiveQuery&) = delete;

  // The newest result not yet taken (nullopt when there is none).
  std::optional<Frame> take();
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // Looks at the file taken (how many modification-time checks ran), for tests.
  uint64_t checks() const { return checks_.load(std::memory_order_acquire); }

 private:
  struct FileTime {
    int64_t sec = 0, nsec = 0;
    bool operator==(const FileTime&) const = default;
  };
  static std::optional<FileTime> modified(const std::string& path);
  void run();
  void store(Frame frame);

  const std::string path_;
  const std::string sql_;
  const int64_t sleep_ms_;
  std::mutex latest_mutex_;
  std::optional<Frame> latest_;
  std::atomic<uint64_t> version_{0};
  std::atomic<uint64_t> checks_{0};
  std::mutex stop_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace sorvan
