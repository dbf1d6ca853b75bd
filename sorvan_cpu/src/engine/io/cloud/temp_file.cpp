#include "engine/io/cloud/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "engine/io/file_util.h"

namespace sorvan::cloud {

std::string temp_directory() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<TempFile> TempFile::create() {
  const std::string dir = temp_directory();
  // O_EXCL: the unnamed file can never be linked into the directory.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    // File systems without unnamed files answer EOPNOTSUPP (older kernels
    // EISDIR or EINVAL); anything else is a real failure.
    if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) return make_error(ErrorKind::Io, os_error_text(e));
    std::string name = fmt::format("{}/sorvan_object_XXXXXX", dir);
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // mkostemp: O_CREAT|O_EXCL, mode 0600, six random characters.
    fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return make_error(ErrorKind::Io, os_error_text(errno));
    if (::unlink(buf.data()) != 0) {
      const int u = errno;
      ::close(fd);
      return make_error(ErrorKind::Io, os_error_text(u));
    }
  }
  TempFile f;
  f.fd_ = fd;
  f.path_ = fmt::format("/proc/self/fd/{}", fd);
  return f;
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) {
  o.path_.clear();
  o.fd_ = -1;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.path_.clear();
    o.fd_ = -1;
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace sorvan::cloud
