// The CSV field splitter: the one place that decides where a field and a
// record end. The chunk parser and schema inference both split through it, so
// they always agree.
//
// Rules:
//  - A record ends at '\n', at "\r\n" or at a '\r' alone (old spreadsheet
//    exports), or at the end of the text. An empty line is not a record.
//  - Fields are separated by the delimiter byte.
//  - A field is quoted only when its first byte is the quote character: it
//    runs to its closing quote, may hold delimiters and line ends, and a
//    doubled quote inside it is one quote character. Bytes between the
//    closing quote and the next separator stay part of the field. A quote
//    anywhere else is an ordinary byte.
//  - A quoted field still open at the end of the text ends the scan with
//    RecordEnd::OpenQuote.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/frame/schema.h"

namespace sorvan::csv {

// The quote character, or -1 when quoting is off (a quote equal to the
// delimiter or to a line-end byte could never be told apart).
inline int effective_quote(const CsvReaderConfig& c) {
  if (c.quote_char == c.delimiter || c.quote_char == '\n' || c.quote_char == '\r') return -1;
  return c.quote_char;
}

// The bytes of a UTF-8 byte-order mark a file may start with (never data).
inline std::size_t bom_length(std::string_view text) {
  return text.size() >= 3 && static_cast<uint8_t>(text[0]) == 0xEF && static_cast<uint8_t>(text[1]) == 0xBB &&
                 static_cast<uint8_t>(text[2]) == 0xBF
             ? 3
             : 0;
}

enum class RecordEnd : uint8_t {
  Line,       // a line end closed the record (or the text ended after at least one byte)
  Blank,      // an empty line: no fields were given
  OpenQuote,  // a quoted field was still open at the end of the text
};

class FieldScanner {
 public:
  FieldScanner(std::string_view text, uint8_t delimiter, int quote)
      : base_(reinterpret_cast<const uint8_t*>(text.data())),
        end_(text.size()),
        delim_(delimiter),
        quote_(quote),
        delim_v_(_mm_set1_epi8(static_cast<char>(delimiter))),
        nl_v_(_mm_set1_epi8('\n')),
        cr_v_(_mm_set1_epi8('\r')) {}

  const uint8_t* base() const { return base_; }
  uint8_t delimiter() const { return delim_; }
  int quote() const { return quote_; }
  std::size_t size() const { return end_; }

  // Splits the record that starts at `pos` (pos < size()). For each field,
  // sink(index, bytes, length, quoted) is called; the bytes stay valid until
  // the next call. Returns the position after the record's line end.
  template <class Sink>
  [[gnu::always_inline]] std::size_t record(std::size_t pos, Sink&& sink) {
    last_ = RecordEnd::Line;
    fields_ = 0;
    if (is_line_end(base_[pos])) {  // an empty line: not a record
      last_ = RecordEnd::Blank;
      return after_line_end(pos);
    }
    std::size_t col = 0;
    for (;;) {
      const uint8_t* fp;
      std::size_t flen;
      std::size_t sep;
      bool quoted = false;
      if (quote_ >= 0 && pos < end_ && base_[pos] == static_cast<uint8_t>(quote_)) {
        open_at_ = pos;
        quoted = true;
        sep = quoted_field(pos, fp, flen);
        if (last_ == RecordEnd::OpenQuote) {
          fields_ = col + 1;
          return end_;
        }
      } else {
        sep = next_sep(pos);
        fp = base_ + pos;
        flen = sep - pos;
      }
      sink(col, fp, flen, quoted);
      ++col;
      if (sep >= end_ || base_[sep] != delim_ || is_line_end(base_[sep])) {
        fields_ = col;
        return sep >= end_ ? end_ : after_line_end(sep);
      }
      pos = sep + 1;
    }
  }

  // How the last record() call ended, and the fields it gave.
  RecordEnd last_end() const { return last_; }
  std::size_t fields() const { return fields_; }
  // Offset of the opening quote of the last quoted field seen.
  std::size_t open_quote_at() const { return open_at_; }

