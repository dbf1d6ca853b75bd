/*
 * Builds one-object clients for S3, Google Cloud Storage, Azure Blob and local files, each reading
 * an entire object into a descriptor or writing a whole buffer as an object. Each build_* function
 * merges environment variables, then the caller's options, and for S3 a shared credentials file,
 * into a store whose fields the builder sets once. The S3 and Azure stores give http_exchange a
 * signer closure that stamps date headers and an Authorization header onto the request. The GCS
 * store fetches a bearer token per operation and sends it as a fixed header. build_store picks the
 * builder from the location's scheme, and the three cloud stores reject an empty object key before
 * sending anything.
 */
#include "engine/io/cloud/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <vector>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/base/percent.h"
#include "engine/io/cloud/crypto.h"
#include "engine/io/cloud/gcs_auth.h"
#include "engine/io/cloud/shared_key.h"
#include "engine/io/cloud/sigv4.h"
#include "engine/io/file_util.h"
#include "engine/io/mapped_file.h"

namespace sorvan::cloud {
namespace {

// Passed as the payload hash of S3 GET requests, which send no body.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Key files are small; a bigger "key" is not one.
constexpr std::size_t kMaxKeyFile = 1 << 20;

// Strips spaces, tabs, CR and LF from both ends, and all-whitespace input gives an empty string.
// Example: "  ab \n" has b=2 and e=3, so substr(2, 2) returns "ab".
std::string trim_line(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, e - b + 1));
}

// Maps the file and copies its text. A map failure keeps its error kind, and anything over
// kMaxKeyFile (1 MiB) fails as InvalidInput before the copy. `what` only names the file in
// messages.
Result<std::string> read_small_file(const std::string& path, std::string_view what) {
  auto m = MappedFile::open(path);
  if (!m) return make_error(m.error_kind(), fmt::format("cannot read {} '{}': {}", what, path, m.error()));
  if (m->size() > kMaxKeyFile) return make_error(ErrorKind::InvalidInput, fmt::format("{} '{}' is too large", what, path));
  return std::string(m->text());
}

// Copies only the three retry fields from the options. Every other RetryPolicy field, such as the
// deadline GCS sets later, keeps its default.
RetryPolicy retry_policy(const Options& o) {
  RetryPolicy p;
  p.max_retries = o.max_retries;
  p.timeout_secs = o.retry_timeout_secs;
  p.low_speed_window_secs = o.low_speed_window_secs;
  return p;
}

// "{scheme}://{authority}{path}" plus the encoded query.
std::string make_url(const Endpoint& e, const std::string& path, const std::string& query = {}) {
  std::string u = e.scheme + "://" + e.authority + path;
  if (!query.empty()) u += "?" + query;
  return u;
}

// The object path with each segment percent-encoded and "/" kept.
std::string encode_key(const std::string& key) { return percent_encode(key, PercentKeep::UnreservedAndSlash); }

// The cloud stores check this first in get and put, so a location with no object path fails before
// any request or token fetch.
Status need_key(const std::string& key) {
  if (key.empty()) return make_error(ErrorKind::InvalidInput, "the object key is empty");
  return ok_status();
}

std::string failure_text(const HttpResponse& r) { return http_status_text(r); }

// Maps an HTTP failure status to an error kind: 404 is NotFound, any 5xx is Io, and everything
// else, such as 403 or 400, is InvalidInput.
ErrorKind status_kind(long status) {
  if (status == 404) return ErrorKind::NotFound;
  if (status >= 500) return ErrorKind::Io;
  return ErrorKind::InvalidInput;
}

// ------------------------------------------------------------------ S3
class S3Store final : public ObjectStore {
 public:
  // The signer closure reads these fields through `this`, so the store must outlive any request it
  // prepares.
  Endpoint endpoint;
  std::string path_prefix;  // "/bucket" for path-style addressing, "" for virtual hosts
  std::string key;
  std::string access_key_id, secret_access_key, session_token, region;
  // False when AWS_SKIP_SIGNATURE is set. Requests still carry the content-hash and date headers,
  // but no Authorization.
  bool sign = true;
  std::string ca_file;
  RetryPolicy policy;

