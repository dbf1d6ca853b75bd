// A private scratch directory for the files one operation spills (sorted
// runs, partial aggregates): made with mkdtemp (mode 0700, an unpredictable
// name) under the system temporary directory, and removed with everything in
// it when the object goes away, on success and failure alike.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"

namespace sorvan {

// Chunk size of the spilling operations when the caller gives none (a value
// below 1).
inline constexpr int64_t kDefaultSpillChunkRows = 10000;

// How an operation that spills cuts its input and where its files go.
struct SpillOptions {
  int64_t chunk_rows = kDefaultSpillChunkRows;  // below 1: kDefaultSpillChunkRows
  std::string scratch_root;                      // empty: the system temporary directory

  uint64_t chunk() const { return chunk_rows < 1 ? kDefaultSpillChunkRows : static_cast<uint64_t>(chunk_rows); }
};

class ScratchDir {
 public:
  ScratchDir() = default;
  ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchDir& operator=(ScratchDir&& o) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  // A new directory under `root`, or under the system temporary directory
  // ($TMPDIR, else /tmp) when `root` is empty. Error "spill directory: {}".
  static Result<ScratchDir> create(const std::string& root = {});

  const std::string& path() const { return path_; }
  // The path of a file inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  void remove();
  std::string path_;
};

}  // namespace sorvan
