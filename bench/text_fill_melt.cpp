// Text gap fills and the melt of text value columns on one frame.
// Usage: bench_text_fill_melt [rows] [reps]   (default 10,000,000 rows, 5 runs)
//
// The frame: "s", a Utf8 column of short texts, every fifth row NULL and
// every seventh empty (gaps for the fills; runs of gaps cross the fills'
// chunk boundaries), "t", a second Utf8 column, and "id", Int64. Prints one
// line per operation: best wall time of the runs, rows per second and a
// checksum of the result's last column (bytes, offsets and NULL flags), so
// two builds can be checked to agree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/frame/frame.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

template <class Fn>
double best_ms(int reps, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

Column text_column(uint64_t n, uint64_t salt, bool gaps) {
  Column c(ColumnType::utf8());
  c.len = n;
  c.offsets.emplace();
  c.offsets->reserve(n + 1);
  c.offsets->push_back(0);
  ByteBuffer valid(n);
  for (uint64_t r = 0; r < n; ++r) {
    valid[r] = !gaps || r % 5 != 0;
    if (valid[r] && !(gaps && r % 7 == 0)) append_bytes(c.data, "item_" + std::to_string((r * salt) % 100003));
    c.offsets->push_back(static_cast<uint32_t>(c.data.size()));
  }
  if (gaps) c.validity.emplace(std::move(valid));
  return c;
}

// FNV-1a over the result's last column.
uint64_t checksum(const sorvan_frame* out) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
  };
  for (const Block& b : out->blocks) {
    const Column& c = b.columns.back();
    mix(c.data.data(), c.data.size());
    if (c.offsets) mix(c.offsets->data(), c.offsets->size() * 4);
    if (c.validity) mix(c.validity->data(), c.validity->size());
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<Column> cols;
  cols.push_back(text_column(n, 2654435761ULL, true));
  cols.push_back(text_column(n, 40503ULL, false));
  std::vector<int64_t> ids(n);
  for (uint64_t r = 0; r < n; ++r) ids[r] = static_cast<int64_t>(r);
  cols.push_back(make_i64_column(ids));
  auto frame = frame_from_block(make_block({"s", "t", "id"}, std::move(cols)));
  if (!frame.ok()) return 1;
  sorvan_frame* f = new sorvan_frame(std::move(frame).value());
  auto run = [&](const char* what, uint64_t rows, auto&& call) {
    bool ok = true;
    const double ms = best_ms(reps, [&] {
      sorvan_frame* out = call();
      ok = ok && out != nullptr;
      sorvan_free_manager(out);
    });
    sorvan_frame* out = call();
    if (!ok || !out) std::exit(1);
    const uint64_t sum = checksum(out);
    sorvan_free_manager(out);
    std::printf("{\"op\":\"%s\",\"rows\":%llu,\"best_ms\":%.2f,\"rows_per_s\":%.0f,\"checksum\":\"%016llx\"}\n",
                what, static_cast<unsigned long long>(rows), ms, rows / (ms / 1000.0),
                static_cast<unsigned long long>(sum));
  };
  run("ffill_text", n, [&] { return sorvan_ffill(f, "s"); });
  run("bfill_text", n, [&] { return sorvan_bfill(f, "s"); });
  run("melt_text", 2 * n, [&] { return sorvan_melt(f, R"(["id"])", R"(["s","t"])", "variable", "value"); });
  sorvan_free_manager(f);
  return 0;
}