  // Overwrites the secret and the token before the strings are freed.
  ~S3Store() override {
    wipe(secret_access_key);
    wipe(session_token);
  }

  // Returns a closure that http_exchange is given to prepare the request. It captures path, method
  // and hash by value and reads credentials from the store. Each run takes a fresh amz_date. The
  // headers listed in the SigV4Request must match those pushed onto req.headers, because the
  // signature covers exactly the listed names plus Host. The query stays empty since these
  // requests send none.
  PrepareAttempt signer(const std::string& path, const std::string& method, const std::string& payload_hash) {
    return [this, path, method, payload_hash](HttpRequest& req) -> Status {
      const std::string date = amz_date_now();
      req.headers.push_back("x-amz-content-sha256: " + payload_hash);
      req.headers.push_back("x-amz-date: " + date);
      if (!sign) return ok_status();
      SigV4Request s;
      s.method = method;
      s.host = endpoint.authority;
      s.path = path;
      s.headers = {{"x-amz-content-sha256", payload_hash}, {"x-amz-date", date}};
      // The token header is both added to the request and listed for signing, like the two headers
      // above.
      if (!session_token.empty()) {
        s.headers.emplace_back("x-amz-security-token", session_token);
        req.headers.push_back("x-amz-security-token: " + session_token);
      }
      s.payload_hash = payload_hash;
      s.amz_date = date;
      s.region = region;
      s.service = "s3";
      req.headers.push_back("Authorization: " + sigv4_sign(s, access_key_id, secret_access_key).authorization);
      return ok_status();
    };
  }

  // Example: base_path "/minio", path_prefix "/data" and key "a b/c" give "/minio/data/a%20b/c".
  // On a virtual host both prefixes are empty, which gives "/a%20b/c".
  std::string object_path() const { return endpoint.base_path + path_prefix + "/" + encode_key(key); }

  // The body streams to fd with max_bytes as the sink cap. The result is the byte count the
  // exchange reports.
  Result<uint64_t> get(int fd, uint64_t max_bytes) override {
    SV_TRY(need_key(key));
    const std::string path = object_path();
    HttpRequest req;
    req.method = "GET";
    req.url = make_url(endpoint, path);
    req.sink_fd = fd;
    req.sink_cap = max_bytes;
    req.ca_file = ca_file;
    SV_ASSIGN(HttpResponse r, http_exchange(req, policy, signer(path, "GET", kEmptySha256)));
    if (r.status < 200 || r.status >= 300) return make_error(status_kind(r.status), failure_text(r));
    return r.body_bytes;
  }

  // The payload is hashed once, before the exchange, because the same hash is both signed and sent
  // as x-amz-content-sha256.
  Status put(const uint8_t* data, std::size_t size) override {
    SV_TRY(need_key(key));
    const std::string path = object_path();
    Sha256 h;  // one pass over the payload
    h.update(data, size);
    const std::string payload_hash = h.hex();
    HttpRequest req;
    req.method = "PUT";
    req.url = make_url(endpoint, path);
    req.body = data;
    req.body_size = size;
    req.send_body = true;
    req.ca_file = ca_file;
    // Content-Type is set before the signer appends its headers, and it is not among the signed
    // ones.
    req.headers = {"Content-Type: application/octet-stream"};
    SV_ASSIGN(HttpResponse r, http_exchange(req, policy, signer(path, "PUT", payload_hash)));
    if (r.status < 200 || r.status >= 300) return make_error(status_kind(r.status), failure_text(r));
    return ok_status();
  }
};

// Accepts only lower-case letters, digits and '-'. A bucket with dots, underscores or capitals,
// such as "my.bucket", is therefore addressed path-style rather than as a host-name label.
bool valid_bucket_host_label(const std::string& b) {
  if (b.empty()) return false;
  for (char c : b)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
      return false;
  return true;
}

