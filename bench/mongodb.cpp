// The MongoDB connector's client-side cost, against a running server (the
// test servers: tests/servers/mongodb.sh run sh -c 'build/bench/bench_mongodb
// "$SORVAN_TEST_MONGO_URI" 100000').
//
//   bench_mongodb URI [ROWS]     (ROWS default 100000; 5 columns: Int64,
//                                 Float64, Utf8, Boolean, Timestamp)
//
// Lines printed:
//   build   the documents built from the frame's rows (RowDocumentBuilder), no I/O
//   walk    the same documents turned back into columns (DocumentTable), no I/O
//   write   sorvan_write_mongodb "replace" of the frame
//   read    sorvan_read_mongodb of the collection
// each with the wall time, the processor time of this thread (the driver is
// blocking and runs on the calling thread; the server is another process)
// and that processor time per document. The build and walk lines are the
// connector's own share and carry the target: at most 2 µs per 5-field
// document.
//
// The workloads of bench/databases.sh, one per process (next to the Node.js
// driver, bench/mongodb_driver.mjs, on the same rows):
//   bench_mongodb file ROWS PATH       the rows as CSV (id,price,name,flag,ts_ms) for the driver
//   bench_mongodb write URI NS ROWS    sorvan_write_mongodb (append) of the frame, built first
//   bench_mongodb read URI NS          sorvan_read_mongodb
// each printing "<workload> rows=<n> seconds=<wall> rows_per_s=<r> peak_rss_mb=<m>"
// (read adds " id_sum=<s>").
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <bson/bson.h>

#include "engine/base/calendar.h"

#include "engine/connectors/mongodb/bson_slots.h"
#include "engine/connectors/mongodb/cells.h"
#include "engine/connectors/mongodb/writer.h"
#include "capi/helper.h"
#include "sorvan.h"

#include "bench_db.h"

using namespace sorvan;

namespace {

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Span {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = thread_cpu_seconds();
};

void report(const char* what, const Span& s, uint64_t docs, bool target) {
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.wall).count();
  const double cpu = thread_cpu_seconds() - s.cpu;
  const double us = docs ? cpu * 1e6 / static_cast<double>(docs) : 0.0;
  std::printf("%-6s docs=%llu wall_s=%.4f thread_cpu_s=%.4f cpu_us_per_doc=%.3f%s\n", what,
              static_cast<unsigned long long>(docs), wall, cpu, us,
              target ? (us <= 2.0 ? "  (target <= 2 us: met)" : "  (target <= 2 us: MISSED)") : "");
}

Frame make_frame(uint64_t rows) {
  std::mt19937_64 rng(42);
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  std::vector<int64_t> id(rows), ts(rows);
  std::vector<double> price(rows);
  std::vector<std::string> name(rows);
  std::vector<uint8_t> flag(rows);
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t r = rng();
    id[i] = static_cast<int64_t>(i);
    price[i] = static_cast<double>(r % 100000) / 100.0;
    name[i] = std::string(words[(r >> 24) % 8]) + std::to_string((r >> 32) % 1000);
    flag[i] = (r >> 50) & 1;
    ts[i] = 1600000000000000 + static_cast<int64_t>(i) * 1000;
  }
  auto f = frame_from_block(make_block({"id", "price", "name", "flag", "ts"},
                                       {make_i64_column(id), make_f64_column(price), make_text_column(name),
                                        make_bool_column(flag), make_i64_column(ts, ColumnType::timestamp())}));
  if (!f.ok()) std::abort();
  return std::move(f).value();
}

}  // namespace

