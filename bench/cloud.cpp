// The object-store round trip: a frame of about MB megabytes (random 64-bit
// values, which SRVN cannot shrink) stored as an SRVN object and read back,
// next to the same SRVN write and load on a local file, so the client's own
// share shows (bench/cloud.sh runs it against s3rver and azurite).
//
//   bench_cloud URL OPTIONS_JSON MB
//
// Prints one line per step: "<step> mb=<object MB> seconds=<wall> mb_per_s=<r>
// cpu_ms_per_mb=<our process's processor time per MB>"; the emulator's own
// time is not in the processor figure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "engine/formats/srvn/frame_writer.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

Frame make_frame(uint64_t rows) {
  const uint64_t block_rows = 1 << 20;
  std::mt19937_64 rng(7);
  Frame f = empty_frame();
  for (uint64_t start = 0; start < rows; start += block_rows) {
    const uint64_t n = std::min(block_rows, rows - start);
    std::vector<int64_t> id(n);
    std::vector<double> x(n);
    for (uint64_t i = 0; i < n; ++i) {
      id[i] = static_cast<int64_t>(rng());
      x[i] = static_cast<double>(rng()) / 3.0;
    }
    if (!add_block(f, make_block({"id", "x"}, {make_i64_column(id), make_f64_column(x)})).ok()) std::abort();
  }
  return f;
}

struct Step {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  void print(const char* name, double mb) const {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    const double c = cpu_seconds() - cpu;
    std::printf("%-12s mb=%.1f seconds=%.3f mb_per_s=%.1f cpu_ms_per_mb=%.2f\n", name, mb, s, mb / s, c * 1000.0 / mb);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_cloud URL OPTIONS_JSON MB\n");
    return 2;
  }
  const std::string url = argv[1], options = argv[2];
  const double want_mb = std::atof(argv[3]);
  const uint64_t rows = static_cast<uint64_t>(want_mb * 1024 * 1024 / 16);
  Frame f = make_frame(rows);

  const std::string local = (std::filesystem::temp_directory_path() / ("sorvan_bench_cloud_" + std::to_string(::getpid()) + ".srvn")).string();
  double mb;
  {
    Step s;
    if (!write_frame_srvn(f, local).ok()) return 1;
    mb = static_cast<double>(std::filesystem::file_size(local)) / (1024.0 * 1024.0);
    s.print("local_write", mb);
  }
  {
    Step s;
    sorvan_frame* back = sorvan_load_manager_srvn(local.c_str(), -1);
    if (!back) return 1;
    s.print("local_read", mb);
    sorvan_free_manager(back);
  }
  std::filesystem::remove(local);
  {
    Step s;
    if (sorvan_cloud_write_srvn(&f, url.c_str(), options.c_str()) != 1) return 1;
    s.print("cloud_write", mb);
  }
  {
    Step s;
    sorvan_frame* back = sorvan_cloud_read_srvn(url.c_str(), options.c_str());
    if (!back || back->total_rows != rows) return 1;
    s.print("cloud_read", mb);
    sorvan_free_manager(back);
  }
  return 0;
}
