#pragma once

// A positional writer for spill files: bytes put at increasing positions of
// one file through a staging buffer, with the checksum of everything put.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/crc32c.h"
#include "engine/base/result.h"
#include "engine/base/buffer.h"
#include "engine/io/file_util.h"

namespace sorvan {

// Writes at increasing positions of one file through a staging buffer;
// large pieces go straight to the file. A failure names the field whose
// bytes could not be written.
class PosWriter {
 public:
  // Bytes gathered before they are written; larger pieces bypass the stage.
  static constexpr std::size_t kStage = std::size_t{1} << 20;

  PosWriter(int fd, uint64_t at, uint32_t crc = 0) : fd_(fd), at_(at), crc_(crc) {}

  // The checksum of every byte put so far, extended from the one given.
  uint32_t crc() const { return crc_; }

  Status put(const char* field, const void* p, uint64_t n) {
    crc_ = crc32c_extend(crc_, p, n);
    if (n >= kStage) {
      SV_TRY(flush());
      uint64_t done = 0;
      if (!write_all(static_cast<const uint8_t*>(p), n, at_, done)) return failed(field);
      at_ += n;
      return ok_status();
    }
    if (stage_.size() + n > kStage) SV_TRY(flush());
    stage_.append(static_cast<const uint8_t*>(p), n);
    if (fields_.empty() || fields_.back().second != field) fields_.push_back({stage_.size() - n, field});
    return ok_status();
  }
  // Room for `n` (at most kStage) more bytes at the end of the stage, the
  // staged bytes written first when they would not fit: the caller fills
  // some of it in place and hands over the first `used` bytes with
  // put_room(field, used), sparing a copy through a buffer of its own.
  Status room(std::size_t n, uint8_t*& at) {
    if (stage_.size() + n > kStage) SV_TRY(flush());
    if (stage_.capacity() < kStage) stage_.reserve(kStage);
    at = stage_.data() + stage_.size();
    return ok_status();
  }
  void put_room(const char* field, std::size_t used) {
    if (used == 0) return;
    crc_ = crc32c_extend(crc_, stage_.data() + stage_.size(), used);
    stage_.resize(stage_.size() + used);
    if (fields_.empty() || fields_.back().second != field) fields_.push_back({stage_.size() - used, field});
  }
  template <class T>
  Status put_value(const char* field, T v) {
    return put(field, &v, sizeof(T));
  }
  Status flush() {
    if (stage_.empty()) return ok_status();
    uint64_t done = 0;
    if (!write_all(stage_.data(), stage_.size(), at_, done)) {
      // The field whose bytes start at or before the first byte not written.
      const char* field = fields_.front().second;
      for (const auto& f : fields_)
        if (f.first <= done) field = f.second;
      return failed(field);
    }
    at_ += stage_.size();
    stage_.clear();
    fields_.clear();
    return ok_status();
  }

 private:
  Status failed(const char* field) const {
    return make_error(ErrorKind::Io, fmt::format("write {}: {}", field, os_error_text(err_)));
  }
  bool write_all(const uint8_t* p, uint64_t n, uint64_t at, uint64_t& done) {
    done = 0;
    while (done < n) {
      const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(n - done, uint64_t{1} << 30));
      const ssize_t put = ::pwrite(fd_, p + done, step, static_cast<off_t>(at + done));
      if (put < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return false;
      }
      if (put == 0) {
        err_ = EIO;
        return false;
      }
      done += static_cast<uint64_t>(put);
    }
    return true;
  }
  int fd_;
  uint64_t at_;
  uint32_t crc_;
  int err_ = 0;
  ByteBuffer stage_;
  std::vector<std::pair<std::size_t, const char*>> fields_;  // where each field's bytes start in the stage
};

}  // namespace sorvan