// The workloads of bench/databases.sh; -1 when `argv` names none.
static int database_workload(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "file" && argc >= 4) {
    Frame f = make_frame(std::strtoull(argv[2], nullptr, 10));
    std::FILE* out = std::fopen(argv[3], "wb");
    if (!out) return 1;
    const Block& b = f.blocks[0];
    for (uint64_t i = 0; i < b.rows; ++i) {
      const std::string_view name = b.columns[2].text(i);
      std::fprintf(out, "%lld,%.17g,%.*s,%d,%lld\n", static_cast<long long>(b.columns[0].value_at<int64_t>(i)),
                   b.columns[1].value_at<double>(i), static_cast<int>(name.size()), name.data(),
                   b.columns[3].data[i] ? 1 : 0,
                   static_cast<long long>(floor_div(b.columns[4].value_at<int64_t>(i), 1000)));
    }
    return std::fclose(out) == 0 ? 0 : 1;
  }
  if (mode == "write" && argc >= 5) {
    Frame f = make_frame(std::strtoull(argv[4], nullptr, 10));
    const auto t0 = bench::Clock::now();
    const int64_t n = sorvan_write_mongodb(&f, argv[2], argv[3], "append");
    bench::report_rows("write_mongodb", n, bench::seconds_since(t0));
    return n < 0;
  }
  if (mode == "read" && argc >= 4) {
    const auto t0 = bench::Clock::now();
    sorvan_frame* h = sorvan_read_mongodb(argv[2], argv[3]);
    const double secs = bench::seconds_since(t0);
    if (!h) return 1;
    bench::report_read("read_mongodb", *h, secs);
    sorvan_free_manager(h);
    return 0;
  }
  return -1;
}

int main(int argc, char** argv) {
  if (const int rc = database_workload(argc, argv); rc >= 0) return rc;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_mongodb URI [ROWS] | file ROWS PATH | write URI NS ROWS | read URI NS\n");
    return 2;
  }
  const std::string uri = argv[1];
  const uint64_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  Frame frame = make_frame(rows);

  // Build: every row into a document, as the writer does (batches of
  // kInsertBatch documents, destroyed after each batch).
  std::vector<mongodb::BsonPtr> kept;
  kept.reserve(rows);
  {
    auto builder = mongodb::RowDocumentBuilder::for_schema(*frame.schema);
    if (!builder.ok() || !builder->bind(frame.blocks[0]).ok()) std::abort();
    Span s;
    std::vector<mongodb::BsonSlot> batch(mongodb::kInsertBatch);
    for (uint64_t r = 0; r < rows;) {
      const uint64_t n = std::min<uint64_t>(mongodb::kInsertBatch, rows - r);
      for (uint64_t i = 0; i < n; ++i) {
        bson_init(&batch[i].doc);
        builder->build(&batch[i].doc, r + i);
      }
      for (uint64_t i = 0; i < n; ++i) bson_destroy(&batch[i].doc);
      r += n;
    }
    report("build", s, rows, true);
    // The documents again, kept for the walk.
    for (uint64_t r = 0; r < rows; ++r) {
      bson_t* d = bson_new();
      builder->build(d, r);
      kept.push_back(d);
    }
  }

  // Walk: the documents back into columns, as the reader does.
  {
    Span s;
    mongodb::DocumentTable table;
    if (!table.start(kept[0]).ok()) std::abort();
    for (const bson_t* d : kept)
      if (!table.append(d).ok()) std::abort();
    auto f = table.finish();
    if (!f.ok() || f->total_rows != rows) std::abort();
    report("walk", s, rows, true);
  }
  for (bson_t* d : kept) bson_destroy(d);

  const std::string ns = "sorvan_bench.mongodb_bench";
  {
    sorvan_frame* h = into_handle(Frame(frame));
    Span s;
    const int64_t n = sorvan_write_mongodb(h, uri.c_str(), ns.c_str(), "replace");
    report("write", s, rows, false);
    sorvan_free_manager(h);
    if (n != static_cast<int64_t>(rows)) {
      std::fprintf(stderr, "write returned %lld\n", static_cast<long long>(n));
      return 1;
    }
  }
  {
    Span s;
    sorvan_frame* h = sorvan_read_mongodb(uri.c_str(), ns.c_str());
    report("read", s, rows, false);
    if (!h || h->total_rows != rows) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
    sorvan_free_manager(h);
  }
  sorvan_execute_mongodb(uri.c_str(), "sorvan_bench", R"({"drop": "mongodb_bench"})");
  return 0;
}