// Sources apply in order: environment, then options, then a shared credentials file that only
// fills fields still empty. Within the environment a later line overrides an earlier one, so
// AWS_REGION beats AWS_DEFAULT_REGION, and AWS_ENDPOINT_URL_S3 beats both other endpoint
// variables.
Result<std::unique_ptr<ObjectStore>> build_s3(const Location& loc, const Options& o) {
  auto s = std::make_unique<S3Store>();
  std::optional<std::string> endpoint;
  bool allow_http = false;
  // Step 1: environment.
  if (auto v = env_text("AWS_ACCESS_KEY_ID")) s->access_key_id = *v;
  if (auto v = env_text("AWS_SECRET_ACCESS_KEY")) s->secret_access_key = *v;
  if (auto v = env_text("AWS_SESSION_TOKEN")) s->session_token = *v;
  if (auto v = env_text("AWS_DEFAULT_REGION")) s->region = *v;
  if (auto v = env_text("AWS_REGION")) s->region = *v;
  if (auto v = env_text("AWS_ENDPOINT")) endpoint = *v;
  if (auto v = env_text("AWS_ENDPOINT_URL")) endpoint = *v;
  if (auto v = env_text("AWS_ENDPOINT_URL_S3")) endpoint = *v;
  if (auto v = env_text("AWS_CA_BUNDLE")) s->ca_file = *v;
  allow_http = env_flag("AWS_ALLOW_HTTP");
  const bool skip_signature = env_flag("AWS_SKIP_SIGNATURE");
  // Step 2: URL; step 3: retries.
  if (loc.bucket.empty()) return make_error(ErrorKind::InvalidInput, "the bucket name is empty");
  s->key = loc.path;
  s->policy = retry_policy(o);
  // Step 4: options.
  if (o.access_key_id) {
    // A session token belongs to the key pair it came with.
    s->access_key_id = *o.access_key_id;
    wipe(s->session_token);
    s->session_token.clear();
  }
  if (o.secret_access_key) s->secret_access_key = *o.secret_access_key;
  if (o.region) s->region = *o.region;
  if (o.endpoint) endpoint = *o.endpoint;
  if (o.allow_http) allow_http = true;
  // The named credentials file, only while no key pair is known.
  if (!skip_signature && (s->access_key_id.empty() || s->secret_access_key.empty())) {
    std::optional<std::string> file = env_text("AWS_SHARED_CREDENTIALS_FILE");
    if (!file)
      if (auto home = env_text("HOME")) file = *home + "/.aws/credentials";
    if (file && ::access(file->c_str(), R_OK) == 0) {
      SV_ASSIGN(std::string text, read_small_file(*file, "credentials file"));
      // Example: with AWS_PROFILE unset the "[default]" section is used; with AWS_PROFILE=dev,
      // either "[dev]" or "[profile dev]" matches.
      const std::string profile = env_text("AWS_PROFILE").value_or("default");
      AwsProfileKeys k = parse_aws_credentials(text, profile);
      // The copied file text and the parsed secret are wiped once their values are taken.
      wipe(text);
      if (s->access_key_id.empty() && k.access_key_id) s->access_key_id = *k.access_key_id;
      if (s->secret_access_key.empty() && k.secret_access_key) s->secret_access_key = *k.secret_access_key;
      if (s->session_token.empty() && k.session_token) s->session_token = *k.session_token;
      if (s->region.empty() && k.region) s->region = *k.region;
      if (k.secret_access_key) wipe(*k.secret_access_key);
    }
  }
  // Set before the endpoint is chosen, because the AWS host names below embed the region.
  if (s->region.empty()) s->region = "us-east-1";
  s->sign = !skip_signature;
  if (s->sign && (s->access_key_id.empty() || s->secret_access_key.empty()))
    return make_error(ErrorKind::InvalidInput,
                      "no credentials: give access_key_id and secret_access_key, set AWS_ACCESS_KEY_ID and "
                      "AWS_SECRET_ACCESS_KEY, or name a profile in a shared credentials file");
  // Example: with no endpoint, region "eu-west-1" and bucket "logs", requests go to
  // "logs.s3.eu-west-1.amazonaws.com" with empty prefixes. A custom endpoint always uses path
  // style, with the encoded bucket as path_prefix.
  if (endpoint) {
    SV_ASSIGN(s->endpoint, parse_endpoint(*endpoint, allow_http, "endpoint"));
    s->path_prefix = "/" + percent_encode(loc.bucket, PercentKeep::Unreserved);
  } else if (valid_bucket_host_label(loc.bucket)) {
    s->endpoint = Endpoint{"https", fmt::format("{}.s3.{}.amazonaws.com", loc.bucket, s->region), ""};
  } else {
    s->endpoint = Endpoint{"https", fmt::format("s3.{}.amazonaws.com", s->region), ""};
    s->path_prefix = "/" + percent_encode(loc.bucket, PercentKeep::Unreserved);
  }
  return std::unique_ptr<ObjectStore>(std::move(s));
}

