#include "engine/contracts/contract.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "engine/base/calendar.h"
#include "engine/base/json.h"
#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/contracts/quarantine.h"
#include "engine/frame/schema.h"
#include "engine/render/cells.h"

namespace sorvan {

// ---------------------------------------------------------------- contract text

namespace {

// A rule key whose value is not of the type the rule needs would test
// nothing: the contract is refused, naming the column and the rule.
Error rule_error(std::string_view column, std::string_view key, std::string_view needs, const json::Value& got) {
  return make_error(ErrorKind::InvalidInput, fmt::format("Column '{}': rule '{}' must be {}, got {}", column, key,
                                                         needs, json::describe(got)));
}

// A length bound: a whole number of 0 or more (3 and 3.0 alike).
Result<uint64_t> read_length(std::string_view column, std::string_view key, const json::Value& x) {
  constexpr std::string_view kNeeds = "a whole number of 0 or more";
  if (!x.is_number()) return rule_error(column, key, kNeeds, x);
  if (x.is_integer) {
    if (!x.fits_u64) return rule_error(column, key, kNeeds, x);
    return x.uint_value;
  }
  // 2^64 and above, fractions, negatives, NaN: no length.
  if (!(x.number >= 0 && x.number < 18446744073709551616.0) || std::floor(x.number) != x.number)
    return rule_error(column, key, kNeeds, x);
  return static_cast<uint64_t>(x.number);
}

Result<ColumnRule> read_rule(std::string_view column, const json::Value& v) {
  ColumnRule r;
  if (!v.is_object())
    return make_error(ErrorKind::InvalidInput, fmt::format("Column '{}': the rules must be an object, got {}", column,
                                                           json::describe(v)));
  if (const json::Value* x = v.get("nullable")) {
    if (!x->is_bool()) return rule_error(column, "nullable", "a boolean", *x);
    r.nullable = x->boolean;
  }
  if (const json::Value* x = v.get("min")) {
    if (!x->is_number()) return rule_error(column, "min", "a number", *x);
    r.min = x->number;
  }
  if (const json::Value* x = v.get("max")) {
    if (!x->is_number()) return rule_error(column, "max", "a number", *x);
    r.max = x->number;
  }
  if (const json::Value* x = v.get("min_length")) {
    SV_ASSIGN(uint64_t n, read_length(column, "min_length", *x));
    r.min_length = n;
  }
  if (const json::Value* x = v.get("max_length")) {
    SV_ASSIGN(uint64_t n, read_length(column, "max_length", *x));
    r.max_length = n;
  }
  if (const json::Value* x = v.get("allowed_values")) {
    if (!x->is_array()) return rule_error(column, "allowed_values", "an array of strings", *x);
    r.allowed_values.emplace();
    for (const json::Value& item : x->items) {
      if (!item.is_string()) return rule_error(column, "allowed_values", "an array of strings", item);
      r.allowed_values->push_back(item.text);
    }
  }
  return r;
}

}  // namespace

Result<DataContract> parse_data_contract(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return make_error(ErrorKind::InvalidInput, "Contract JSON parse error: " + root.error());
  DataContract c;
  const json::Value* source = root->is_object() ? root->get("source") : nullptr;
  if (source && source->is_string()) c.source = source->text;
  const json::Value* columns = root->is_object() ? root->get("columns") : nullptr;
  if (!columns) return make_error(ErrorKind::InvalidInput, "Contract missing 'columns' key");
  if (!columns->is_object()) return make_error(ErrorKind::InvalidInput, "'columns' must be an object");
  // A name given twice keeps its last rule (each is checked).
  for (std::size_t i = 0; i < columns->keys.size(); ++i) {
    SV_ASSIGN(ColumnRule rule, read_rule(columns->keys[i], columns->items[i]));
    c.rules[columns->keys[i]] = std::move(rule);
  }
  return c;
}

// ---------------------------------------------------------------- validation

namespace {

// Rows per range of the parallel scan and gather.
constexpr uint64_t kRangeRows = uint64_t{1} << 16;

enum class Fault : uint8_t {
  None,
  Null,        // a NULL (or NaN, or missing slot) where nullable is false
  EmptyText,   // an empty, broken or non-UTF-8 text where nullable is false
  Below,       // value < min
  Above,       // value > max
  Short,       // length < min_length
  Long,        // length > max_length
  NotAllowed,  // text outside allowed_values
};

struct Failure {
  uint32_t rule;  // index into the block's bound rules
  Fault fault;
  uint64_t row;   // row in the block
};

enum class Kind : uint8_t { Integer, Float, Decimal, Boolean, Text };

Kind kind_of(ColumnType t) {
  switch (t.tag) {
    case TypeTag::Float64: return Kind::Float;
    case TypeTag::Decimal: return Kind::Decimal;
    case TypeTag::Boolean: return Kind::Boolean;
    case TypeTag::Utf8:
    case TypeTag::Json: return Kind::Text;
    default: return Kind::Integer;
  }
}

// The least integer not below d and the greatest not above it, clamped to a
// range wider than int64 so that a bound beyond int64 still compares exactly.
__int128 ceil_wide(double d) {
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (d <= -kLimit) return -(static_cast<__int128>(1) << 64);
  if (d >= kLimit) return static_cast<__int128>(1) << 64;
  return static_cast<__int128>(std::ceil(d));
}
__int128 floor_wide(double d) {
  constexpr double kLimit = 18446744073709551616.0;
  if (d <= -kLimit) return -(static_cast<__int128>(1) << 64);
  if (d >= kLimit) return static_cast<__int128>(1) << 64;
  return static_cast<__int128>(std::floor(d));
}

// One rule bound to one column of a block, with its bounds in the column's terms.
struct BoundRule {
  std::size_t column = 0;
  const ColumnRule* rule = nullptr;
  Kind kind = Kind::Integer;
  bool nullable = true;
  // Integer kinds: a present value fails below lo or above hi (exact).
  __int128 lo = 0, hi = 0;
  // Float and Decimal: against the bounds as doubles (absent: infinities).
  double dmin = 0, dmax = 0;
  double divisor = 1;  // Decimal: 10^scale
  // Text.
  uint64_t min_len = 0, max_len = UINT64_MAX;
  bool has_allowed = false;
  // Short lists are searched in order (cheaper than hashing every text);
  // long ones through the set.
  std::vector<std::string_view> allowed_list;
  std::unordered_set<std::string_view> allowed;
  bool is_allowed(std::string_view s) const {
    if (allowed_list.size() <= kShortList) {
      for (std::string_view a : allowed_list)
        if (a.size() == s.size() && std::memcmp(a.data(), s.data(), s.size()) == 0) return true;
      return false;
    }
    return allowed.count(s) != 0;
  }
  static constexpr std::size_t kShortList = 16;
  bool tests_text = false;  // some key beyond nullable=true applies
};

// Binds the rule to column `index`; false when no cell of it can fail.
bool bind_rule(const ColumnRule& rule, const Column& c, std::size_t index, BoundRule& b) {
  b.column = index;
  b.rule = &rule;
  b.kind = kind_of(c.dtype);
  b.nullable = rule.nullable;
  const double inf = std::numeric_limits<double>::infinity();
  switch (b.kind) {
    case Kind::Boolean: return !rule.nullable;
    case Kind::Integer:
      b.lo = rule.min ? ceil_wide(*rule.min) : -(static_cast<__int128>(1) << 64);
      b.hi = rule.max ? floor_wide(*rule.max) : static_cast<__int128>(1) << 64;
      return !rule.nullable || rule.min || rule.max;
    case Kind::Float:
    case Kind::Decimal:
      b.dmin = rule.min ? *rule.min : -inf;
      b.dmax = rule.max ? *rule.max : inf;
      if (b.kind == Kind::Decimal) b.divisor = power_of_ten(c.dtype.scale);
      return !rule.nullable || rule.min || rule.max;
    case Kind::Text:
      b.min_len = rule.min_length.value_or(0);
      b.max_len = rule.max_length.value_or(UINT64_MAX);
      if (rule.allowed_values) {
        b.has_allowed = true;
        for (const std::string& s : *rule.allowed_values) b.allowed_list.push_back(s);
        if (b.allowed_list.size() > BoundRule::kShortList) b.allowed.insert(b.allowed_list.begin(), b.allowed_list.end());
      }
      b.tests_text = rule.min_length || rule.max_length || b.has_allowed;
      return !rule.nullable || b.tests_text;
  }
  return false;
}

inline bool is_null(const Column& c, uint64_t row) { return c.validity && !c.is_valid(row); }

inline Fault missing(const BoundRule& b) { return b.nullable ? Fault::None : Fault::Null; }

inline Fault test_integer(const BoundRule& b, int64_t v) {
  if (v < b.lo) return Fault::Below;
  if (v > b.hi) return Fault::Above;
  return Fault::None;
}
inline Fault test_float(const BoundRule& b, double v) {
  if (std::isnan(v)) return missing(b);
  if (v < b.dmin) return Fault::Below;
  if (v > b.dmax) return Fault::Above;
  return Fault::None;
}
inline Fault test_decimal(const BoundRule& b, int64_t unscaled) {
  return test_float(b, static_cast<double>(unscaled) / b.divisor);
}
// A text already known to be present, well formed and UTF-8.
inline Fault test_text(const BoundRule& b, std::string_view s) {
  if (s.empty()) return b.nullable ? Fault::None : Fault::EmptyText;
  if (s.size() < b.min_len) return Fault::Short;
  if (s.size() > b.max_len) return Fault::Long;
  if (b.has_allowed && !b.is_allowed(s)) return Fault::NotAllowed;
  return Fault::None;
}

// The text of a cell, or nullopt when the cell has none (no offsets, offsets
// out of order or past the data).
std::optional<std::string_view> cell_text(const Column& c, uint64_t row) {
  if (!c.offsets || c.offsets->size() < 2 || row > c.offsets->size() - 2) return std::nullopt;
  const uint32_t a = (*c.offsets)[row], e = (*c.offsets)[row + 1];
  if (e < a || e > c.data.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(c.data.data()) + a, e - a);
}

// Any cell, any state: the slow path, and the meaning the fast paths keep.
Fault test_cell(const BoundRule& b, const Column& c, uint64_t row) {
  if (is_null(c, row)) return missing(b);
  switch (b.kind) {
    case Kind::Boolean: return row < c.data.size() ? Fault::None : missing(b);
    case Kind::Integer:
      return row < c.data.size() / 8 ? test_integer(b, c.value_at<int64_t>(row)) : missing(b);
    case Kind::Float: return row < c.data.size() / 8 ? test_float(b, c.value_at<double>(row)) : missing(b);
    case Kind::Decimal:
      return row < c.data.size() / 8 ? test_decimal(b, c.value_at<int64_t>(row)) : missing(b);
    case Kind::Text: {
      auto s = cell_text(c, row);
      if (!s || !utf8_valid(reinterpret_cast<const uint8_t*>(s->data()), s->size()))
        return b.nullable ? Fault::None : Fault::EmptyText;
      return test_text(b, *s);
    }
  }
  return Fault::None;
}

// Tests rows [begin, end) that still pass; a failing row stops passing and
// its failure is noted.
template <class Test>
inline void scan(uint8_t* pass, uint64_t begin, uint64_t end, uint32_t k, std::vector<Failure>& out, Test&& test) {
  for (uint64_t i = begin; i < end; ++i) {
    if (!pass[i]) continue;
    const Fault f = test(i);
    if (f != Fault::None) [[unlikely]] {
      pass[i] = 0;
      out.push_back({k, f, i});
    }
  }
}

// Offsets of rows [begin, end) present, in order and inside the data.
bool offsets_sound(const Column& c, uint64_t begin, uint64_t end) {
  if (!c.offsets || c.offsets->size() < end + 1) return false;
  const uint32_t* o = c.offsets->data();
  uint32_t prev = o[begin];
  for (uint64_t i = begin + 1; i <= end; ++i) {
    if (o[i] < prev) return false;
    prev = o[i];
  }
  return prev <= c.data.size();
}

// Every cell of rows [begin, end) is valid UTF-8 (sound offsets assumed): the
// whole range is, and no inner cell boundary splits a sequence.
bool range_utf8(const Column& c, uint64_t begin, uint64_t end) {
  const uint32_t* o = c.offsets->data();
  const uint8_t* d = c.data.data();
  if (!utf8_valid(d + o[begin], o[end] - o[begin])) return false;
  for (uint64_t i = begin + 1; i < end; ++i)
    if (o[i] < o[end] && (d[o[i]] & 0xC0) == 0x80) return false;
  return true;
}

void scan_range(const BoundRule& b, uint32_t k, const Column& c, uint8_t* pass, uint64_t begin, uint64_t end,
                std::vector<Failure>& out) {
  const bool fixed_whole = c.data.size() / (b.kind == Kind::Boolean ? 1 : 8) >= end;
  const bool plain = !c.validity && fixed_whole;
  switch (b.kind) {
    case Kind::Boolean:
      // Only a NULL can fail, and only when nullable is false.
      if (!plain) scan(pass, begin, end, k, out, [&](uint64_t i) { return test_cell(b, c, i); });
      return;
    case Kind::Integer:
      if (plain) {
        const uint8_t* d = c.data.data();
        scan(pass, begin, end, k, out, [&](uint64_t i) {
          int64_t v;
          std::memcpy(&v, d + i * 8, 8);
          return test_integer(b, v);
        });
        return;
      }
      break;
    case Kind::Float:
      if (plain) {
        const uint8_t* d = c.data.data();
        scan(pass, begin, end, k, out, [&](uint64_t i) {
          double v;
          std::memcpy(&v, d + i * 8, 8);
          return test_float(b, v);
        });
        return;
      }
      break;
    case Kind::Decimal:
      if (plain) {
        const uint8_t* d = c.data.data();
        scan(pass, begin, end, k, out, [&](uint64_t i) {
          int64_t v;
          std::memcpy(&v, d + i * 8, 8);
          return test_decimal(b, v);
        });
        return;
      }
      break;
    case Kind::Text:
      if (!c.validity && offsets_sound(c, begin, end) && range_utf8(c, begin, end)) {
        const uint32_t* o = c.offsets->data();
        const char* d = reinterpret_cast<const char*>(c.data.data());
        if (!b.tests_text) {
          // nullable=false alone: only empty texts fail.
          scan(pass, begin, end, k, out,
               [&](uint64_t i) { return o[i + 1] == o[i] ? Fault::EmptyText : Fault::None; });
        } else {
          scan(pass, begin, end, k, out,
               [&](uint64_t i) { return test_text(b, std::string_view(d + o[i], o[i + 1] - o[i])); });
        }
        return;
      }
      break;
  }
  scan(pass, begin, end, k, out, [&](uint64_t i) { return test_cell(b, c, i); });
}

// ---------------------------------------------------------------- records

// "12" for integer kinds; the truncated bound for their messages.
std::string integer_bound_text(double bound) {
  double t = std::trunc(bound);
  if (t == 0) t = 0;  // no "-0"
  std::string s;
  append_plain_double(s, t);
  return s;
}

std::string plain(double d) {
  std::string s;
  append_plain_double(s, d);
  return s;
}

std::string allowed_list_text(const std::vector<std::string>& values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    json::write_string(s, values[i]);
  }
  s += "]";
  return s;
}

// The record of a failure: the cell as text and the message.
QuarantineRecord make_record(const BoundRule& b, const Column& c, const std::string& name, uint64_t row,
                             Fault fault, const std::string& source, uint64_t base) {
  QuarantineRecord r;
  r.source_id = source;
  r.row_index = base + row;
  const ColumnRule& rule = *b.rule;
  const bool null = is_null(c, row);
  switch (b.kind) {
    case Kind::Boolean:
    case Kind::Integer:
    case Kind::Float:
    case Kind::Decimal: {
      const bool present = !null && row < c.data.size() / (b.kind == Kind::Boolean ? 1 : 8);
      std::string value = "null";
      if (present) {
        if (b.kind == Kind::Integer) value = fmt::format("{}", c.value_at<int64_t>(row));
        else if (b.kind == Kind::Decimal) value = format_decimal(c.value_at<int64_t>(row), c.dtype.scale);
        else if (b.kind == Kind::Float && !std::isnan(c.value_at<double>(row))) value = plain(c.value_at<double>(row));
        else if (b.kind == Kind::Boolean) value = c.data[row] ? "true" : "false";
      }
      r.raw_content = value;
      const auto bound = [&](double d) { return b.kind == Kind::Integer ? integer_bound_text(d) : plain(d); };
      if (fault == Fault::Below) r.reason = fmt::format("Column '{}': {} < min({})", name, value, bound(*rule.min));
      else if (fault == Fault::Above) r.reason = fmt::format("Column '{}': {} > max({})", name, value, bound(*rule.max));
      else r.reason = fmt::format("Column '{}': null value violates nullable=false", name);
      return r;
    }
    case Kind::Text: {
      std::string_view text;
      if (!null) {
        auto s = cell_text(c, row);
        if (s && utf8_valid(reinterpret_cast<const uint8_t*>(s->data()), s->size())) text = *s;
      }
      r.raw_content = null ? std::string("null") : fmt::format("\"{}\"", text);
      switch (fault) {
        case Fault::Short:
          r.reason = fmt::format("Column '{}': length {} < min_length({})", name, text.size(), *rule.min_length);
          break;
        case Fault::Long:
          r.reason = fmt::format("Column '{}': length {} > max_length({})", name, text.size(), *rule.max_length);
          break;
        case Fault::NotAllowed:
          r.reason = fmt::format("Column '{}': '{}' not in allowed_values {}", name, text,
                                 allowed_list_text(*rule.allowed_values));
          break;
        default: r.reason = fmt::format("Column '{}': empty/null string violates nullable=false", name); break;
      }
      return r;
    }
  }
  return r;
}

// ---------------------------------------------------------------- passing rows

// memcpy that takes empty ranges of buffers never allocated (null pointers).
inline void copy_bytes(void* dst, const void* src, std::size_t n) {
  if (n) std::memcpy(dst, src, n);
}

struct RangeState {
  std::vector<Failure> failures;  // by rule, then row
  uint64_t passing = 0;
  uint64_t out_row = 0;  // first output row of the range
};

// Column `c` restricted to the passing rows; NULLs kept, a missing slot or
// broken text becomes NULL. A validity buffer is made only where the input
// has one or a cell cannot be read, and dropped when no kept row is NULL.
Column gather_column(const Column& c, uint64_t rows, const uint8_t* pass, const std::vector<RangeState>& ranges,
                     uint64_t passing) {
  Column out(c.dtype);
  out.len = passing;
  const std::size_t nranges = ranges.size();
  const auto range_end = [&](std::size_t r) { return std::min<uint64_t>(rows, (r + 1) * kRangeRows); };
  std::atomic<bool> any_null{false};
  ByteBuffer validity;
  if (c.dtype.is_variable()) {
    // Bytes per range first, then the texts at their offsets.
    std::vector<uint64_t> bytes(nranges + 1, 0);
    std::vector<uint8_t> sound(nranges, 0);
    parallel_each(nranges, [&](std::size_t r) {
      const uint64_t b = r * kRangeRows, e = range_end(r);
      uint64_t n = 0;
      sound[r] = offsets_sound(c, b, e);
      if (sound[r]) {
        const uint32_t* o = c.offsets->data();
        if (ranges[r].passing == e - b) n = o[e] - o[b];
        else
          for (uint64_t i = b; i < e; ++i) n += pass[i] ? o[i + 1] - o[i] : 0;
      } else {
        for (uint64_t i = b; i < e; ++i)
          if (pass[i])
            if (auto s = cell_text(c, i)) n += s->size();
      }
      bytes[r + 1] = n;
    });
    for (std::size_t r = 0; r < nranges; ++r) bytes[r + 1] += bytes[r];
    const bool track = c.validity || std::find(sound.begin(), sound.end(), 0) != sound.end();
    if (track) validity.resize(passing);
    out.data.resize(bytes[nranges]);
    out.offsets.emplace(passing + 1);
    (*out.offsets)[0] = 0;
    parallel_each(nranges, [&](std::size_t r) {
      const uint64_t b = r * kRangeRows, e = range_end(r);
      uint64_t at = bytes[r];
      uint64_t o = ranges[r].out_row;
      uint32_t* offs = out.offsets->data();
      if (sound[r] && !track) {
        const uint32_t* in = c.offsets->data();
        const uint8_t* d = c.data.data();
        if (ranges[r].passing == e - b) {
          copy_bytes(out.data.data() + at, d + in[b], in[e] - in[b]);
          const int64_t shift = static_cast<int64_t>(at) - static_cast<int64_t>(in[b]);
          for (uint64_t i = b; i < e; ++i) offs[++o] = static_cast<uint32_t>(in[i + 1] + shift);
          return;
        }
        for (uint64_t i = b; i < e; ++i) {
          if (!pass[i]) continue;
          const uint32_t len = in[i + 1] - in[i];
          copy_bytes(out.data.data() + at, d + in[i], len);
          at += len;
          offs[++o] = static_cast<uint32_t>(at);
        }
        return;
      }
      bool nulls = false;
      for (uint64_t i = b; i < e; ++i) {
        if (!pass[i]) continue;
        auto s = cell_text(c, i);
        if (s) {
          copy_bytes(out.data.data() + at, s->data(), s->size());
          at += s->size();
        }
        const bool valid = s && c.is_valid(i);
        validity[o] = valid;
        nulls |= !valid;
        offs[++o] = static_cast<uint32_t>(at);
      }
      if (nulls) any_null = true;
    });
  } else {
    const uint64_t w = c.dtype.is_boolean() ? 1 : 8;
    const uint64_t slots = c.data.size() / w;
    const bool track = c.validity || slots < rows;
    if (track) validity.resize(passing);
    out.data.resize(passing * w);
    parallel_each(nranges, [&](std::size_t r) {
      const uint64_t b = r * kRangeRows, e = range_end(r);
      uint8_t* dst = out.data.data() + ranges[r].out_row * w;
      uint8_t* vdst = track ? validity.data() + ranges[r].out_row : nullptr;
      bool nulls = false;
      if (ranges[r].passing == e - b && e <= slots) {
        copy_bytes(dst, c.data.data() + b * w, (e - b) * w);
        if (track) {
          if (c.validity && c.validity->size() >= e) {
            const uint8_t* v = c.validity->data();
            uint8_t all = 1;
            for (uint64_t i = b; i < e; ++i) {
              const uint8_t x = v[i] != 0;
              vdst[i - b] = x;
              all &= x;
            }
            nulls = !all;
          } else {
            for (uint64_t i = b; i < e; ++i) nulls |= !(vdst[i - b] = c.is_valid(i));
          }
        }
      } else if (!track) {
        const uint8_t* src = c.data.data();
        if (w == 8) {
          for (uint64_t i = b; i < e; ++i)
            if (pass[i]) {
              std::memcpy(dst, src + i * 8, 8);
              dst += 8;
            }
        } else {
          for (uint64_t i = b; i < e; ++i)
            if (pass[i]) *dst++ = src[i];
        }
      } else {
        for (uint64_t i = b; i < e; ++i) {
          if (!pass[i]) continue;
          const bool slot = i < slots;
          if (slot) std::memcpy(dst, c.data.data() + i * w, w);
          else std::memset(dst, 0, w);
          dst += w;
          const bool valid = slot && c.is_valid(i);
          *vdst++ = valid;
          nulls |= !valid;
        }
      }
      if (nulls) any_null = true;
    });
  }
  if (any_null) out.validity = std::move(validity);
  return out;
}

}  // namespace

