// json_extract: the value at a dotted key path in each row's JSON object.
#include <fmt/format.h>

#include <cstring>
#include <span>

#include "engine/base/json_scan.h"
#include "engine/base/parallel.h"
#include "engine/compute/nested/json_column.h"
#include "engine/compute/nested/nested.h"

namespace sorvan::nested {

namespace {

// Nesting the quick path follows; deeper text goes to json::find_path.
constexpr int kQuickPathDepth = 32;

// The end of the string literal whose opening quote is p[i]: the position
// past its closing quote, or 0 when it holds a byte the quick path leaves to
// the full reader (a backslash, a control byte, a byte >= 0x80) or runs off
// the text. Eight bytes at a time: each test marks the high bit of the bytes
// it matches, and the lowest marked byte is exact.
[[gnu::always_inline]] inline std::size_t quick_string_end(const unsigned char* p, std::size_t n, std::size_t i) {
  ++i;
  constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    const uint64_t hit = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w) & high;
    if (hit) {
      i += static_cast<std::size_t>(__builtin_ctzll(hit) >> 3);
      return p[i] == '"' ? i + 1 : 0;
    }
    i += 8;
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '"') return i + 1;
    if (c == '\\' || c < 0x20 || c >= 0x80) return 0;
  }
  return 0;
}

// Four bytes of the text as one word, to compare with a literal's.
[[gnu::always_inline]] inline uint32_t quick_word4(const void* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Whether the key bytes at `a` equal `b` (both n bytes): keys are short, so
// a byte loop beats a library call.
[[gnu::always_inline]] inline bool quick_same(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (std::size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// json::find_path for the texts most columns hold: no blanks between tokens,
// strings of printable ASCII without escapes, integers of at most 18 digits,
// nesting of at most kQuickPathDepth. Such a text is judged here with the
// result find_path gives; for any other text (an invalid one included) it
// returns false without an answer, and find_path reads the text in full.
bool quick_find_path(std::string_view text, std::span<const std::string_view> path, json::Slice& found, bool& have) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t want = path.size();
  have = false;
  unsigned char closer[kQuickPathDepth + 1];
  int depth = 0;
  std::size_t on = 0;     // open objects on the path: those at depths 1..on
  bool enter = want > 0;  // the next value, if an object, lies on the path
  bool mark = want == 0;  // the next value is the one sought
  int target_depth = -1;  // while the sought value is read, the depth it began at
  std::size_t target = 0, i = 0;

value:
  if (i >= n) return false;
  if (mark) {
    mark = false;
    target = i;
    target_depth = depth;
  }
  switch (p[i]) {
    case '{':
    case '[': {
      const bool is_object = p[i] == '{';
      if (depth >= kQuickPathDepth) return false;
      closer[++depth] = is_object ? '}' : ']';
      ++i;
      if (is_object && enter) on = static_cast<std::size_t>(depth);
      enter = false;
      if (i < n && p[i] == closer[depth]) {
        ++i;
        goto closed;
      }
      if (is_object) goto key;
      goto value;
    }
    case '"':
      i = quick_string_end(p, n, i);
      if (i == 0) return false;
      break;
    case 't':
      if (n - i < 4 || quick_word4(p + i) != quick_word4("true")) return false;
      i += 4;
      break;
    case 'f':
      if (n - i < 5 || quick_word4(p + i + 1) != quick_word4("alse")) return false;
      i += 5;
      break;
    case 'n':
      if (n - i < 4 || quick_word4(p + i) != quick_word4("null")) return false;
      i += 4;
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      if (p[i] == '-') ++i;
      const std::size_t digits = i;
      if (i >= n) return false;
      if (p[i] == '0') {
        ++i;
      } else if (p[i] >= '1' && p[i] <= '9') {
        while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
      } else {
        return false;
      }
      // Fractions, exponents and long integers need their range judged.
      if (i - digits > 18 || (i < n && (p[i] == '.' || p[i] == 'e' || p[i] == 'E'))) return false;
      break;
    }
    default: return false;
  }
  enter = false;

ended:  // a value ends at i, inside the containers open at `depth`
  if (target_depth == depth) {
    found.text = text.substr(target, i - target);
    found.escaped = false;
    have = true;
    target_depth = -1;
  }
  if (depth == 0) {
    if (i != n) return false;
    goto done;
  }
  if (i >= n) return false;
  if (p[i] == ',') {
    ++i;
    if (closer[depth] == '}') goto key;
    goto value;
  }
  if (p[i] != closer[depth]) return false;
  ++i;

closed:  // the container at `depth` has just closed
  if (on == static_cast<std::size_t>(depth)) --on;
  --depth;
  goto ended;

key:  // a member's key comes next
  if (i >= n || p[i] != '"') return false;
  {
    const std::size_t k = i;
    i = quick_string_end(p, n, i);
    if (i == 0 || i >= n || p[i] != ':') return false;
    const std::size_t end = i++;
    if (on == static_cast<std::size_t>(depth) && on > 0) {
      const std::string_view name(text.data() + k + 1, end - k - 2), seek = path[on - 1];
      if (name.size() == seek.size() && quick_same(name.data(), seek.data(), name.size())) {
        // A later member of the same name replaces what an earlier one gave.
        have = false;
        if (on == want) mark = true;
        else enter = true;
      }
    }
    goto value;
  }

done:
  if (have) {
    if (found.text[0] == '"') {
      found.kind = json::Kind::String;
      found.plain = true;
    } else {
      json::Scanner s(found.text);
      s.value(found);
    }
  }
  return true;
}

}  // namespace

Result<Frame> json_extract(const Frame& frame, std::string_view column, std::string_view path) {
  SV_ASSIGN(const std::size_t index, json_column_index(frame, column));
  std::vector<std::string_view> segments;
  for (std::size_t at = 0;;) {
    const std::size_t dot = path.find('.', at);
    segments.push_back(path.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  const TextCells cells = TextCells::of(frame, index);
  const uint64_t n = cells.rows();
  const std::size_t chunks = static_cast<std::size_t>((n + kChunkRows - 1) / kChunkRows);
  std::vector<TextChunk> built(chunks);
  parallel_each(chunks, [&](std::size_t k) {
    TextChunk& out = built[k];
    const uint64_t b = k * kChunkRows, e = std::min(n, b + kChunkRows);
    out.ends.reserve(e - b);
    cells.each(b, e, [&](uint64_t, std::string_view text, bool valid) {
      if (!valid) return out.push_null();
      json::Slice found;
      bool have = false;
      bool whole = quick_find_path(text, segments, found, have);
      if (!whole) {
        found = json::Slice();
        whole = json::find_path(text, segments, found, have);
      }
      if (!whole || !have || found.kind == json::Kind::Null) return out.push_null();
      // A string without escapes is its content (append_element's first case).
      if (found.kind == json::Kind::String && found.plain) out.bytes.append(found.text.data() + 1, found.text.size() - 2);
      else json::append_element(out.bytes, found);
      out.end_row();
    });
  });
  Result<Column> joined = join_text_chunks(built);
  if (!joined) return joined.take_error();
  std::string name = fmt::format("{}_{}", column, path);
  for (std::size_t i = column.size() + 1; i < name.size(); ++i)
    if (name[i] == '.') name[i] = '_';
  std::vector<Column> cols;
  cols.push_back(std::move(joined).value());
  return frame_from_block(make_block({std::move(name)}, std::move(cols)));
}

}  // namespace sorvan::nested
