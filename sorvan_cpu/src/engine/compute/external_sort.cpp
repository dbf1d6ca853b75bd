#include "engine/compute/external_sort.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/sort.h"
#include "engine/compute/take.h"
#include "engine/formats/spill/scratch_dir.h"
#include "engine/formats/spill/spill_file.h"

namespace sorvan {

namespace {

// One sorted run: its unsigned sort-key images (descending already folded
// in) and the frame position of its first row.
struct Run {
  Buffer<uint64_t> keys;
  uint64_t base = 0;
};

Buffer<uint64_t> run_keys(const Frame& run, std::size_t index, ColumnType t, bool descending) {
  Buffer<uint64_t> keys(run.total_rows);
  const uint64_t flip = descending ? ~uint64_t{0} : 0;
  uint64_t at = 0;
  for (const VastaBlock& b : run.blocks) {
    const uint8_t* d = b.columns[index].data.data();
    uint64_t* dst = keys.data() + at;
    at += b.rows;
    parallel_for(b.rows, 1 << 16, [&](std::size_t s, std::size_t e) {
      for (std::size_t r = s; r < e; ++r) {
        uint64_t bits;
        std::memcpy(&bits, d + r * 8, 8);
        double f;
        std::memcpy(&f, &bits, 8);
        dst[r] = (t.tag == TypeTag::Float64 ? f64_sort_key(f) : i64_sort_key(static_cast<int64_t>(bits))) ^ flip;
      }
    });
  }
  return keys;
}

// The sort-key images of rows [begin, begin + n) of the frame's column
// `index` (rows a block's data does not hold read as zero, as the in-memory
// sort reads them).
Buffer<uint64_t> chunk_keys(const Frame& frame, std::size_t index, ColumnType t, bool descending, uint64_t begin,
                            uint64_t n) {
  Buffer<uint64_t> keys(n);
  const uint64_t flip = descending ? ~uint64_t{0} : 0;
  uint64_t b0 = 0;
  for (const VastaBlock& b : frame.blocks) {
    const uint64_t b1 = b0 + b.rows;
    const uint64_t lo = std::max(b0, begin), hi = std::min(b1, begin + n);
    if (lo < hi) {
      const Column* c = index < b.columns.size() ? &b.columns[index] : nullptr;
      const uint64_t have = c ? std::min<uint64_t>(b.rows, c->data.size() / 8) : 0;
      const uint8_t* d = c ? c->data.data() : nullptr;
      parallel_for(hi - lo, 1 << 16, [&](std::size_t s, std::size_t e) {
        for (std::size_t i = s; i < e; ++i) {
          const uint64_t local = lo - b0 + i;
          uint64_t bits = 0;
          if (local < have) std::memcpy(&bits, d + local * 8, 8);
          double f;
          std::memcpy(&f, &bits, 8);
          keys[lo - begin + i] =
              (t.tag == TypeTag::Float64 ? f64_sort_key(f) : i64_sort_key(static_cast<int64_t>(bits))) ^ flip;
        }
      });
    }
    b0 = b1;
  }
  return keys;
}

// How many rows of each run the first `t` rows of the merged order take. The
// merged order is (key, run, position): equal keys come from lower runs
// first, so the merge is stable when the runs are stable and in row order.
void split_at(const std::vector<Run>& runs, uint64_t t, uint64_t* taken) {
  const std::size_t k = runs.size();
  if (t == 0) {
    std::fill(taken, taken + k, 0);
    return;
  }
  uint64_t all = 0;
  for (const Run& r : runs) all += r.keys.size();
  if (t >= all) {
    for (std::size_t i = 0; i < k; ++i) taken[i] = runs[i].keys.size();
    return;
  }
  auto count_le = [&](uint64_t key) {
    uint64_t c = 0;
    for (const Run& r : runs) c += std::upper_bound(r.keys.begin(), r.keys.end(), key) - r.keys.begin();
    return c;
  };
  // The smallest key with at least t rows at or below it.
  uint64_t lo = 0, hi = UINT64_MAX;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (count_le(mid) >= t) hi = mid;
    else lo = mid + 1;
  }
  uint64_t left = t;
  for (std::size_t i = 0; i < k; ++i) left -= std::lower_bound(runs[i].keys.begin(), runs[i].keys.end(), lo) - runs[i].keys.begin();
  for (std::size_t i = 0; i < k; ++i) {
    const auto& keys = runs[i].keys;
    const uint64_t below = std::lower_bound(keys.begin(), keys.end(), lo) - keys.begin();
    const uint64_t equal = (std::upper_bound(keys.begin(), keys.end(), lo) - keys.begin()) - below;
    const uint64_t take = std::min(equal, left);
    taken[i] = below + take;
    left -= take;
  }
}

// Merges the runs into frame positions, in parallel over slices of the
// output, each slice a k-way merge with a binary heap.
Buffer<uint64_t> merge_runs(const std::vector<Run>& runs, uint64_t total) {
  const std::size_t k = runs.size();
  // Each cut costs a search over every run: many runs mean fewer slices.
  const std::size_t parts = static_cast<std::size_t>(std::clamp<uint64_t>(total / (std::max<uint64_t>(k, 64) * 1024), 1, 256));
  std::vector<Buffer<uint64_t>> cut(parts + 1);
  parallel_each(parts + 1, [&](std::size_t p) {
    cut[p].resize(k);
    split_at(runs, total * p / parts, cut[p].data());
  });
  Buffer<uint64_t> out(total);
  parallel_each(parts, [&](std::size_t p) {
    struct Head {
      uint64_t key;
      uint32_t run;
    };
    auto after = [](const Head& a, const Head& b) { return a.key != b.key ? a.key > b.key : a.run > b.run; };
    std::vector<Head> heap;
    std::vector<uint64_t> pos(cut[p].begin(), cut[p].end());
    for (std::size_t i = 0; i < k; ++i)
      if (pos[i] < cut[p + 1][i]) heap.push_back({runs[i].keys[pos[i]], static_cast<uint32_t>(i)});
    std::make_heap(heap.begin(), heap.end(), after);
    uint64_t at = total * p / parts;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), after);
      Head& h = heap.back();
      const uint32_t r = h.run;
      out[at++] = runs[r].base + pos[r]++;
      if (pos[r] < cut[p + 1][r]) {
        h.key = runs[r].keys[pos[r]];
        std::push_heap(heap.begin(), heap.end(), after);
      } else {
        heap.pop_back();
      }
    }
  });
  return out;
}

}  // namespace

