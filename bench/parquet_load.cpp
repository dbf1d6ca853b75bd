// Parquet load and SRVN-to-Parquet export throughput.
//   bench_parquet_load [rows=1000000] [file.parquet] [load-only] [runs=3] [digest]
// Without a file, DuckDB (tests/peers) writes one of `rows` rows: six mixed
// columns, SNAPPY, dictionary strings. Prints MB/s of file bytes and rows/s.
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <mimalloc.h>

#include "bench_util.h"
#include "sorvan.h"
#include "engine/frame/frame.h"

namespace {

// CPU seconds (user + system) and minor page faults of the process so far.
struct Usage {
  double cpu;
  long faults;
};
Usage usage_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6, u.ru_minflt};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class T>
void put(std::string& s, T v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string zstd_frame(const void* p, std::size_t n) {
  std::string out(ZSTD_compressBound(n), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), p, n, 1));
  return out;
}

// An SRVN file of the frame: one row group per million rows.
bool write_srvn(const sorvan::Frame& f, const std::string& path) {
  std::string s;
  const auto& schema = *f.schema;
  auto merged = sorvan::merge_blocks(f);
  if (!merged.ok()) return false;
  const sorvan::Block& b = *merged;
  const uint64_t group = 1000000;
  std::ofstream out(path, std::ios::binary);
  for (uint64_t at = 0; at < b.rows; at += group) {
    auto part = sorvan::slice_block(b, at, std::min(group, b.rows - at));
    if (!part.ok()) return false;
    s.clear();
    s += "RG0";
    put<uint64_t>(s, part->rows);
    put<uint32_t>(s, static_cast<uint32_t>(part->columns.size()));
    for (std::size_t c = 0; c < part->columns.size(); ++c) {
      const auto& col = part->columns[c];
      put<uint16_t>(s, static_cast<uint16_t>(c));
      uint8_t code = static_cast<uint8_t>(col.dtype.tag);
      s.push_back(static_cast<char>(code));
      if (col.offsets) {
        std::string o = zstd_frame(col.offsets->data(), col.offsets->size_bytes());
        put<uint64_t>(s, o.size());
        s += o;
      }
      std::string d = zstd_frame(col.data.data(), col.data.size());
      put<uint64_t>(s, d.size());
      s += d;
    }
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  s.clear();
  s += "SNR0";
  put<uint64_t>(s, b.rows);
  put<uint32_t>(s, static_cast<uint32_t>(schema.column_names.size()));
  for (std::size_t c = 0; c < schema.column_names.size(); ++c) {
    put<uint16_t>(s, static_cast<uint16_t>(schema.column_names[c].size()));
    s += schema.column_names[c];
    s.push_back(static_cast<char>(schema.column_types[c].tag));
  }
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const long long rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  std::string file = argc > 2 ? argv[2] : "";
  // "load-only" skips the export (for profiling the load alone).
  const bool load_only = argc > 3 && std::string(argv[3]) == "load-only";
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  // "digest" (after load-only) also prints a digest of the loaded frame.
  const bool digest_frame = argc > 5 && std::string(argv[5]) == "digest";
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("sorvan_bench_parquet_" + std::to_string(rows));
  std::filesystem::create_directories(tmp);
  if (file.empty()) {
    file = (tmp / "load.parquet").string();
    if (!std::filesystem::exists(file)) {
      std::string peers = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "peers";
      std::string cmd = "cd '" + peers + "' && node make_bench_parquet.mjs '" + file + "' " + std::to_string(rows);
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "could not write the benchmark file (are the npm peers installed?)\n");
        return 1;
      }
    }
  }
  const double mb = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  double best = 1e30;
  std::vector<double> walls;
  sorvan_frame* f = nullptr;
  for (int run = 0; run < runs; ++run) {
    sorvan_free_manager(f);
    const Usage u0 = usage_now();
    auto t0 = std::chrono::steady_clock::now();
    f = sorvan_load_manager_parquet(file.c_str());
    const double wall = seconds_since(t0);
    const Usage u1 = usage_now();
    best = std::min(best, wall);
    walls.push_back(wall);
    if (!f) return 1;
    if (load_only)
      std::printf("run %d: %.1f ms wall, %.1f ms CPU, %ld page faults\n", run + 1, wall * 1e3, (u1.cpu - u0.cpu) * 1e3,
                  u1.faults - u0.faults);
  }
  const double n = static_cast<double>(sorvan_get_row_count(f));
  // Seconds to a tenth of a millisecond: a load of a million rows takes a few
  // milliseconds, and the harness turns this figure into one.
  std::printf("parquet load: %.0f rows, %.1f MB file, best of %d %.4f s: %.1f MB/s, %.2f M rows/s\n", n, mb, runs, best,
              mb / best, n / best / 1e6);
  // The Node.js harness reports the median of the runs after a warm-up; the
  // same figure here, for a like-for-like comparison (the first run is the
  // warm-up when there are more than one).
  if (walls.size() > 1) walls.erase(walls.begin());
  std::sort(walls.begin(), walls.end());
  std::printf("parquet load: median of %zu runs after the first: %.1f ms\n", walls.size(), walls[walls.size() / 2] * 1e3);
  if (load_only) {
    // What the frame holds, and what its buffers reserve.
    uint64_t used = 0, reserved = 0, usable = 0;
    auto held = [](const void* p) { return p ? mi_usable_size(p) : 0; };
    for (const auto& b : f->blocks)
      for (const auto& c : b.columns) {
        used += c.data.size() + (c.offsets ? c.offsets->size_bytes() : 0) + (c.validity ? c.validity->size() : 0);
        reserved += c.data.capacity() + (c.offsets ? c.offsets->capacity() * 4 : 0) + (c.validity ? c.validity->capacity() : 0);
        usable += held(c.data.data()) + (c.offsets ? held(c.offsets->data()) : 0) + (c.validity ? held(c.validity->data()) : 0);
      }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // The process's resident memory now, with the frame loaded.
    const double rss_now = static_cast<double>(bench::proc_kib("status", "VmRSS"));
    // A digest of every block's rows, values, offsets and NULL marks: a
    // change to the reader must leave it as it is.
    if (digest_frame) {
      uint64_t digest = 1469598103934665603ull;
      auto mix = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (std::size_t i = 0; i < n; ++i) digest = (digest ^ b[i]) * 1099511628211ull;
      };
      for (const auto& b : f->blocks) {
        mix(&b.rows, sizeof b.rows);
        for (const auto& c : b.columns) {
          const uint8_t marks = c.validity ? 1 : 0;
          mix(&marks, 1);
          mix(c.data.data(), c.data.size());
          if (c.offsets) mix(c.offsets->data(), c.offsets->size_bytes());
          if (c.validity) mix(c.validity->data(), c.validity->size());
        }
      }
      std::printf("frame digest: %016llx\n", static_cast<unsigned long long>(digest));
    }
    std::printf("frame: %zu blocks, %.1f MB of values in %.1f MB of buffers (%.1f MB as allocated); RSS %.1f MB, peak %.1f MB\n",
                f->blocks.size(), used / 1048576.0, reserved / 1048576.0, usable / 1048576.0, rss_now / 1024.0,
                ru.ru_maxrss / 1024.0);
    sorvan_free_manager(f);
    return 0;
  }

  const std::string srvn = (tmp / "export.srvn").string(), out = (tmp / "export.parquet").string();
  if (!write_srvn(*f, srvn)) return 1;
  sorvan_free_manager(f);
  const double smb = static_cast<double>(std::filesystem::file_size(srvn)) / (1 << 20);
  best = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    if (sorvan_export_to_parquet(srvn.c_str(), out.c_str()) != 1) return 1;
    best = std::min(best, seconds_since(t0));
  }
  std::printf("srvn export:  %.0f rows, %.1f MB SRVN -> %.1f MB Parquet, best of 3 %.3f s: %.1f MB/s (SRVN bytes), %.2f M rows/s\n",
              n, smb, static_cast<double>(std::filesystem::file_size(out)) / (1 << 20), best, smb / best, n / best / 1e6);
  return 0;
}
