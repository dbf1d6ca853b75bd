// The data-parallel pool. All per-chunk and per-column work goes through these
// few calls so the pool behind them can change in one place.
#pragma once

#include <cstddef>
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace sorvan {

// The usual grain of a loop over a column's rows: a task takes at least this
// many rows, enough to outweigh handing the range to another thread.
inline constexpr std::size_t kRowGrain = std::size_t{1} << 16;

// Runs body(begin, end) over [0, n) in ranges of at least `grain` items.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  if (n == 0) return;
  if (n <= grain) { body(std::size_t{0}, n); return; }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Runs body(i) for each i in [0, n), one task per index (chunks, columns).
template <class Body>
void parallel_each(std::size_t n, Body&& body) {
  if (n == 0) return;
  if (n == 1) { body(std::size_t{0}); return; }
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { body(i); });
}

// Reduces over [0, n): partial(begin, end) -> T, combine(T, T) -> T. The
// ranges are fixed by n and grain and combined in order, so a floating-point
// result is the same on every run whatever the thread count.
template <class T, class Partial, class Combine>
T parallel_reduce(std::size_t n, std::size_t grain, T identity, Partial&& partial, Combine&& combine) {
  if (n == 0) return identity;
  if (grain == 0) grain = 1;
  const std::size_t parts = (n + grain - 1) / grain;
  if (parts == 1) return combine(identity, partial(std::size_t{0}, n));
  std::vector<T> partials(parts, identity);
  tbb::parallel_for(std::size_t{0}, parts, [&](std::size_t k) {
    std::size_t b = k * grain;
    partials[k] = partial(b, std::min(n, b + grain));
  });
  T acc = identity;
  for (auto& p : partials) acc = combine(acc, p);
  return acc;
}

// The number of threads the pool runs tasks on (the calling thread included).
inline std::size_t pool_width() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

// Runs body() so that, while it waits for tasks of its own, the calling
// thread takes no other task of the pool (one that would hold it up).
template <class Body>
void run_isolated(Body&& body) {
  tbb::this_task_arena::isolate(std::forward<Body>(body));
}

// Tasks started one at a time on the pool and waited for together. A task
// may start more; wait() returns once every task started, those included,
// has ended, the waiting thread running tasks meanwhile. wait() must be
// called before the group ends.
class TaskGroup {
 public:
  template <class Task>
  void run(Task&& task) {
    group_.run(std::forward<Task>(task));
  }
  void wait() { group_.wait(); }

 private:
  tbb::task_group group_;
};

}  // namespace sorvan