Result<Frame> external_sort(const Frame& frame, std::string_view column, bool ascending, const SpillOptions& options) {
  if (frame.total_rows == 0) return make_error(ErrorKind::InvalidInput, "Empty manager");
  const VastaSchema& schema = *frame.schema;
  auto idx = schema.find(column);
  if (!idx || *idx >= schema.column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", column));
  const ColumnType t = schema.column_types[*idx];
  if (t.tag != TypeTag::Int64 && t.tag != TypeTag::Float64)
    return make_error(ErrorKind::Type, fmt::format("external_sort requires Float64 or Int64, got {}", type_name(t)));
  const uint64_t chunk = options.chunk();
  const bool descending = !ascending;
  if (chunk >= frame.total_rows) {
    Buffer<uint64_t> order = argsort_column(frame, *idx, descending);
    return take_rows(frame, order);
  }

  SV_ASSIGN(ScratchDir dir, ScratchDir::create(options.scratch_root));
  std::vector<std::string> paths;
  // Run i is written on its own thread while chunk i + 1 is sorted.
  std::future<Status> writing;
  Frame in_flight;
  auto finish_write = [&]() -> Status {
    if (!writing.valid()) return ok_status();
    Status st = writing.get();
    in_flight = Frame{};
    return st;
  };
  for (uint64_t offset = 0; offset < frame.total_rows; offset += chunk) {
    const uint64_t n = std::min(chunk, frame.total_rows - offset);
    Buffer<uint64_t> keys = chunk_keys(frame, *idx, t, descending, offset, n);
    Buffer<uint64_t> order = argsort_u64_keys(keys);
    keys = Buffer<uint64_t>();
    parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) order[i] += offset;
    });
    auto sorted = take_rows(frame, order);
    if (!sorted.ok()) {
      (void)finish_write();
      return sorted.take_error();
    }
    SV_TRY(finish_write());
    paths.push_back(dir.file(fmt::format("run-{}.sns", paths.size())));
    in_flight = std::move(sorted).value();
    writing = std::async(std::launch::async, [&in_flight, path = paths.back()]() -> Status {
      auto size = write_spill_file(in_flight, path);
      if (!size.ok()) return size.take_error();
      return ok_status();
    });
  }
  SV_TRY(finish_write());

  // Read the runs back (in parallel) into one frame of one block per run.
  std::vector<std::optional<Result<Frame>>> read(paths.size());
  parallel_each(paths.size(), [&](std::size_t i) { read[i].emplace(read_spill_file(paths[i])); });
  Frame all;
  all.schema = frame.schema;
  std::vector<Run> runs(paths.size());
  std::vector<Frame> run_frames(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!read[i]->ok()) return read[i]->take_error();
    run_frames[i] = std::move(*read[i]).value();
  }
  read.clear();
  parallel_each(runs.size(), [&](std::size_t i) { runs[i].keys = run_keys(run_frames[i], *idx, t, descending); });
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].base = all.total_rows;
    for (auto& b : run_frames[i].blocks) SV_TRY(add_block(all, std::move(b)));
  }
  run_frames.clear();
  if (all.total_rows != frame.total_rows)
    return make_error(ErrorKind::Internal, "the sorted runs do not hold the frame's rows");
  Buffer<uint64_t> order = merge_runs(runs, all.total_rows);
  runs.clear();
  return take_rows(all, order);
}

}  // namespace sorvan
