/*
 * Creates and removes a uniquely named spill directory. create builds it with mkdtemp; removal, on
 * destruction or move-assignment, deletes the whole tree and clears the path, so an emptied or
 * moved-from object removes nothing.
 */
#include "engine/formats/spill/scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "engine/io/file_util.h"

namespace sorvan {

ScratchDir& ScratchDir::operator=(ScratchDir&& o) noexcept {
  if (this != &o) {
    // The directory this object already owns is removed before it takes over the other's.
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

ScratchDir::~ScratchDir() { remove(); }

void ScratchDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // Errors from remove_all are ignored; path_ is cleared either way, so a second call does
  // nothing.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

Result<ScratchDir> ScratchDir::create(const std::string& root) {
  std::string base = root;
  if (base.empty()) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    base = ec ? std::string("/tmp") : tmp.string();
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = base + "/sorvan-spill-XXXXXX";
  // mkdtemp rewrites the six X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    return make_error(ErrorKind::Io, fmt::format("spill directory: {}: {}", base, os_error_text(errno)));
  ScratchDir dir;
  dir.path_ = buf.data();
  return dir;
}

}  // namespace sorvan
