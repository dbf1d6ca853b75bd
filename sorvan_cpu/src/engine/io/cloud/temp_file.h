// Private temporary files for staging a transferred object. The file never
// has a name anyone else can see: it is made unnamed (O_TMPFILE, mode 0600)
// in $TMPDIR or /tmp, or, where that file system cannot, created under a
// random name (O_CREAT|O_EXCL, mode 0600) and unlinked at once. Its storage
// goes away when the descriptor is closed: when the object goes, on every
// path, and when the process dies, however it dies.
#pragma once

#include <string>

#include "engine/base/result.h"

namespace sorvan::cloud {

class TempFile {
 public:
  static Result<TempFile> create();

  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  // A path that opens this very file, for readers and writers that take a
  // path ("/proc/self/fd/{fd}"); valid in this process while the object lives.
  const std::string& path() const { return path_; }
  // Closes the descriptor now; the file's storage goes with it.
  void remove();

 private:
  std::string path_;
  int fd_ = -1;
};

// The directory temporary files go to: $TMPDIR when set and not empty, else /tmp.
std::string temp_directory();

}  // namespace sorvan::cloud
