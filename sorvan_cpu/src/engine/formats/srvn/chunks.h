// The row groups of an SRVN file: their structure walked and checked
// (chunks as pointers into the mapping), chunks staged from the file into
// buffers of their own, and the value kind of each footer code.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/formats/srvn/file.h"

namespace sorvan {

// One column chunk of a row group, as pointers into the mapping.
struct ChunkRef {
  uint8_t type_code = 0;              // the footer's code (the validity flag removed)
  const uint8_t* validity = nullptr;  // only when the chunk holds a NULL
  uint64_t validity_len = 0;
  const uint8_t* offsets = nullptr;  // text columns only
  uint64_t offsets_len = 0;
  const uint8_t* data = nullptr;
  uint64_t data_len = 0;
};
struct GroupRef {
  uint64_t position = 0;
  uint64_t rows = 0;
  std::vector<ChunkRef> chunks;  // one per footer column, in footer order
};
// Walks and checks the structure of every row group (no decompression). The
// chunks' pointers point into the mapping (valid addresses whether or not
// their pages were ever touched).
Result<std::vector<GroupRef>> index_srvn_groups(const SrvnFile& file);

// Whether srvn_stage_chunk copies the chunks of this file (its map kept
// the file's descriptor) rather than handing back the mapped ones.
bool srvn_stages_chunks(const SrvnFile& file);
// The bytes of a chunk's streams together (what srvn_stage_chunk copies).
uint64_t srvn_chunk_bytes(const ChunkRef& chunk);
// Copies the streams of one chunk into `dst` (room for srvn_chunk_bytes
// bytes) and returns the chunk pointing at the copies, so that decoding it
// never touches the file's mapped pages; a first touch of mapped pages costs
// far more than copying the same bytes from the page cache. For a file
// without a descriptor (bytes a caller lent) the chunk itself is returned and
// `dst` is not written. An Io error when the file no longer holds the bytes.
Result<ChunkRef> srvn_stage_chunk(const SrvnFile& file, const ChunkRef& chunk, uint8_t* dst);

// The same for every stream of a chunk.
void srvn_release_chunk(const SrvnFile& file, const ChunkRef& chunk);

// Buffers that chunks are staged into (srvn_stage_chunk) while their jobs
// decode them: one block of `slots` slots, each lent to one job at a time
// and taken again by the next, so the block is faulted in once, in large
// pages, and a read run again soon after finds it in the allocator's cache.
// A job that finds no free slot, or a chunk larger than a slot, gets a buffer
// of its own; so does every job when the slots together would pass `cap`.
class SrvnStaging {
 public:
  SrvnStaging(const SrvnFile& file, std::size_t slots, uint64_t stride, uint64_t cap = uint64_t{256} << 20);
  SrvnStaging(const SrvnStaging&) = delete;
  SrvnStaging& operator=(const SrvnStaging&) = delete;

  // One chunk as a job reads it: `ref` points at the staged copy, or at the
  // mapped chunk for a file that stages nothing (whose pages are let go when
  // the chunk is dropped).
  class Chunk {
   public:
    Chunk() = default;
    Chunk(Chunk&& o) noexcept;
    Chunk& operator=(Chunk&&) = delete;
    ~Chunk();
    const ChunkRef& ref() const { return ref_; }

   private:
    friend class SrvnStaging;
    SrvnStaging* owner_ = nullptr;
    std::size_t slot_ = SIZE_MAX;
    ByteBuffer own_;
    ChunkRef ref_, mapped_;
    bool is_mapped_ = false;
  };
  Result<Chunk> stage(const ChunkRef& chunk);

 private:
  std::size_t take();
  void give(std::size_t k);

  const SrvnFile& file_;
  std::mutex mu_;
  ByteBuffer block_;
  uint64_t stride_ = 0;
  std::vector<std::size_t> free_;
};

// The decoded values of one column.
enum class ValuesKind : uint8_t { Int64, Float64, Boolean, Text, Date, Timestamp, None };
// Int64 for code 0 and every Decimal code, Text for Utf8 and Json, None for
// codes that are not types.
ValuesKind values_kind(uint8_t type_code);

}  // namespace sorvan
