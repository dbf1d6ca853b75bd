// The version store and data contracts on a large frame: a version written
// and read back (file bytes per second, fsyncs included), and a contract of
// five rules validated with no row failing and with about 1% failing (rows
// per second). Results are checked against the frame.
// Usage: bench_versions_contracts [rows] [dir]   (default 10,000,000 rows, /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_clock.h"
#include "engine/frame/frame_size.h"
#include "engine/contracts/contract.h"
#include "engine/contracts/quarantine.h"
#include "engine/versions/version_file.h"
#include "engine/versions/version_store.h"

using namespace sorvan;

namespace {

// Returns the wall seconds elapsed since t0, measured on the steady clock.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Blocks of 1,000,000 rows (as a load gives them): id, qty (1..100), price
// (0.01..1000.00, every 50th NULL), day (Date), code ("A".."E").
Frame make_frame(uint64_t rows) {
  // Each block holds up to 1,000,000 rows, and the last block holds the remainder.
  const uint64_t block_rows = 1000000;
  // Every code is 1 to 3 characters long, which matches the contracts' max_length of 3.
  static const char* codes[] = {"A", "BB", "CCC", "DD", "E"};
  Frame f;
  for (uint64_t start = 0; start < rows; start += block_rows) {
    const uint64_t n = std::min(block_rows, rows - start);
    std::vector<int64_t> id(n), qty(n), day(n);
    std::vector<double> price(n);
    std::vector<std::string> code(n);
    // Validity starts with every row valid; the loop clears every 50th row.
    ByteBuffer valid(n, uint8_t{1});
    for (uint64_t i = 0; i < n; ++i) {
      // A multiplicative hash of the row index gives deterministic values with no RNG state, so a
      // row's values depend only on its index, whatever the block size.
      const uint64_t r = (start + i) * 0x9E3779B97F4A7C15ULL;
      id[i] = static_cast<int64_t>(start + i);
      // Qty is in 1..100, and only qty 100 breaks kFailing's max of 99, which is about 1% of rows.
      qty[i] = 1 + static_cast<int64_t>((r >> 20) % 100);
      // Price is 1..100000 hundredths, i.e. 0.01..1000.00, within both contracts' price bounds.
      price[i] = static_cast<double>(1 + (r >> 30) % 100000) / 100.0;
      // Day is 18000..19999, inside the contracts' 18000..20000.
      day[i] = 18000 + static_cast<int64_t>((r >> 40) % 2000);
      code[i] = codes[(r >> 50) % 5];
      // Price is NULL for rows 7, 57, 107 and so on: one row in 50.
      if ((start + i) % 50 == 7) valid[i] = 0;
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_i64_column(qty));
    cols.push_back(make_f64_column(price));
    // The validity is attached to the price column, the one just pushed.
    cols.back().validity = std::move(valid);
    cols.push_back(make_i64_column(day, ColumnType::date()));
    cols.push_back(make_text_column(code));
    // make_frame returns a bare Frame with no status, so a failed add aborts.
    if (!add_block(f, make_block({"id", "qty", "price", "day", "code"}, std::move(cols))).ok()) std::abort();
  }
  return f;
}

const char* kPassing = R"({"source": "bench", "columns": {
  "id": {"nullable": false, "min": 0},
  "qty": {"min": 1, "max": 100},
  "price": {"min": 0, "max": 1000},
  "day": {"min": 18000, "max": 20000},
  "code": {"nullable": false, "max_length": 3, "allowed_values": ["A", "BB", "CCC", "DD", "E"]}}})";
