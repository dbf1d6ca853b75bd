#include "engine/versions/version_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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
constexpr const char* kPendingSuffix = ".pending";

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

// ---------------------------------------------------------------- leftovers

// The sequence number a version file name carries; 0 when it does not fit
// 64 bits (no name the store writes is like that).
uint64_t seq_of_name(std::string_view name) {
  uint64_t seq = 0;
  for (std::size_t i = 1; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    if (seq > (UINT64_MAX - digit) / 10) return 0;
    seq = seq * 10 + digit;
  }
  return seq;
}

// What "data" holds of the store's own naming form, each list sorted.
struct DataNames {
  std::vector<std::string> versions;  // version files (any kind of entry)
  std::vector<std::string> temps;     // "<version file>.tmp"
  std::vector<std::string> marked;    // version files named by a "<file>.pending" mark
};

Result<DataNames> scan_data(const std::string& data) {
  DIR* d = ::opendir(data.c_str());
  if (!d) return make_error(ErrorKind::Io, "Cannot read data dir: " + os_error_text(errno));
  DataNames out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (is_version_file_name(name)) out.versions.emplace_back(name);
    else if (name.ends_with(kTempSuffix) && is_version_file_name(name.substr(0, name.size() - std::strlen(kTempSuffix))))
      out.temps.emplace_back(name);
    else if (name.ends_with(kPendingSuffix) &&
             is_version_file_name(name.substr(0, name.size() - std::strlen(kPendingSuffix))))
      out.marked.emplace_back(name.substr(0, name.size() - std::strlen(kPendingSuffix)));
  }
  ::closedir(d);
  for (auto* v : {&out.versions, &out.temps, &out.marked}) std::sort(v->begin(), v->end());
  return out;
}

bool has(const std::vector<std::string>& sorted, std::string_view name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

// Removes a marked file (with its temporary file), then its mark; in that
// order, so that a crash in between leaves the mark to finish the job.
void remove_marked(const std::string& data, const std::string& file) {
  ::unlink(join(data, file).c_str());
  ::unlink(join(data, file + kTempSuffix).c_str());
  ::unlink(join(data, file + kPendingSuffix).c_str());
}

// The highest sequence number a version file of the store carries, the
// file and whether the index lists it (file empty: no file).
struct HighestSeq {
  uint64_t seq = 0;
  std::string file;
  bool listed = false;

  void note(std::string_view name, bool in_index) {
    const uint64_t s = seq_of_name(name);
    if (s < seq || (s == seq && !file.empty())) return;
    seq = s;
    file = std::string(name);
    listed = in_index;
  }
};

// Settles what unfinished writes and deletions left, under the store's
// exclusive lock with the index as it is on disk: temporary files go, a
// marked file goes unless the index lists it, and every mark goes. Returns
// the highest sequence number among the version files left and the ones
// the index lists, which a new version must exceed.
Result<HighestSeq> settle_leftovers(const std::string& data, const VersionIndex& index) {
  SV_ASSIGN(DataNames names, scan_data(data));
  for (const std::string& t : names.temps) ::unlink(join(data, t).c_str());
  HighestSeq highest;
  for (const VersionEntry& e : index.versions) highest.note(e.file, true);
  for (const std::string& m : names.marked) {
    if (listed(index.versions, m)) ::unlink(join(data, m + kPendingSuffix).c_str());
    else remove_marked(data, m);
  }
  for (const std::string& v : names.versions)
    if (!listed(index.versions, v) && !has(names.marked, v)) highest.note(v, false);
  return highest;
}

// No sequence number is left for a new version: what holds the last one, and
// what the user can do about it.
Error sequence_exhausted(const std::string& store, const VersionIndex& index, const HighestSeq& highest) {
  const std::string head = "Version sequence numbers are exhausted: ";
  if (highest.seq == UINT64_MAX && !highest.listed)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("{}'{}' carries the last sequence number ({}) and no version lists it; remove it "
                                  "or rename it to a lower number to write again",
                                  head, join(data_dir(store), highest.file), UINT64_MAX));
  if (highest.seq == UINT64_MAX) {
    std::string tag;
    for (const VersionEntry& e : index.versions)
      if (e.file == highest.file) tag = e.tag;
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("{}version '{}' ('{}') carries the last sequence number ({}); delete that version "
                                  "to write again",
                                  head, tag, join(data_dir(store), highest.file), UINT64_MAX));
  }
  return make_error(ErrorKind::InvalidInput,
                    fmt::format("{}'{}' gives next_seq {}; set next_seq there to one above the highest sequence "
                                "number of its versions to write again",
                                head, join(store, kIndexName), index.next_seq));
}

