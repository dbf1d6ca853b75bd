// The index of a version store (VERSIONS.json) and the names of its version
// files.
//
// VERSIONS.json is pretty-printed JSON:
//   {"store": text, "max_versions": u32, "next_seq": u64,
//    "versions": [{"seq": u64, "tag": text, "created_at": "%Y-%m-%dT%H:%M:%S",
//                  "rows": u64, "columns": u32, "file": text, "size_bytes": u64}, ...]}
// with the versions in write order, oldest first. Reading accepts any JSON
// with all these keys (others ignored); a key given twice in one object, a
// missing key, a value of another type, an integer outside its width, or a
// `file` that is not a version file name is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace sorvan {

struct VersionEntry {
  uint64_t seq = 0;
  std::string tag;         // the caller's tag, unchanged
  std::string created_at;  // local time of the write, no zone
  uint64_t rows = 0;
  uint32_t columns = 0;
  std::string file;        // name inside the store's "data" directory
  uint64_t size_bytes = 0;
};

struct VersionIndex {
  std::string store;           // name of the store
  uint32_t max_versions = 10;  // retention limit applied by the last write
  uint64_t next_seq = 1;       // sequence number of the next version; never reused
  std::vector<VersionEntry> versions;
};

// The version file of sequence `seq` and `tag`: "v", the sequence padded to at
// least four digits, "_", the first 40 characters of the tag with every
// character that is not a Unicode letter or number or "-" made "_", ".bin".
// Sequence 7 and "q3 close/final" give "v0007_q3_close_final.bin".
std::string version_file_name(uint64_t seq, std::string_view tag);

// True for a name of that form (any sequence and sanitised tag): nothing that
// could reach outside the data directory ("/", "..", NUL) fits it.
bool is_version_file_name(std::string_view name);

// The store's name from the directory text: its last component, or the whole
// text when it has none ("/", "..").
std::string store_name(std::string_view dir);

// Parses index text; errors (ErrorKind::Corrupt) carry the reader's text.
Result<VersionIndex> parse_version_index(std::string_view text);

// The index, and the versions array alone, as pretty-printed JSON ("[]" for
// no versions).
std::string version_index_json(const VersionIndex& index);
std::string version_entries_json(const std::vector<VersionEntry>& versions);

}  // namespace sorvan
