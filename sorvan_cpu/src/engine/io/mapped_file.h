// A read-only memory map of a whole file: the one way the engine maps files.
// An empty file is never mapped (data() is null, size() 0). Move-only; the
// mapping ends with the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace sorvan {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps `path`. Failures are ErrorKind::NotFound (no such file) or
  // ErrorKind::Io with the operating system's text ("Is a directory (os error
  // 21)" for a directory); callers add what they were doing.
  static Result<MappedFile> open(const std::string& path);

  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  bool empty() const { return size_ == 0; }

 private:
  void reset();
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace sorvan
