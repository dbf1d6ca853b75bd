#include "engine/exchange/stream_framing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "engine/base/alloc.h"
#include "engine/base/byte_order.h"
#include "engine/formats/arrow/flatbuf.h"
#include "engine/base/huge_pages.h"
#include "engine/io/mapped_file.h"

namespace sorvan::exchange {

namespace {

// The Arrow IPC encapsulated message: an optional continuation word, the
// metadata length (0 marks the end of the stream), the Message flatbuffer
// and its body, whose length is field 3 of the Message table.
constexpr uint32_t kContinuationWord = 0xFFFFFFFFu;
constexpr uint16_t kMessageBodyLength = 3;

constexpr std::size_t kFirstRoom = std::size_t{64} << 10;

// From this size on, received bytes live in a mapping of their own.
constexpr std::size_t kMappedBytes = std::size_t{16} << 20;

// Message metadata is a small flatbuffer (a schema of a hundred thousand
// columns takes a few MiB); more is not a stream, and would have to be held
// whole before it could be read.
constexpr uint64_t kMaxMetadataBytes = uint64_t{64} << 20;

}  // namespace

Status StreamFraming::fail(std::string what) const {
  return make_error(ErrorKind::Corrupt, (messages_ == 0 ? "IPC reader: " : "IPC read batch: ") + what);
}

Status StreamFraming::advance(std::span<const uint8_t> have_from, uint64_t first) {
  if (first > pos_) return make_error(ErrorKind::Internal, "stream framing: bytes given from past the next message");
  // The stream's bytes [first, n), seen through `at`.
  const uint64_t n = std::min<uint64_t>(first + have_from.size(), total_);
  const uint8_t* const base = have_from.data();
  auto at = [&](uint64_t pos) { return base + (pos - first); };
  while (!ended_ && pos_ < total_) {
    // The prefix: what the announcement leaves must hold it whole.
    if (total_ - pos_ < 4) return fail(fmt::format("truncated message prefix at byte {}", pos_));
    const uint64_t avail = n > pos_ ? n - pos_ : 0;  // a body may still be on its way
    if (avail < 4) return ok_status();
    uint32_t word = load_le32(at(pos_));
    uint64_t head = 4;
    if (word == kContinuationWord) {
      if (total_ - pos_ < 8) return fail(fmt::format("truncated message prefix at byte {}", pos_));
      if (avail < 8) return ok_status();
      word = load_le32(at(pos_ + 4));
      head = 8;
    }
    if (word == 0) {
      ended_ = true;
      const uint64_t end = pos_ + head;
      if (end < total_)
        return make_error(ErrorKind::Corrupt, fmt::format("IPC stream: {} bytes follow its end at byte {}", total_ - end, end));
      pos_ = end;
      return ok_status();
    }
    const uint64_t meta_len = word;
    const uint64_t left = total_ - pos_ - head;
    if (meta_len > left)
      return fail(fmt::format("message at byte {} announces {} bytes of metadata, {} remain", pos_, meta_len, left));
    if (meta_len > kMaxMetadataBytes)
      return fail(fmt::format("message at byte {} announces {} bytes of metadata, above the limit of {}", pos_,
                              meta_len, kMaxMetadataBytes));
    if (avail - head < meta_len) return ok_status();
    const fb::View meta(at(pos_ + head), static_cast<std::size_t>(meta_len));
    auto root = meta.root();
    if (!root) return fail(root.error());
    auto body = root->scalar<int64_t>(kMessageBodyLength, 0);
    if (!body) return fail(body.error());
    const uint64_t after = pos_ + head + meta_len;
    const uint64_t body_len = static_cast<uint64_t>(*body);  // a negative length reads as a huge one
    if (body_len > total_ - after)
      return fail(fmt::format("message at byte {} announces a body of {} bytes, {} remain", pos_, body_len, total_ - after));
    pos_ = after + body_len;
    ++messages_;
    if (record_) ends_.push_back(pos_);
  }
  return ok_status();
}

void ArrivingBytes::reserve(std::size_t n) {
  if (n <= cap_) return;
  if (n < kMappedBytes) {
    p_ = static_cast<uint8_t*>(sv_realloc(p_, n));
    cap_ = n;
    return;
  }
  const std::size_t bytes = page_rounded(n);
  void* q = nullptr;
  if (mapped_) q = grow_anonymous(p_, cap_, bytes);
  if (!q) {
    // A first mapping, or one the kernel would not move whole: a new one
    // and a copy.
    q = map_anonymous(bytes);
    if (!q) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(q, p_, size_);
    if (mapped_) unmap_anonymous(p_, cap_);
    else sv_free(p_);
  }
  advise_huge_pages_whole(q, bytes);
  p_ = static_cast<uint8_t*>(q);
  cap_ = bytes;
  mapped_ = true;
}

void ArrivingBytes::free_storage() {
  if (mapped_) unmap_anonymous(p_, cap_);
  else sv_free(p_);
  p_ = nullptr;
  size_ = cap_ = 0;
  mapped_ = false;
}

void ArrivingBytes::take_from(ArrivingBytes& o) {
  p_ = o.p_;
  size_ = o.size_;
  cap_ = o.cap_;
  mapped_ = o.mapped_;
  o.p_ = nullptr;
  o.size_ = o.cap_ = 0;
  o.mapped_ = false;
}

std::span<uint8_t> StreamReceiver::space() {
  const uint64_t held = buf_.size();
  if (held >= total_) return {};
  if (buf_.capacity() == held) {
    const uint64_t grown = std::max<uint64_t>(kFirstRoom, uint64_t{buf_.capacity()} * 2);
    buf_.reserve(static_cast<std::size_t>(std::min(total_, grown)));
  }
  const uint64_t room = std::min<uint64_t>(buf_.capacity() - held, total_ - held);
  return {buf_.data() + held, static_cast<std::size_t>(room)};
}

Status StreamReceiver::received(std::size_t n) {
  buf_.resize(buf_.size() + n);
  return framing_.advance(buf_.span());
}

}  // namespace sorvan::exchange
