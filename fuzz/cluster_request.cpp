// Hostile cluster requests: the input is one connection's bytes as the
// worker reads them (command byte, lengths, name, payload or SQL). The store
// holds a valid partition "p" (text, float and integer columns with NULLs), so
// queries of it run their SQL, and a small budget, so Stores meet it; the
// reply is whatever the worker writes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/cluster/protocol.h"
#include "engine/cluster/worker.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/frame/frame.h"
#include "support/target.h"

using namespace sorvan;

SORVAN_FUZZ_TARGET(cluster_request)(const uint8_t* data, size_t size) {
  static const Frame* partition = [] {
    std::vector<Column> cols;
    cols.push_back(make_text_column({"a", "b", "a", ""}));
    cols.push_back(make_f64_column(std::vector<double>{1.5, -0.0, 0.0, 2.0}));
    cols.push_back(make_i64_column(std::vector<int64_t>{3, 1, 3, 7}));
    cols[0].validity.emplace(ByteBuffer{1, 1, 1, 0});
    cols[2].validity.emplace(ByteBuffer{1, 0, 1, 1});
    auto f = frame_from_block(make_block({"g", "x", "n"}, std::move(cols)));
    auto bytes = frame_to_ipc_bytes(*f);
    return new Frame(ipc_bytes_to_frame(*bytes, std::size_t{1} << 20).value());
  }();
  cluster::PartitionStore store(uint64_t{1} << 20);
  store.put("p", *partition);
  cluster::MemoryChannel ch(std::span<const uint8_t>(data, size));
  (void)cluster::serve_request(ch, store);
  return 0;
}
