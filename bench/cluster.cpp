// Cluster throughput with local worker processes (this program starts them
// from the worker binary it is given, on free ports of 127.0.0.1): one worker
// taking the whole encoded frame (Store, MB/s), scatter of the frame to 1 and
// to the most workers (MB/s of IPC bytes), then SQL queries over 1, 2, 3 and 4
// workers next to the same query in this process (sorvan_sql_query); results
// checked to agree.
//
// Every configuration gets workers of its own, each with its share of the
// cores rounded up (SORVAN_CLUSTER_WORKER_THREADS = cores / workers, rounded
// up, unless the caller set the variable), the way several workers would be
// sized on one machine: the shares cover every core, as the one process's
// pool does (rounded down, 3 workers on 8 cores would leave 2 idle).
// Besides the wall times (best and median of the repetitions) every line
// gives the processor time per query of the coordinator and the workers
// together, which moves far less than the wall time on a busy machine.
//
// Usage: bench_cluster ROWS WORKER_BIN [--reps N] [--workers 1,2,3,4] [--only LABEL]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "cluster_worker_spawn.h"
#include "engine/cluster/coordinator.h"
#include "engine/cluster/protocol.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/frame/frame.h"
#include "engine/io/socket.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

struct Query {
  const char* label;
  const char* sql;
  std::vector<const char*> check;  // Float64 columns compared by their sums
};

// The suite's SQL workload (filter + group-by over 1,000 keys + order + limit),
// then one with more work per row over the same groups: every row, six
// aggregates (the partial results stay 1,000 groups per worker).
const Query kQueries[] = {
    {"sql", "SELECT k, SUM(v) AS sv, AVG(v) AS mv FROM t WHERE x > 50 GROUP BY k ORDER BY k LIMIT 100", {"sv", "mv"}},
    {"sql_six_aggregates",
     "SELECT k, COUNT(*) AS n, SUM(v) AS sv, AVG(x) AS mx, MIN(x) AS lo, MAX(v) AS hi, STDDEV(v) AS sd FROM t "
     "GROUP BY k ORDER BY k",
     {"sv", "mx", "lo", "hi", "sd"}},
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Frame make_frame(uint64_t rows) {
  const uint64_t block_rows = 1'000'000;
  Frame f;
  std::mt19937_64 rng(42);
  for (uint64_t start = 0; start < rows; start += block_rows) {
    const uint64_t n = std::min(block_rows, rows - start);
    std::vector<int64_t> id(n), k(n);
    std::vector<double> v(n), x(n);
    std::vector<std::string> s(n);
    for (uint64_t i = 0; i < n; ++i) {
      id[i] = static_cast<int64_t>(start + i);
      k[i] = static_cast<int64_t>(rng() % 1000);
      v[i] = static_cast<double>(rng() % 100000) / 10.0;
      x[i] = static_cast<double>(rng() % 1000000) / 10000.0;  // 0 .. 100
      s[i] = "s" + std::to_string(rng() % 100000);
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_i64_column(k));
    cols.push_back(make_f64_column(v));
    cols.push_back(make_f64_column(x));
    cols.push_back(make_text_column(s));
    if (!add_block(f, make_block({"id", "k", "v", "x", "s"}, std::move(cols))).ok()) std::exit(1);
  }
  return f;
}

std::string nodes_json(const std::vector<std::string>& a) {
  std::string out = "[";
  for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ",\"" : "\"") + a[i] + "\"";
  return out + "]";
}

// Sum of a Float64 column (NaN when missing).
double column_sum(const Frame& f, const char* name) {
  auto c = merged_column(f, name);
  if (!c) return std::nan("");
  double s = 0;
  for (uint64_t i = 0; i < c->len; ++i) s += c->value_at<double>(i);
  return s;
}

bool agrees(const Frame& a, const Frame& b, const Query& q) {
  if (a.total_rows != b.total_rows) return false;
  for (const char* col : q.check) {
    const double x = column_sum(a, col), y = column_sum(b, col);
    if (std::isnan(x) && std::isnan(y)) continue;
    if (!(std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x)))) return false;
  }
  return true;
}

// Processor seconds (user + system, all threads) a process has used so far.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(f.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A worker process (tests/c_host/cluster_worker.c): serves until its
// standard input closes.
using Worker = sorvan::test::ClusterWorker;

void stop(std::vector<Worker>& ws) {
  for (auto& w : ws) ::close(w.in);
  for (auto& w : ws) ::waitpid(w.pid, nullptr, 0);
  ws.clear();
}

