#include "engine/cluster/coordinator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "engine/base/guard_alloc.h"
#include "engine/base/json.h"
#include "engine/cluster/protocol.h"
#include "engine/exchange/stream_framing.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/io/file_util.h"

namespace sorvan::cluster {

Result<ClusterConnection> parse_nodes(std::string_view json_text) {
  SV_ASSIGN(json::Value v, json::parse(json_text));
  if (!v.is_array())
    return make_error(json::at(fmt::format("invalid type: {}, expected a sequence", json::describe(v)), v.end));
  ClusterConnection c;
  for (const auto& item : v.items) {
    SV_ASSIGN(std::string s, json::read_string(item, "a string"));
    c.addresses.push_back(std::move(s));
  }
  c.down.assign(c.addresses.size(), 0);
  return c;
}

std::string worker_out_of_memory(const std::string& address) {
  return fmt::format("Worker {}: out of memory", address);
}

Status guard_worker(const std::string& address, const std::function<Status()>& fn) {
  return guard_alloc([&] { return worker_out_of_memory(address); }, fn);
}

Result<Frame> guard_worker(const std::string& address, const std::function<Result<Frame>()>& fn) {
  return guard_alloc([&] { return worker_out_of_memory(address); }, fn);
}

void for_each_worker(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (n == 1) {
    fn(0);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(n);
  std::size_t k = 0;
  try {
    for (; k < n; ++k) threads.emplace_back([&fn, k] { fn(k); });
  } catch (const std::system_error&) {
    // No thread for the rest: they run here, one after the other.
    for (; k < n; ++k) fn(k);
  }
  for (auto& t : threads) t.join();
}

void run_serially(const std::function<void()>& fn) {
  tbb::task_arena one(1, 1);
  one.execute(fn);
}

Result<Frame> query_worker_frame(const std::string& address, const std::string& name, const std::string& sql) {
  return guard_worker(address, [&]() -> Result<Frame> {
    SV_ASSIGN(exchange::ArrivingBytes bytes, query_worker_bytes(address, name, sql));
    constexpr std::size_t kSerialDecodeBytes = std::size_t{4} << 20;
    Result<Frame> out = make_error(ErrorKind::Internal, "decode did not run");
    if (bytes.size() > kSerialDecodeBytes) out = ipc_bytes_to_frame(bytes.span(), max_message_bytes());
    else run_serially([&] { out = ipc_bytes_to_frame(bytes.span(), max_message_bytes()); });
    if (!out) {
      Error e = out.take_error();
      return Error{e.kind, fmt::format("Worker {}: {}", address, e.message)};
    }
    return out;
  });
}

int32_t ping_workers(ClusterConnection& c, bool update_down) {
  const std::size_t n = c.addresses.size();
  std::vector<uint8_t> alive(n, 0);
  for_each_worker(n, [&](std::size_t k) { alive[k] = ping_worker(c.addresses[k]) ? 1 : 0; });
  int32_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    count += alive[k];
    if (update_down) c.down[k] = alive[k] ? 0 : 1;
  }
  return count;
}

RowRange share_of(uint64_t rows, std::size_t n, std::size_t k) {
  if (n == 0) return {};
  const uint64_t chunk = rows / n + (rows % n != 0 ? 1 : 0);
  const uint64_t first = std::min<uint64_t>(rows, chunk * k);
  const uint64_t last = std::min<uint64_t>(rows, chunk * (k + 1));
  return {first, last - first};
}

Result<Frame> gather_rows(const Frame& frame, RowRange range) {
  if (range.count == 0) return empty_frame();
  SV_ASSIGN(Frame part, slice_frame(frame, range.first, range.count));
  if (part.blocks.size() <= 1) return part;
  SV_ASSIGN(Block one, merge_blocks(part));
  Frame out;
  out.schema = part.schema;
  SV_TRY(add_block(out, std::move(one)));
  return out;
}

namespace {

// The whole frame encoded once, cut into its messages: a share's stream is
// the schema message, the batches of the blocks it takes whole (sent from
// here, not copied) and of the parts of blocks it takes (encoded on their
// own), then the end marker.
struct EncodedFrame {
  ByteBuffer bytes;
  std::span<const uint8_t> schema;
  std::vector<std::span<const uint8_t>> batches;  // one per block
  std::span<const uint8_t> end;
};

// The stream's messages (the schema, then the rest), the end marker apart;
// nothing when the bytes are not one stream of messages.
std::optional<std::vector<std::span<const uint8_t>>> cut_messages(std::span<const uint8_t> bytes,
                                                                  std::span<const uint8_t>& end) {
  exchange::StreamFraming framing(bytes.size());
  framing.record_ends();
  if (!framing.advance(bytes)) return std::nullopt;
  std::vector<std::span<const uint8_t>> out;
  uint64_t from = 0;
  for (uint64_t e : framing.ends()) {
    out.push_back(bytes.subspan(from, e - from));
    from = e;
  }
  if (out.empty()) return std::nullopt;
  end = bytes.subspan(from);
  return out;
}

// Nothing when the frame's stream does not hold one batch per block (the
// shares are then encoded one by one).
std::optional<EncodedFrame> encode_in_messages(const Frame& frame) {
  if (frame.blocks.empty()) return std::nullopt;
  auto bytes = frame_to_ipc_buffer(frame);
  if (!bytes) return std::nullopt;
  EncodedFrame out;
  out.bytes = std::move(bytes).value();
  auto messages = cut_messages(out.bytes, out.end);
  if (!messages || messages->size() != frame.blocks.size() + 1) return std::nullopt;
  out.schema = messages->front();
  out.batches.assign(messages->begin() + 1, messages->end());
  return out;
}

Status send_share_pieces(const std::string& address, const std::string& name, const Frame& frame,
                         const EncodedFrame& enc, RowRange range) {
  return guard_worker(address, [&]() -> Status {
    std::vector<std::span<const uint8_t>> pieces{enc.schema};
    std::vector<ByteBuffer> partial;  // encodings of the parts of blocks
    partial.reserve(2);
    uint64_t p = 0;
    const uint64_t stop = range.first + range.count;
    for (std::size_t bi = 0; bi < frame.blocks.size() && p < stop; ++bi) {
      const uint64_t rows = frame.blocks[bi].rows;
      const uint64_t lo = std::max(p, range.first), hi = std::min(p + rows, stop);
      p += rows;
      if (lo >= hi) continue;
      if (lo == p - rows && hi == p) {
        pieces.push_back(enc.batches[bi]);
        continue;
      }
      SV_ASSIGN(Frame part, slice_frame(frame, lo, hi - lo));
      SV_ASSIGN(ByteBuffer bytes, frame_to_ipc_buffer(part));
      partial.push_back(std::move(bytes));
      std::span<const uint8_t> end;
      auto messages = cut_messages(partial.back(), end);
      if (!messages || messages->size() != 2)
        return make_error(ErrorKind::Internal, "a slice of one block did not encode as one batch");
      pieces.push_back((*messages)[1]);
    }
    pieces.push_back(enc.end);
    return store_partition(address, name, pieces);
  });
}

Status send_share(const std::string& address, const std::string& name, const Frame& frame, RowRange range) {
  return guard_worker(address, [&]() -> Status {
    // The share's rows go out block by block (one record batch each), which
    // spares a copy that merging them into one block would cost.
    SV_ASSIGN(Frame share, range.count == 0 ? Result<Frame>(empty_frame()) : slice_frame(frame, range.first, range.count));
    SV_ASSIGN(ByteBuffer bytes, frame_to_ipc_buffer(share));
    return store_partition(address, name, bytes);
  });
}


// Sends share `range` of the frame to the worker: out of the frame's encoding
// when there is one, else encoded on its own.
Status send_share_of(const std::string& address, const std::string& name, const Frame& frame,
                     const std::optional<EncodedFrame>& enc, RowRange range) {
  if (enc && range.count > 0) return send_share_pieces(address, name, frame, *enc, range);
  return send_share(address, name, frame, range);
}

// The frame encoded once, when one worker takes it all: its stream then goes
// out as it lies, with no copy of the rows first. With several workers each
// share is copied and encoded on its own worker's thread, side by side, and
// goes out as soon as it is ready, which takes less time than one encoding
// of the whole frame on this thread before any send. Nothing for an empty
// frame, or when there is no memory for it.
std::optional<EncodedFrame> encode_for_shares(const Frame& frame, std::size_t workers) {
  if (workers != 1) return std::nullopt;
  try {
    return encode_in_messages(frame);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

Status scatter(const ClusterConnection& c, const std::string& name, const Frame& frame) {
  const std::size_t n = c.addresses.size();
  if (n == 0) return make_error("No workers in cluster");
  const std::optional<EncodedFrame> enc = encode_for_shares(frame, n);
  std::vector<std::optional<Error>> errors(n);
  for_each_worker(n, [&](std::size_t k) {
    Status st = send_share_of(c.addresses[k], name, frame, enc, share_of(frame.total_rows, n, k));
    if (!st) errors[k] = st.error_value();
  });
  for (auto& e : errors)
    if (e) return *e;
  return {};
}

Status scatter_resilient(ClusterConnection& c, const std::string& name, const Frame& frame, const NoteFn& note) {
  for (;;) {
    std::vector<std::size_t> alive;
    for (std::size_t k = 0; k < c.addresses.size(); ++k)
      if (!c.down[k]) alive.push_back(k);
    if (alive.empty()) return make_error("No alive workers to scatter to");
    const std::size_t n = alive.size();
    const std::optional<EncodedFrame> enc = encode_for_shares(frame, n);
    std::vector<std::optional<Error>> errors(n);
    for_each_worker(n, [&](std::size_t i) {
      Status st = send_share_of(c.addresses[alive[i]], name, frame, enc, share_of(frame.total_rows, n, i));
      if (!st) errors[i] = st.error_value();
    });
    bool lost = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!errors[i]) continue;
      lost = true;
      c.down[alive[i]] = 1;
      if (note) note(fmt::format("[sorvan_cluster] scatter_resilient: {} dead: {}", c.addresses[alive[i]], errors[i]->message));
    }
    // The rows of a failed worker are split again over the others.
    if (!lost) return {};
  }
}

std::string checkpoint_json(const ClusterConnection& c) {
  std::size_t alive = 0;
  for (uint8_t d : c.down) alive += d == 0;
  std::string out = "{\n  \"version\": \"sorvan_cluster_checkpoint_v1\",\n";
  out += fmt::format("  \"n_workers\": {},\n  \"n_alive\": {},\n", c.addresses.size(), alive);
  if (c.addresses.empty()) {
    out += "  \"workers\": []\n}";
    return out;
  }
  out += "  \"workers\": [\n";
  for (std::size_t k = 0; k < c.addresses.size(); ++k) {
    out += "    {\n      \"worker\": ";
    json::write_string(out, c.addresses[k]);
    out += fmt::format(",\n      \"alive\": {}\n    }}", c.down[k] ? "false" : "true");
    out += k + 1 < c.addresses.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

Status write_checkpoint(const ClusterConnection& c, const std::string& path) {
  const std::string text = checkpoint_json(c);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return make_error(ErrorKind::Io, fmt::format("Checkpoint write '{}': {}", path, os_error_text(errno)));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed)
    return make_error(ErrorKind::Io, fmt::format("Checkpoint write '{}': {}", path, os_error_text(ok ? errno : err)));
  return {};
}

}  // namespace sorvan::cluster
