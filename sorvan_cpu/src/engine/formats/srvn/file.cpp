/*
 * Locates and parses the SRVN footer at the end of a file's bytes, then builds an SrvnFile over
 * either a read-only mapping it owns or bytes a caller lends. find_srvn_footer scans backwards for
 * the footer magic and passes each candidate to parse_srvn_footer in Whole mode. open_srvn_bytes
 * copies the parsed footer into the SrvnFile, and open_srvn_file also moves the MappedFile into
 * it, so the bytes stay mapped as long as that value lives. srvn_release_bytes lets the system
 * drop whole pages of that owned mapping, and srvn_schema_json renders the footer's names and type
 * codes.
 */
#include "engine/formats/srvn/file.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/frame/schema.h"
#include "engine/io/file_util.h"

namespace sorvan {

// ---------------------------------------------------------------- footer

Result<ParsedFooter> parse_srvn_footer(const uint8_t* b, uint64_t length, uint64_t n, FooterRead mode) {
  // The footer header is 16 bytes: the magic at n, the total row count at n + 4 and the column
  // count at n + 12. Testing n > length first keeps length - n from wrapping.
  if (n > length || length - n < 16) return make_error("Footer corrupted");
  const bool whole = mode == FooterRead::Whole;
  ParsedFooter f;
  f.footer_offset = n;
  f.total_rows = load_le64(b + n + 4);
  const uint32_t count = load_le32(b + n + 12);
  uint64_t p = n + 16;
  // Each entry takes at least 3 bytes.
  if (whole && count > (length - p) / 3)
    return make_error(fmt::format("Footer corrupted: {} columns cannot fit in {} bytes", count, length - p));
  // Capping the reservation at what the remaining bytes could hold stops a bogus count in Prefix
  // mode from allocating room for entries that cannot exist.
  f.columns.reserve(std::min<uint64_t>(count, (length - p) / 3));
  for (uint32_t i = 0; i < count; ++i) {
    // An entry is a 2-byte name length k, then k name bytes, then one type-code byte. The first
    // test keeps the subtraction from wrapping. Example: with 5 bytes left and k = 3, the entry
    // needs 2 + 3 + 1 = 6 bytes, so it runs past the end.
    if (length - p < 2 || length - p - 2 < uint64_t(load_le16(b + p)) + 1) {
      if (!whole) break;
      return make_error(fmt::format("Footer corrupted: entry {} runs past the end", i));
    }
    uint16_t k = load_le16(b + p);
    p += 2;
    FooterColumn c;
    c.name_valid = utf8_valid(b + p, k);
    std::string_view raw(reinterpret_cast<const char*>(b + p), k);
    // In Whole mode a name that is not UTF-8 is left empty, and name_valid = false tells it apart
    // from a stored empty name.
    if (c.name_valid) c.name.assign(raw);
    else if (!whole) c.name = utf8_lossy(raw);
    p += k;
    c.type_code = b[p++];
    f.columns.push_back(std::move(c));
  }
  if (whole && p != length)
    return make_error(fmt::format("Footer corrupted: {} bytes follow the footer", length - p));
  return f;
}

Result<ParsedFooter> find_srvn_footer(const uint8_t* bytes, uint64_t length) {
  if (length <= 15) return make_error("File too small");
  // The footer is the last "SNR0" that starts a footer ending exactly at the
  // end of the file; an earlier match may sit inside a column name.
  std::optional<Error> first_error;
  // memrchr searches the first n bytes, so n = length - 3 admits a match at length - 4, the last
  // place the four magic bytes fit. Each round sets n to the match, so the next search looks only
  // before it. Example: length 100 tries offsets 96 and below.
  uint64_t n = length - 4 + 1;
  while (n > 0) {
    const void* hit = ::memrchr(bytes, 'S', n);
    if (!hit) break;
    uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - bytes);
    n = at;
    if (std::memcmp(bytes + at, "SNR0", 4) != 0) continue;
    auto parsed = parse_srvn_footer(bytes, length, at);
    if (parsed.ok()) return parsed;
    // Only the first error met is kept, which is the error of the candidate nearest the end of the
    // file.
    if (!first_error) first_error = parsed.take_error();
  }
  if (first_error) return std::move(*first_error);
  return make_error("Footer SNR0 not found (Invalid format)");
}

Result<SrvnFile> open_srvn_bytes(const uint8_t* bytes, uint64_t length) {
  SV_ASSIGN(ParsedFooter parsed, find_srvn_footer(bytes, length));
  SrvnFile f;
  f.columns = std::move(parsed.columns);
  f.total_rows = parsed.total_rows;
  f.footer_offset = parsed.footer_offset;
  // The SrvnFile only points at the caller's bytes and leaves map empty, so those bytes must
  // outlive it.
  f.mapping = bytes;
  f.length = length;
  return f;
}

Result<SrvnFile> open_srvn_file(const std::string& path) {
  SV_ASSIGN(MappedFile map, MappedFile::open(path));
  SV_ASSIGN(SrvnFile f, open_srvn_bytes(map.data(), map.size()));
  // f.mapping was taken from map.data(), so the mapping is stored in the file to keep those bytes
  // mapped for as long as the file lives.
  f.map = std::move(map);
  return f;
}

void srvn_release_bytes(const SrvnFile& f, const uint8_t* p, uint64_t n) {
  const uint8_t* base = f.map.data();
  // Returns without effect when the file has no mapping of its own (map.data() is null) or when p
  // lies outside it. n is then clipped so the range ends inside the mapping.
  if (!base || !p || p < base || p - base > static_cast<std::ptrdiff_t>(f.map.size())) return;
  n = std::min<uint64_t>(n, f.map.size() - static_cast<uint64_t>(p - base));
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // b rounds p up to a page boundary and e rounds p + n down to one, so partial pages at either
  // end stay mapped. Example with 4096-byte pages: p at address 5000 with n = 10000 gives b = 8192
  // and e = 12288, which is one page.
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

// ---------------------------------------------------------------- text forms

std::string srvn_schema_json(const SrvnFile& f) {
  std::vector<std::pair<std::string, uint8_t>> cols;
  cols.reserve(f.columns.size());
  for (const auto& c : f.columns) cols.emplace_back(c.name, c.type_code);
  return schema_to_json(cols);
}

}  // namespace sorvan
