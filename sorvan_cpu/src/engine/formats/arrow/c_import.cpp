/*
 * Imports data handed over through the Arrow C data interface into an engine frame. import_field
 * walks the ArrowSchema recursively into Field and DataType values. It names every type and gives
 * engine ids to the few layouts the engine can read. check_array validates the array tree against
 * that type before any values are copied. ingest_arrow_array copies each readable column into
 * engine buffers, splitting large copies across the thread pool. ingest_c_data runs these steps in
 * order and takes over the array's release callback. A struct root becomes one column per child;
 * any other root becomes one column named "data".
 */
#include "engine/formats/arrow/c_import.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/base/huge_pages.h"

namespace sorvan::arrow {

namespace {

// Nested types deeper than this are refused (a hostile schema could
// otherwise exhaust the stack).
constexpr int kMaxDepth = 64;
// Slots an array may address (offset + length); keeps every byte count of
// the layouts far from overflow.
constexpr int64_t kMaxSlots = int64_t{1} << 48;

// Every schema failure carries the same prefix and the InvalidInput kind.
Error schema_error(std::string what) { return make_error(ErrorKind::InvalidInput, "Invalid Arrow Schema: " + what); }

// Any letter other than the four units returns null, which callers use as the test for a valid
// unit.
const char* time_unit(char c) {
  switch (c) {
    case 's': return "Second";
    case 'm': return "Millisecond";
    case 'u': return "Microsecond";
    case 'n': return "Nanosecond";
  }
  return nullptr;
}

// Fixed-layout types by format string: (format, name, id, buffers).
struct Primitive {
  std::string_view format;
  std::string_view name;
  TypeId id;
};
// Formats are matched whole. Only Boolean, Int64, Float64, Utf8, LargeUtf8 and Date32 get ids the
// engine reads; the other entries are named so messages can print them, and are marked Other.
constexpr Primitive kPrimitives[] = {
    {"n", "Null", TypeId::Other},          {"b", "Boolean", TypeId::Boolean},
    {"c", "Int8", TypeId::Other},          {"C", "UInt8", TypeId::Other},
    {"s", "Int16", TypeId::Other},         {"S", "UInt16", TypeId::Other},
    {"i", "Int32", TypeId::Other},         {"I", "UInt32", TypeId::Other},
    {"l", "Int64", TypeId::Int64},         {"L", "UInt64", TypeId::Other},
    {"e", "Float16", TypeId::Other},       {"f", "Float32", TypeId::Other},
    {"g", "Float64", TypeId::Float64},     {"z", "Binary", TypeId::Other},
    {"Z", "LargeBinary", TypeId::Other},   {"u", "Utf8", TypeId::Utf8},
    {"U", "LargeUtf8", TypeId::LargeUtf8}, {"vz", "BinaryView", TypeId::Other},
    {"vu", "Utf8View", TypeId::Other},     {"tdD", "Date32", TypeId::Date32},
    {"tdm", "Date64", TypeId::Other},      {"tts", "Time32(Second)", TypeId::Other},
    {"ttm", "Time32(Millisecond)", TypeId::Other}, {"ttu", "Time64(Microsecond)", TypeId::Other},
    {"ttn", "Time64(Nanosecond)", TypeId::Other},  {"tiM", "Interval(YearMonth)", TypeId::Other},
    {"tiD", "Interval(DayTime)", TypeId::Other},   {"tin", "Interval(MonthDayNano)", TypeId::Other},
};

bool all_digits(std::string_view s) {
  // Empty text is not all digits, so a format like "w:" with nothing after it is rejected.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Declared ahead because children and dictionaries recurse back into it.
Result<Field> import_field(const ArrowSchema& s, int depth);

// The children of a nested schema, each read as a field.
Result<std::vector<Field>> import_children(const ArrowSchema& s, int depth) {
  std::vector<Field> out;
  // The reservation is capped at 1,024, so a huge n_children cannot force a big allocation before
  // any child pointer is checked.
  out.reserve(static_cast<std::size_t>(std::min<int64_t>(s.n_children, 1024)));
  for (int64_t i = 0; i < s.n_children; ++i) {
    if (!s.children[i]) return schema_error(fmt::format("child {} is a null pointer", i));
    // Each child is one level deeper, which is how kMaxDepth bounds the recursion.
    SV_ASSIGN(Field f, import_field(*s.children[i], depth + 1));
    out.push_back(std::move(f));
  }
  return out;
}

// The type of a format string with its children already read.
Result<DataType> type_of(std::string_view fmt_text, std::vector<Field> children) {
  DataType t;
  const auto nchildren = static_cast<int64_t>(children.size());
  // Returns an error naming the format when the number of children read differs from what the
  // format requires.
  auto want_children = [&](int64_t n) -> Status {
    if (nchildren != n)
      return schema_error(fmt::format("format '{}' needs {} children, the schema has {}", fmt_text, n, nchildren));
    return ok_status();
  };
  for (const Primitive& p : kPrimitives)
    if (fmt_text == p.format) {
      SV_TRY(want_children(0));
      t.id = p.id;
      t.name = std::string(p.name);
      return t;
    }
  const std::string_view f = fmt_text;
  // Timestamps are "ts" plus a unit, a colon and an optional zone. For example, "tsu:UTC" gives
  // Timestamp(Microsecond, Some("UTC")) with the TimestampMicro id. Other units are named but
  // marked Other.
  if (f.size() >= 3 && f.substr(0, 2) == "ts" && time_unit(f[2]) && (f.size() == 3 || f[3] == ':')) {
    SV_TRY(want_children(0));
    // A unit letter with no colon, such as "tsu", is refused.
    if (f.size() == 3) return schema_error(fmt::format("timestamp format '{}' lacks its ':'", f));
    std::string_view tz = f.substr(4);
    t.name = tz.empty() ? fmt::format("Timestamp({}, None)", time_unit(f[2]))
                        : fmt::format("Timestamp({}, Some(\"{}\"))", time_unit(f[2]), tz);
    t.id = f[2] == 'u' ? TypeId::TimestampMicro : TypeId::Other;
    return t;
  }
  if (f.size() == 3 && f.substr(0, 2) == "tD" && time_unit(f[2])) {
    SV_TRY(want_children(0));
    t.name = fmt::format("Duration({})", time_unit(f[2]));
    return t;
  }
  // Decimals take the form "d:precision,scale[,width]". Precision is at most 3 digits, and scale
  // is at most 3 digits with an optional minus. Width is 32, 64, 128 or 256, with 128 assumed when
  // absent. For example, "d:10,2" gives Decimal128(10, 2).
  if (f.size() > 2 && f.substr(0, 2) == "d:") {
    SV_TRY(want_children(0));
    std::string_view rest = f.substr(2);
    std::vector<std::string_view> parts;
    // Splits on every comma and keeps empty pieces, so "d:10,,2" has an empty scale and fails.
    for (std::size_t s = 0;;) {
      std::size_t c = rest.find(',', s);
      parts.push_back(rest.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s));
      if (c == std::string_view::npos) break;
      s = c + 1;
    }
    bool ok = parts.size() >= 2 && parts.size() <= 3 && all_digits(parts[0]) && parts[0].size() <= 3;
    std::string_view scale = ok ? parts[1] : std::string_view();
    if (ok && !scale.empty() && scale[0] == '-') scale.remove_prefix(1);
    ok = ok && all_digits(scale) && scale.size() <= 3;
    std::string_view width = parts.size() == 3 ? parts[2] : "128";
    if (!ok || (width != "32" && width != "64" && width != "128" && width != "256"))
      return schema_error(fmt::format("malformed decimal format '{}'", f));
    t.name = fmt::format("Decimal{}({}, {})", width, parts[0], parts[1]);
    return t;
  }
  if (f.size() > 2 && f.substr(0, 2) == "w:") {
    SV_TRY(want_children(0));
    // The length limit allows at most 10 digits after "w:".
    if (!all_digits(f.substr(2)) || f.size() > 12) return schema_error(fmt::format("malformed format '{}'", f));
    t.name = fmt::format("FixedSizeBinary({})", f.substr(2));
    return t;
  }
  auto first_child = [&]() { return children.empty() ? std::string() : children[0].type.name; };
  if (f == "+l" || f == "+L" || f == "+vl" || f == "+vL") {
    SV_TRY(want_children(1));
    const char* kind = f == "+l" ? "List" : f == "+L" ? "LargeList" : f == "+vl" ? "ListView" : "LargeListView";
    t.name = fmt::format("{}({})", kind, first_child());
  } else if (f.size() > 3 && f.substr(0, 3) == "+w:") {
    SV_TRY(want_children(1));
    // As with "w:", at most 10 digits may follow "+w:".
    if (!all_digits(f.substr(3)) || f.size() > 13) return schema_error(fmt::format("malformed format '{}'", f));
    t.name = fmt::format("FixedSizeList({}, {})", first_child(), f.substr(3));
  } else if (f == "+m") {
    SV_TRY(want_children(1));
    t.name = fmt::format("Map({})", first_child());
  } else if (f == "+r") {
    SV_TRY(want_children(2));
    // Both children exist here, since want_children(2) succeeded.
    t.name = fmt::format("RunEndEncoded({}, {})", children[0].type.name, children[1].type.name);
  } else if (f.size() >= 4 && (f.substr(0, 4) == "+ud:" || f.substr(0, 4) == "+us:")) {
    // Union formats skip the child-count check, and the type ids after the colon are not parsed.
    t.name = fmt::format("Union({})", f[2] == 'd' ? "Dense" : "Sparse");
  } else if (f == "+s") {
    // Struct is the only nested type given an engine id. Its name lists each child as "name:
    // type".
    t.id = TypeId::Struct;
    std::string name = "Struct(";
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i) name += ", ";
      name += fmt::format("{}: {}", children[i].name, children[i].type.name);
    }
    t.name = name + ")";
  } else {
    return schema_error(fmt::format("unknown format string '{}'", f));
  }
  t.n_children = nchildren;
  // Children are kept only for structs; other nested types keep just their count, plus the child's
  // type inside their name.
  if (t.id == TypeId::Struct) t.children = std::move(children);
  return t;
}