// ------------------------------------------------------------------ GCS
class GcsStore final : public ObjectStore {
 public:
  Endpoint endpoint;
  std::string bucket, key;
  std::optional<ServiceAccountKey> account;
  std::string ca_file;
  RetryPolicy policy;

  // Returns the whole header line, or an empty string when no account was loaded, which get and
  // put take as "send no Authorization". The raw token is wiped once it is copied into the header.
  Result<std::string> bearer(const RetryPolicy& p) {
    if (!account) return std::string();
    SV_ASSIGN(std::string token, fetch_access_token(*account, p, ca_file));
    std::string h = "Authorization: Bearer " + token;
    wipe(token);
    return h;
  }

  // The token request and the transfer share one time-out.
  RetryPolicy operation_policy() const {
    RetryPolicy p = policy;
    // The cap of 1<<30 seconds keeps the steady_clock addition from overflowing when timeout_secs
    // is very large. The deadline is taken once per get or put.
    p.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<uint64_t>(p.timeout_secs, 1u << 30));
    return p;
  }

  Result<uint64_t> get(int fd, uint64_t max_bytes) override {
    SV_TRY(need_key(key));
    const RetryPolicy p = operation_policy();
    SV_ASSIGN(std::string auth, bearer(p));
    HttpRequest req;
    req.method = "GET";
    // Unlike S3 and Azure, the key is encoded with PercentKeep::Unreserved, so a "/" in it is
    // escaped and the object name stays one path segment. alt=media asks for the object's content
    // rather than its metadata.
    req.url = make_url(endpoint,
                       endpoint.base_path + "/storage/v1/b/" + percent_encode(bucket, PercentKeep::Unreserved) +
                           "/o/" + percent_encode(key, PercentKeep::Unreserved),
                       "alt=media");
    req.sink_fd = fd;
    req.sink_cap = max_bytes;
    req.ca_file = ca_file;
    if (!auth.empty()) req.headers.push_back(auth);
    // No signer is passed, so the same bearer header goes with every attempt.
    auto r = http_exchange(req, p);
    // auth is wiped before the result is checked, so it is cleared on failure as well.
    wipe(auth);
    if (!r) return r.take_error();
    if (r->status < 200 || r->status >= 300) return make_error(status_kind(r->status), failure_text(*r));
    return r->body_bytes;
  }

  Status put(const uint8_t* data, std::size_t size) override {
    SV_TRY(need_key(key));
    const RetryPolicy p = operation_policy();
    SV_ASSIGN(std::string auth, bearer(p));
    HttpRequest req;
    req.method = "POST";
    // The upload goes to the media-upload URL, with the object name carried in the query instead
    // of the path.
    req.url = make_url(endpoint,
                       endpoint.base_path + "/upload/storage/v1/b/" + percent_encode(bucket, PercentKeep::Unreserved) +
                           "/o",
                       "uploadType=media&name=" + percent_encode(key, PercentKeep::Unreserved));
    req.body = data;
    req.body_size = size;
    req.send_body = true;
    req.ca_file = ca_file;
    req.headers = {"Content-Type: application/octet-stream"};
    if (!auth.empty()) req.headers.push_back(auth);
    auto r = http_exchange(req, p);
    wipe(auth);
    if (!r) return r.take_error();
    if (r->status < 200 || r->status >= 300) return make_error(status_kind(r->status), failure_text(*r));
    return ok_status();
  }
};