// The same with qty above 99 failing: about 1% of the rows.
const char* kFailing = R"({"source": "bench", "columns": {
  "id": {"nullable": false, "min": 0},
  "qty": {"min": 1, "max": 99},
  "price": {"min": 0, "max": 1000},
  "day": {"min": 18000, "max": 20000},
  "code": {"nullable": false, "max_length": 3, "allowed_values": ["A", "BB", "CCC", "DD", "E"]}}})";

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const std::string store = dir + "/bench_versions_" + std::to_string(::getpid());
  Frame f = make_frame(rows);
  std::printf("frame: %llu rows x 5 columns in %zu blocks, %.1f MB in memory\n", static_cast<unsigned long long>(rows),
              f.blocks.size(), static_cast<double>(frame_bytes(f)) / 1e6);

  // Where a version write's time goes: encoding, the kernel taking the bytes
  // (written without a sync), and the rest (the syncs and the index).
  {
    // This file lies beside the store path, not inside it, so the store's remove_all below does
    // not touch it.
    const std::string plain = store + ".nosync";
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      // Encoding is timed apart from the write so the two costs can be told apart.
      auto enc = encode_version_file(f);
      const double te = seconds_since(t0);
      if (!enc) return 1;
      t0 = std::chrono::steady_clock::now();
      // A plain open and write with no fsync. O_TRUNC makes each repetition start from an empty
      // file.
      const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0 || !write_segments(fd, enc->file.segments()).ok()) return 1;
      ::close(fd);
      const double tw = seconds_since(t0);
      // This MB/s is over encode plus write: 400 MB in 0.5 + 0.3 s prints 500 MB/s.
      std::printf("version file: encode %.3f s, write without sync %.3f s (%.0f MB/s), %.1f MB\n", te, tw,
                  enc->bytes / 1e6 / (te + tw), enc->bytes / 1e6);
      std::filesystem::remove(plain);
    }
  }

  for (int rep = 0; rep < 3; ++rep) {
    // Each repetition starts from an empty store, so the index afterwards holds exactly the one
    // version read at index 0 below.
    std::filesystem::remove_all(store);
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_seconds();
    if (Status s = write_version(f, store, "bench", 3); !s.ok()) {
      std::fprintf(stderr, "write failed: %s\n", s.error().c_str());
      return 1;
    }
    const double tw = seconds_since(t0), cw = cpu_seconds() - c0;
    // The throughput uses the version's size as the index records it, not the frame's size in
    // memory.
    const uint64_t size = load_version_index(store)->versions.at(0).size_bytes;
    t0 = std::chrono::steady_clock::now();
    c0 = cpu_seconds();
    // The read fetches the version by the name "latest", which with a fresh store is the one just
    // written.
    auto back = read_version(store, "latest");
    const double tr = seconds_since(t0), cr = cpu_seconds() - c0;
    if (!back || back->total_rows != rows) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
    std::printf("version write: %.3f s (%.0f MB/s, cpu %.2f s); read: %.3f s (%.0f MB/s, cpu %.2f s); file %.1f MB\n",
                tw, size / 1e6 / tw, cw, tr, size / 1e6 / tr, cr, size / 1e6);
  }
  std::filesystem::remove_all(store);

  // The same frame is validated against both contracts, each three times.
  for (const auto& [name, text] : {std::pair{"no row fails", kPassing}, std::pair{"~1% fail", kFailing}}) {
    auto contract = parse_data_contract(text);
    if (!contract) return 1;
    for (int rep = 0; rep < 3; ++rep) {
      // The quarantine is cleared before every run so that its count covers this validation alone.
      clear_quarantine();
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_seconds();
      auto out = validate_contract(f, *contract);
      const double t = seconds_since(t0), c = cpu_seconds() - c0;
      // Kept rows plus the quarantine count must equal the input rows; any other total ends the
      // run with an error.
      if (!out || out->total_rows + quarantine_violation_count() != rows) {
        std::fprintf(stderr, "validation lost rows\n");
        return 1;
      }
      // Rows per second is in millions, measured on wall time; the CPU seconds are printed beside
      // it.
      std::printf("validate_contract, 5 rules, %s: %.3f s (%.0f M rows/s, cpu %.2f s), %llu kept, %llu rejected\n", name,
                  t, rows / 1e6 / t, c, static_cast<unsigned long long>(out->total_rows),
                  static_cast<unsigned long long>(quarantine_violation_count()));
    }
  }
  return 0;
}
