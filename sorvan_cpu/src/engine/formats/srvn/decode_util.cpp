#include "engine/formats/srvn/decode_util.h"

#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>
#include <zstd_errors.h>

#include "engine/io/file_util.h"

namespace sorvan::srvn_detail {

namespace {

ZSTD_DCtx* thread_dctx() {
  struct Holder {
    ZSTD_DCtx* d = nullptr;
    ~Holder() { ZSTD_freeDCtx(d); }
  };
  thread_local Holder h;
  if (!h.d) h.d = ZSTD_createDCtx();
  return h.d;
}

}  // namespace

// Upper bound of what one stream can hold; an error when it is not exactly
// one Zstandard frame.
Result<uint64_t> stream_bound(const uint8_t* src, uint64_t len, const char* what) {
  if (len == 0) return make_error(fmt::format("{}: empty stream", what));
  size_t fs = ZSTD_findFrameCompressedSize(src, len);
  if (ZSTD_isError(fs)) return make_error(fmt::format("{}: {}", what, ZSTD_getErrorName(fs)));
  if (fs != len) return make_error(fmt::format("{}: stream holds more than one Zstandard frame", what));
  unsigned long long b = ZSTD_decompressBound(src, len);
  if (b == ZSTD_CONTENTSIZE_ERROR) return make_error(fmt::format("{}: corrupted frame", what));
  return static_cast<uint64_t>(b);
}

// Decompresses one frame into dst, never writing more than cap bytes; a
// stream that holds more is an error. Returns the decompressed size.
Result<uint64_t> decompress_capped(const uint8_t* src, uint64_t len, uint8_t* dst, uint64_t cap, const char* what) {
  unsigned long long cs = ZSTD_getFrameContentSize(src, len);
  if (cs != ZSTD_CONTENTSIZE_UNKNOWN && cs != ZSTD_CONTENTSIZE_ERROR && cs > cap)
    return make_error(fmt::format("{}: stream holds {} bytes, the row group allows {}", what, cs, cap));
  ZSTD_DCtx* d = thread_dctx();
  if (!d) return make_error(fmt::format("{}: out of memory", what));
  uint8_t dummy = 0;
  size_t r = ZSTD_decompressDCtx(d, cap ? dst : &dummy, cap, src, len);
  if (ZSTD_isError(r)) {
    if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall)
      return make_error(fmt::format("{}: stream holds more than the {} bytes the row group allows", what, cap));
    return make_error(fmt::format("{}: {}", what, ZSTD_getErrorName(r)));
  }
  return static_cast<uint64_t>(r);
}

// Checks, before anything is allocated for it, that a stream can hold
// `expect` bytes at all.
Status check_holds(const uint8_t* src, uint64_t len, uint64_t expect, const char* what) {
  SV_ASSIGN(uint64_t bound, stream_bound(src, len, what));
  if (bound < expect)
    return make_error(fmt::format("{}: stream holds at most {} bytes, expected {}", what, bound, expect));
  return ok_status();
}

// Decompresses a stream that must hold exactly `expect` bytes (checked with
// check_holds by the caller).
Status decompress_exact(const uint8_t* src, uint64_t len, uint8_t* dst, uint64_t expect, const char* what) {
  SV_ASSIGN(uint64_t got, decompress_capped(src, len, dst, expect, what));
  if (got != expect) return make_error(fmt::format("{}: stream holds {} bytes, expected {}", what, got, expect));
  return ok_status();
}

std::optional<std::size_t> footer_index(const SrvnFile& f, std::string_view name) {
  for (std::size_t i = 0; i < f.columns.size(); ++i)
    if (f.columns[i].name == name) return i;
  return std::nullopt;
}

Status read_exact(int fd, uint8_t* dst, uint64_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, dst, std::min<uint64_t>(n, uint64_t{1} << 30), static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error(ErrorKind::Io, fmt::format("Read at byte {}: {}", at, os_error_text(errno)));
    }
    if (got == 0) return make_error(ErrorKind::Io, fmt::format("Read at byte {}: the file ends early", at));
    dst += got;
    n -= static_cast<uint64_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return ok_status();
}

}  // namespace sorvan::srvn_detail