Result<Field> import_field(const ArrowSchema& s, int depth) {
  // The check comes first, so a too-deep schema is refused before any of its pointers are read.
  if (depth > kMaxDepth) return schema_error(fmt::format("types nested deeper than {} levels", kMaxDepth));
  // A null release callback marks a schema already released, so none of its other fields are read.
  if (!s.release) return schema_error("the schema has been released");
  if (!s.format) return schema_error("the format string is a null pointer");
  if (s.n_children < 0) return schema_error(fmt::format("negative child count {}", s.n_children));
  if (s.n_children > 0 && !s.children) return schema_error("the children are a null pointer");
  const std::string_view format(s.format);
  if (format.size() > 4096) return schema_error("the format string is longer than 4096 bytes");
  Field out;
  // The name is optional; a null name leaves the field's name empty.
  if (s.name) out.name = s.name;
  // Children are read before the type, because type_of builds nested names from theirs.
  SV_ASSIGN(std::vector<Field> children, import_children(s, depth));
  SV_ASSIGN(out.type, type_of(format, std::move(children)));
  // With a dictionary, the format describes the indices and must be an integer code, while the
  // value type comes from the dictionary schema. The result is marked Other, so dictionary arrays
  // are checked but refused at ingestion.
  if (s.dictionary) {
    SV_ASSIGN(Field values, import_field(*s.dictionary, depth + 1));
    static constexpr std::string_view kIndexTypes[] = {"c", "C", "s", "S", "i", "I", "l", "L"};
    if (std::find(std::begin(kIndexTypes), std::end(kIndexTypes), format) == std::end(kIndexTypes))
      return schema_error(fmt::format("dictionary index type '{}' is not an integer type", format));
    out.type.name = fmt::format("Dictionary({}, {})", out.type.name, values.type.name);
    out.type.id = TypeId::Other;
    out.type.dictionary = true;
  }
  return out;
}

