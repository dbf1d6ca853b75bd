/*
 * Maps a whole file read-only and, while a process-wide count of kept descriptors is under its
 * cap, keeps the file's descriptor open beside the mapping. The count lives in g_kept: open raises
 * it through take_place only when it hands the descriptor to the object, and reset lowers it only
 * when fd_ is set, so each object holding a descriptor stands for exactly one place. Moves take
 * data, size and descriptor and leave the source empty, so exactly one object unmaps and closes.
 * The anonymous-mapping helpers wrap mmap, mremap and munmap.
 */
#include "engine/io/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "engine/io/file_util.h"

namespace sorvan {

namespace {

std::atomic<int> g_kept{0};

// Takes one of the kept-descriptor places; false when none is left.
bool take_place() {
  // On a failed exchange n is reloaded with the current count, so racing threads together never
  // push the count past cap.
  const int cap = MappedFile::kept_descriptor_cap();
  int n = g_kept.load(std::memory_order_relaxed);
  while (n < cap)
    if (g_kept.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  return false;
}

}  // namespace

int MappedFile::kept_descriptor_cap() {
  static const int cap = [] {
    struct rlimit rl;
    rlim_t soft = 1024;
    // An unlimited soft limit counts as 4096 and a failed getrlimit as 1024. For example, 1024
    // gives 256, 40 gives 10 raised to 16, and 65536 gives 16384 cut to 1024.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) soft = rl.rlim_cur == RLIM_INFINITY ? 4096 : rl.rlim_cur;
    return static_cast<int>(std::clamp<rlim_t>(soft / 4, 16, 1024));
  }();
  return cap;
}

int MappedFile::kept_descriptors() { return g_kept.load(std::memory_order_relaxed); }

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), fd_(std::exchange(o.fd_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    // This object's own mapping and place are released before it takes o's, so the count stays
    // balanced.
    reset();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  if (fd_ >= 0) {
    ::close(fd_);
    g_kept.fetch_sub(1, std::memory_order_relaxed);
  }
  data_ = nullptr;
  size_ = 0;
  fd_ = -1;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return make_error(e == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, os_error_text(e));
  }
  // Closes the descriptor unless the map keeps it.
  struct Owned {
    int fd;
    // Every early error return below closes the descriptor here.
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  } owned{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return make_error(ErrorKind::Io, os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return make_error(ErrorKind::Io, os_error_text(EISDIR));
  MappedFile m;
  // A zero-length mmap fails, so an empty file stays unmapped with data_ null.
  if (st.st_size > 0) {
    void* a = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (a == MAP_FAILED) return make_error(ErrorKind::Io, os_error_text(errno));
    m.data_ = static_cast<const uint8_t*>(a);
    m.size_ = static_cast<std::size_t>(st.st_size);
  }
  // With no place left, owned still holds the descriptor and closes it on return, and the mapping
  // stays usable without it.
  if (take_place()) m.fd_ = std::exchange(owned.fd, -1);
  return m;
}

std::size_t page_rounded(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 5000 rounds to 8192 and 0 stays 0.
  return (n + page - 1) / page * page;
}

void* map_anonymous(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* grow_anonymous(void* p, std::size_t bytes, std::size_t grown) {
  void* q = ::mremap(p, bytes, grown, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : q;
}

void unmap_anonymous(void* p, std::size_t bytes) { ::munmap(p, bytes); }

}  // namespace sorvan
