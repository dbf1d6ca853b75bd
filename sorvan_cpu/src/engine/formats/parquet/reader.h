// Parquet file reader: decodes every row group of a flat Parquet file into a
// frame of fixed-size blocks. Nested columns are refused.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"
#include "engine/frame/vastablock.h"

namespace sorvan::parquet {

struct ReadOptions {
  // Rows per frame block; the last block holds the rest.
  uint64_t block_rows = 1024;
  // Sanity limits for untrusted input (the fuzzer lowers them).
  uint64_t max_rows = UINT64_MAX;
  uint64_t max_column_bytes = UINT32_MAX;
};

// Failures carry the stage that failed so the C interface can print the
// matching line: the file metadata (footer, schema) or the data (pages).
enum class ReadStage : uint8_t { Metadata, Data, Append };

struct ReadError {
  ReadStage stage = ReadStage::Metadata;
  std::string message;
};

// Decodes a whole Parquet file held in memory. On failure returns false and
// fills `err`.
bool read_parquet_bytes(const uint8_t* p, std::size_t n, const ReadOptions& opt, Frame& out, ReadError& err);

}  // namespace sorvan::parquet
