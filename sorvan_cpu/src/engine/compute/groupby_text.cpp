#include "engine/compute/groupby_text.h"

#include <cmath>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "engine/base/utf8.h"

namespace sorvan {

namespace {

bool number_ascii_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte length of the white space character the n bytes at p start with
// (0: none). Beyond ASCII: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
std::size_t number_blank_at(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  if (p[0] < 0x80) return number_ascii_blank(p[0]) ? 1 : 0;
  if (p[0] == 0xC2) return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  switch (p[0]) {
    case 0xE1: return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (p[1] == 0x80)
        return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3: return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default: return 0;
  }
}

// The byte length of the white space character the n bytes at p end with.
std::size_t number_blank_before(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  if (p[n - 1] < 0x80) return number_ascii_blank(p[n - 1]) ? 1 : 0;
  if (n >= 2 && number_blank_at(p + n - 2, 2) == 2) return 2;
  if (n >= 3 && number_blank_at(p + n - 3, 3) == 3) return 3;
  return 0;
}

bool number_letters_are(const char* p, const char* e, std::string_view lower) {
  if (static_cast<std::size_t>(e - p) != lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if ((p[i] | 0x20) != lower[i]) return false;
  return true;
}

}  // namespace

std::optional<double> text_number(std::string_view t) {
  const auto* u = reinterpret_cast<const unsigned char*>(t.data());
  std::size_t b = 0, e = t.size();
  while (std::size_t k = number_blank_at(u + b, e - b)) b += k;
  while (std::size_t k = number_blank_before(u + b, e - b)) e -= k;
  if (b == e) return 0.0;
  const char* p = t.data() + b;
  const char* end = t.data() + e;
  if (*p == '+') {
    ++p;
    if (p == end || *p == '+' || *p == '-') return std::nullopt;
  }
  double v = 0.0;
  const auto res = fast_float::from_chars(p, end, v);
  if (res.ec != std::errc() || res.ptr != end) return std::nullopt;
  if (std::isnan(v)) {
    // "nan" alone: no payload in parentheses.
    const char* s = *p == '-' ? p + 1 : p;
    if (!number_letters_are(s, end, "nan")) return std::nullopt;
  }
  return v;
}

void TextFault::note_slow(uint64_t row, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (row >= first_.load(std::memory_order_relaxed)) return;
  cut_ = text.size() > kKeptBytes;
  text_.assign(text.substr(0, kKeptBytes));
  first_.store(row, std::memory_order_release);
}

Error TextFault::error(std::string_view what) const {
  std::lock_guard<std::mutex> lock(mu_);
  return make_error(ErrorKind::InvalidInput, fmt::format("{} holds text that is not a number at row {}: '{}'", what,
                                                         first_.load(std::memory_order_relaxed),
                                                         shown_text_value(text_, cut_)));
}

std::string shown_text_value(std::string_view text, bool cut) {
  constexpr std::size_t kShownChars = 64;
  std::string repaired = utf8_lossy(text);
  // Cut after kShownChars characters (the repaired text is valid UTF-8).
  std::size_t chars = 0, at = 0;
  while (at < repaired.size() && chars < kShownChars) {
    const auto c = static_cast<unsigned char>(repaired[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  at = std::min(at, repaired.size());
  if (at < repaired.size()) cut = true;
  repaired.resize(at);
  std::string out = printable_text(repaired, /*keep_newlines=*/false);
  if (cut) out += "...";
  return out;
}

}  // namespace sorvan
