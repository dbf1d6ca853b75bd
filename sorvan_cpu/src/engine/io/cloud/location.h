// Object URLs and the per-call options of the object-store functions.
//
//   s3://bucket/key   gs://bucket/key   az://container/key   file:///path
//
// The scheme is matched byte for byte (lower case only). The key becomes an
// object path: split at "/" with empty segments dropped, so a//b/ and a/b
// name the same object. file:// drops every leading "/" of the remainder and
// roots the rest at "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"
#include "engine/base/result.h"

namespace sorvan::cloud {

enum class Scheme : uint8_t { S3, Gcs, Azure, File };

struct Location {
  Scheme scheme = Scheme::File;
  std::string bucket;  // bucket or container; empty for file://
  std::string path;    // object path (segments joined by "/"), or the absolute file path
};

// The location of `url`, or InvalidInput "Unsupported cloud URL scheme: ...".
Result<Location> parse_url(std::string_view url);

// `url` as it may appear in an error line: anything from the first "?" on is
// replaced by "?<redacted>", since a query can carry a signature.
std::string url_for_message(std::string_view url);

// The options object. Each key counts only with its documented JSON type; a
// value of another type is ignored as if absent.
struct Options {
  uint64_t max_retries = 10;
  // Bounds each request as a whole, its retries included (with the GCS token
  // request when one is needed).
  uint64_t retry_timeout_secs = 180;
  // An object transfer that moves less than 1 KiB over this many seconds is
  // cut off and retried (0: no minimum rate; the time-out above still holds).
  uint64_t low_speed_window_secs = 30;
  // The most bytes a read stages; absent: the memory profile's budget.
  std::optional<uint64_t> max_object_bytes;
  std::optional<std::string> access_key_id, secret_access_key, region, endpoint;
  bool allow_http = false;
  std::optional<std::string> service_account_key_path, service_account_key;
  std::optional<std::string> account_name, access_key;
};

// An empty or blank text is no options. A text that is not JSON fails
// ("invalid options JSON: ..."); a JSON value that is not an object supplies
// no keys. max_retries, retry_timeout_secs, low_speed_window_secs and
// max_object_bytes take only unsigned integer literals without fraction or
// exponent that fit 64 bits.
Result<Options> parse_options(std::string_view text);

}  // namespace sorvan::cloud
