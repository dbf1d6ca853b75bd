// CSV load benchmark: generates a reproducible CSV file of N rows (Int64,
// Float64, Utf8, Boolean and Timestamp columns) and times
// sorvan_load_manager_csv on it single-threaded and with all threads, then
// prints the process's peak resident memory (the file itself should not add
// up in it: the reader keeps only a few MiB of it mapped per thread).
//
//   bench_csv_load [rows=2000000] [repeats=3] [path]
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <sys/resource.h>

#include <chrono>
#include <cinttypes>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "sorvan.h"

namespace {

const char* kSchema =
    R"({"column_names":["id","price","name","active","created"],)"
    R"("column_types":["Int64","Float64","Utf8","Boolean","Timestamp"]})";

// Deterministic: the same row count always gives the same bytes.
uint64_t generate(const std::string& path, uint64_t rows) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror("fopen");
    std::exit(1);
  }
  std::mt19937_64 rng(20240115);
  static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                "india", "juliet", "kilo, lima", "mike \"m\""};
  std::string buf = "id,price,name,active,created\n";
  char line[256];
  for (uint64_t i = 0; i < rows; ++i) {
    uint64_t r = rng();
    double price = static_cast<double>(r % 10000000) / 100.0;
    const char* w = words[(r >> 24) % 12];
    bool quoted = ((r >> 24) % 12) >= 10;
    int64_t secs = 1704067200 + static_cast<int64_t>((r >> 32) % 31536000);
    int64_t days = secs / 86400, sod = secs % 86400;
    // Civil date from days (2024 only: a small table keeps the generator simple).
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t doy = days - 19723;
    int m = 0;
    while (m < 11 && doy >= mdays[m]) doy -= mdays[m++];
    int n;
    if (quoted)
      n = std::snprintf(line, sizeof line, "%" PRIu64 ",%.2f,\"%s%s\",%s,2024-%02d-%02d %02d:%02d:%02d\n", i, price,
                        w[0] == 'm' ? "mike \"\"m\"\"" : w, "", (r & 1) ? "true" : "false", m + 1,
                        static_cast<int>(doy + 1), static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                        static_cast<int>(sod % 60));
    else
      n = std::snprintf(line, sizeof line, "%" PRIu64 ",%.2f,%s_%" PRIu64 ",%s,2024-%02d-%02d %02d:%02d:%02d\n", i,
                        price, w, r % 1000, (r & 1) ? "true" : "false", m + 1, static_cast<int>(doy + 1),
                        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    buf.append(line, static_cast<std::size_t>(n));
    if (buf.size() > (1 << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  return std::filesystem::file_size(path);
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best wall time of the repeats; *cpu gets the process CPU time of that run.
double run(const std::string& path, uint64_t rows, int repeats, double* cpu = nullptr) {
  double best = 1e30;
  for (int k = 0; k < repeats; ++k) {
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    sorvan_frame* fr = sorvan_load_manager_csv(path.c_str(), kSchema, "{}");
    auto t1 = std::chrono::steady_clock::now();
    if (!fr || sorvan_get_row_count(fr) != static_cast<int64_t>(rows)) {
      std::fprintf(stderr, "load failed\n");
      std::exit(1);
    }
    double c1 = cpu_seconds();
    sorvan_free_manager(fr);
    double wall = std::chrono::duration<double>(t1 - t0).count();
    if (wall < best && cpu) *cpu = c1 - c0;
    best = std::min(best, wall);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string path = argc > 3 ? argv[3]
                              : (std::filesystem::temp_directory_path() / ("sorvan_bench_" + std::to_string(rows) + ".csv")).string();
  uint64_t bytes = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
  if (bytes == 0 || argc <= 3) bytes = generate(path, rows);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("file %s: %" PRIu64 " rows, %.1f MB\n", path.c_str(), rows, mb);
  run(path, rows, 1);  // warm the page cache
  const int threads = tbb::info::default_concurrency();
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    double cpu = 0;
    double s = run(path, rows, repeats, &cpu);
    std::printf("1 thread : %.3f s  %8.1f MB/s  %12.0f rows/s  (cpu %.3f s: %.1f MB/s per cpu-second)\n", s,
                mb / s, rows / s, cpu, mb / cpu);
  }
  double s = run(path, rows, repeats);
  std::printf("%d threads: %.3f s  %8.1f MB/s  %12.0f rows/s\n", threads, s, mb / s, rows / s);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS: %.1f MB (file %.1f MB)\n", static_cast<double>(ru.ru_maxrss) / 1024.0, mb);
  if (argc <= 3) std::filesystem::remove(path);
  return 0;
}