// Buffers of the layouts the engine reads: validity + values, or validity +
// offsets + data; a struct has its validity only.
int64_t expected_buffers(TypeId id) {
  // Other yields -1, but check_rows returns before asking for an Other type's count.
  switch (id) {
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return 3;
    case TypeId::Struct: return 1;
    case TypeId::Other: return -1;
    default: return 2;
  }
}

// The checks every array passes, whatever its type.
Status check_common(const DataType& type, const ArrowArray& a) {
  if (a.length < 0) return make_error(fmt::format("negative length {}", a.length));
  if (a.offset < 0) return make_error(fmt::format("negative offset {}", a.offset));
  // The tests run in this order so offset + length is never computed. Once length is at most
  // kMaxSlots, kMaxSlots - length cannot underflow.
  if (a.length > kMaxSlots || a.offset > kMaxSlots - a.length)
    return make_error(fmt::format("offset {} and length {} address more than 2^48 slots", a.offset, a.length));
  // -1 is allowed, meaning the null count is unknown.
  if (a.null_count < -1) return make_error(fmt::format("invalid null count {}", a.null_count));
  if (a.null_count > a.length)
    return make_error(fmt::format("null count {} above the length {}", a.null_count, a.length));
  if (a.n_buffers < 0) return make_error(fmt::format("negative buffer count {}", a.n_buffers));
  if (a.n_buffers > 0 && !a.buffers) return make_error("the buffer list is a null pointer");
  // The array's child count must equal the schema's, so later child indexing by schema position
  // stays in range.
  if (a.n_children != type.n_children)
    return make_error(fmt::format("{} has {} children, the schema gives {}", type.name, a.n_children, type.n_children));
  if (a.n_children > 0 && !a.children) return make_error("the child list is a null pointer");
  for (int64_t i = 0; i < a.n_children; ++i)
    if (!a.children[i]) return make_error(fmt::format("child {} is a null pointer", i));
  // Dictionary presence must agree in both directions between schema and array.
  if (type.dictionary != (a.dictionary != nullptr))
    return make_error(type.dictionary ? "the dictionary array is missing" : "an array without a dictionary type has one");
  return ok_status();
}

