// Memory maps, the one place the engine maps memory: a read-only map of a
// whole file (MappedFile), and private anonymous mappings that grow in place
// (the storage of large buffers that fill as bytes arrive).
//
// MappedFile is the one way the engine maps files. An empty file is never
// mapped (data() is null, size() 0). Move-only; the mapping ends with the
// object.
//
// The object also keeps the file's descriptor open (fd()), so that a reader
// can copy ranges of the very file it mapped with pread instead of touching
// the mapped pages, without opening the path a second time. Descriptors are
// a scarcer resource than mappings, so only so many maps keep theirs at once
// (kept_descriptor_cap()); a map opened past that closes its descriptor, and
// fd() is -1: its readers then read through the mapping, as they do for
// bytes that were lent to them.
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
  // The mapped file's descriptor, read-only, owned by this object (-1 when
  // it holds no file or did not keep it). Never close it.
  int fd() const { return fd_; }

  // How many maps keep their descriptor at once: a quarter of the process's
  // descriptor limit, between 16 and 1024.
  static int kept_descriptor_cap();
  // How many maps keep one now.
  static int kept_descriptors();

 private:
  void reset();
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int fd_ = -1;
};

// Private anonymous mappings. Sizes are whole pages (page_rounded); memory
// is taken only for the pages written.
std::size_t page_rounded(std::size_t n);
// A new mapping of `bytes`; null when the system refuses.
void* map_anonymous(std::size_t bytes);
// The mapping at p of `bytes` enlarged to `grown` bytes by the kernel, in
// place or moved whole, its contents kept (no copy in user space); null when
// the kernel will not, and the mapping at p is then as it was.
void* grow_anonymous(void* p, std::size_t bytes, std::size_t grown);
void unmap_anonymous(void* p, std::size_t bytes);

}  // namespace sorvan