Result<std::unique_ptr<ObjectStore>> build_gcs(const Location& loc, const Options& o) {
  auto s = std::make_unique<GcsStore>();
  // The last source named wins: a path (true) or the key text itself (false).
  std::optional<std::pair<bool, std::string>> source;
  // Later names in this list override earlier ones, and GOOGLE_SERVICE_ACCOUNT_KEY overrides them
  // all. The options then override the environment, with key text winning over a key path.
  for (const char* name : {"SERVICE_ACCOUNT", "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_SERVICE_ACCOUNT",
                           "GOOGLE_SERVICE_ACCOUNT_PATH"})
    if (auto v = env_text(name)) source = {true, *v};
  if (auto v = env_text("GOOGLE_SERVICE_ACCOUNT_KEY")) source = {false, *v};
  const std::string base = env_text("GOOGLE_STORAGE_ENDPOINT").value_or("https://storage.googleapis.com");
  const bool allow_http = env_flag("GOOGLE_ALLOW_HTTP");
  const bool skip_signature = env_flag("GOOGLE_SKIP_SIGNATURE");
  if (auto v = env_text("GOOGLE_CA_BUNDLE")) s->ca_file = *v;
  if (loc.bucket.empty()) return make_error(ErrorKind::InvalidInput, "the bucket name is empty");
  s->bucket = loc.bucket;
  s->key = loc.path;
  s->policy = retry_policy(o);
  if (o.service_account_key_path) source = {true, *o.service_account_key_path};
  if (o.service_account_key) source = {false, *o.service_account_key};
  // Parsed before the credential check, so a bad GOOGLE_STORAGE_ENDPOINT fails even for anonymous
  // use.
  SV_ASSIGN(s->endpoint, parse_endpoint(base, allow_http, "GOOGLE_STORAGE_ENDPOINT"));
  // GOOGLE_SKIP_SIGNATURE only matters here: when a key source is present, the key is loaded and
  // used either way.
  if (!source) {
    if (skip_signature) return std::unique_ptr<ObjectStore>(std::move(s));
    return make_error(ErrorKind::InvalidInput,
                      "no credentials: give service_account_key or service_account_key_path, or set "
                      "GOOGLE_APPLICATION_CREDENTIALS");
  }
  std::string text;
  if (source->first) {
    SV_ASSIGN(text, read_small_file(source->second, "service-account key file"));
  } else {
    text = std::move(source->second);
  }
  // The key text is wiped whether or not parsing succeeded.
  auto key = parse_service_account_key(text);
  wipe(text);
  if (!key) return key.take_error();
  // The token_uri is checked with the same allow_http rule as the storage endpoint, and the parsed
  // value is discarded.
  SV_TRY(parse_endpoint(key->token_uri, allow_http, "token_uri"));
  s->account.emplace(std::move(key).value());
  return std::unique_ptr<ObjectStore>(std::move(s));
}

// ------------------------------------------------------------------ Azure
class AzureStore final : public ObjectStore {
 public:
  Endpoint endpoint;
  std::string account, container, key;
  std::string account_key;  // decoded
  std::string sas;          // query text without "?"
  std::string ca_file;
  RetryPolicy policy;

  ~AzureStore() override {
    wipe(account_key);
    wipe(sas);
  }