// Rows of `a` read are [a.offset + start, a.offset + start + length).
template <class Off>
Status check_offsets(const ArrowArray& a, int64_t start, int64_t length) {
  // Reads length + 1 offsets from first on. The caller has already checked that these rows lie
  // inside the array and that the offsets buffer exists.
  const auto* off = static_cast<const Off*>(a.buffers[1]);
  const int64_t first = a.offset + start;
  // Only the first offset's sign is tested; since offsets never decrease, every later one is at
  // least as large.
  if (off[first] < 0) return make_error(fmt::format("negative text offset {}", static_cast<int64_t>(off[first])));
  for (int64_t i = first; i < first + length; ++i)
    if (off[i + 1] < off[i])
      return make_error(fmt::format("text offsets decrease at row {} ({} after {})", i - a.offset,
                                    static_cast<int64_t>(off[i + 1]), static_cast<int64_t>(off[i])));
  // The span must fit the engine's 32-bit offsets, since the copy rebases it to start at 0.
  const int64_t bytes = static_cast<int64_t>(off[first + length]) - static_cast<int64_t>(off[first]);
  if (bytes > int64_t{UINT32_MAX}) return make_error(fmt::format("text of {} bytes passes the 4 GiB of a column", bytes));
  // The data buffer is required only when the rows actually address some bytes.
  if (bytes > 0 && !a.buffers[2]) return make_error("the text data buffer is missing");
  return ok_status();
}

