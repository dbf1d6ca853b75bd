// The three object-store operations: a CSV or SRVN object read into a new
// frame, a frame stored as an SRVN object. Each call stands alone: it builds
// its own client, moves the whole object in one request (retried), and
// stages it in a private unnamed temporary file for the regular file reader
// or writer, gone on every path, the caller's death included. A read stages
// at most the options' max_object_bytes (default: the memory profile's
// budget). A failed allocation fails the call ("out of memory while reading
// '{url}'", "... storing ..."; a pool thread that cannot start gives the
// system's reason in place of "out of memory").
//
// Error texts are complete ("cloud get 's3://b/k': HTTP 404 Not Found: ...");
// the C layer puts its prefix in front.
#pragma once

#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::cloud {

// `schema_json`: blank or "{}" (after trimming) infers the schema, anything
// else is a frame schema text. `csv_config_json`: blank gives the defaults,
// otherwise CSV reader options (missing keys default).
Result<Frame> read_csv_object(std::string_view url, std::string_view schema_json, std::string_view csv_config_json,
                              std::string_view options_json);

// The object read as the SRVN loader reads a local file (types, NULLs and
// checks alike). An object with no rows or no columns is an error.
Result<Frame> read_srvn_object(std::string_view url, std::string_view options_json);

// The bytes the SRVN writer makes for `frame`, stored as the object.
Status write_srvn_object(const Frame& frame, std::string_view url, std::string_view options_json);

}  // namespace sorvan::cloud
