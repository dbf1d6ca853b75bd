// Memory of a loaded Parquet file: for each column, the bytes its blocks'
// buffers hold against what the allocator gave them (a shared store counted
// once, under "stores"), and the process's resident memory after the load.
//   bench_parquet_memory file.parquet [loads=1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <mimalloc.h>

#include "bench_util.h"
#include "engine/formats/parquet/reader.h"
#include "engine/io/mapped_file.h"
#include "engine/pipeline/block_stream.h"

using namespace sorvan;

namespace {

// The line of /proc/self/<file> that starts with `key`.
long mib_of(const char* file, const char* key) { return static_cast<long>(bench::proc_kib(file, key) / 1024); }

struct Sum {
  double used = 0, given = 0;
};

std::set<const void*> seen_stores;

// A buffer's values, and the block the allocator gave it: its own, or (the
// first time it is met) the store it holds a slice of.
template <class B>
void add(Sum& own, Sum& stores, const B& b) {
  if (!b.data()) return;
  if (b.store()) {
    stores.used += static_cast<double>(b.size_bytes());
    if (seen_stores.insert(b.store()).second) stores.given += static_cast<double>(mi_usable_size(b.store()));
    return;
  }
  own.used += static_cast<double>(b.size_bytes());
  own.given += static_cast<double>(mi_usable_size(b.data()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file.parquet [loads]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int loads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::printf("before: rss %ld MiB\n", mib_of("status", "VmRSS"));
  Frame frame;
  for (int i = 0; i < loads; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto m = MappedFile::open(path);
    if (!m.ok()) { std::fprintf(stderr, "%s\n", m.error().c_str()); return 1; }
    const uint8_t* p = m->data();
    const std::size_t n = m->size();
    auto src = parquet::open_parquet_source(p, n, parquet::ReadOptions{}, std::move(m).value());
    if (!src.ok()) { std::fprintf(stderr, "%s\n", src.error().c_str()); return 1; }
    auto f = collect_frame(**src);
    if (!f.ok()) { std::fprintf(stderr, "%s\n", f.error().c_str()); return 1; }
    frame = Frame();
    frame = std::move(f).value();
    std::printf("load %d: %.0f ms, rss %ld MiB\n", i + 1,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                mib_of("status", "VmRSS"));
  }
  const auto& names = frame.schema->column_names;
  double used = 0, given = 0;
  std::printf("%-12s %-9s %12s %12s\n", "column", "buffers", "values MiB", "given MiB");
  for (std::size_t c = 0; c < names.size(); ++c) {
    Sum data, offsets, validity, stores;
    for (const auto& b : frame.blocks) {
      const Column& col = b.columns[c];
      add(data, stores, col.data);
      if (col.offsets) add(offsets, stores, *col.offsets);
      if (col.validity) add(validity, stores, *col.validity);
    }
    auto row = [&](const char* what, const Sum& s) {
      if (s.used == 0 && s.given == 0) return;
      std::printf("%-12s %-9s %12.1f %12.1f\n", names[c].c_str(), what, s.used / 1048576, s.given / 1048576);
      used += s.used;
      given += s.given;
    };
    row("data", data);
    row("offsets", offsets);
    row("validity", validity);
    row("stores", stores);
  }
  std::printf("total: values %.1f MiB, given %.1f MiB\n", used / 1048576, given / 1048576);
  std::printf("after: rss %ld MiB, peak %ld MiB, huge pages %ld MiB\n", mib_of("status", "VmRSS"),
              mib_of("status", "VmHWM"), mib_of("smaps_rollup", "AnonHugePages"));
  return 0;
}
