// Throughput of the JSON column functions (explode, unnest, json_extract) on
// a frame shaped like the Node workloads' nested data: an Int64 id, objects
// of ~100 bytes and arrays of two strings.
// Usage: bench_json_columns [rows] [name part]   (default 1,000,000 rows; best
// of 5 runs; with a name part, only the measurements whose name holds it)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/compute/nested/nested.h"
#include "engine/frame/vastablock.h"

#include "bench_util.h"

using namespace sorvan;

namespace {

const char* g_only = nullptr;

template <class Fn>
void measure(const char* what, uint64_t bytes, Fn&& fn) {
  const auto b = bench::measure_best(what, g_only, 5, fn);
  if (!b) return;
  const double best = b->seconds, cpu = b->cpu;
  const uint64_t rows = b->rows;
  std::printf("%-22s %8.2f ms  %7.0f MB/s of JSON text  %9llu rows out   (cpu %.0f ms/run)\n", what, best * 1e3,
              bytes / best / 1e6, static_cast<unsigned long long>(rows), cpu * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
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
