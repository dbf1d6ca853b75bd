#include "engine/io/cloud/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

Result<TempFile> TempFile::create(std::string_view suffix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::string name = fmt::format("{}/sorvan_gap15_{}_XXXXXX{}", temp_directory(), ns, suffix);
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkstemps: O_CREAT|O_EXCL, mode 0600, six random characters.
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return make_error(ErrorKind::Io, os_error_text(errno));
  TempFile f;
  f.path_ = buf.data();
  f.fd_ = fd;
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

Status TempFile::close() {
  if (fd_ < 0) return ok_status();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return make_error(ErrorKind::Io, os_error_text(errno));
  return ok_status();
}

void TempFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace sorvan::cloud
