#include "engine/formats/srvn/compression_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/runtime/profile.h"

namespace sorvan {

std::size_t compression_pool_size(uint64_t t) {
  uint64_t r;
  if (t <= 2) r = 1;
  else if (t <= 5) r = 2;
  else if (t <= 9) r = 3;
  else if (t <= 14) r = 4;
  else if (t <= 20) r = 5;
  else if (t <= 30) r = 8;
  else if (t <= 45) r = 10;
  else if (t <= 70) r = 20;
  else r = t / 3;
  uint64_t n = t > r ? t - r : 0;
  return static_cast<std::size_t>(n < 1 ? 1 : n);
}

namespace {

// One set of tasks handed to the pool.
struct Job final : PoolJob {
  std::function<void(std::size_t)> task;
  std::size_t n = 0;
  std::size_t next = 0;      // next index to hand out (guarded by the pool mutex)
  std::size_t finished = 0;  // indices completed (guarded by the pool mutex)
  std::mutex* mu = nullptr;
  std::condition_variable done;

  void wait() override {
    std::unique_lock<std::mutex> lock(*mu);
    done.wait(lock, [&] { return finished == n; });
  }
};

class ThreadPool final : public CompressionPool {
 public:
  explicit ThreadPool(std::size_t n) {
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        std::string name = fmt::format("CompPool-{}", i);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        worker();
      });
    }
  }
  // Runs what is queued, then stops and joins every thread.
  ~ThreadPool() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      wake_.notify_all();
    }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::size_t size() const override { return threads_.size(); }

  std::shared_ptr<PoolJob> start(std::size_t n, std::function<void(std::size_t)> task) override {
    auto job = std::make_shared<Job>();
    job->task = std::move(task);
    job->n = n;
    job->mu = &mu_;
    if (n == 0) return job;
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(job);
    wake_.notify_all();
    return job;
  }

 private:
  void worker() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty() || stop_; });
      if (jobs_.empty()) return;  // stopping
      std::shared_ptr<Job> job = jobs_.front();
      std::size_t i = job->next++;
      if (job->next == job->n) jobs_.pop_front();  // every index handed out
      lock.unlock();
      job->task(i);
      lock.lock();
      if (++job->finished == job->n) job->done.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

}  // namespace

CompressionPool& compression_pool() {
  // Built once on first use. It is a static object, so its threads are
  // stopped and joined when the process exits normally: no pool thread is
  // alive while exit handlers such as a leak checker inspect the process.
  // A thread per core of the profile: a writer's caller mostly waits for the
  // pool (a frame's blocks are handed over as they are), so the cores it
  // would keep for itself would stay idle.
  static ThreadPool pool([] {
    std::lock_guard<std::mutex> lock(global_profile_mutex());
    return static_cast<std::size_t>(std::max<uint64_t>(global_profile_locked().threads + 1, 1));
  }());
  return pool;
}

}  // namespace sorvan