// Checks the rows [start, start + length) of an array the engine will read.
Status check_rows(const DataType& type, const ArrowArray& a, int64_t start, int64_t length) {
  SV_TRY(check_common(type, a));
  // Other-typed arrays, dictionaries included, pass with the common checks only; conversion
  // refuses them.
  if (type.id == TypeId::Other) return ok_status();  // refused when converted
  // The test is written as a subtraction so start + length cannot overflow.
  if (start > a.length || length > a.length - start)
    return make_error(fmt::format("{} array of length {} is shorter than the {} rows of its parent", type.name,
                                  a.length, start + length));
  const int64_t want = expected_buffers(type.id);
  if (a.n_buffers != want)
    return make_error(fmt::format("{} array has {} buffers, its layout has {}", type.name, a.n_buffers, want));
  // A positive null count needs a bitmap. A count of -1 or 0 may come without one.
  if (a.null_count > 0 && !a.buffers[0])
    return make_error(fmt::format("null count {} without a validity buffer", a.null_count));
  if (type.id == TypeId::Struct) {
    for (std::size_t i = 0; i < type.children.size(); ++i) {
      // The parent's offset plus start becomes the child's start, and the child's own offset
      // applies on top of it inside the child's checks.
      auto st = check_rows(type.children[i].type, *a.children[i], a.offset + start, length);
      if (!st) return make_error(fmt::format("child {} ('{}'): {}", i, type.children[i].name, st.error()));
    }
    return ok_status();
  }
  // An empty range reads no values, so a null value buffer is accepted for it.
  if (length == 0) return ok_status();
  if (!a.buffers[1]) return make_error(fmt::format("{} array without its value buffer", type.name));
  if (type.id == TypeId::Utf8) return check_offsets<int32_t>(a, start, length);
  if (type.id == TypeId::LargeUtf8) return check_offsets<int64_t>(a, start, length);
  return ok_status();
}

// Rows (or bytes) per task when one column is split across the pool.
constexpr std::size_t kImportGrain = std::size_t{1} << 17;

// body(begin, end) over [0, n) in parallel ranges.
template <class Body>
void in_ranges(int64_t n, Body&& body) {
  // Each task gets at most kImportGrain (131,072) rows or bytes, so small columns run as a single
  // task.
  parallel_for(static_cast<std::size_t>(n), kImportGrain,
               [&](std::size_t b, std::size_t e) { body(static_cast<int64_t>(b), static_cast<int64_t>(e)); });
}

// A buffer of n elements about to be written in full: large ones are backed
// by huge pages, so that first touch costs fewer page faults.
template <class T>
T* sized(Buffer<T>& b, std::size_t n) {
  // The buffer is resized before the advice, so the advice covers exactly the n elements about to
  // be written.
  b.resize(n);
  advise_huge_pages(b.data(), n * sizeof(T));
  return b.data();
}

// n bytes copied in parallel ranges.
void copy_bytes(uint8_t* dst, const uint8_t* src, int64_t n) {
  in_ranges(n, [&](int64_t b, int64_t e) { std::memcpy(dst + b, src + b, static_cast<std::size_t>(e - b)); });
}

