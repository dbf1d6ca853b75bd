// Cluster throughput against worker processes already running (bench/cluster.sh
// starts them): scatter of the frame (IPC bytes per second), then the SQL
// workload (filter + group-by + order + limit) over 1, 2 and 4 of the workers
// next to the same query in this process (sorvan_sql_query); results checked
// to agree.
//
// Usage: bench_cluster ROWS HOST:PORT [HOST:PORT ...]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/cluster/coordinator.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/frame/vastablock.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

constexpr const char* kSql =
    "SELECT k, SUM(v) AS sv, AVG(v) AS mv FROM t WHERE x > 50 GROUP BY k ORDER BY k LIMIT 100";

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

bool agrees(const Frame& a, const Frame& b) {
  if (a.total_rows != b.total_rows) return false;
  for (const char* col : {"sv", "mv"}) {
    const double x = column_sum(a, col), y = column_sum(b, col);
    if (!(std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x)))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROWS HOST:PORT [HOST:PORT ...]\n", argv[0]);
    return 2;
  }
  const uint64_t rows = std::strtoull(argv[1], nullptr, 10);
  std::vector<std::string> workers(argv + 2, argv + argc);
  Frame frame = make_frame(rows);

  // Scatter to every worker: the IPC bytes of all shares per second.
  uint64_t ipc_bytes = 0;
  {
    const std::size_t n = workers.size();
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
    sorvan_cluster* c = sorvan_cluster_connect(nodes_json(workers).c_str());
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      if (sorvan_cluster_scatter(c, "bench_scatter", &frame) != 1) return 1;
      best = std::min(best, seconds_since(t0));
    }
    std::printf("scatter %llu rows to %zu workers: %.1f ms, %.2f GB/s of IPC bytes (%.1f MB; gathering and "
                "encoding alone, one share after another: %.1f ms)\n",
                static_cast<unsigned long long>(rows), n, best * 1e3, ipc_bytes / best / 1e9, ipc_bytes / 1e6,
                encode * 1e3);
    sorvan_cluster_free(c);
  }

  // The SQL workload in this process.
  double local = 1e30;
  sorvan_frame* want = nullptr;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    sorvan_frame* r = sorvan_sql_query(&frame, kSql);
    local = std::min(local, seconds_since(t0));
    if (!r) return 1;
    if (want) sorvan_free_manager(want);
    want = r;
  }
  std::printf("sql in one process (sorvan_sql_query): %.1f ms\n", local * 1e3);

  // The same over 1, 2 and 4 workers (first query decodes the partitions).
  for (std::size_t w : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
    if (w > workers.size()) break;
    std::vector<std::string> some(workers.begin(), workers.begin() + static_cast<std::ptrdiff_t>(w));
    sorvan_cluster* c = sorvan_cluster_connect(nodes_json(some).c_str());
    const std::string name = "bench_sql_" + std::to_string(w);
    if (sorvan_cluster_scatter(c, name.c_str(), &frame) != 1) return 1;
    auto t0 = std::chrono::steady_clock::now();
    sorvan_frame* first = sorvan_cluster_sql(c, name.c_str(), kSql);
    const double cold = seconds_since(t0);
    if (!first) return 1;
    sorvan_free_manager(first);
    double best = 1e30;
    bool same = true;
    for (int rep = 0; rep < 3; ++rep) {
      t0 = std::chrono::steady_clock::now();
      sorvan_frame* r = sorvan_cluster_sql(c, name.c_str(), kSql);
      best = std::min(best, seconds_since(t0));
      if (!r) return 1;
      same = same && agrees(*want, *r);
      sorvan_free_manager(r);
    }
    std::printf("sql over %zu worker%s: %.1f ms (%.2fx one process; first query %.1f ms)%s\n", w, w == 1 ? "" : "s",
                best * 1e3, best / local, cold * 1e3, same ? "" : "  RESULTS DIFFER");
    sorvan_cluster_free(c);
    if (!same) return 1;
  }
  sorvan_free_manager(want);
  return 0;
}
