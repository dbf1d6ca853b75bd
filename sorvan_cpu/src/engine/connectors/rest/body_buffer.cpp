#include "engine/connectors/rest/body_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/base/huge_pages.h"
#include "engine/io/mapped_file.h"

namespace sorvan::rest {

namespace {

// The smallest mapping: tiny bodies take one.
constexpr std::size_t kFirstRoom = std::size_t{64} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

BodyBuffer::BodyBuffer(BodyBuffer&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)),
      n_(std::exchange(o.n_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      released_(std::exchange(o.released_, 0)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& o) noexcept {
  if (this != &o) {
    unmap();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
    cap_ = std::exchange(o.cap_, 0);
    released_ = std::exchange(o.released_, 0);
  }
  return *this;
}

BodyBuffer::~BodyBuffer() { unmap(); }

void BodyBuffer::unmap() {
  if (p_) unmap_anonymous(p_, cap_);
  p_ = nullptr;
  n_ = cap_ = released_ = 0;
}

void BodyBuffer::reserve(std::size_t n) {
  if (n <= cap_) return;
  const std::size_t want = std::max(n, kFirstRoom);
  const std::size_t bytes = page_rounded(want);
  if (bytes < want) throw std::bad_alloc();  // no whole pages hold that many bytes
  void* q = p_ ? grow_anonymous(p_, cap_, bytes) : map_anonymous(bytes);
  if (!q) throw std::bad_alloc();
  p_ = static_cast<uint8_t*>(q);
  cap_ = bytes;
  // Large bodies fault in 2 MiB pages where the system allows it: one fault
  // per 4 KiB page costs more than the copy that touches it. (Advice only.)
  if (cap_ >= kHugePage) advise_huge_pages_whole(p_, cap_);
}

void BodyBuffer::append(const void* bytes, std::size_t n, std::size_t limit) {
  if (n == 0) return;
  if (n > SIZE_MAX - n_) throw std::bad_alloc();
  const std::size_t need = n_ + n;
  if (need > cap_) {
    const std::size_t doubled = cap_ > SIZE_MAX / 2 ? SIZE_MAX : cap_ * 2;
    reserve(std::max(need, std::min(doubled, limit)));
  }
  std::memcpy(p_ + n_, bytes, n);
  n_ = need;
}

void BodyBuffer::release_front(std::size_t n) {
  const std::size_t page = page_rounded(1);
  const std::size_t upto = std::min(n, cap_) / page * page;
  if (upto <= released_) return;
  // Advice only: should it fail, the pages stay until the buffer goes.
  (void)::madvise(p_ + released_, upto - released_, MADV_DONTNEED);
  released_ = upto;
}

Result<BodyBuffer> repair_utf8(BodyBuffer& raw, uint64_t cap) {
  // Valid bytes are copied in runs of at most this many; the raw pages
  // behind what was copied go back each time this many more were copied.
  constexpr std::size_t kRun = std::size_t{8} << 20;
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  const std::size_t n = text.size();
  const std::size_t limit = static_cast<std::size_t>(std::min<uint64_t>(cap, SIZE_MAX));
  BodyBuffer out;
  bool over = false;
  auto put = [&](const void* p, std::size_t k) {
    if (k > limit - std::min(limit, out.size())) {
      over = true;
      return;
    }
    out.append(p, k, limit);
  };
  std::size_t released = 0;
  utf8_lossy_runs(text, [&](const char* p, std::size_t k) {
    if (over) return;
    const bool in_raw = std::less_equal<>()(text.data(), p) && std::less<>()(p, text.data() + n);
    if (!in_raw) return put(p, k);  // a replacement character
    std::size_t at = static_cast<std::size_t>(p - text.data());
    while (k > 0 && !over) {
      const std::size_t piece = std::min(k, kRun);
      put(text.data() + at, piece);
      at += piece;
      k -= piece;
      if (at - released >= kRun) {
        raw.release_front(at);
        released = at;
      }
    }
  });
  raw = BodyBuffer();
  if (over)
    return make_error(ErrorKind::Unsupported,
                      fmt::format("rest_reader: the body of {} bytes passes the limit of {} bytes once its invalid "
                                  "UTF-8 is replaced",
                                  n, cap));
  return out;
}

}  // namespace sorvan::rest