  static bool is_line_end(uint8_t c) { return c == '\n' || c == '\r'; }

  // Position after the line end at pos ("\r\n" counts as one).
  std::size_t after_line_end(std::size_t pos) const {
    if (base_[pos] == '\r' && pos + 1 < end_ && base_[pos + 1] == '\n') return pos + 2;
    return pos + 1;
  }

 private:
  // Bit i set when byte i of the 64 bytes at p is the delimiter or a line end.
  [[gnu::always_inline]] uint64_t separator_mask(const uint8_t* p) const {
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, delim_v_),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, nl_v_), _mm_cmpeq_epi8(v, cr_v_)));
      m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
    }
    return m;
  }

  // First delimiter or line-end byte at or after pos, or end_.
  [[gnu::always_inline]] std::size_t next_sep(std::size_t pos) {
    for (;;) {
      std::size_t b = pos & ~std::size_t{63};
      if (b != blk_) {
        if (b >= end_) return end_;
        load_block(b);
      }
      uint64_t m = bits_ & (~uint64_t{0} << (pos & 63));
      if (m) return b + static_cast<std::size_t>(__builtin_ctzll(m));
      pos = b + 64;
      if (pos >= end_) return end_;
    }
  }

  void load_block(std::size_t b) {
    blk_ = b;
    if (b + 64 <= end_) {
      // Fetch well ahead: hardware prefetchers stop at page boundaries.
      __builtin_prefetch(base_ + b + 1024);
      bits_ = separator_mask(base_ + b);
    } else {
      alignas(16) uint8_t tail[64];
      std::size_t n = end_ - b;
      std::memcpy(tail, base_ + b, n);
      std::memset(tail + n, 0, 64 - n);
      bits_ = separator_mask(tail) & ((uint64_t{1} << n) - 1);
    }
  }

  // A field that opens with the quote at pos. Returns the separator after it.
  std::size_t quoted_field(std::size_t pos, const uint8_t*& fp, std::size_t& flen) {
    const uint8_t q = static_cast<uint8_t>(quote_);
    std::size_t from = pos + 1;  // start of the not yet copied content
    std::size_t i = from;
    bool copied = false;
    scratch_.clear();
    std::size_t close;
    for (;;) {
      const void* hit = i < end_ ? std::memchr(base_ + i, q, end_ - i) : nullptr;
      if (!hit) {
        last_ = RecordEnd::OpenQuote;
        fp = base_ + from;
        flen = end_ - from;
        return end_;
      }
      std::size_t h = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - base_);
      if (h + 1 < end_ && base_[h + 1] == q) {  // doubled quote: one quote character
        scratch_.append(reinterpret_cast<const char*>(base_ + from), h + 1 - from);
        copied = true;
        from = i = h + 2;
        continue;
      }
      close = h;
      break;
    }
    std::size_t sep = next_sep(close + 1);
    // Bytes between the closing quote and the separator are kept as they are.
    std::size_t extra = sep - (close + 1);
    if (!copied && extra == 0) {
      fp = base_ + from;
      flen = close - from;
      return sep;
    }
    scratch_.append(reinterpret_cast<const char*>(base_ + from), close - from);
    scratch_.append(reinterpret_cast<const char*>(base_ + close + 1), extra);
    fp = reinterpret_cast<const uint8_t*>(scratch_.data());
    flen = scratch_.size();
    return sep;
  }

  const uint8_t* base_;
  std::size_t end_;
  uint8_t delim_;
  int quote_;
  __m128i delim_v_, nl_v_, cr_v_;
  std::size_t blk_ = SIZE_MAX;
  uint64_t bits_ = 0;
  std::string scratch_;
  RecordEnd last_ = RecordEnd::Line;
  std::size_t fields_ = 0;
  std::size_t open_at_ = 0;
};

}  // namespace sorvan::csv
