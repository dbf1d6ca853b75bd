// Text cells read as numbers by the aggregates (group-by, chunked and
// streamed group-by, pivot): numbers held as text aggregate as numbers, the
// empty text as 0, and a text that is no number is refused, never read as 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace sorvan {

// The text with leading and trailing white space (Unicode White_Space)
// removed, read as a decimal number by the engine's one number grammar
// (base/number_text: optional sign, digits with an optional point and
// fraction, optional exponent, or "inf", "infinity", "nan" in any letter
// case). The empty text (after trimming) reads as 0.0; any other text that
// is not a number in full, invalid UTF-8 included, gives nullopt.
std::optional<double> text_number(std::string_view text);

// The first text cell in row order that does not read as a number, as
// readers on any number of threads meet them: note() keeps the lowest row
// (and a bounded copy of its text) and costs one relaxed load once a lower
// row is held.
class TextFault {
 public:
  // Bytes of the text kept for the message.
  static constexpr std::size_t kKeptBytes = 256;

  void note(uint64_t row, std::string_view text) {
    if (row >= first_.load(std::memory_order_relaxed)) return;
    note_slow(row, text);
  }
  bool any() const { return first_.load(std::memory_order_acquire) != UINT64_MAX; }
  uint64_t row() const { return first_.load(std::memory_order_acquire); }

  // InvalidInput: "{what} holds text that is not a number at row {}: '{}'",
  // the text shown safe to print (invalid UTF-8 repaired, control
  // characters escaped) and cut after 64 characters ("..." then follows).
  Error error(std::string_view what) const;

 private:
  void note_slow(uint64_t row, std::string_view text);

  std::atomic<uint64_t> first_{UINT64_MAX};
  mutable std::mutex mu_;
  std::string text_;
  bool cut_ = false;
};

// The text of a refused value as a message shows it (see TextFault::error).
std::string shown_text_value(std::string_view text, bool cut = false);

}  // namespace sorvan
