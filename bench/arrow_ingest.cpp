// Arrow C data ingest of one struct array (Int64 with NULLs, Float64, Utf8,
// Boolean, Timestamp, Date32) into a frame; reports the best of 5 ingests and
// the rate over the Arrow buffers' bytes.
// Usage: bench_arrow_ingest [rows]   (default 10,000,000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "engine/formats/arrow/c_import.h"

using namespace sorvan;

namespace {

// Owns every buffer that the Arrow structs point at. The children and schemas hold pointers into
// the Batch's own members, so a copy of a built Batch would still point at the original.
struct Batch {
  std::vector<int64_t> ids, ts;
  std::vector<double> price;
  std::vector<int32_t> days, name_off;
  std::string names;
  std::vector<uint8_t> id_valid, flag_bits;
  // bufs[c] is child c's list of buffer pointers. bufs[6] is the top struct's single validity
  // entry, left null because no row is NULL.
  std::vector<const void*> bufs[7];
  ArrowArray children[6];
  ArrowArray* child_ptrs[6];
  ArrowSchema child_schemas[6];
  ArrowSchema* child_schema_ptrs[6];
  ArrowSchema schema;
  uint64_t bytes = 0;
};

// Releasing only marks the struct as released; Batch keeps owning the data, so the same arrays can
// be ingested again on every run.
void no_release(ArrowArray* a) { a->release = nullptr; }
void no_release_schema(ArrowSchema* s) { s->release = nullptr; }

void build(Batch& b, int64_t n) {
  b.ids.resize(n);
  b.ts.resize(n);
  b.price.resize(n);
  b.days.resize(n);
  b.name_off.resize(n + 1);
  // The bitmap starts all valid, with n/8+1 bytes so a trailing partial byte fits; for example,
  // n=10 gives 2 bytes.
  b.id_valid.assign(n / 8 + 1, 0xFF);
  b.flag_bits.assign(n / 8 + 1, 0);
  b.name_off[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    b.ids[i] = i;
    b.ts[i] = 1600000000000000 + i * 1000;
    b.price[i] = static_cast<double>(i % 100000) / 100.0;
    b.days[i] = 18000 + static_cast<int32_t>(i % 2000);
    b.names += "cust_" + std::to_string(i % 100000);
    b.name_off[i + 1] = static_cast<int32_t>(b.names.size());
    // Clears bit i%8 of byte i/8 (least significant bit first) on every 97th row, so ids 0, 97,
    // 194… are NULL; i=97 clears bit 1 of byte 12.
    if (i % 97 == 0) b.id_valid[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
    // Every third row's flag is true; the rest stay false.
    if (i % 3 == 0) b.flag_bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  // Arrow format strings: int64, float64, utf8, boolean, timestamp in microseconds with no zone,
  // and date32 in days, which matches ts (microseconds) and days.
  const char* formats[6] = {"l", "g", "u", "b", "tsu:", "tdD"};
  const char* names[6] = {"id", "price", "name", "flag", "ts", "day"};
  b.bufs[0] = {b.id_valid.data(), b.ids.data()};
  b.bufs[1] = {nullptr, b.price.data()};
  // A Utf8 array takes three buffers: validity, n+1 int32 offsets, then the characters.
  b.bufs[2] = {nullptr, b.name_off.data(), b.names.data()};
  b.bufs[3] = {nullptr, b.flag_bits.data()};
  b.bufs[4] = {nullptr, b.ts.data()};
  b.bufs[5] = {nullptr, b.days.data()};
  b.bufs[6] = {nullptr};
  for (int c = 0; c < 6; ++c) {
    ArrowArray& a = b.children[c];
    std::memset(&a, 0, sizeof a);
    a.length = n;
    // A null_count of -1 means unknown, so id's bitmap has to be counted. The other children have
    // no validity buffer and zero NULLs.
    a.null_count = c == 0 ? -1 : 0;
    a.n_buffers = static_cast<int64_t>(b.bufs[c].size());
    a.buffers = b.bufs[c].data();
    a.release = no_release;
    b.child_ptrs[c] = &a;
    ArrowSchema& s = b.child_schemas[c];
    std::memset(&s, 0, sizeof s);
    s.format = formats[c];
    s.name = names[c];
    s.release = no_release_schema;
    b.child_schema_ptrs[c] = &s;
  }
  std::memset(&b.schema, 0, sizeof b.schema);
  b.schema.format = "+s";
  b.schema.name = "";
  b.schema.n_children = 6;
  b.schema.children = b.child_schema_ptrs;
  b.schema.release = no_release_schema;
  // Per row this counts 8 bytes each for id, price and ts, and 4 each for the name offset and day,
  // then adds the characters and both bitmaps; 10,000,000 rows give 320 MB before those.
  b.bytes = n * (8 + 8 + 4 + 8 + 4) + b.names.size() + b.id_valid.size() + b.flag_bits.size();
}

// The struct around the six children, built anew before each ingest.
ArrowArray top_of(Batch& b, int64_t n) {
  ArrowArray a;
  std::memset(&a, 0, sizeof a);
  a.length = n;
  a.n_buffers = 1;
  a.buffers = b.bufs[6].data();
  a.n_children = 6;
  a.children = b.child_ptrs;
  a.release = no_release;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
  Batch b;
  build(b, rows);
  // best_cpu is the processor time of the fastest wall-time run, not the smallest processor time.
  double best = 1e30, best_cpu = 0;
  for (int run = 0; run < 5; ++run) {
    ArrowArray top = top_of(b, rows);
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto frame = arrow::ingest_c_data(top, b.schema);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    // A failed ingest, or any row count other than rows, exits with 1.
    if (!frame || frame->total_rows != static_cast<uint64_t>(rows)) {
      std::fprintf(stderr, "ingest failed: %s\n", frame ? "row count" : frame.error().c_str());
      return 1;
    }
    if (s < best) {
      best = s;
      best_cpu = cpu;
    }
  }
  // MB here means 1e6 bytes of b.bytes, and the rate divides that by the best wall time.
  std::printf("arrow ingest: %lld rows, %.1f MB, best of 5 %.4f s (cpu %.4f s): %.0f MB/s\n",
              static_cast<long long>(rows), static_cast<double>(b.bytes) / 1e6, best, best_cpu,
              static_cast<double>(b.bytes) / 1e6 / best);
  return 0;
}
