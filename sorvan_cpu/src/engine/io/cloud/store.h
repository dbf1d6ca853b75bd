// Object-store clients: one per call, built from the URL's location, the
// options object and the provider's environment variables. A client fetches
// a whole object into a file descriptor or stores a whole byte range as an
// object, each in one request (retried as http.h says); the request, with
// the token request it needs on gs://, ends within the options'
// retry_timeout_secs.
//
// Credential chains read only the options, the environment and named files;
// no client ever asks an instance-metadata service.
//
//   s3://   AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
//           AWS_REGION (else AWS_DEFAULT_REGION, else us-east-1),
//           AWS_ENDPOINT_URL_S3 (else AWS_ENDPOINT_URL, else AWS_ENDPOINT),
//           AWS_ALLOW_HTTP=true,
//           AWS_SKIP_SIGNATURE=true (anonymous requests), AWS_CA_BUNDLE;
//           when no key pair is set so far: the profile AWS_PROFILE (else
//           "default") of AWS_SHARED_CREDENTIALS_FILE (else
//           $HOME/.aws/credentials). Then the options; an access_key_id
//           given there drops a session token taken from the environment.
//   gs://   the key file named by SERVICE_ACCOUNT, GOOGLE_APPLICATION_CREDENTIALS,
//           GOOGLE_SERVICE_ACCOUNT or GOOGLE_SERVICE_ACCOUNT_PATH, or the key
//           text GOOGLE_SERVICE_ACCOUNT_KEY (a later one in this list wins),
//           then the options; GOOGLE_STORAGE_ENDPOINT sets the base URL
//           (default https://storage.googleapis.com), GOOGLE_ALLOW_HTTP=true
//           allows plain HTTP for it and the key's token_uri,
//           GOOGLE_SKIP_SIGNATURE=true sends requests without a token.
//   az://   AZURE_STORAGE_ACCOUNT_NAME (or AZURE_STORAGE_ACCOUNT),
//           AZURE_STORAGE_ACCOUNT_KEY (or AZURE_STORAGE_ACCESS_KEY),
//           AZURE_STORAGE_SAS_TOKEN, then the options; AZURE_STORAGE_ENDPOINT
//           sets the base URL including the account where an emulator wants
//           it (default https://{account}.blob.core.windows.net),
//           AZURE_ALLOW_HTTP=true allows plain HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/result.h"
#include "engine/io/cloud/http.h"
#include "engine/io/cloud/location.h"

namespace sorvan::cloud {

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Writes the whole object to `fd` (truncated first); the bytes written. An
  // object of more than max_bytes fails once that is known (its announced
  // length, or the bytes written so far), with "the object exceeds the limit
  // of {max_bytes} bytes" or "the object's announced length of {n} bytes
  // exceeds the limit of {max_bytes} bytes".
  virtual Result<uint64_t> get(int fd, uint64_t max_bytes) = 0;
  // Stores `size` bytes at `data` as the whole object.
  virtual Status put(const uint8_t* data, std::size_t size) = 0;
};

// The client for `loc`, or the builder's error text (without the
// "S3 builder: " style prefix, which the caller adds).
Result<std::unique_ptr<ObjectStore>> build_store(const Location& loc, const Options& options);

// Parts of an http(s) base URL: "https", "host:port", "/base/path" (no trailing "/").
struct Endpoint {
  std::string scheme;
  std::string authority;
  std::string base_path;
};
// An http or https URL with a host; `allow_http` admits plain HTTP. The
// error names only the scheme and host, never a query.
Result<Endpoint> parse_endpoint(std::string_view url, bool allow_http, std::string_view what);

// The environment variable's value when set (empty counts as unset).
std::optional<std::string> env_text(const char* name);
// An environment flag: "true" or "1", any case.
bool env_flag(const char* name);

}  // namespace sorvan::cloud

namespace sorvan::cloud {

struct AwsProfileKeys {
  std::optional<std::string> access_key_id, secret_access_key, session_token, region;
};
// The keys of [profile] in an AWS shared-credentials (INI) text:
// aws_access_key_id, aws_secret_access_key, aws_session_token, region.
// Lines are "name = value"; "#" and ";" start comment lines.
AwsProfileKeys parse_aws_credentials(std::string_view text, std::string_view profile);

}  // namespace sorvan::cloud
