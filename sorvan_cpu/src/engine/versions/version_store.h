// The version store: snapshots of frames in a directory.
//
//   <store>/VERSIONS.json      the index (version_index.h)
//   <store>/VERSIONS.lock      writers (and deleters) of the store serialise
//                              on an exclusive flock of this file; readers
//                              take it shared when it exists
//   <store>/data/v0001_tag.bin one version file per version (version_file.h)
//
// A write never leaves the store broken: the new version file is written
// under a temporary name, synced and renamed; then the index is written the
// same way; only then are the files of versions that the write replaced or
// retired deleted. A failure or crash at any step leaves the previous index
// valid and every file it lists present. Files are only ever named by the
// index, and the index only names files of the store's own form.
//
// Leftovers. Before a write or a delete changes the index, it marks each
// version file whose fate that index decides, the new one and the ones
// leaving, with an empty "<file>.pending" beside it (made before the new file
// gets its name, durable before the index changes); the marks go when the
// operation ends. Whatever a crash interrupts, the next write, under the
// store's lock, settles it: a marked file the index lists stays, a marked
// file it does not list is removed (a new file whose index never got
// written, or the file of a version that left the index before its deletion
// ran), and "<file>.tmp" files are removed. Nothing else is ever removed: a
// version file that no index lists and no mark names (the versions of an
// index restored from an older backup, files put there by hand) stays, and a
// new version takes a sequence number above every one in "data" and in the
// index. A mark that cannot be made fails nothing: such a crash then leaves
// a file that stays.
//
// A store without VERSIONS.json is new only while "data" holds no version
// file (or holds just the marked first file of a first write that never
// finished). Otherwise the index was lost: a write fails, keeping every file,
// rather than start an index that lists none of them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/versions/version_index.h"

namespace sorvan {

// The store's index; a directory without VERSIONS.json is an empty store
// (nothing is created). Errors: "Cannot read VERSIONS.json: {}" (an index
// that cannot be read, not even its metadata, is not taken for a missing
// one), "Cannot parse VERSIONS.json: {}".
Result<VersionIndex> load_version_index(const std::string& store);

// Stores the frame (only read) as a new version under `tag`: an earlier
// version with the same tag and, oldest first, the versions beyond the
// retention limit (max_versions; below 1 means 10) leave the store.
// Errors: "Cannot create store '{}': {}", "Cannot create data dir: {}",
// "Cannot lock store: {}", the index's, "Cannot read data dir: {}",
// "VERSIONS.json is missing but data holds {n} version files ('{first}' and
// {n - 1} more); they are kept and nothing was written" (one file: "... holds
// 1 version file ('{}'); it is kept ..."), "Version sequence numbers are
// exhausted: ..." (naming the file that holds the last sequence number, or
// VERSIONS.json when its next_seq is the last, and what to do about it),
// "Cannot write version file '{}': {}", "Cannot write VERSIONS.json: {}", a
// column that does not hold its rows.
Status write_version(const Frame& frame, const std::string& store, const std::string& tag, int32_t max_versions);

// The version with this tag (the first one), or the newest for "latest".
// Errors: the index's, "Version store is empty", "Version tag '{}' not found",
// "Cannot read '{file}': {why}" for the listed file (missing, not a regular
// file, or not decodable: the decode error, of the same kind, as {why}).
Result<Frame> read_version(const std::string& store, const std::string& tag);

// The index's versions as a pretty-printed JSON array.
Result<std::string> list_versions(const std::string& store);

// Removes the first version with this tag ("latest" is a plain tag here);
// next_seq is kept. Errors: the index's, "Version tag '{}' not found",
// "Cannot lock store: {}", "Cannot write VERSIONS.json: {}".
Status delete_version(const std::string& store, const std::string& tag);

}  // namespace sorvan
