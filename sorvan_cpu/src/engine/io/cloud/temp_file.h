// Private temporary files for staging a transferred object: created with
// O_CREAT|O_EXCL and mode 0600 under a name with a random part (mkstemps),
// in $TMPDIR or /tmp, named sorvan_gap15_{nanoseconds}_{random}{suffix}.
// The file is removed when the object goes away, on every path.
#pragma once

#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace sorvan::cloud {

class TempFile {
 public:
  // `suffix` is kept at the end of the name (".csv", ".srvn"): readers pick
  // their handling by the extension.
  static Result<TempFile> create(std::string_view suffix);

  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Closes the descriptor, keeping the file (for readers that open it by name).
  Status close();
  // Removes the file now (errors ignored).
  void remove();

 private:
  std::string path_;
  int fd_ = -1;
};

// The directory temporary files go to: $TMPDIR when set and not empty, else /tmp.
std::string temp_directory();

}  // namespace sorvan::cloud
