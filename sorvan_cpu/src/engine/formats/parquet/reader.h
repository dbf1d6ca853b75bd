// Parquet file reader: a block source over a flat Parquet file (row groups
// decoded a window at a time, each column of a group in parallel, handed out
// as blocks of a fixed size), and the whole-file load as a loop over it.
// Nested columns are refused. The column decoding lives in column_decoder,
// the mapping of schema leaves to engine types in schema_map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/io/mapped_file.h"
#include "engine/pipeline/block_stream.h"

namespace sorvan::parquet {

struct ReadOptions {
  // Rows per frame block; the last block holds the rest.
  uint64_t block_rows = 1024;
  // Sanity limits for untrusted input (the fuzzer lowers them).
  uint64_t max_rows = UINT64_MAX;
  uint64_t max_column_bytes = UINT32_MAX;
};

// The step of reading a file that failed: the file metadata (footer, schema),
// the data (pages) or cutting the decoded columns into blocks.
enum class ReadStage : uint8_t { Metadata, Data, Append };

// How a source over a mapped file reads its column chunks: with pread through
// the map's descriptor, or through the mapping (the pages it has decoded are
// given back as it goes).
enum class ChunkReads : uint8_t { Pread, Mapping };

// The blocks of a Parquet file. Its schema is the file's columns (also when
// the file has no rows). After a failed next(), stage() tells which step
// failed (Data: decoding pages; Append: cutting blocks).
class ParquetSource final : public BlockSource {
 public:
  class Impl;
  ~ParquetSource() override;
  const SchemaPtr& schema() const override;
  Result<std::optional<Block>> next() override;
  ReadStage stage() const;

 private:
  friend Result<std::unique_ptr<ParquetSource>> open_parquet_source(const uint8_t*, std::size_t, const ReadOptions&,
                                                                    MappedFile, ChunkReads);
  ParquetSource(std::unique_ptr<Impl> impl, MappedFile map);
  std::unique_ptr<Impl> impl_;
  MappedFile map_;  // keeps the bytes alive when the source owns them
};

// Reads the footer and schema of the file in p[0, n) (failures are of the
// Metadata stage). The bytes must outlive the source unless `map` holds them.
// When `map` maps p[0, n) and keeps the file's descriptor, column chunks are
// read with pread through that descriptor into each thread's reused buffer
// (ChunkReads::Pread): none of the file's pages enters the process's memory
// but those of the footer. Otherwise, or asked for ChunkReads::Mapping, they
// are read through the bytes themselves.
Result<std::unique_ptr<ParquetSource>> open_parquet_source(const uint8_t* p, std::size_t n, const ReadOptions& opt,
                                                           MappedFile map = {}, ChunkReads reads = ChunkReads::Pread);

// Decodes a whole Parquet file held in memory: collect_frame over its
// source. A caller that must tell the failing step apart opens the source
// itself (Metadata when opening fails, else the source's stage()).
Result<Frame> read_parquet_bytes(const uint8_t* p, std::size_t n, const ReadOptions& opt);

}  // namespace sorvan::parquet
