// Exported functions: Parquet and newline-delimited JSON loading, and the
// SRVN-to-Parquet export.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/formats/ndjson/reader.h"
#include "engine/formats/convert/srvn_to_parquet.h"
#include "engine/formats/parquet/reader.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

// Maps a file read-only; the mapping ends with the object.
struct ReadMap {
  int fd = -1;
  const uint8_t* p = nullptr;
  std::size_t n = 0;
  ~ReadMap() {
    if (p) munmap(const_cast<uint8_t*>(p), n);
    if (fd >= 0) close(fd);
  }
};

}  // namespace

SORVAN_EXPORT sorvan_frame* sorvan_load_manager_parquet(const char* path) noexcept {
  auto p = c_str_to_string(path);
  if (!p.ok()) return nullptr;
  ReadMap m;
  m.fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (m.fd < 0 || fstat(m.fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int e = m.fd < 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : errno);
    print_err("[SorvaN Gap12] Failed to open Parquet '{}': {}", *p, std::strerror(e));
    return nullptr;
  }
  m.n = static_cast<std::size_t>(st.st_size);
  if (m.n > 0) {
    void* addr = mmap(nullptr, m.n, PROT_READ, MAP_PRIVATE, m.fd, 0);
    if (addr == MAP_FAILED) {
      print_err("[SorvaN Gap12] Failed to open Parquet '{}': {}", *p, std::strerror(errno));
      return nullptr;
    }
    m.p = static_cast<const uint8_t*>(addr);
  }
  static const uint8_t kNothing = 0;
  Frame frame;
  parquet::ReadError err;
  parquet::ReadOptions opt;
  if (!parquet::read_parquet_bytes(m.p ? m.p : &kNothing, m.n, opt, frame, err)) {
    switch (err.stage) {
      case parquet::ReadStage::Metadata: print_err("[SorvaN Gap12] Failed to build Parquet reader: {}", err.message); break;
      case parquet::ReadStage::Data: print_err("[SorvaN Gap12] Parquet batch read error: {}", err.message); break;
      case parquet::ReadStage::Append: print_err("[SorvaN Gap12] append_block Parquet batch failed: {}", err.message); break;
    }
    return nullptr;
  }
  return into_handle(std::move(frame));
}

SORVAN_EXPORT sorvan_frame* sorvan_read_json_bytes(const uint8_t* bytes, uint64_t len) noexcept {
  if (!bytes || len == 0) return nullptr;
  Frame frame;
  NdjsonError err;
  std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
  if (!read_ndjson(text, 1024, frame, err)) {
    switch (err.stage) {
      case NdjsonStage::Inference: print_err("[SorvaN Error] Schema Inference Failed: {}", err.message); break;
      case NdjsonStage::Decode: print_err("[SorvaN Error] JSON Parse Error: {}", err.message); break;
      case NdjsonStage::NoRecords: print_err("[SorvaN Error] Read 0 rows! JSON format might be wrong."); break;
      case NdjsonStage::Append: print_err("[SorvaN Error] Append Failed: {}", err.message); break;
    }
    return nullptr;
  }
  return into_handle(std::move(frame));
}

SORVAN_EXPORT int64_t sorvan_export_to_parquet(const char* srvn_path, const char* parquet_path) noexcept {
  auto src = c_str_to_string(srvn_path);
  if (!src.ok()) return -1;
  auto dst = c_str_to_string(parquet_path);
  if (!dst.ok()) return -2;
  Status st = export_srvn_to_parquet(*src, *dst);
  return st.ok() ? 1 : -3;
}
