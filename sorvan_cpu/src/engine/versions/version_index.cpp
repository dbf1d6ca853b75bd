/*
 * Names version files, and reads and writes the JSON index of a store's versions.
 * version_file_name builds "v", the zero-padded sequence, "_", a filtered tag and ".bin".
 * is_version_file_name accepts that shape, and read_entry requires it of every entry's file.
 * Parsing uses the JSON library: members fetches each required key exactly once, and every read
 * failure is reported as Corrupt. Writing emits fixed indentation by hand, using the keys parsing
 * requires.
 */
#include "engine/versions/version_index.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <iterator>
#include <optional>

#include "engine/base/json.h"

namespace sorvan {

namespace {

// A Unicode letter or number (the Alphabetic property, or a number category).
bool is_alphanumeric(UChar32 c) {
  // On the ASCII path, c | 0x20 folds uppercase onto lowercase, so 'A' (0x41) tests as 'a' (0x61).
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  // Digits of any script, letter numbers and other numbers count alongside Alphabetic code points.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The tag limit counts code points, not bytes.
constexpr int32_t kTagChars = 40;

}  // namespace

std::string version_file_name(uint64_t seq, std::string_view tag) {
  // The sequence is padded to at least four digits, so 7 gives "v0007_" and 12345 gives "v12345_".
  std::string out = fmt::format("v{:04}_", seq);
  const auto* s = reinterpret_cast<const uint8_t*>(tag.data());
  // The length is clamped because U8_NEXT indexes with int32_t.
  const int32_t n = static_cast<int32_t>(std::min<std::size_t>(tag.size(), INT32_MAX));
  int32_t i = 0;
  for (int32_t chars = 0; i < n && chars < kTagChars; ++chars) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT steps past one code point, or past an ill-formed sequence with c negative.
    U8_NEXT(s, i, n, c);
    // Kept characters copy their own bytes, and anything else becomes one '_': "a b/é" gives
    // "a_b_é".
    if (c >= 0 && (c == '-' || is_alphanumeric(c))) out.append(tag.substr(start, i - start));
    else out.push_back('_');
  }
  out += ".bin";
  return out;
}

bool is_version_file_name(std::string_view name) {
  // "v0_.bin", with an empty tag, is the shortest name accepted, matching what an empty tag
  // produces.
  if (name.size() < 7 || name[0] != 'v' || !name.ends_with(".bin")) return false;
  std::size_t i = 1;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  // Any count of digits of at least one is accepted. The '_' always precedes ".bin", so the tag
  // length below cannot wrap.
  if (i == 1 || i >= name.size() || name[i] != '_') return false;
  const std::string_view tag = name.substr(i + 1, name.size() - 4 - (i + 1));
  const auto* s = reinterpret_cast<const uint8_t*>(tag.data());
  const int32_t n = static_cast<int32_t>(std::min<std::size_t>(tag.size(), INT32_MAX));
  int32_t k = 0, chars = 0;
  while (k < n) {
    UChar32 c;
    U8_NEXT(s, k, n, c);
    // '_' is accepted because version_file_name writes it for replaced characters.
    if (c < 0 || !(c == '-' || c == '_' || is_alphanumeric(c))) return false;
    if (++chars > kTagChars) return false;
  }
  // The result is false when the tag was clamped to INT32_MAX bytes.
  return static_cast<std::size_t>(n) == tag.size();
}

std::string store_name(std::string_view dir) {
  std::string_view d = dir;
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  const std::size_t slash = d.rfind('/');
  std::string_view last = slash == std::string_view::npos ? d : d.substr(slash + 1);
  // "/", "", "." or a path ending in ".." is returned unchanged.
  if (last.empty() || last == "." || last == "..") return std::string(dir);
  return std::string(last);
}

// ---------------------------------------------------------------- reading

namespace {

// The members of one JSON object picked by key, each at most once.
template <std::size_t N>
Result<std::array<const json::Value*, N>> members(const json::Value& v, const std::array<const char*, N>& keys,
                                                  std::string_view what) {
  // Errors are placed at the value's end offset.
  if (!v.is_object())
    return make_error(ErrorKind::Corrupt,
                      json::at(fmt::format("invalid type: {}, expected struct {}", json::describe(v), what), v.end));
  std::array<const json::Value*, N> found{};
  // Unlisted keys are ignored, and a listed key seen twice fails at the second occurrence.
  for (std::size_t m = 0; m < v.keys.size(); ++m)
    for (std::size_t k = 0; k < N; ++k)
      if (v.keys[m] == keys[k]) {
        if (found[k])
          return make_error(ErrorKind::Corrupt, json::at(fmt::format("duplicate field `{}`", keys[k]), v.items[m].end));
        found[k] = &v.items[m];
      }
  // Every key is required, and the first one missing in list order is reported.
  for (std::size_t k = 0; k < N; ++k)
    if (!found[k]) return make_error(ErrorKind::Corrupt, json::at(fmt::format("missing field `{}`", keys[k]), v.end));
  return found;
}

Error corrupt(Error e) {
  // The message and position are kept; only the kind changes to Corrupt.
  e.kind = ErrorKind::Corrupt;
  return e;
}

Result<uint64_t> read_u64(const json::Value& v) {
  auto r = json::read_unsigned(v, UINT64_MAX, "u64");
  if (!r) return corrupt(r.take_error());
  return *r;
}
Result<uint32_t> read_u32(const json::Value& v) {
  auto r = json::read_unsigned(v, UINT32_MAX, "u32");
  if (!r) return corrupt(r.take_error());
  // read_unsigned caps the value at UINT32_MAX, so the cast keeps it whole.
  return static_cast<uint32_t>(*r);
}
Result<std::string> read_text(const json::Value& v) {
  auto r = json::read_string(v, "a string");
  if (!r) return corrupt(r.take_error());
  return std::move(r).value();
}

Result<VersionEntry> read_entry(const json::Value& v) {
  SV_ASSIGN(auto m, members<7>(v, {"seq", "tag", "created_at", "rows", "columns", "file", "size_bytes"},
                               "VersionEntry"));
  VersionEntry e;
  SV_ASSIGN(e.seq, read_u64(*m[0]));
  SV_ASSIGN(e.tag, read_text(*m[1]));
  SV_ASSIGN(e.created_at, read_text(*m[2]));
  SV_ASSIGN(e.rows, read_u64(*m[3]));
  SV_ASSIGN(e.columns, read_u32(*m[4]));
  SV_ASSIGN(e.file, read_text(*m[5]));
  SV_ASSIGN(e.size_bytes, read_u64(*m[6]));
  // The store only ever names its own files; anything else could reach
  // outside the data directory.
  if (!is_version_file_name(e.file))
    return make_error(ErrorKind::Corrupt,
                      json::at(fmt::format("invalid value: {}, expected a version file name", json::describe(*m[5])),
                               m[5]->end));
  return e;
}

}  // namespace

Result<VersionIndex> parse_version_index(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return corrupt(root.take_error());
  // The four top-level keys are each required exactly once; other keys are ignored.
  SV_ASSIGN(auto m, members<4>(*root, {"store", "max_versions", "next_seq", "versions"}, "VersionIndex"));
  VersionIndex index;
  SV_ASSIGN(index.store, read_text(*m[0]));
  SV_ASSIGN(index.max_versions, read_u32(*m[1]));
  SV_ASSIGN(index.next_seq, read_u64(*m[2]));
  const json::Value& versions = *m[3];
  if (!versions.is_array())
    return make_error(ErrorKind::Corrupt,
                      json::at(fmt::format("invalid type: {}, expected a sequence", json::describe(versions)),
                               versions.end));
  index.versions.reserve(versions.items.size());
  for (const json::Value& item : versions.items) {
    // The first bad entry ends the parse.
    SV_ASSIGN(VersionEntry e, read_entry(item));
    index.versions.push_back(std::move(e));
  }
  return index;
}

// ---------------------------------------------------------------- writing

namespace {

void append_entries(std::string& out, const std::vector<VersionEntry>& versions, std::string_view indent) {
  // An empty list prints as "[]" on the key's line.
  if (versions.empty()) {
    out += "[]";
    return;
  }
  out += "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const VersionEntry& e = versions[i];
    // Each entry starts on its own line, with commas between entries; braces indent by indent plus
    // two spaces and fields by indent plus four.
    out += i ? ",\n" : "\n";
    const auto line = [&](std::string_view key) {
      out += indent;
      out += "    \"";
      out += key;
      out += "\": ";
    };
    out += indent;
    out += "  {\n";
    line("seq");
    fmt::format_to(std::back_inserter(out), "{},\n", e.seq);
    line("tag");
    json::write_string(out, e.tag);
    out += ",\n";
    line("created_at");
    json::write_string(out, e.created_at);
    out += ",\n";
    line("rows");
    fmt::format_to(std::back_inserter(out), "{},\n", e.rows);
    line("columns");
    fmt::format_to(std::back_inserter(out), "{},\n", e.columns);
    line("file");
    json::write_string(out, e.file);
    out += ",\n";
    line("size_bytes");
    // The last field has no trailing comma.
    fmt::format_to(std::back_inserter(out), "{}\n", e.size_bytes);
    out += indent;
    out += "  }";
  }
  out += "\n";
  out += indent;
  out += "]";
}

}  // namespace

// The top level indents by two spaces, and the entries nest under that indent.
std::string version_index_json(const VersionIndex& index) {
  std::string out = "{\n  \"store\": ";
  json::write_string(out, index.store);
  fmt::format_to(std::back_inserter(out), ",\n  \"max_versions\": {},\n  \"next_seq\": {},\n  \"versions\": ",
                 index.max_versions, index.next_seq);
  append_entries(out, index.versions, "  ");
  out += "\n}";
  return out;
}

// The result is a bare array with no outer indent, such as "[]" or entries opening at column two.
std::string version_entries_json(const std::vector<VersionEntry>& versions) {
  std::string out;
  append_entries(out, versions, "");
  return out;
}

}  // namespace sorvan
