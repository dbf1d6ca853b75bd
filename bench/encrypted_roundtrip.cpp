// Encrypted SRVN files: a frame of 6 mixed columns (blocks of 250,000 rows)
// written with every column sealed and read back, through the password
// (Argon2id once per call) and, to show the cipher alone, with a fixed key in
// memory. Also the raw AES-256-GCM rate of one thread.
// Usage: bench_encrypted_roundtrip [rows] [dir]   (default 10,000,000 rows, /tmp)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench_clock.h"
#include "engine/frame/frame_size.h"
#include "engine/formats/srvn/encryption.h"

using namespace sorvan;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Frame make_frame(uint64_t rows) {
  const uint64_t block_rows = 250000;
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
      uint64_t r = rng();
      id[i] = static_cast<int64_t>(start + i);
      price[i] = static_cast<double>(r % 100000) / 100.0;
      flag[i] = (r >> 20) & 1;
      name[i] = std::string(words[(r >> 24) % 8]) + std::to_string((r >> 32) % 1000);
      day[i] = 18000 + static_cast<int64_t>((r >> 40) % 2000);
      ts[i] = 1600000000000000 + static_cast<int64_t>(start + i) * 1000;
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_f64_column(price));
    cols.push_back(make_bool_column(flag));
    cols.push_back(make_text_column(name));
    cols.push_back(make_i64_column(day, ColumnType::date()));
    cols.push_back(make_i64_column(ts, ColumnType::timestamp()));
    if (!add_block(f, make_block({"id", "price", "flag", "name", "day", "ts"}, std::move(cols))).ok()) std::abort();
  }
  return f;
}

template <class F>
double best_of(int reps, F&& f) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const std::string path = dir + "/bench_encrypted_" + std::to_string(::getpid()) + ".enc";
  const Frame f = make_frame(rows);
  const double mb = static_cast<double>(frame_bytes(f)) / 1e6;
  std::printf("frame: %llu rows x 6 columns, %.1f MB in memory, every column sealed\n",
              static_cast<unsigned long long>(rows), mb);
  const char* kAll = R"(["id","price","flag","name","day","ts"])";
  const std::vector<bool> all(6, true);

  Salt salt{};
  double t_kdf = best_of(3, [&] {
    if (!derive_file_key("bench password", salt).ok()) std::abort();
  });
  std::printf("argon2id key: best of 3 %.3f s\n", t_kdf);

  double aes_mb_s = 0, seal_s = 0, open_s = 0, best_write = 1e300, best_read = 1e300;
  // One thread of AES-256-GCM over 256 MB in place.
  {
    std::array<uint8_t, kFileKeyBytes> kb{};
    FileKey key(kb);
    ByteBuffer buf(std::size_t{256} << 20, uint8_t{7});
    double t = best_of(3, [&] {
      buf.resize(std::size_t{256} << 20);
      if (!seal_in_place(key, Nonce{}, buf, 0).ok()) std::abort();
    });
    aes_mb_s = 256.0 * 1.048576 / t;
    std::printf("aes-256-gcm one thread: %.0f MB/s\n", aes_mb_s);
  }

  // Encode + seal and open + decode in memory with a fixed key (no KDF, no file).
  {
    std::array<uint8_t, kFileKeyBytes> kb{};
    FileKey key(kb);
    ByteBuffer file;
    const double c0a = cpu_seconds();
    // Sealing only: the bodies are enciphered straight from the blocks; the
    // file is joined into one buffer outside the timing, for the open test.
    double t_seal = best_of(3, [&] {
      auto parts = encode_encrypted_frame(f, all, &key, salt);
      if (!parts.ok()) std::abort();
    });
    const double c1a = cpu_seconds();
    file = encode_encrypted_frame(f, all, &key, salt)->concatenated();
    const double c1 = cpu_seconds();
    double t_open = best_of(3, [&] {
      auto back = decode_encrypted_frame(file.span(), [&](const Salt&) -> Result<FileKey> { return FileKey(kb); });
      if (!back.ok() || back->total_rows != rows) std::abort();
    });
    const double c2 = cpu_seconds();
    seal_s = t_seal;
    open_s = t_open;
    std::printf("in memory, fixed key: seal best of 3 %.3f s = %.0f MB/s (cpu %.2f s/run) | open %.3f s = %.0f MB/s (cpu %.2f s/run)\n",
                t_seal, mb / t_seal, (c1a - c0a) / 3, t_open, mb / t_open, (c2 - c1) / 3);
  }

  // The exported path: password, file written beside and renamed, read back.
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = write_srvn_encrypted(f, path, std::string_view(kAll), "bench password");
    const double tw = seconds_since(t0);
    if (!st.ok()) { std::fprintf(stderr, "write failed: %s\n", st.error().c_str()); return 1; }
    const uint64_t size = std::filesystem::file_size(path);
    t0 = std::chrono::steady_clock::now();
    auto back = read_srvn_encrypted(path, "bench password");
    const double tr = seconds_since(t0);
    if (!back.ok() || back->total_rows != rows) { std::fprintf(stderr, "read failed\n"); return 1; }
    best_write = std::min(best_write, tw);
    best_read = std::min(best_read, tr);
    std::printf("encrypted write %.3f s | read %.3f s (each with one key derivation) | file %.1f MB\n", tw, tr,
                size / 1e6);
  }
  std::filesystem::remove(path);
  // One line for the benchmark driver (bench/run.mjs).
  std::printf("@@ENCRYPTED {\"rows\":%llu,\"frame_mb\":%.1f,\"argon2id_s\":%.3f,\"aes_gcm_one_thread_mb_s\":%.0f,"
              "\"seal_in_memory_s\":%.3f,\"open_in_memory_s\":%.3f,\"write_best_s\":%.3f,\"read_best_s\":%.3f}\n",
              static_cast<unsigned long long>(rows), mb, t_kdf, aes_mb_s, seal_s, open_s, best_write, best_read);
  return 0;
}
