// Opening an SRVN file: the mapping (or bytes a caller lends), the footer
// found and parsed, and the footer's schema text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/io/mapped_file.h"

namespace sorvan {

struct FooterColumn {
  std::string name;   // empty when the stored name is not valid UTF-8
  uint8_t type_code;  // stored unchanged
  bool name_valid = true;  // false when the stored name was not valid UTF-8
};

// An opened file: its footer and its bytes (a read-only mapping the file
// owns, or bytes the caller keeps alive).
struct SrvnFile {
  std::vector<FooterColumn> columns;
  uint64_t total_rows = 0;
  uint64_t footer_offset = 0;  // position of the footer magic = end of the row groups
  const uint8_t* mapping = nullptr;
  uint64_t length = 0;
  // Empty for borrowed bytes. When it keeps the file's descriptor, the
  // row-group structure and staged chunks are read through that descriptor.
  MappedFile map;
};

struct ParsedFooter {
  std::vector<FooterColumn> columns;
  uint64_t total_rows = 0;
  uint64_t footer_offset = 0;
};

// Maps the file and finds its footer.
Result<SrvnFile> open_srvn_file(const std::string& path);
// The same over bytes the caller keeps alive (tests, fuzzing).
Result<SrvnFile> open_srvn_bytes(const uint8_t* bytes, uint64_t length);
// How strictly a footer is read. Whole: it must end exactly at `length`.
// Prefix (a quick look at a file's tail): entries are read while they fit,
// names that are not UTF-8 are repaired, and bytes after them are ignored.
enum class FooterRead : uint8_t { Whole, Prefix };
// Parses the footer whose magic is at n ("Footer corrupted..." errors).
Result<ParsedFooter> parse_srvn_footer(const uint8_t* bytes, uint64_t length, uint64_t n,
                                       FooterRead mode = FooterRead::Whole);
// Finds the footer of a whole file's bytes: the last "SNR0" that starts a
// footer ending exactly at the end ("File too small", "Footer SNR0 not found
// (Invalid format)", or the first footer error met).
Result<ParsedFooter> find_srvn_footer(const uint8_t* bytes, uint64_t length);

// Lets the system drop the mapped pages of bytes [p, p + n) of a file the
// SrvnFile mapped itself (whole pages inside the range only; bytes a caller
// lent are left alone): a scan that is done with a chunk no longer keeps its
// pages resident. Reading the bytes again maps them back in.
void srvn_release_bytes(const SrvnFile& file, const uint8_t* p, uint64_t n);

// The file-schema text of the footer.
std::string srvn_schema_json(const SrvnFile& file);

}  // namespace sorvan