// Bits are numbered least significant first within each byte, so bit 10 is bit 2 of byte 1.
inline bool bit_at(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

// Bits [first, first + n) as one byte each.
void unpack_bits(const uint8_t* bits, int64_t first, int64_t n, uint8_t* out) {
  int64_t i = 0;
  // Leading bits up to a byte boundary, then whole bytes.
  for (; i < n && ((first + i) & 7) != 0; ++i) out[i] = bit_at(bits, first + i);
  for (; i + 8 <= n; i += 8) {
    const uint8_t b = bits[(first + i) >> 3];
    for (int k = 0; k < 8; ++k) out[i + k] = (b >> k) & 1;
  }
  for (; i < n; ++i) out[i] = bit_at(bits, first + i);
}

// The column's validity: the array's bitmap and the parent's, or nothing when
// no row is NULL.
std::optional<ByteBuffer> validity_of(const ArrowArray& a, int64_t first, int64_t n, const ByteBuffer* parent) {
  // A null count of -1 (unknown) counts as possibly having NULLs, so the bitmap is read.
  const auto* bits = a.n_buffers > 0 ? static_cast<const uint8_t*>(a.buffers[0]) : nullptr;
  const bool own = bits && a.null_count != 0;
  // No bitmap of its own and no parent means every row is valid; nothing is allocated.
  if (!own && !parent) return std::nullopt;
  ByteBuffer v;
  uint8_t* out = sized(v, static_cast<std::size_t>(n));
  in_ranges(n, [&](int64_t b, int64_t e) {
    if (own) unpack_bits(bits, first + b, e - b, out + b);
    else std::fill(out + b, out + e, uint8_t{1});
    // A row is valid only when both its own bit and the parent struct's row are valid.
    if (parent)
      for (int64_t i = b; i < e; ++i) out[i] &= (*parent)[i];
  });
  // An all-ones result is dropped, so a column with no NULL row carries no validity at all.
  if (std::find(v.begin(), v.end(), uint8_t{0}) == v.end()) return std::nullopt;
  return v;
}

template <class Off>
void copy_text(const ArrowArray& a, int64_t first, int64_t n, Column& col) {
  const auto* off = static_cast<const Off*>(a.buffers[1]);
  // Offsets are rebased to start at 0. For example, offsets 100, 103, 107 become 0, 3, 7, and
  // bytes 100 to 106 are copied.
  const int64_t base = off[first];
  const auto bytes = static_cast<std::size_t>(off[first + n] - base);
  // n rows need n + 1 offsets, the last one marking the end of the final string.
  uint32_t* o = sized(col.offsets.emplace(), static_cast<std::size_t>(n) + 1);
  in_ranges(n + 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) o[i] = static_cast<uint32_t>(off[first + i] - base);
  });
  sized(col.data, bytes);
  // The copy is skipped for zero bytes, where the data buffer may be null.
  if (bytes) copy_bytes(col.data.data(), static_cast<const uint8_t*>(a.buffers[2]) + base, static_cast<int64_t>(bytes));
}

}  // namespace

Result<Field> import_schema(const ArrowSchema& schema) { return import_field(schema, 0); }

Status check_array(const DataType& type, const ArrowArray& array) {
  if (!array.release) return make_error("the array has been released");
  return check_rows(type, array, 0, array.length);
}

Result<Column> ingest_arrow_array(const DataType& type, const ArrowArray& a, int64_t start, int64_t n,
                                  const ByteBuffer* parent_validity) {
  // first is the absolute slot in the array's buffers: the array's own offset plus the requested
  // start.
  const int64_t first = a.offset + start;
  Column col;
  col.len = static_cast<uint64_t>(n);
  const auto rows = static_cast<std::size_t>(n);
  switch (type.id) {
    case TypeId::Boolean:
      col.dtype = ColumnType::boolean();
      sized(col.data, rows);
      // Each bit becomes one byte, 0 or 1, matching the engine's boolean layout.
      in_ranges(n, [&](int64_t b, int64_t e) {
        unpack_bits(static_cast<const uint8_t*>(a.buffers[1]), first + b, e - b, col.data.data() + b);
      });
      break;
    case TypeId::Int64:
    case TypeId::Float64:
    case TypeId::TimestampMicro:
      col.dtype = type.id == TypeId::Int64     ? ColumnType::int64()
                  : type.id == TypeId::Float64 ? ColumnType::float64()
                                               : ColumnType::timestamp();
      sized(col.data, rows * 8);
      // 8-byte values are copied as raw bytes, starting first * 8 bytes into the value buffer.
      if (n) copy_bytes(col.data.data(), static_cast<const uint8_t*>(a.buffers[1]) + first * 8, n * 8);
      break;
    case TypeId::Date32: {
      col.dtype = ColumnType::date();
      sized(col.data, rows * 8);
      // The source pointer is formed only when there are rows, since the value buffer may be null
      // for an empty range.
      const auto* src = n ? static_cast<const int32_t*>(a.buffers[1]) + first : nullptr;
      int64_t* dst = col.values<int64_t>();
      in_ranges(n, [&](int64_t b, int64_t e) {
        // Each 32-bit day count is widened to 64 bits, keeping its sign.
        for (int64_t i = b; i < e; ++i) dst[i] = src[i];
      });
      break;
    }
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      col.dtype = ColumnType::utf8();
      // An empty text column still gets one 0 offset, the n + 1 rule for zero rows.
      if (n == 0) col.offsets.emplace(std::size_t{1}, uint32_t{0});
      else if (type.id == TypeId::Utf8) copy_text<int32_t>(a, first, n, col);
      else copy_text<int64_t>(a, first, n, col);
      break;
    case TypeId::Struct:
    case TypeId::Other:
      // A nested struct or an unreadable type is refused here, after check_rows has already passed
      // it.
      return make_error(ErrorKind::Unsupported, "Unsupported Arrow Type for ingestion: " + type.name);
  }
  // Validity is attached last and combines the array's own bitmap with the parent's.
  col.validity = validity_of(a, first, n, parent_validity);
  return col;
}