  // Example: base_path "/acct" from an emulator endpoint, container "data" and key "x/y" give
  // "/acct/data/x/y".
  std::string blob_path() const {
    return endpoint.base_path + "/" + percent_encode(container, PercentKeep::Unreserved) + "/" + encode_key(key);
  }

  // The closure copies its arguments, and each run stamps a new x-ms-date. Content-Length is kept
  // out of req.headers so the transport sets it. It stays in the list passed to
  // shared_key_authorization, so the signature still covers the size.
  PrepareAttempt signer(const std::string& path, const std::string& method, std::size_t size, bool has_body) {
    return [=, this](HttpRequest& req) -> Status {
      std::vector<std::pair<std::string, std::string>> headers = {{"x-ms-date", rfc1123_now()},
                                                                  {"x-ms-version", "2021-08-06"}};
      if (has_body) {
        headers.emplace_back("x-ms-blob-type", "BlockBlob");
        headers.emplace_back("Content-Type", "application/octet-stream");
        headers.emplace_back("Content-Length", std::to_string(size));
      }
      for (const auto& [k, v] : headers)
        if (k != "Content-Length") req.headers.push_back(k + ": " + v);
      // With only a SAS token, these headers are still sent, and the SAS query on the URL stands
      // in for the Authorization header.
      if (account_key.empty()) return ok_status();
      SharedKeyRequest s{method, path, {}, headers};
      req.headers.push_back("Authorization: " + shared_key_authorization(s, account, account_key));
      return ok_status();
    };
  }

  Result<uint64_t> get(int fd, uint64_t max_bytes) override {
    SV_TRY(need_key(key));
    const std::string path = blob_path();
    HttpRequest req;
    req.method = "GET";
    // sas is appended as the query without "?", and an empty sas leaves the URL with no query.
    req.url = make_url(endpoint, path, sas);
    req.sink_fd = fd;
    req.sink_cap = max_bytes;
    req.ca_file = ca_file;
    SV_ASSIGN(HttpResponse r, http_exchange(req, policy, signer(path, "GET", 0, false)));
    if (r.status < 200 || r.status >= 300) return make_error(status_kind(r.status), failure_text(r));
    return r.body_bytes;
  }

  Status put(const uint8_t* data, std::size_t size) override {
    SV_TRY(need_key(key));
    const std::string path = blob_path();
    HttpRequest req;
    req.method = "PUT";
    req.url = make_url(endpoint, path, sas);
    req.body = data;
    req.body_size = size;
    req.send_body = true;
    req.ca_file = ca_file;
    SV_ASSIGN(HttpResponse r, http_exchange(req, policy, signer(path, "PUT", size, true)));
    if (r.status < 200 || r.status >= 300) return make_error(status_kind(r.status), failure_text(r));
    return ok_status();
  }
};

