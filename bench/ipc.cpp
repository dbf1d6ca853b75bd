// Arrow IPC stream codec and frame exchange throughput on an 8-column frame:
// encode (frame -> stream), decode (stream -> frame), and sorvan_flight_read
// of the registered frame over loopback. GB/s are stream bytes per wall second.
// Usage: bench_ipc [rows] [stream_file]   (default 10,000,000 rows; the stream
// is written to stream_file when given, for bench/ipc_peer.mjs)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "engine/exchange/server.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

// Elapsed wall time since t0, as fractional seconds.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// id Int64, price Float64, flag Boolean, name Utf8, day Date, ts Timestamp,
// qty Int64 (every 10th row NULL), score Float64 (every 7th row NULL); blocks of 1M rows.
Frame make_frame(uint64_t rows) {
  // Blocks hold 1,000,000 rows, and the last block takes the remainder. For example, 2,500,000
  // rows give blocks of 1M, 1M and 500,000.
  const uint64_t block_rows = 1000000;
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  Frame f;
  for (uint64_t start = 0; start < rows; start += block_rows) {
    const uint64_t n = std::min(block_rows, rows - start);
    std::vector<int64_t> id(n), day(n), ts(n), qty(n);
    std::vector<double> price(n), score(n);
    std::vector<uint8_t> flag(n), qty_ok(n), score_ok(n);
    std::vector<std::string> name(n);
    for (uint64_t i = 0; i < n; ++i) {
      // Multiplying the global row index by the 64-bit golden-ratio constant wraps mod 2^64.
      // Different bit ranges of r feed different columns, so the columns vary apart from each
      // other.
      const uint64_t r = (start + i) * 0x9E3779B97F4A7C15ULL;
      id[i] = static_cast<int64_t>(start + i);
      price[i] = static_cast<double>(r % 100000) / 100.0;
      flag[i] = (r >> 20) & 1;
      // One of 8 words followed by a number from 0 to 999, e.g. "gamma417".
      name[i] = std::string(words[(r >> 24) % 8]) + std::to_string((r >> 32) % 1000);
      // Days fall in 18000..19999, and timestamps rise by 1000 per row from a fixed base.
      day[i] = 18000 + static_cast<int64_t>((r >> 40) % 2000);
      ts[i] = 1600000000000000 + static_cast<int64_t>(start + i) * 1000;
      qty[i] = static_cast<int64_t>((r >> 8) % 50);
      // Rows whose global index is a multiple of 10 (qty) or 7 (score) are NULL. Row 0 is NULL in
      // both columns.
      qty_ok[i] = (start + i) % 10 != 0;
      score[i] = static_cast<double>(r % 997) / 7.0;
      score_ok[i] = (start + i) % 7 != 0;
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_f64_column(price));
    cols.push_back(make_bool_column(flag));
    cols.push_back(make_text_column(name));
    cols.push_back(make_i64_column(day, ColumnType::date()));
    cols.push_back(make_i64_column(ts, ColumnType::timestamp()));
    cols.push_back(make_i64_column(qty));
    cols.back().validity.emplace(qty_ok.data(), qty_ok.size());
    cols.push_back(make_f64_column(score));
    cols.back().validity.emplace(score_ok.data(), score_ok.size());
    // A failed add_block aborts, since the timings below assume the full frame.
    if (!add_block(f, make_block({"id", "price", "flag", "name", "day", "ts", "qty", "score"}, std::move(cols))).ok())
      std::abort();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 rows.
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const Frame frame = make_frame(rows);

  double enc_best = 1e9, dec_best = 1e9, read_best = 1e9;
  std::vector<uint8_t> bytes;
  // Each run encodes, then decodes the bytes it just encoded. The last run's bytes are kept for
  // the size report and the optional file.
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = frame_to_ipc_bytes(frame);
    enc_best = std::min(enc_best, seconds_since(t0));
    if (!r) { std::fprintf(stderr, "encode: %s\n", r.error().c_str()); return 1; }
    bytes = std::move(r).value();
    t0 = std::chrono::steady_clock::now();
    auto back = ipc_bytes_to_frame(bytes);
    dec_best = std::min(dec_best, seconds_since(t0));
    // A decode that fails or returns a different row count ends the bench with exit code 1.
    if (!back || back->total_rows != rows) { std::fprintf(stderr, "decode failed\n"); return 1; }
  }
  // GB here is 10^9 stream bytes, so every GB/s figure is stream bytes per wall second.
  const double gb = static_cast<double>(bytes.size()) / 1e9;
  std::printf("ipc stream: %llu rows, 8 columns, %.3f GB\n", static_cast<unsigned long long>(rows), gb);
  std::printf("encode  %.3f s  %.2f GB/s\n", enc_best, gb / enc_best);
  std::printf("decode  %.3f s  %.2f GB/s\n", dec_best, gb / dec_best);

  // Registers the frame under "bench" and starts the server on port 0. Both calls must return 1,
  // and the actual port is then read back from the server.
  if (sorvan_flight_register("bench", &frame) != 1 || sorvan_flight_start(0) != 1) return 1;
  const uint16_t port = exchange::ExchangeServer::global().port();
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    sorvan_frame* got = sorvan_flight_read("127.0.0.1", port, "bench");
    read_best = std::min(read_best, seconds_since(t0));
    // Each read must return the full row count, or the bench exits with 1.
    if (!got || sorvan_get_row_count(got) != static_cast<int64_t>(rows)) return 1;
    sorvan_free_manager(got);
  }
  sorvan_flight_stop();
  std::printf("flight_read  %.3f s  %.2f GB/s (loopback, decode included)\n", read_best, gb / read_best);
  std::printf("cpu %.2f s\n", cpu_seconds());

  // The stream is written only after all timings, so file output never enters them.
  if (argc > 2) {
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
