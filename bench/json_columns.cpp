// Throughput of the JSON column functions (explode, unnest, json_extract) on
// a frame shaped like the Node workloads' nested data: an Int64 id, objects
// of ~100 bytes and arrays of two strings.
// Usage: bench_json_columns [rows] [name part]   (default 1,000,000 rows; best
// of 5 runs; with a name part, only the measurements whose name holds it)
//        bench_json_columns --parquet FILE [name part]
// The second form reads the frame from a Parquet file holding the columns
// id, j and tags (the Node workloads' nested.parquet) and also reports the
// process's resident memory: after the load (and the load's peak), and the
// peak of each measurement above what was resident before it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/compute/nested/nested.h"
#include "engine/formats/parquet/reader.h"
#include "engine/frame/frame.h"

#include "bench_util.h"

using namespace sorvan;

namespace {

const char* g_only = nullptr;
bool g_memory = false;

// VmRSS and VmHWM of this process in MB.
void resident(double& rss, double& hwm) {
  rss = static_cast<double>(bench::proc_kib("status", "VmRSS")) / 1024;
  hwm = static_cast<double>(bench::proc_kib("status", "VmHWM")) / 1024;
}

// Starts a new peak: the high-water mark drops to what is resident now.
void reset_peak() { bench::reset_peak_rss(); }

template <class Fn>
void measure(const char* what, uint64_t bytes, Fn&& fn) {
  double rss0 = 0, hwm = 0;
  if (g_memory) {
    resident(rss0, hwm);
    reset_peak();
  }
  const auto b = bench::measure_best(what, g_only, 5, fn);
  if (!b) return;
  const double best = b->seconds, cpu = b->cpu;
  const uint64_t rows = b->rows;
  std::printf("%-22s %8.2f ms  %7.0f MB/s of JSON text  %9llu rows out   (cpu %.0f ms/run)\n", what, best * 1e3,
              bytes / best / 1e6, static_cast<unsigned long long>(rows), cpu * 1e3);
  if (g_memory) {
    double rss = 0;
    resident(rss, hwm);
    std::printf("%-22s resident %.0f MB before, peak %.0f MB (+%.0f MB)\n", "", rss0, hwm, hwm - rss0);
  }
}

// Total bytes of column `index`'s texts.
uint64_t text_bytes(const Frame& f, std::size_t index) {
  uint64_t total = 0;
  for (const auto& b : f.blocks)
    if (index < b.columns.size() && b.columns[index].dtype.is_variable()) total += b.columns[index].data.size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--parquet") == 0) {
    if (argc > 3) g_only = argv[3];
    g_memory = true;
    auto map = MappedFile::open(argv[2]);
    if (!map.ok()) {
      std::printf("%s\n", map.error().c_str());
      return 1;
    }
    auto loaded = parquet::read_parquet_bytes(map->data(), map->size(), {});
    if (!loaded.ok()) {
      std::printf("%s\n", loaded.error().c_str());
      return 1;
    }
    const Frame& frame = *loaded;
    const auto j = frame.schema->find("j"), tags = frame.schema->find("tags");
    if (!j || !tags) {
      std::printf("the file lacks column j or tags\n");
      return 1;
    }
    double rss = 0, hwm = 0;
    resident(rss, hwm);
    std::printf("%llu rows loaded: resident %.0f MB, load peak %.0f MB (the mapped file included)\n",
                static_cast<unsigned long long>(frame.total_rows), rss, hwm);
    const uint64_t object_bytes = text_bytes(frame, *j), array_bytes = text_bytes(frame, *tags);
    {
      // The tags column alone, as the Node workload explodes it.
      Frame alone;
      for (const auto& b : frame.blocks)
        if (!add_block(alone, make_block({"tags"}, {b.columns[*tags]})).ok()) return 1;
      measure("explode tags alone", array_bytes, [&] { return nested::explode(alone, "tags"); });
    }
    measure("explode tags", array_bytes, [&] { return nested::explode(frame, "tags"); });
    measure("unnest j", object_bytes, [&] { return nested::unnest(frame, "j"); });
    measure("json_extract user.name", object_bytes, [&] { return nested::json_extract(frame, "j", "user.name"); });
    return 0;
  }
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  if (argc > 2) g_only = argv[2];
  static const char* cities[] = {"Oslo", "Lima", "Kyiv", "Quito", "Hanoi", "Accra", "Bern"};
  std::vector<std::string> objects(n), arrays(n);
  std::vector<int64_t> ids(n);
  uint64_t object_bytes = 0, array_bytes = 0;
  uint64_t k = 88172645463325252ull;
  for (uint64_t i = 0; i < n; ++i) {
    k ^= k << 13;
    k ^= k >> 7;
    k ^= k << 17;
    const uint64_t key = k % 1000000;
    ids[i] = static_cast<int64_t>(i);
    objects[i] = "{\"id\":" + std::to_string(i) + ",\"user\":{\"name\":\"u" + std::to_string(key % 1000) +
                 "\",\"score\":" + std::to_string(key % 100) + "},\"tags\":[\"t" + std::to_string(key % 7) +
                 "\",\"x\"],\"ok\":" + (key & 1 ? "true" : "false") + ",\"city\":\"" + cities[key % 7] + "\"}";
    arrays[i] = "[\"t" + std::to_string(key % 7) + "\",\"x" + std::to_string(i % 3) + "\"]";
    object_bytes += objects[i].size();
    array_bytes += arrays[i].size();
  }
  Frame frame;
  std::vector<Column> cols;
  cols.push_back(make_i64_column(ids));
  cols.push_back(make_text_column(objects));
  cols.push_back(make_text_column(arrays));
  objects = {};
  arrays = {};
  if (!add_block(frame, make_block({"id", "j", "tags"}, std::move(cols))).ok()) return 1;
  std::printf("%llu rows: %.1f MB of objects, %.1f MB of arrays\n", static_cast<unsigned long long>(n),
              object_bytes / 1e6, array_bytes / 1e6);

  measure("explode tags", array_bytes, [&] { return nested::explode(frame, "tags"); });
  measure("unnest j", object_bytes, [&] { return nested::unnest(frame, "j"); });
  measure("json_extract user.name", object_bytes, [&] { return nested::json_extract(frame, "j", "user.name"); });
  return 0;
}