// Environment first, with the second name of each pair winning, then the options for the account
// and the key.
Result<std::unique_ptr<ObjectStore>> build_azure(const Location& loc, const Options& o) {
  auto s = std::make_unique<AzureStore>();
  std::optional<std::string> key_text, base;
  if (auto v = env_text("AZURE_STORAGE_ACCOUNT")) s->account = *v;
  if (auto v = env_text("AZURE_STORAGE_ACCOUNT_NAME")) s->account = *v;
  if (auto v = env_text("AZURE_STORAGE_ACCESS_KEY")) key_text = *v;
  if (auto v = env_text("AZURE_STORAGE_ACCOUNT_KEY")) key_text = *v;
  // env_text never returns an empty value, so front() is valid. A leading "?" is dropped because
  // make_url adds its own.
  if (auto v = env_text("AZURE_STORAGE_SAS_TOKEN")) s->sas = v->front() == '?' ? v->substr(1) : *v;
  if (auto v = env_text("AZURE_STORAGE_ENDPOINT")) base = *v;
  if (auto v = env_text("AZURE_CA_BUNDLE")) s->ca_file = *v;
  const bool allow_http = env_flag("AZURE_ALLOW_HTTP");
  if (loc.bucket.empty()) return make_error(ErrorKind::InvalidInput, "the container name is empty");
  s->container = loc.bucket;
  s->key = loc.path;
  s->policy = retry_policy(o);
  if (o.account_name) s->account = *o.account_name;
  if (o.access_key) key_text = *o.access_key;
  if (s->account.empty())
    return make_error(ErrorKind::InvalidInput, "no account: give account_name or set AZURE_STORAGE_ACCOUNT_NAME");
  for (char c : s->account)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      return make_error(ErrorKind::InvalidInput, "the account name holds a character other than letters and digits");
  if (key_text) {
    auto decoded = base64_decode(*key_text);
    wipe(*key_text);
    // A key that decodes to nothing is refused, as is one that fails to decode.
    if (!decoded || decoded->empty())
      return make_error(ErrorKind::InvalidInput, "the access key is not base64 text");
    s->account_key = std::move(decoded).value();
  } else if (s->sas.empty()) {
    return make_error(ErrorKind::InvalidInput,
                      "no credentials: give access_key, or set AZURE_STORAGE_ACCOUNT_KEY or AZURE_STORAGE_SAS_TOKEN");
  }
  SV_ASSIGN(s->endpoint, parse_endpoint(base.value_or(fmt::format("https://{}.blob.core.windows.net", s->account)),
                                        allow_http, "AZURE_STORAGE_ENDPOINT"));
  return std::unique_ptr<ObjectStore>(std::move(s));
}

// ------------------------------------------------------------------ file://
class FileStore final : public ObjectStore {
 public:
  std::string path;

