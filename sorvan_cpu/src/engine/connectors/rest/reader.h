// The REST reader: one HTTP GET, the body read as JSON, NDJSON or CSV
// records, and a new frame of one block of Float64 and Utf8 columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/connectors/rest/options.h"
#include "engine/frame/frame.h"

namespace sorvan::rest {

// Reads the options and the URL, fetches the body (at most the options'
// max_body_bytes) and turns it into a frame. Errors are the texts of
// parse_rest_options, parse_rest_url, http_get,
// "rest_reader: the body from {} ends before its JSON array is complete
// (format=Json, body_len={})" and "... ends inside the object of its last
// line (format=Ndjson, ...)" (a body cut short: no records are kept),
// "rest_reader: no records parsed from {} (format={}, body_len={})" (the URL
// without its query and user information; body_len counts the bytes that
// came, after chunk decoding), repair_utf8's text (a body whose invalid UTF-8
// replaced passes max_body_bytes) and "rest_reader: out of memory
// reading a body of {n} bytes as {format}" (with the system's reason in place
// of "out of memory" when a pool thread cannot start). Runs on the calling
// thread apart from the data-parallel pool.
Result<Frame> read_rest_source(std::string_view url, std::string_view options);

// The records of a body already in memory, as read_rest_source reads them.
// A frame of 0 rows when the body holds no record; a JSON or NDJSON body cut
// short fails with the bare kArrayCut or kNdjsonCut text (json_body.h).
Result<Frame> frame_from_body(std::string_view body, RestFormat format);

}  // namespace sorvan::rest