// A store without an index. It is new when "data" holds no version file, or
// only the marked file of sequence 1 that a first write left before its
// index was written (that file goes). Any other version file means the
// index was lost: nothing is touched and the write fails.
Status settle_store_without_index(const std::string& data) {
  SV_ASSIGN(DataNames names, scan_data(data));
  const bool unfinished_first =
      names.versions.size() == 1 && names.versions[0].starts_with("v0001_") && has(names.marked, names.versions[0]);
  if (!names.versions.empty() && !unfinished_first) {
    const std::size_t n = names.versions.size();
    const std::string& first = names.versions[0];
    return make_error(ErrorKind::Corrupt,
                      n == 1 ? fmt::format("VERSIONS.json is missing but data holds 1 version file ('{}'); it is kept "
                                           "and nothing was written",
                                           first)
                             : fmt::format("VERSIONS.json is missing but data holds {} version files ('{}' and {} "
                                           "more); they are kept and nothing was written",
                                           n, first, n - 1));
  }
  for (const std::string& t : names.temps) ::unlink(join(data, t).c_str());
  for (const std::string& m : names.marked) remove_marked(data, m);
  return ok_status();
}

// Marks the files whose fate the next index decides. Best effort: a mark
// that cannot be made only means a crash leaves a file that stays. The
// caller makes the marks before the new file gets its name and syncs the
// directory before the index changes.
std::vector<std::string> mark_pending(const std::string& data, std::vector<std::string> files) {
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::vector<std::string> made;
  for (const std::string& f : files) {
    const int fd = ::open(join(data, f + kPendingSuffix).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    ::close(fd);
    made.push_back(f);
  }
  return made;
}

void clear_marks(const std::string& data, const std::vector<std::string>& marked) {
  for (const std::string& f : marked) ::unlink(join(data, f + kPendingSuffix).c_str());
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

// The index on disk; nothing when there is none (a store path that does not
// lead to one). An index whose metadata cannot be read for another reason
// is an error, never taken for a missing one.
Result<std::optional<VersionIndex>> read_index_file(const std::string& store) {
  const std::string path = join(store, kIndexName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<VersionIndex>();
    return make_error(ErrorKind::Io, "Cannot read VERSIONS.json: " + os_error_text(err));
  }
  auto file = MappedFile::open(path);
  if (!file) return make_error(ErrorKind::Io, "Cannot read VERSIONS.json: " + file.error());
  auto index = parse_version_index(file->text());
  if (!index) return make_error(ErrorKind::Corrupt, "Cannot parse VERSIONS.json: " + index.error());
  return std::optional<VersionIndex>(std::move(index).value());
}

}  // namespace

Result<VersionIndex> load_version_index(const std::string& store) {
  SV_ASSIGN(std::optional<VersionIndex> index, read_index_file(store));
  if (index) return std::move(*index);
  VersionIndex fresh;
  fresh.store = store_name(store);
  return fresh;
}

// What a crash can leave. The file systems a store lives on (journaling ones)
// make the names of one directory durable in the order they were made and
// removed; contents of files, and names in another directory, are ordered
// only by fsync. So a mark made before a name in "data" is never lost while
// that name survives, and a file removed before its mark never survives the
// mark. A write syncs a directory twice:
//  1. "data", once the new file has its name (its contents were synced
//     before the rename): the new file, and the marks made before it, are
//     durable before the index in the store directory names the file or
//     drops the retired ones, so no index ever lists a file a crash lost,
//     and a retired file the index no longer lists keeps its mark.
//  2. The store directory, once VERSIONS.json has been renamed into place
//     (in write_index): the new index is durable before any retired file is
//     removed, so the index a crash leaves lists no removed file; and the
//     version is durable before the call reports it written.
// The removals and unmarkings that follow are not synced: whatever of them a
// crash undoes comes back as a marked file (or a bare mark), which the next
// write settles under the lock.
Status write_version(const Frame& frame, const std::string& store, const std::string& tag, int32_t max_versions) {
  std::error_code ec;
  fs::create_directories(store, ec);
  if (ec) return make_error(ErrorKind::Io, fmt::format("Cannot create store '{}': {}", store, os_error_text(ec.value())));
  const std::string data = data_dir(store);
  fs::create_directories(data, ec);
  if (ec) return make_error(ErrorKind::Io, fmt::format("Cannot create data dir: {}", os_error_text(ec.value())));
  SV_ASSIGN(StoreLock lock, StoreLock::exclusive(store));
  SV_ASSIGN(std::optional<VersionIndex> on_disk, read_index_file(store));
  HighestSeq highest;
  VersionIndex index;
  if (on_disk) {
    SV_ASSIGN(highest, settle_leftovers(data, *on_disk));
    index = std::move(*on_disk);
  } else {
    SV_TRY(settle_store_without_index(data));
    index.store = store_name(store);
  }
  if (index.next_seq == UINT64_MAX || highest.seq == UINT64_MAX) return sequence_exhausted(store, index, highest);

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
  const uint64_t seq = std::max(index.next_seq, highest.seq + 1);
  const std::string name = version_file_name(seq, tag);
  std::vector<std::string> doomed;  // retired files no remaining version shares
  for (const VersionEntry& e : retired)
    if (!listed(index.versions, e.file)) doomed.push_back(e.file);
  std::vector<std::string> fates = doomed;
  fates.push_back(name);
  const std::vector<std::string> marked = mark_pending(data, std::move(fates));

  const std::string path = join(data, name);
  if (Status s = write_durably(path, encoded.file.segments()); !s.ok()) {
    clear_marks(data, marked);
    return make_error(ErrorKind::Io, fmt::format("Cannot write version file '{}': {}", name, s.error()));
  }
  sync_dir(data);  // 1: the new file and every mark, before the index changes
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
  if (Status s = write_index(store, index); !s.ok()) {  // 2: syncs the store directory
    ::unlink(path.c_str());  // the old index stays; it never listed this file
    clear_marks(data, marked);
    return s;
  }
  // A deletion that fails leaves a marked file the next write removes.
  for (const std::string& f : doomed) ::unlink(join(data, f).c_str());
  clear_marks(data, marked);
  return ok_status();
}

Result<Frame> read_version(const std::string& store, const std::string& tag) {
  MappedFile file;
  std::string file_name;  // the listed file, as its read errors name it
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
    file_name = e->file;
  }
  auto frame = decode_version_file({file.data(), file.size()});
  if (!frame)
    return make_error(frame.error_kind(), fmt::format("Cannot read '{}': {}", file_name, frame.error()));
  return frame;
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
  const std::string data = data_dir(store);
  const bool doomed = !listed(index.versions, file);
  // As in a write: the mark is durable before the index drops the version
  // (else a crash could leave a file that nothing lists and nothing marks),
  // and the index is durable (write_index syncs the store directory) before
  // the file goes. The removal and unmarking need no sync of their own.
  std::vector<std::string> marked;
  if (doomed) {
    marked = mark_pending(data, {file});
    sync_dir(data);
  }
  if (Status s = write_index(store, index); !s.ok()) {
    clear_marks(data, marked);
    return s;
  }
  if (doomed) ::unlink(join(data, file).c_str());
  clear_marks(data, marked);
  return ok_status();
}

}  // namespace sorvan