  // Maps the local file rather than streaming it, so its size is known before anything is written.
  // A larger file is refused without touching fd.
  Result<uint64_t> get(int fd, uint64_t max_bytes) override {
    auto m = MappedFile::open(path);
    if (!m) return m.take_error();
    if (m->size() > max_bytes)
      return make_error(ErrorKind::Unsupported, fmt::format("the object exceeds the limit of {} bytes", max_bytes));
    // Truncating and rewinding leaves fd holding only this object from offset 0, whatever it held
    // before.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      return make_error(ErrorKind::Io, "temporary file: " + os_error_text(errno));
    std::size_t done = 0;
    // write may return fewer bytes than asked, so the loop resumes from done, and it retries on
    // EINTR.
    while (done < m->size()) {
      ssize_t w = ::write(fd, m->data() + done, m->size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return make_error(ErrorKind::Io, "write temporary file: " + os_error_text(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    return static_cast<uint64_t>(m->size());
  }

  Status put(const uint8_t* data, std::size_t size) override {
    // Written beside the target and renamed over it: a reader never sees half an object.
    std::string tmp = path + ".sorvan-XXXXXX";
    // mkostemp overwrites the six X's in place, so it needs a writable NUL-terminated copy. buf
    // then holds the real temporary name used by unlink and rename.
    std::vector<char> buf(tmp.begin(), tmp.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return make_error(ErrorKind::Io, fmt::format("create '{}': {}", path, os_error_text(errno)));
    std::size_t done = 0;
    while (done < size) {
      ssize_t w = ::write(fd, data + done, size - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        ::unlink(buf.data());
        return make_error(ErrorKind::Io, fmt::format("write '{}': {}", path, os_error_text(e)));
      }
      done += static_cast<std::size_t>(w);
    }
    ::fchmod(fd, 0644 & ~current_umask());
    // close is checked before rename, so a write error reported late by close does not replace the
    // target. On either failure the temporary file is unlinked.
    if (::close(fd) != 0 || ::rename(buf.data(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(buf.data());
      return make_error(ErrorKind::Io, fmt::format("write '{}': {}", path, os_error_text(e)));
    }
    return ok_status();
  }

  // umask can only be read by setting it, so it is set to 0 and then restored to the value
  // returned.
  static mode_t current_umask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }
};

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool env_flag(const char* name) {
  auto v = env_text(name);
  if (!v) return false;
  // Example: " TRUE\n" trims and lowers to "true", so the flag is set; "yes" or "0" count as
  // unset.
  const std::string s = ascii_lower(trim_line(*v));
  return s == "true" || s == "1";
}

Result<Endpoint> parse_endpoint(std::string_view url, bool allow_http, std::string_view what) {
  Endpoint e;
  std::string_view rest;
  if (url.substr(0, 8) == "https://") {
    e.scheme = "https";
    rest = url.substr(8);
  } else if (url.substr(0, 7) == "http://") {
    e.scheme = "http";
    rest = url.substr(7);
  } else {
    return make_error(ErrorKind::InvalidInput, fmt::format("{} must be an http:// or https:// URL", what));
  }
  std::size_t cut = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, cut);
  // An authority holding "@" is refused, as is one with a control character, space or backslash.
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return make_error(ErrorKind::InvalidInput, fmt::format("{} has no usable host", what));
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\')
      return make_error(ErrorKind::InvalidInput, fmt::format("{} has no usable host", what));
  e.authority = std::string(authority);
  if (cut != std::string_view::npos) {
    std::string_view path = rest.substr(cut);
    // When the first character after the authority is "?" or "#" rather than "/", the URL has a
    // query or fragment with no path, and it is refused.
    if (path[0] != '/') return make_error(ErrorKind::InvalidInput, fmt::format("{} must not carry a query", what));
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    e.base_path = std::string(path);
  }
  // The scheme check comes last, so the message can name the parsed host.
  if (e.scheme == "http" && !allow_http)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("{} 'http://{}' uses plain HTTP, which is not allowed (set allow_http)", what,
                                  e.authority));
  return e;
}

// Reads line by line, and each section header decides whether the keys after it count. Keys before
// any header, or in other sections, are ignored. A repeated key, or a second section of the same
// name, overwrites earlier values.
AwsProfileKeys parse_aws_credentials(std::string_view text, std::string_view profile) {
  AwsProfileKeys k;
  bool in_profile = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t e = text.find('\n', i);
    if (e == std::string_view::npos) e = text.size();
    std::string line = trim_line(text.substr(i, e - i));
    i = e + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      // A header without "]" gives an empty name, which cannot match the non-empty profile that
      // build_s3 passes.
      std::string name = close == std::string::npos ? std::string() : trim_line(std::string_view(line).substr(1, close - 1));
      // Example: "[profile dev]" and "[dev]" both name the profile "dev".
      if (name.rfind("profile ", 0) == 0) name = trim_line(std::string_view(name).substr(8));
      in_profile = name == profile;
      continue;
    }
    if (!in_profile) continue;
    std::size_t eq = line.find('=');
    // Lines without "=" inside the profile are skipped.
    if (eq == std::string::npos) continue;
    std::string key = trim_line(std::string_view(line).substr(0, eq)), value = trim_line(std::string_view(line).substr(eq + 1));
    if (key == "aws_access_key_id") k.access_key_id = value;
    else if (key == "aws_secret_access_key") k.secret_access_key = value;
    else if (key == "aws_session_token") k.session_token = value;
    else if (key == "region") k.region = value;
    wipe(line);
  }
  return k;
}

// The File case breaks out of the switch to the code below, which uses loc.path as a local file
// path as it stands.
Result<std::unique_ptr<ObjectStore>> build_store(const Location& loc, const Options& options) {
  switch (loc.scheme) {
    case Scheme::S3: return build_s3(loc, options);
    case Scheme::Gcs: return build_gcs(loc, options);
    case Scheme::Azure: return build_azure(loc, options);
    case Scheme::File: break;
  }
  auto f = std::make_unique<FileStore>();
  f->path = loc.path;
  return std::unique_ptr<ObjectStore>(std::move(f));
}

}  // namespace sorvan::cloud
