// Writes a frame of 6 mixed columns as an SRVN file and loads it back.
// Usage: bench_srvn_roundtrip [rows] [dir]   (default 2,000,000 rows, /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "engine/frame/frame_size.h"
#include "engine/formats/srvn/frame_writer.h"
#include "engine/formats/srvn/reader.h"
#include "engine/pipeline/block_stream.h"

using namespace sorvan;

namespace {

// Returns the wall seconds elapsed since t0, measured on the steady clock.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Frame make_frame(uint64_t rows) {
  // The frame is built in blocks of 250,000 rows with a shorter last block: 600,000 rows give
  // blocks of 250,000, 250,000 and 100,000.
  const uint64_t block_rows = 250000;
  // A fixed seed makes every run build the same frame.
  std::mt19937_64 rng(42);
  Frame f;
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  for (uint64_t start = 0; start < rows; start += block_rows) {
    uint64_t n = std::min(block_rows, rows - start);
    std::vector<int64_t> id(n), day(n), ts(n);
    std::vector<double> price(n);
    std::vector<uint8_t> flag(n);
    std::vector<std::string> name(n);
    for (uint64_t i = 0; i < n; ++i) {
      // A single 64-bit draw per row feeds price, flag, name, day and the ts jitter, each from a
      // different bit range.
      uint64_t r = rng();
      id[i] = static_cast<int64_t>(start + i);
      price[i] = static_cast<double>(r % 100000) / 100.0;
      flag[i] = (r >> 20) & 1;
      // Name is one of eight words followed by a number 0..999, e.g. "gamma417".
      name[i] = std::string(words[(r >> 24) % 8]) + std::to_string((r >> 32) % 1000);
      // Day is a count of days in 18000..19999.
      day[i] = 18000 + static_cast<int64_t>((r >> 40) % 2000);
      // Ts is the base plus row * 1000 plus a jitter of 0..999, so each row's ts is strictly above
      // the previous row's.
      ts[i] = 1600000000000000 + static_cast<int64_t>(start + i) * 1000 + static_cast<int64_t>((r >> 44) % 1000);
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_f64_column(price));
    cols.push_back(make_bool_column(flag));
    cols.push_back(make_text_column(name));
    cols.push_back(make_i64_column(day, ColumnType::date()));
    cols.push_back(make_i64_column(ts, ColumnType::timestamp()));
    // make_frame returns a bare Frame with no status, so a failed add aborts.
    if (!add_block(f, make_block({"id", "price", "flag", "name", "day", "ts"}, std::move(cols))).ok()) std::abort();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  // The process id in the file name keeps concurrent runs from sharing a file.
  std::string path = dir + "/bench_srvn_roundtrip_" + std::to_string(::getpid()) + ".srvn";
  Frame f = make_frame(rows);
  // Both write and load MB/s divide this in-memory size, not the file size.
  const double mb = static_cast<double>(frame_bytes(f)) / 1e6;
  std::printf("frame: %llu rows x 6 columns, %.1f MB in memory\n", static_cast<unsigned long long>(rows), mb);

  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    // Each repetition overwrites the same path.
    if (!write_frame_srvn(f, path).ok()) { std::fprintf(stderr, "write failed\n"); return 1; }
    double tw = seconds_since(t0);
    uint64_t size = std::filesystem::file_size(path);

    t0 = std::chrono::steady_clock::now();
    auto file = open_srvn_file(path);
    if (!file) { std::fprintf(stderr, "%s\n", file.error().c_str()); return 1; }
    auto source = open_srvn_source(std::move(file).value(), UINT64_MAX);
    if (!source) { std::fprintf(stderr, "%s\n", source.error().c_str()); return 1; }
    auto loaded = collect_frame(**source);
    double tr = seconds_since(t0);
    // The load is checked only by its total row count.
    if (!loaded || loaded->total_rows != rows) { std::fprintf(stderr, "load failed\n"); return 1; }

    t0 = std::chrono::steady_clock::now();
    // This times opening the file by itself, printed as "count" in microseconds.
    auto counted = open_srvn_file(path);
    double tc = seconds_since(t0);
    // The percentage compares the file to the in-memory size: a 40 MB file for an 80 MB frame
    // prints 50.0%.
    std::printf("write %.3f s = %.0f MB/s | load %.3f s = %.0f MB/s | file %.1f MB (%.1f%%) | count %.1f us\n", tw,
                mb / tw, tr, mb / tr, size / 1e6, 100.0 * size / (mb * 1e6), tc * 1e6);
  }
  // The file is removed only on this path; the early error returns leave it behind.
  std::filesystem::remove(path);
  return 0;
}