namespace {

// The engine's copy of a moved array, released exactly once.
class OwnedArray {
 public:
  // The struct is copied and release is cleared on the caller's copy, which marks it as moved.
  // Only this copy's destructor will call release.
  explicit OwnedArray(ArrowArray& from) : a_(from) { from.release = nullptr; }
  ~OwnedArray() {
    if (a_.release) a_.release(&a_);
  }
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  const ArrowArray& get() const { return a_; }

 private:
  ArrowArray a_;
};

Result<Block> convert(const Field& root, const ArrowArray& a) {
  Block block;
  block.rows = static_cast<uint64_t>(a.length);
  // A non-struct root becomes a single column called "data".
  if (root.type.id != TypeId::Struct) {
    SV_ASSIGN(Column c, ingest_arrow_array(root.type, a, 0, a.length));
    block.column_names.push_back("data");
    block.columns.push_back(std::move(c));
    return block;
  }
  // A NULL struct row is NULL in every column.
  std::optional<ByteBuffer> rows_valid = validity_of(a, a.offset, a.length, nullptr);
  const std::size_t n = root.type.children.size();
  // Every slot starts as an error, so a slot a task never filled could not pass as a column.
  std::vector<Result<Column>> cols(n, make_error("not converted"));
  for (std::size_t i = 0; i < n; ++i)  // the first unsupported child, in order
    if (root.type.children[i].type.id == TypeId::Other || root.type.children[i].type.id == TypeId::Struct)
      return make_error(ErrorKind::Unsupported,
                        "Unsupported Arrow Type for ingestion: " + root.type.children[i].type.name);
  // Each child is converted on its own task and writes only its own slot.
  parallel_each(n, [&](std::size_t i) {
    cols[i] = ingest_arrow_array(root.type.children[i].type, *a.children[i], a.offset, a.length,
                                 rows_valid ? &*rows_valid : nullptr);
  });
  // The first failing child in column order is reported, whatever order the tasks finished in.
  for (std::size_t i = 0; i < n; ++i) {
    if (!cols[i]) return cols[i].take_error();
    block.column_names.push_back(root.type.children[i].name);
    block.columns.push_back(std::move(cols[i]).value());
  }
  return block;
}

}  // namespace

Result<Frame> ingest_c_data(ArrowArray& array, const ArrowSchema& schema) {
  auto root = import_schema(schema);
  // Schema problems are reported before the array is touched, so on this path the caller still
  // owns the array.
  if (!root) return make_error(ErrorKind::InvalidInput, "Arrow Schema Import Failed: " + root.error());
  if (!array.release) return make_error(ErrorKind::InvalidInput, "Arrow Array Import Failed: the array has been released");
  // From here on, the array is released when this function returns, whether it succeeds or fails.
  OwnedArray owned(array);
  auto checked = check_array(root->type, owned.get());
  // Layout failures get the Corrupt kind, unlike the InvalidInput kind of schema failures.
  if (!checked) return make_error(ErrorKind::Corrupt, "Arrow Array Import Failed: " + checked.error());
  SV_ASSIGN(Block block, convert(*root, owned.get()));
  Frame frame = empty_frame();
  // The converted block is added to an empty frame, which becomes the result.
  SV_TRY(add_block(frame, std::move(block)));
  return frame;
}

}  // namespace sorvan::arrow