std::vector<Worker> start_workers(const std::string& bin, std::size_t n, unsigned threads) {
  std::vector<Worker> ws;
  for (std::size_t i = 0; i < n; ++i) {
    auto w = sorvan::test::start_cluster_worker(bin, threads);
    if (!w) {
      std::fprintf(stderr, "worker did not start\n");
      stop(ws);
      std::exit(1);
    }
    ws.push_back(*w);
  }
  return ws;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROWS WORKER_BIN [--reps N] [--workers 1,2,3,4] [--only LABEL]\n", argv[0]);
    return 2;
  }
  const uint64_t rows = std::strtoull(argv[1], nullptr, 10);
  const std::string bin = argv[2];
  int reps = 7;
  std::vector<std::size_t> counts = {1, 2, 3, 4};
  std::string only;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reps") == 0) {
      reps = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--workers") == 0) {
      counts.clear();
      std::istringstream list(argv[i + 1]);
      std::string item;
      while (std::getline(list, item, ','))
        if (std::atoi(item.c_str()) > 0) counts.push_back(static_cast<std::size_t>(std::atoi(item.c_str())));
    } else if (std::strcmp(argv[i], "--only") == 0) {
      only = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const char* fixed = std::getenv("SORVAN_CLUSTER_WORKER_THREADS");
  auto threads_for = [&](std::size_t n) {
    if (fixed && std::atoi(fixed) > 0) return static_cast<unsigned>(std::atoi(fixed));
    const unsigned workers = static_cast<unsigned>(n);
    return std::max(1u, (cores + workers - 1) / workers);
  };
  std::printf("rows %llu, %u cores, %d repetitions; load average at start: ", static_cast<unsigned long long>(rows),
              cores, reps);
  {
    std::ifstream la("/proc/loadavg");
    std::string a, b, c;
    la >> a >> b >> c;
    std::printf("%s %s %s\n", a.c_str(), b.c_str(), c.c_str());
  }
  Frame frame = make_frame(rows);

  // Store: one worker takes the whole frame, already encoded (the worker's
  // receive, framing check, decode and acknowledgement).
  {
    auto bytes = frame_to_ipc_bytes(frame);
    if (!bytes) {
      std::fprintf(stderr, "encode: %s\n", bytes.error().c_str());
      return 1;
    }
    // The codec alone, in this process, for comparison.
    double encode = 1e30, decode = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      auto again = frame_to_ipc_bytes(frame);
      encode = std::min(encode, seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      auto back = ipc_bytes_to_frame(*bytes);
      decode = std::min(decode, seconds_since(t0));
      if (!again || !back) return 1;
    }
    std::vector<Worker> ws = start_workers(bin, 1, threads_for(1));
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      if (Status st = cluster::store_partition(ws[0].address, "bench_store", *bytes); !st) {
        std::fprintf(stderr, "store: %s\n", st.error().c_str());
        return 1;
      }
      best = std::min(best, seconds_since(t0));
    }
    std::printf("store of %.1f MB (%llu rows) on 1 worker: %.1f ms, %.0f MB/s (in this process, encoding "
                "alone %.1f ms, decoding alone %.1f ms)\n", bytes->size() / 1e6,
                static_cast<unsigned long long>(rows), best * 1e3, bytes->size() / best / 1e6, encode * 1e3,
                decode * 1e3);
    stop(ws);
  }

  // Scatter to 1 worker and to the largest number of workers: the IPC bytes
  // of all shares per second (gathering, encoding, sending, the workers'
  // decoding).
  for (const std::size_t n : {std::size_t{1}, *std::max_element(counts.begin(), counts.end())}) {
    uint64_t ipc_bytes = 0;
    auto te = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < n; ++k) {
      auto share = cluster::gather_rows(frame, cluster::share_of(rows, n, k));
      auto bytes = share ? frame_to_ipc_bytes(*share) : Result<std::vector<uint8_t>>(share.error_value());
      if (!bytes) {
        std::fprintf(stderr, "encode: %s\n", bytes.error().c_str());
        return 1;
      }
      ipc_bytes += bytes->size();
    }
    const double encode = seconds_since(te);
    std::vector<Worker> ws = start_workers(bin, n, threads_for(n));
    std::vector<std::string> addresses;
    for (auto& w : ws) addresses.push_back(w.address);
    sorvan_cluster* c = sorvan_cluster_connect(nodes_json(addresses).c_str());
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      if (sorvan_cluster_scatter(c, "bench_scatter", &frame) != 1) return 1;
      best = std::min(best, seconds_since(t0));
    }
    std::printf("scatter %llu rows to %zu worker%s: %.1f ms, %.0f MB/s of IPC bytes (%.1f MB; gathering and "
                "encoding alone, one share after another: %.1f ms)\n",
                static_cast<unsigned long long>(rows), n, n == 1 ? "" : "s", best * 1e3, ipc_bytes / best / 1e6,
                ipc_bytes / 1e6, encode * 1e3);
    sorvan_cluster_free(c);
    stop(ws);
    if (n == *std::max_element(counts.begin(), counts.end())) break;
  }

  // Each query in this process, then over 1, 2 and 4 workers.
  struct Local {
    double best = 1e30, med = 0, cpu = 0;
    sorvan_frame* result = nullptr;
  };
  std::vector<Local> local(std::size(kQueries));
  auto skip = [&](std::size_t qi) { return !only.empty() && only != kQueries[qi].label; };
  for (std::size_t qi = 0; qi < std::size(kQueries); ++qi) {
    if (skip(qi)) continue;
    Local& l = local[qi];
    std::vector<double> times;
    const double c0 = cpu_seconds();
    for (int rep = 0; rep < reps; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      sorvan_frame* r = sorvan_sql_query(&frame, kQueries[qi].sql);
      times.push_back(seconds_since(t0));
      if (!r) return 1;
      if (l.result) sorvan_free_manager(l.result);
      l.result = r;
    }
    l.cpu = (cpu_seconds() - c0) / reps;
    l.best = *std::min_element(times.begin(), times.end());
    l.med = median(times);
    std::printf("%s in one process (sorvan_sql_query): best %.1f ms, median %.1f ms, cpu %.1f ms per query\n",
                kQueries[qi].label, l.best * 1e3, l.med * 1e3, l.cpu * 1e3);
  }

  bool all_same = true;
  for (std::size_t w : counts) {
    const unsigned threads = threads_for(w);
    std::vector<Worker> ws = start_workers(bin, w, threads);
    std::vector<std::string> addresses;
    for (auto& x : ws) addresses.push_back(x.address);
    sorvan_cluster* c = sorvan_cluster_connect(nodes_json(addresses).c_str());
    const std::string name = "bench_sql_" + std::to_string(w);
    if (sorvan_cluster_scatter(c, name.c_str(), &frame) != 1) return 1;
    for (std::size_t qi = 0; qi < std::size(kQueries); ++qi) {
      if (skip(qi)) continue;
      const Query& q = kQueries[qi];
      auto t0 = std::chrono::steady_clock::now();
      sorvan_frame* first = sorvan_cluster_sql(c, name.c_str(), q.sql);
      const double cold = seconds_since(t0);
      if (!first) return 1;
      sorvan_free_manager(first);
      std::vector<double> times;
      bool same = true;
      double wcpu0 = 0;
      for (auto& x : ws) wcpu0 += process_cpu_seconds(x.pid);
      const double c0 = cpu_seconds();
      for (int rep = 0; rep < reps; ++rep) {
        t0 = std::chrono::steady_clock::now();
        sorvan_frame* r = sorvan_cluster_sql(c, name.c_str(), q.sql);
        times.push_back(seconds_since(t0));
        if (!r) return 1;
        same = same && agrees(*local[qi].result, *r, q);
        sorvan_free_manager(r);
      }
      const double ccpu = (cpu_seconds() - c0) / reps;
      double wcpu = -wcpu0;
      for (auto& x : ws) wcpu += process_cpu_seconds(x.pid);
      wcpu /= reps;
      const double best = *std::min_element(times.begin(), times.end());
      std::printf("%s over %zu worker%s (%u threads each): best %.1f ms (%.2fx one process), median %.1f ms "
                  "(%.2fx), cpu %.1f ms per query (coordinator %.1f, workers %.1f); first query %.1f ms%s\n",
                  q.label, w, w == 1 ? "" : "s", threads, best * 1e3, best / local[qi].best, median(times) * 1e3,
                  median(times) / local[qi].med, (ccpu + wcpu) * 1e3, ccpu * 1e3, wcpu * 1e3, cold * 1e3,
                  same ? "" : "  RESULTS DIFFER");
      all_same = all_same && same;
    }
    sorvan_cluster_free(c);
    stop(ws);
  }
  for (auto& l : local)
    if (l.result) sorvan_free_manager(l.result);
  {
    std::ifstream la("/proc/loadavg");
    std::string a, b, c;
    la >> a >> b >> c;
    std::printf("load average at end: %s %s %s\n", a.c_str(), b.c_str(), c.c_str());
  }
  return all_same ? 0 : 1;
}
