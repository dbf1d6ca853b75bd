/*
 * Loads an SRVN file into a frame, optionally running SQL over it, and keeps that result current
 * from a watcher thread the constructor starts. The host and the watcher share latest_ under
 * latest_mutex_, the version and check counters as atomics, and stop_ under stop_mutex_, with
 * wake_ cutting short the watcher's sleep. The destructor sets stop_ under its lock before
 * notifying, then joins.
 */
#include "engine/plan/live_query.h"

#include <sys/stat.h>

#include <chrono>

#include "engine/base/number_text.h"
#include "engine/formats/srvn/reader.h"
#include "engine/base/report.h"
#include "engine/sql/execute.h"

namespace sorvan {

Result<Frame> live_query_load(const std::string& path, const std::string& sql) {
  SV_ASSIGN(SrvnFile file, open_srvn_file(path));
  const bool no_columns = file.columns.empty();
  const uint64_t rows = file.total_rows;
  SV_ASSIGN(auto source, open_srvn_source(std::move(file), UINT64_MAX));
  // The source is opened before the emptiness check, so an error from the source wins over the
  // empty-file message.
  if (no_columns || rows == 0) return make_error(ErrorKind::InvalidInput, "SRVN returned 0 rows or no columns");
  SV_ASSIGN(Frame frame, collect_frame(*source));
  if (frame.total_rows == 0) return make_error(ErrorKind::InvalidInput, "SRVN returned 0 rows or no columns");
  // SQL that is blank after trim_unicode returns the whole frame unqueried.
  if (trim_unicode(sql).empty()) return frame;
  return execute_sql(frame, sql);
}

int64_t live_query_sleep_ms(int64_t interval_ms) {
  // For example, 0 gives 250, 20 gives 50 and 1000 stays 1000.
  if (interval_ms < 1) return 250;
  return interval_ms < 50 ? 50 : interval_ms;
}

LiveQuery::LiveQuery(std::string path, std::string sql, int64_t interval_ms)
    : path_(std::move(path)), sql_(std::move(sql)), sleep_ms_(live_query_sleep_ms(interval_ms)) {
  // The thread starts in the body, after every member is initialized, so run() never sees a
  // half-built object.
  watcher_ = std::thread([this] { run(); });
}

LiveQuery::~LiveQuery() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::optional<Frame> LiveQuery::take() {
  std::lock_guard<std::mutex> lock(latest_mutex_);
  std::optional<Frame> out = std::move(latest_);
  // Resetting after the move means a second take() returns nullopt until store() runs again.
  latest_.reset();
  return out;
}

std::optional<LiveQuery::FileTime> LiveQuery::modified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

void LiveQuery::store(Frame frame) {
  std::optional<Frame> replaced;
  {
    std::lock_guard<std::mutex> lock(latest_mutex_);
    replaced = std::move(latest_);
    latest_ = std::move(frame);
  }
  // The replaced frame is released outside the lock.
}

void LiveQuery::run() {
  std::optional<FileTime> last;
  // The time is read before the load, so a change made during the load is
  // seen by the next check.
  std::optional<FileTime> before = modified(path_);
  auto first = live_query_load(path_, sql_);
  if (first.ok()) {
    last = before;
    store(std::move(first).value());
    version_.fetch_add(1, std::memory_order_release);
  } else {
    report(ReportChannel::Error, "[SorvaN LiveQuery] initial load failed for '{}': {}", path_, first.error());
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(stop_mutex_);
      // The predicate form returns at once if stop_ is already set, so a notify sent before this
      // wait is not lost.
      wake_.wait_for(lock, std::chrono::milliseconds(sleep_ms_), [this] { return stop_; });
      if (stop_) return;
    }
    checks_.fetch_add(1, std::memory_order_release);
    auto now = modified(path_);
    // A failed stat leaves last unchanged and retries on the next wake.
    if (!now) continue;
    // After a failed initial load last is empty, so the first successful stat always triggers a
    // reload.
    if (last && *last == *now) continue;
    last = now;
    auto loaded = live_query_load(path_, sql_);
    if (loaded.ok()) store(std::move(loaded).value());
    else report(ReportChannel::Error, "[SorvaN LiveQuery] reload error for '{}': {}", path_, loaded.error());
    // last was updated before the load, so a failed reload is not retried for the same
    // modification time.
    version_.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace sorvan
