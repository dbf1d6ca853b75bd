#include "engine/compute/groupby_text.h"

#include <fmt/format.h>

#include "engine/base/number_text.h"
#include "engine/base/utf8.h"

namespace sorvan {

std::optional<double> text_number(std::string_view t) {
  const std::string_view v = trim_unicode(t);
  if (v.empty()) return 0.0;
  double d = 0.0;
  if (!parse_float_literal(v, d)) return std::nullopt;
  return d;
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