Result<Frame> validate_contract(const Frame& frame, const DataContract& contract) {
  // Every block's rules and scan state; the scans of all blocks, then the
  // gathers of all (block, column) pairs run as one parallel pass each, so a
  // frame of many small blocks keeps every core busy.
  struct BlockState {
    std::vector<BoundRule> rules;
    std::size_t ncols = 0, nranges = 0, first_range = 0;
    ByteBuffer pass;
    std::vector<RangeState> ranges;
    uint64_t passing = 0, rejected = 0;
    Block out;
  };
  const std::size_t nblocks = frame.blocks.size();
  std::vector<BlockState> state(nblocks);
  std::vector<std::pair<std::size_t, std::size_t>> range_tasks;  // (block, range)
  for (std::size_t bi = 0; bi < nblocks; ++bi) {
    const Block& block = frame.blocks[bi];
    BlockState& bs = state[bi];
    bs.ncols = std::min(block.columns.size(), block.column_names.size());
    // The rules of this block's columns, looked up once per column.
    if (!contract.rules.empty()) {
      for (std::size_t i = 0; i < bs.ncols; ++i) {
        auto it = contract.rules.find(block.column_names[i]);
        if (it == contract.rules.end()) continue;
        BoundRule b;
        if (bind_rule(it->second, block.columns[i], i, b)) bs.rules.push_back(std::move(b));
      }
    }
    bs.nranges = static_cast<std::size_t>((block.rows + kRangeRows - 1) / kRangeRows);
    bs.pass.resize(block.rows);
    bs.ranges.resize(bs.nranges);
    for (std::size_t r = 0; r < bs.nranges; ++r) range_tasks.emplace_back(bi, r);
  }
  parallel_each(range_tasks.size(), [&](std::size_t t) {
    const auto [bi, r] = range_tasks[t];
    const Block& block = frame.blocks[bi];
    BlockState& bs = state[bi];
    const uint64_t b = r * kRangeRows, e = std::min(block.rows, b + kRangeRows);
    std::memset(bs.pass.data() + b, 1, e - b);
    RangeState& st = bs.ranges[r];
    for (std::size_t k = 0; k < bs.rules.size(); ++k)
      scan_range(bs.rules[k], static_cast<uint32_t>(k), block.columns[bs.rules[k].column], bs.pass.data(), b, e,
                 st.failures);
    st.passing = (e - b) - st.failures.size();
  });
  std::vector<std::pair<std::size_t, std::size_t>> gather_tasks;  // (block, column)
  for (std::size_t bi = 0; bi < nblocks; ++bi) {
    BlockState& bs = state[bi];
    for (RangeState& st : bs.ranges) {
      st.out_row = bs.passing;
      bs.passing += st.passing;
      bs.rejected += st.failures.size();
    }
    if (bs.passing) {
      bs.out.column_names = frame.blocks[bi].column_names;
      bs.out.column_names.resize(bs.ncols);
      bs.out.columns.resize(bs.ncols);
      bs.out.rows = bs.passing;
      for (std::size_t i = 0; i < bs.ncols; ++i) gather_tasks.emplace_back(bi, i);
    }
  }
  parallel_each(gather_tasks.size(), [&](std::size_t t) {
    const auto [bi, i] = gather_tasks[t];
    BlockState& bs = state[bi];
    const Block& block = frame.blocks[bi];
    bs.out.columns[i] = gather_column(block.columns[i], block.rows, bs.pass.data(), bs.ranges, bs.passing);
  });

  Frame result = empty_frame();
  uint64_t base = 0;
  for (std::size_t bi = 0; bi < nblocks; ++bi) {
    const Block& block = frame.blocks[bi];
    BlockState& bs = state[bi];
    // Records column by column, within a column in row order; only as many
    // are built as the quarantine can still keep.
    if (bs.rejected) {
      const std::size_t room = quarantine_room();
      std::vector<QuarantineRecord> records;
      records.reserve(std::min<uint64_t>(room, bs.rejected));
      std::vector<std::size_t> cursor(bs.nranges, 0);
      for (std::size_t k = 0; k < bs.rules.size() && records.size() < room; ++k) {
        const BoundRule& rb = bs.rules[k];
        for (std::size_t r = 0; r < bs.nranges && records.size() < room; ++r) {
          const auto& fs = bs.ranges[r].failures;
          for (std::size_t& j = cursor[r]; j < fs.size() && fs[j].rule == k && records.size() < room; ++j)
            records.push_back(make_record(rb, block.columns[rb.column], block.column_names[rb.column], fs[j].row,
                                          fs[j].fault, contract.source, base));
        }
      }
      record_violations(records, bs.rejected);
    }
    if (bs.passing) SV_TRY(add_block(result, std::move(bs.out)));
    base += block.rows;
  }
  return result;
}

}  // namespace sorvan
