#include "engine/versions/version_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <span>
#include <string_view>

#include "engine/formats/payload/column_payload.h"
#include "engine/io/file_util.h"
#include "engine/io/mapped_file.h"
#include "engine/versions/version_file.h"

namespace sorvan {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIndexName = "VERSIONS.json";
constexpr const char* kLockName = "VERSIONS.lock";
constexpr const char* kDataName = "data";
constexpr const char* kTempSuffix = ".tmp";

std::string join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / fs::path(std::string(name))).string();
}
std::string data_dir(const std::string& store) { return join(store, kDataName); }

// ---------------------------------------------------------------- files

// An exclusive or shared flock on the store's lock file, released with the
// object.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(StoreLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
  }

  // Writers: creates the lock file when missing.
  static Result<StoreLock> exclusive(const std::string& store) {
    StoreLock l;
    l.fd_ = ::open(join(store, kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (l.fd_ < 0) return make_error(ErrorKind::Io, "Cannot lock store: " + os_error_text(errno));
    SV_TRY(l.take(LOCK_EX));
    return l;
  }
  // Readers: a store without a lock file has never been written by a writer
  // that takes it, so there is nothing to wait for.
  static Result<StoreLock> shared(const std::string& store) {
    StoreLock l;
    l.fd_ = ::open(join(store, kLockName).c_str(), O_RDONLY | O_CLOEXEC);
    if (l.fd_ < 0) return l;
    SV_TRY(l.take(LOCK_SH));
    return l;
  }

 private:
  Status take(int op) {
    while (::flock(fd_, op) != 0)
      if (errno != EINTR) return make_error(ErrorKind::Io, "Cannot lock store: " + os_error_text(errno));
    return ok_status();
  }
  int fd_ = -1;
};

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Replaces `path` with the pieces: a temporary file beside it is written,
// synced and renamed over it, so the path holds either the old content or
// the whole new one. The OS error text on failure (the temporary file is
// removed).
Status write_durably(const std::string& path, std::span<const std::span<const uint8_t>> pieces) {
  const std::string tmp = path + kTempSuffix;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(ErrorKind::Io, os_error_text(errno));
  Status st = write_segments(fd, pieces);
  if (st.ok() && ::fsync(fd) != 0) st = make_error(ErrorKind::Io, os_error_text(errno));
  if (::close(fd) != 0 && st.ok()) st = make_error(ErrorKind::Io, os_error_text(errno));
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = make_error(ErrorKind::Io, os_error_text(errno));
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

Status write_index(const std::string& store, const VersionIndex& index) {
  const std::string text = version_index_json(index);
  const std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (Status s = write_durably(join(store, kIndexName), {&piece, 1}); !s.ok())
    return make_error(ErrorKind::Io, "Cannot write VERSIONS.json: " + s.error());
  sync_dir(store);
  return ok_status();
}

bool listed(const std::vector<VersionEntry>& versions, std::string_view file) {
  for (const VersionEntry& e : versions)
    if (e.file == file) return true;
  return false;
}

// Leftovers of writes and deletions that never finished (a crash or a failed
// step): temporary files, version files of writes that never reached the
// index, and files of versions the index no longer lists whose deletion
// never ran. Called under the store's exclusive lock with the index as it is
// on disk; only names of the store's own form are touched, never one the
// index lists.
void sweep_leftovers(const std::string& data, const VersionIndex& index) {
  DIR* d = ::opendir(data.c_str());
  if (!d) return;
  std::vector<std::string> doomed;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    const bool temp = name.ends_with(kTempSuffix);
    const std::string_view base = temp ? name.substr(0, name.size() - std::strlen(kTempSuffix)) : name;
    if (!is_version_file_name(base)) continue;
    if (temp || !listed(index.versions, base)) doomed.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : doomed) ::unlink(join(data, name).c_str());
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

const VersionEntry* find_tag(const VersionIndex& index, const std::string& tag) {
  for (const VersionEntry& e : index.versions)
    if (e.tag == tag) return &e;
  return nullptr;
}

}  // namespace

Result<VersionIndex> load_version_index(const std::string& store) {
  const std::string path = join(store, kIndexName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    VersionIndex fresh;
    fresh.store = store_name(store);
    return fresh;
  }
  auto file = MappedFile::open(path);
  if (!file) return make_error(ErrorKind::Io, "Cannot read VERSIONS.json: " + file.error());
  auto index = parse_version_index(file->text());
  if (!index) return make_error(ErrorKind::Corrupt, "Cannot parse VERSIONS.json: " + index.error());
  return index;
}

Status write_version(const Frame& frame, const std::string& store, const std::string& tag, int32_t max_versions) {
  std::error_code ec;
  fs::create_directories(store, ec);
  if (ec) return make_error(ErrorKind::Io, fmt::format("Cannot create store '{}': {}", store, os_error_text(ec.value())));
  const std::string data = data_dir(store);
  fs::create_directories(data, ec);
  if (ec) return make_error(ErrorKind::Io, fmt::format("Cannot create data dir: {}", os_error_text(ec.value())));
  SV_ASSIGN(StoreLock lock, StoreLock::exclusive(store));
  SV_ASSIGN(VersionIndex index, load_version_index(store));
  if (index.next_seq == UINT64_MAX) return make_error(ErrorKind::InvalidInput, "Version sequence numbers are exhausted");

  const uint32_t limit = max_versions < 1 ? 10 : static_cast<uint32_t>(max_versions);
  index.max_versions = limit;
  // Versions leaving the store: the earlier one with this tag, then the
  // oldest while the new one would not fit. Their files go last.
  std::vector<VersionEntry> retired;
  for (auto it = index.versions.begin(); it != index.versions.end(); ++it)
    if (it->tag == tag) {
      retired.push_back(std::move(*it));
      index.versions.erase(it);
      break;
    }
  while (!index.versions.empty() && index.versions.size() >= limit) {
    retired.push_back(std::move(index.versions.front()));
    index.versions.erase(index.versions.begin());
  }

  SV_ASSIGN(EncodedVersion encoded, encode_version_file(frame));
  const uint64_t seq = index.next_seq;
  const std::string name = version_file_name(seq, tag);
  {
    VersionIndex on_disk = index;  // what VERSIONS.json lists now
    on_disk.versions.insert(on_disk.versions.end(), retired.begin(), retired.end());
    sweep_leftovers(data, on_disk);
  }
  const std::string path = join(data, name);
  if (Status s = write_durably(path, encoded.file.segments()); !s.ok())
    return make_error(ErrorKind::Io, fmt::format("Cannot write version file '{}': {}", name, s.error()));
  sync_dir(data);
  encoded.file = ByteSegments();

  VersionEntry entry;
  entry.seq = seq;
  entry.tag = tag;
  entry.created_at = local_time_text();
  entry.rows = encoded.rows;
  entry.columns = encoded.columns;
  entry.file = name;
  entry.size_bytes = encoded.bytes;
  index.versions.push_back(std::move(entry));
  index.next_seq = seq + 1;
  if (Status s = write_index(store, index); !s.ok()) {
    ::unlink(path.c_str());  // the old index stays; it never listed this file
    return s;
  }
  // A deletion that fails leaves a file no index lists: it harms nothing.
  for (const VersionEntry& e : retired)
    if (!listed(index.versions, e.file)) ::unlink(join(data, e.file).c_str());
  return ok_status();
}

Result<Frame> read_version(const std::string& store, const std::string& tag) {
  MappedFile file;
  {
    // The lock keeps a writer from retiring the file between the index and
    // the map; once mapped, the bytes stay readable whatever happens to it.
    SV_ASSIGN(StoreLock lock, StoreLock::shared(store));
    SV_ASSIGN(VersionIndex index, load_version_index(store));
    if (index.versions.empty()) return make_error(ErrorKind::NotFound, "Version store is empty");
    const VersionEntry* e = tag == "latest" ? &index.versions.back() : find_tag(index, tag);
    if (!e) return make_error(ErrorKind::NotFound, fmt::format("Version tag '{}' not found", tag));
    const std::string path = join(data_dir(store), e->file);
    // Only a regular file of the store, never what a planted link points to.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      const int err = errno;
      return make_error(ErrorKind::Io, fmt::format("Cannot read '{}': {}", e->file, os_error_text(err)));
    }
    if (!S_ISREG(st.st_mode))
      return make_error(ErrorKind::Io, fmt::format("Cannot read '{}': not a regular file", e->file));
    auto mapped = MappedFile::open(path);
    if (!mapped) return make_error(ErrorKind::Io, fmt::format("Cannot read '{}': {}", e->file, mapped.error()));
    file = std::move(mapped).value();
  }
  return decode_version_file({file.data(), file.size()});
}

Result<std::string> list_versions(const std::string& store) {
  SV_ASSIGN(VersionIndex index, load_version_index(store));
  return version_entries_json(index.versions);
}

Status delete_version(const std::string& store, const std::string& tag) {
  // A store without that tag is left exactly as it is (nothing created).
  {
    SV_ASSIGN(VersionIndex index, load_version_index(store));
    if (!find_tag(index, tag)) return make_error(ErrorKind::NotFound, fmt::format("Version tag '{}' not found", tag));
  }
  SV_ASSIGN(StoreLock lock, StoreLock::exclusive(store));
  SV_ASSIGN(VersionIndex index, load_version_index(store));
  auto it = index.versions.begin();
  while (it != index.versions.end() && it->tag != tag) ++it;
  if (it == index.versions.end()) return make_error(ErrorKind::NotFound, fmt::format("Version tag '{}' not found", tag));
  const std::string file = it->file;
  index.versions.erase(it);
  SV_TRY(write_index(store, index));
  if (!listed(index.versions, file)) ::unlink(join(data_dir(store), file).c_str());
  return ok_status();
}

}  // namespace sorvan
