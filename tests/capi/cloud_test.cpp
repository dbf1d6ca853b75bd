// The cloud exports over file:// and over a scripted S3-style server: round
// trips, the fallbacks of their arguments, error lines, retries, and no
// staged file left behind on any path; and round trips through the emulators
// started by tests/servers/cloud.sh: s3rver (S3), azurite (Azure Blob,
// verifies SharedKey) and the GCS stand-in (verifies the RS256 assertion of
// the token request).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../engine/io/cloud/cloud_test_util.h"
#include "engine/base/json.h"
#include "engine/formats/srvn/frame_writer.h"
#include "engine/io/cloud/crypto.h"
#include "engine/io/cloud/location.h"
#include "engine/io/cloud/store.h"
#include "sorvan.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Produces the exact bytes the SRVN writer emits for f, to compare with stored objects or to serve
// from a scripted server. The local file is removed afterwards, so it is not left in the private
// temp directory.
std::string cloud_srvn_bytes(const Frame& f, const PrivateTmp& tmp) {
  const std::string path = tmp.file("local.srvn");
  EXPECT_TRUE(write_frame_srvn(f, path).ok());
  std::string bytes = read_file(path);
  std::filesystem::remove(path);
  return bytes;
}

// Account key for the devstoreaccount1 account on azurite. It is used both in options text and as
// AZURE_STORAGE_ACCOUNT_KEY.
constexpr const char* kCloudAzureKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// An unset variable reads as an empty string, so CloudServers::SetUp can test emptiness to decide
// whether to skip.
std::string cloud_env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Stores raw bytes as an object through the engine's own client.
void cloud_put_object(const std::string& url, const std::string& options, const std::string& bytes) {
  // Goes through the same three steps as the exports: parse the URL, parse the options, build the
  // store. An ASSERT failing here returns only from this helper, and the calling test goes on with
  // a failure recorded.
  auto loc = cloud::parse_url(url);
  ASSERT_TRUE(loc.ok());
  auto opts = cloud::parse_options(options);
  ASSERT_TRUE(opts.ok());
  auto store = cloud::build_store(*loc, *opts);
  ASSERT_TRUE(store.ok()) << store.error();
  auto st = (*store)->put(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(st.ok()) << st.error();
}

// Write, read back, compare; then a CSV object read with inference.
void cloud_round_trip(const std::string& base, const std::string& options, const PrivateTmp& tmp) {
  // Runs against any store: base ends in a slash and is joined directly with each key, so it must
  // name a bucket or container.
  Frame f = sample_frame();
  std::string err;
  // The second key holds a space, a non-ASCII letter, '+' and '=', all of which must survive the
  // path encoding of the store.
  for (const std::string key : {"dir/c.srvn", "sp ace/é+x=y.srvn"}) {
    const std::string url = base + key;
    // The writer returns 1 on success. err holds whatever the call printed, for the failure
    // message.
    ASSERT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, url.c_str(), options.c_str()); }), 1)
        << url << ": " << err;
    OwnedFrame back{captured(err, [&] { return sorvan_cloud_read_srvn(url.c_str(), options.c_str()); })};
    ASSERT_NE(back.h, nullptr) << url << ": " << err;
    EXPECT_EQ(frame_text(*back.h), frame_text(f)) << url;
  }
  // The CSV object is stored raw, bypassing the writer. The schema "{}" asks for inference, and
  // the empty field in "2," comes back as null.
  cloud_put_object(base + "t.csv", options, "a,b\n1,x\n2,\n");
  OwnedFrame csv{captured(err, [&] { return sorvan_cloud_read_csv((base + "t.csv").c_str(), "{}", "", options.c_str()); })};
  ASSERT_NE(csv.h, nullptr) << err;
  EXPECT_EQ(frame_to_json_records(*csv.h, 0, 10), R"([{"a":1,"b":"x"},{"a":2,"b":null}])");
  // A key that was never written must fail with the 404 text at the start of the line, whatever
  // the store adds after it.
  OwnedFrame missing{captured(err, [&] { return sorvan_cloud_read_srvn((base + "none.srvn").c_str(), options.c_str()); })};
  EXPECT_EQ(missing.h, nullptr);
  EXPECT_EQ(err.rfind("[SorvaN Cloud SRVN] cloud get '" + base + "none.srvn': HTTP 404 Not Found", 0), 0u) << err;
  // Every path above, including the failed read, must leave no staged file in the private temp
  // directory.
  EXPECT_TRUE(tmp.staged().empty());
}

}  // namespace

// Clearing the cloud variables before each test keeps the host's own credentials and endpoints out
// of the credential chains. env and tmp give each test its own environment changes and temp
// directory.
class CloudOps : public ::testing::Test {
 protected:
  void SetUp() override { clear_cloud_env(env); }
  EnvGuard env;
  PrivateTmp tmp;
};

TEST_F(CloudOps, FileRoundTripKeepsTypesAndNulls) {
  Frame f = sample_frame();
  const std::string target = tmp.file("c.srvn");
  std::string err;
  // An empty options string is accepted. A write that succeeds prints nothing.
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, ("file://" + target).c_str(), ""); }), 1);
  EXPECT_EQ(err, "");
  // The stored object is the SRVN writer's file, byte for byte.
  EXPECT_EQ(read_file(target), cloud_srvn_bytes(f, tmp));
  // file://tmp/... names /tmp/...: the same file without the leading slash.
  for (std::string url : {"file://" + target, "file://" + target.substr(1), "file:////" + target.substr(1)}) {
    // Options text of only blanks is accepted like an empty string.
    OwnedFrame back{captured(err, [&] { return sorvan_cloud_read_srvn(url.c_str(), "  "); })};
    ASSERT_NE(back.h, nullptr) << url << err;
    EXPECT_EQ(frame_text(*back.h), frame_text(f)) << url;
  }
  EXPECT_TRUE(tmp.staged().empty());
}

TEST_F(CloudOps, CsvSchemaAndConfigurationRules) {
  const std::string csv = tmp.file("t.csv");
  // The file is separated by ';', so reading it needs a delimiter in the configuration.
  write_file(csv, "a;b\n1;x\n2;\n");
  const std::string url = "file://" + csv;
  std::string err;
  // '  {}  ' infers; a configuration with some keys keeps the defaults of the rest.
  OwnedFrame inferred{captured(err, [&] { return sorvan_cloud_read_csv(url.c_str(), "  {}  ", "{\"delimiter\":59}", ""); })};
  ASSERT_NE(inferred.h, nullptr) << err;
  // Inference types column a as Int64 and b as Utf8. The empty second value of b becomes null.
  EXPECT_EQ(frame_schema_json(*inferred.h->schema), R"({"columns":[{"name":"a","type":"Int64"},{"name":"b","type":"Utf8"}]})");
  EXPECT_EQ(frame_to_json_records(*inferred.h, 0, 10), R"([{"a":1,"b":"x"},{"a":2,"b":null}])");
  // NULL schema and configuration count as empty, NULL options as "{}".
  write_file(csv, "a,b\n1,x\n");
  // The file is rewritten with commas so the default delimiter applies. One data row under the
  // header gives total_rows 1.
  OwnedFrame defaults{captured(err, [&] { return sorvan_cloud_read_csv(url.c_str(), nullptr, nullptr, nullptr); })};
  ASSERT_NE(defaults.h, nullptr) << err;
  EXPECT_EQ(defaults.h->total_rows, 1u);
  // A given schema is used as is.
  OwnedFrame typed{captured(err, [&] {
    // The given types win over inference, so the text 1 becomes the Float64 1.0.
    return sorvan_cloud_read_csv(url.c_str(), R"({"column_names":["a","b"],"column_types":["Float64","Utf8"]})", "",
                                 "{}");
  })};
  ASSERT_NE(typed.h, nullptr) << err;
  EXPECT_EQ(frame_to_json_records(*typed.h, 0, 10), R"([{"a":1.0,"b":"x"}])");
  // Braces with a blank between them are not "{}": parsed, and refused.
  OwnedFrame bad{captured(err, [&] { return sorvan_cloud_read_csv(url.c_str(), "{ }", "", ""); })};
  EXPECT_EQ(bad.h, nullptr);
  EXPECT_EQ(err.rfind("[SorvaN Cloud CSV] invalid schema JSON: ", 0), 0u) << err;
  // The failure prints exactly one line, ended by one newline.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // Configuration text that does not read as options fails (no load with options nobody asked for).
  OwnedFrame bad_config{captured(err, [&] { return sorvan_cloud_read_csv(url.c_str(), "", "{\"delimiter\":\"x\"}", ""); })};
  EXPECT_EQ(bad_config.h, nullptr);
  // The configuration parse is refused before any load.
  EXPECT_EQ(err.rfind("[SorvaN Cloud CSV] invalid CSV options: ", 0), 0u) << err;
  EXPECT_TRUE(tmp.staged().empty());
}

// The writer returns -1 for a null frame, -2 for a null URL, and -3 for every other failure. The
// readers return nullptr.
TEST_F(CloudOps, FailureLinesAndCodes) {
  Frame f = sample_frame();
  const std::string missing = "file://" + tmp.file("missing.srvn");
  // The file is exactly 10 bytes ("a", then four digits, each followed by a newline), one above
  // the cap of 9 set below.
  write_file(tmp.file("ten.csv"), "a\n1\n2\n3\n4\n");
  const std::string ten_bytes = "file://" + tmp.file("ten.csv");
  // Each case's call is true when the export failed in the expected way. line is the prefix the
  // printed error must start with.
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::string line;
  } cases[] = {
      {"upper-case scheme, writer", [&] { return sorvan_cloud_write_srvn(&f, "S3://b/k", "") == -3; },
       "[SorvaN Cloud Write] Unsupported cloud URL scheme: 'S3://b/k'. Supported: s3://, gs://, az://, file://"},
      {"upper-case scheme, SRVN reader", [&] { return sorvan_cloud_read_srvn("S3://b/k", "") == nullptr; },
       "[SorvaN Cloud SRVN] Unsupported cloud URL scheme: 'S3://b/k'. Supported: s3://, gs://, az://, file://"},
      {"unknown scheme, CSV reader", [&] { return sorvan_cloud_read_csv("hdfs://x/y", "", "", "") == nullptr; },
       "[SorvaN Cloud CSV] Unsupported cloud URL scheme: 'hdfs://x/y'. Supported: s3://, gs://, az://, file://"},
      {"options not JSON", [&] { return sorvan_cloud_read_srvn(missing.c_str(), "{not json") == nullptr; },
       "[SorvaN Cloud SRVN] invalid options JSON: "},
      {"options not JSON, writer", [&] { return sorvan_cloud_write_srvn(&f, missing.c_str(), "{not json") == -3; },
       "[SorvaN Cloud Write] invalid options JSON: "},
      {"null frame", [&] { return sorvan_cloud_write_srvn(nullptr, "file:///x", "") == -1; },
       "[SorvaN Cloud Write] mgr_ptr is null"},
      {"null url, writer", [&] { return sorvan_cloud_write_srvn(&f, nullptr, "") == -2; },
       "[SorvaN Cloud Write] Null pointer"},
      {"url not UTF-8, CSV reader", [&] { return sorvan_cloud_read_csv("file:///\xC3", "", "", "") == nullptr; },
       "[SorvaN Cloud CSV] Invalid UTF-8"},
      {"null url, SRVN reader", [&] { return sorvan_cloud_read_srvn(nullptr, "") == nullptr; },
       "[SorvaN Cloud SRVN] Null pointer"},
      {"missing object", [&] { return sorvan_cloud_read_srvn(missing.c_str(), "") == nullptr; },
       "[SorvaN Cloud SRVN] cloud get '" + missing + "': "},
      {"object above its cap", [&] { return sorvan_cloud_read_csv(ten_bytes.c_str(), "", "", R"({"max_object_bytes":9})") == nullptr; },
       "[SorvaN Cloud CSV] cloud get '" + ten_bytes + "': the object exceeds the limit of 9 bytes"},
      {"s3 without a key", [&] { return sorvan_cloud_read_srvn("s3://b", R"({"access_key_id":"a","secret_access_key":"s"})") == nullptr; },
       "[SorvaN Cloud SRVN] cloud get 's3://b': the object key is empty"},
  };
  // rfind(prefix, 0) == 0 checks only that err starts with the expected text. Details after the
  // prefix, such as the parser's message, may vary.
  for (const Case& c : cases) {
    std::string err;
    const bool failed = captured(err, c.call);
    EXPECT_TRUE(failed) << c.what;
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << c.what << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    EXPECT_TRUE(tmp.staged().empty()) << c.what;
  }
}

TEST_F(CloudOps, EmptyFrameStoresAnObjectThatReadsBackAsAFailure) {
  Frame f = sample_frame();
  Frame empty = empty_frame();
  // The empty frame gets the sample's columns but has no rows. The writer stores it, and the
  // reader refuses zero rows.
  empty.schema = f.schema;
  const std::string url = "file://" + tmp.file("empty.srvn");
  std::string err;
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&empty, url.c_str(), ""); }), 1) << err;
  EXPECT_TRUE(std::filesystem::exists(tmp.file("empty.srvn")));
  OwnedFrame back{captured(err, [&] { return sorvan_cloud_read_srvn(url.c_str(), ""); })};
  EXPECT_EQ(back.h, nullptr);
  // The object exists on disk (checked above), yet the read fails in the reader's own row and
  // column check.
  EXPECT_EQ(err, "[SorvaN Cloud SRVN] SRVN file returned 0 rows or no columns\n");
  // A corrupt object fails in the loader, with its own text.
  write_file(tmp.file("junk.srvn"), "not an srvn file at all");
  OwnedFrame junk{captured(err, [&] { return sorvan_cloud_read_srvn(("file://" + tmp.file("junk.srvn")).c_str(), ""); })};
  EXPECT_EQ(junk.h, nullptr);
  EXPECT_EQ(err.rfind("[SorvaN Cloud SRVN] ", 0), 0u);
  EXPECT_TRUE(tmp.staged().empty());
}

TEST_F(CloudOps, CredentialChainsNeverReachForInstanceMetadata) {
  // With nothing configured each store fails in its builder at once: no
  // request leaves the process, so no metadata address is ever asked.
  Frame f = sample_frame();
  struct Case {
    const char* url;
    const char* line;
  } cases[] = {
      {"s3://b/k", "[SorvaN Cloud Write] S3 builder: no credentials: "},
      {"gs://b/k", "[SorvaN Cloud Write] GCS builder: no credentials: "},
      {"az://c/k", "[SorvaN Cloud Write] Azure builder: no account: "},
  };
  for (const Case& c : cases) {
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, c.url, ""); }), -3);
    // Finishing within a second shows that no credential lookup waited on the network.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Each builder names the missing piece: S3 and GCS report no credentials, Azure reports no
    // account.
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
  }
  // A credentials file is read (a named file, not a service).
  write_file(tmp.file("credentials"), "[team]\naws_access_key_id = AKFILE\naws_secret_access_key = SKFILE\n");
  env.set("AWS_SHARED_CREDENTIALS_FILE", tmp.file("credentials"));
  env.set("AWS_PROFILE", "team");
  // The scripted server answers one 200. max_retries 0 means a single request is expected.
  ScriptedServer server({{200, ""}});
  const std::string options = R"({"endpoint":")" + server.url() + R"(","allow_http":true,"max_retries":0})";
  std::string err;
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, "s3://b/k", options.c_str()); }), 1) << err;
  ASSERT_EQ(server.seen().size(), 1u);
  // The key id from the [team] profile of the named file signs the request.
  EXPECT_EQ(server.seen()[0].headers["authorization"].rfind("AWS4-HMAC-SHA256 Credential=AKFILE/", 0), 0u);
}

TEST_F(CloudOps, S3RequestsAreSignedAndRetriedOnlyOn5xx) {
  Frame f = sample_frame();
  const std::string bytes = cloud_srvn_bytes(f, tmp);
  // The server answers 503 twice, then serves the SRVN bytes. With max_retries 3, the third
  // attempt succeeds.
  ScriptedServer flaky({{503, ""}, {503, ""}, {200, bytes}});
  const std::string options = R"({"endpoint":")" + flaky.url() +
                              R"(","allow_http":true,"access_key_id":"AKTEST","secret_access_key":"SKSECRET",
                                  "region":"eu-west-1","max_retries":3})";
  std::string err;
  // The doubled slash in the key collapses, giving the bucket-first path /b/dir/k.srvn in each
  // request target.
  OwnedFrame back{captured(err, [&] { return sorvan_cloud_read_srvn("s3://b/dir//k.srvn", options.c_str()); })};
  ASSERT_NE(back.h, nullptr) << err;
  EXPECT_EQ(frame_text(*back.h), frame_text(f));
  auto seen = flaky.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/b/dir/k.srvn");
    // Every attempt is signed afresh, with the same payload hash header and a credential scope
    // holding the region eu-west-1 and the service s3.
    EXPECT_EQ(r.headers["x-amz-content-sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(r.headers["authorization"].rfind("AWS4-HMAC-SHA256 Credential=AKTEST/", 0), 0u);
    EXPECT_NE(r.headers["authorization"].find("/eu-west-1/s3/aws4_request"), std::string::npos);
  }

  // A 403 is not retried; the line keeps the service's reason and no secret.
  ScriptedServer denied({{403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
                               "<StringToSign>AWS4-HMAC-SHA256 SKSECRET</StringToSign></Error>"}});
  const std::string denied_options = R"({"endpoint":")" + denied.url() +
                                     R"(","allow_http":true,"access_key_id":"AKTEST","secret_access_key":"SKSECRET"})";
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, "s3://b/out.srvn", denied_options.c_str()); }), -3);
  // Only the service's Code and Message reach the line. The StringToSign in the body, which holds
  // the secret, is dropped.
  EXPECT_EQ(err, "[SorvaN Cloud Write] cloud put 's3://b/out.srvn': HTTP 403 Forbidden: AccessDenied: Access Denied\n");
  ASSERT_EQ(denied.seen().size(), 1u);
  const SeenRequest put = denied.seen()[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.body, bytes);
  // The PUT carries the writer's bytes, and its payload hash header is the SHA-256 of that body.
  EXPECT_EQ(put.headers.at("x-amz-content-sha256"), cloud::sha256_hex(bytes));
  // The signature, the text after the last '=' of the authorization header, must not appear in the
  // error line.
  EXPECT_EQ(err.find(put.headers.at("authorization").substr(put.headers.at("authorization").rfind('=') + 1)),
            std::string::npos);

  // Without allow_http a plain-HTTP endpoint is refused before any request.
  const std::string no_http = R"({"endpoint":")" + denied.url() + R"(","access_key_id":"a","secret_access_key":"s"})";
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, "s3://b/out.srvn", no_http.c_str()); }), -3);
  EXPECT_EQ(err.rfind("[SorvaN Cloud Write] S3 builder: endpoint 'http://127.0.0.1:", 0), 0u) << err;
  // The count is unchanged at 1, so the refusal happened in the builder, before any request.
  EXPECT_EQ(denied.seen().size(), 1u);
  // An allow_http that is the text "true" does not allow it either.
  const std::string text_true = R"({"endpoint":")" + denied.url() +
                                R"(","allow_http":"true","access_key_id":"a","secret_access_key":"s"})";
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, "s3://b/out.srvn", text_true.c_str()); }), -3);
  // A JSON string "true" is not the boolean true, so plain HTTP stays refused without a request.
  EXPECT_EQ(denied.seen().size(), 1u);
  EXPECT_TRUE(tmp.staged().empty());
}

TEST_F(CloudOps, RetryBudgetAndItsDefaults) {
  ScriptedServer down({{503, ""}});
  // Returns how many requests one read added at the server. Every read must fail with the same 503
  // line, whatever the retry settings.
  auto attempts = [&](const std::string& extra) {
    const std::size_t before = down.seen().size();
    const std::string options = R"({"endpoint":")" + down.url() +
                                R"(","allow_http":true,"access_key_id":"a","secret_access_key":"s")" + extra + "}";
    std::string err;
    OwnedFrame r{captured(err, [&] { return sorvan_cloud_read_srvn("s3://b/k", options.c_str()); })};
    EXPECT_EQ(r.h, nullptr);
    EXPECT_EQ(err, "[SorvaN Cloud SRVN] cloud get 's3://b/k': HTTP 503 Service Unavailable\n");
    return down.seen().size() - before;
  };
  // max_retries counts retries, not attempts: 0 gives 1 request, and 2 gives 3 requests.
  EXPECT_EQ(attempts(R"(,"max_retries":0)"), 1u);
  EXPECT_EQ(attempts(R"(,"max_retries":2)"), 3u);
  // With a 2 s budget the default of 10 retries stops after the fifth
  // attempt (delays 0.1 + 0.2 + 0.4 + 0.8 s; the next, 1.6 s, would end past it);
  // a max_retries of the wrong JSON type leaves that default.
  EXPECT_EQ(attempts(R"(,"retry_timeout_secs":2)"), 5u);
  EXPECT_EQ(attempts(R"(,"max_retries":"3","retry_timeout_secs":2)"), 5u);
  // Here max_retries caps first: 3 retries mean 4 attempts, and their delays of 0.1 + 0.2 + 0.4 s
  // stay inside the 2 s budget.
  EXPECT_EQ(attempts(R"(,"max_retries":3,"retry_timeout_secs":2)"), 4u);
  // The time-out bounds the whole request: with none left, nothing is sent.
  const std::size_t before = down.seen().size();
  const std::string none_left = R"({"endpoint":")" + down.url() +
                                R"(","allow_http":true,"access_key_id":"a","secret_access_key":"s","retry_timeout_secs":0})";
  std::string err;
  OwnedFrame r{captured(err, [&] { return sorvan_cloud_read_srvn("s3://b/k", none_left.c_str()); })};
  EXPECT_EQ(r.h, nullptr);
  EXPECT_EQ(err, "[SorvaN Cloud SRVN] cloud get 's3://b/k': the retry time-out of 0 s passed before the request was sent\n");
  // With a budget of 0 no request is sent at all, and the line says so.
  EXPECT_EQ(down.seen().size(), before);
}

TEST_F(CloudOps, ConnectionFailuresAndRedirects) {
  int closed_port;
  {
    ScriptedServer gone({{200, ""}});
    closed_port = gone.port();
  }
  const std::string options = R"({"endpoint":"http://127.0.0.1:)" + std::to_string(closed_port) +
                              R"(","allow_http":true,"access_key_id":"a","secret_access_key":"s","max_retries":1})";
  std::string err;
  OwnedFrame r{captured(err, [&] { return sorvan_cloud_read_srvn("s3://b/k", options.c_str()); })};
  EXPECT_EQ(r.h, nullptr);
  EXPECT_EQ(err.rfind("[SorvaN Cloud SRVN] cloud get 's3://b/k': ", 0), 0u) << err;
  // max_retries 1 means two attempts, and the line reports the count.
  EXPECT_NE(err.find("(after 2 attempts)"), std::string::npos) << err;

  // A redirect is not followed: credentials stay with the endpoint given.
  ScriptedServer moved({{301, "", "Location: http://127.0.0.2:9/elsewhere/\r\n"}});
  const std::string moved_options = R"({"endpoint":")" + moved.url() +
                                    R"(","allow_http":true,"access_key_id":"a","secret_access_key":"s"})";
  OwnedFrame m{captured(err, [&] { return sorvan_cloud_read_srvn("s3://b/k", moved_options.c_str()); })};
  EXPECT_EQ(m.h, nullptr);
  // The line shows only the status with no reason phrase. The request count below shows the
  // Location host was never contacted.
  EXPECT_EQ(err, "[SorvaN Cloud SRVN] cloud get 's3://b/k': HTTP 301\n");
  EXPECT_EQ(moved.seen().size(), 1u);
  EXPECT_TRUE(tmp.staged().empty());
}

TEST_F(CloudOps, EnvironmentCredentialsAndWhatOptionsReplace) {
  Frame f = sample_frame();
  ScriptedServer server({{200, ""}});
  env.set("AWS_ACCESS_KEY_ID", "AKENV");
  env.set("AWS_SECRET_ACCESS_KEY", "SKENV");
  env.set("AWS_SESSION_TOKEN", "TOKENENV");
  env.set("AWS_REGION", "ap-south-1");
  env.set("AWS_ENDPOINT_URL", "https://unused.invalid");
  // AWS_ENDPOINT_URL_S3 takes precedence over AWS_ENDPOINT_URL: the .invalid host is never
  // reached, and the first write succeeds against the scripted server.
  env.set("AWS_ENDPOINT_URL_S3", server.url());
  env.set("AWS_ALLOW_HTTP", "true");
  std::string err;
  // This first write uses the environment alone, apart from the retry count.
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, "s3://b/k", "{\"max_retries\":0}"); }), 1) << err;
  // Options replace single settings; a key id given there drops the environment's session token.
  EXPECT_EQ(captured(err, [&] {
              return sorvan_cloud_write_srvn(&f, "s3://b/k", R"({"access_key_id":"AKOPT","secret_access_key":"SKOPT",
                                                                 "region":"eu-north-1"})");
            }),
            1)
      << err;
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The session token travels in its own header and is also listed among the signed headers in the
  // authorization value.
  EXPECT_EQ(seen[0].headers["x-amz-security-token"], "TOKENENV");
  EXPECT_EQ(seen[0].headers["authorization"].rfind("AWS4-HMAC-SHA256 Credential=AKENV/", 0), 0u);
  EXPECT_NE(seen[0].headers["authorization"].find("/ap-south-1/s3/"), std::string::npos);
  EXPECT_NE(seen[0].headers["authorization"].find("x-amz-security-token"), std::string::npos);
  // The second request has no token header at all, since the key id came from options.
  EXPECT_EQ(seen[1].headers.count("x-amz-security-token"), 0u);
  EXPECT_EQ(seen[1].headers["authorization"].rfind("AWS4-HMAC-SHA256 Credential=AKOPT/", 0), 0u);
  EXPECT_NE(seen[1].headers["authorization"].find("/eu-north-1/s3/"), std::string::npos);
}

TEST_F(CloudOps, AzureSasTokensTravelInTheQueryAndStayOutOfLines) {
  Frame f = sample_frame();
  ScriptedServer server({{200, ""}, {403, "<Error><Code>AuthenticationFailed</Code><Message>Signature did not match"
                                         "</Message></Error>"}});
  // The endpoint includes the account path, so the request target starts with /acct.
  env.set("AZURE_STORAGE_ENDPOINT", server.url() + "/acct");
  env.set("AZURE_STORAGE_ACCOUNT_NAME", "acct");
  // A leading '?' on the SAS token is accepted. The token is appended to the target as the query,
  // exactly as given.
  env.set("AZURE_STORAGE_SAS_TOKEN", "?sv=2021-08-06&sig=SASSECRET%3D");
  std::string err;
  // Plain HTTP needs AZURE_ALLOW_HTTP.
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, "az://cont/dir/k.srvn", ""); }), -3);
  // The refusal comes in the builder, naming the variable and the plain-HTTP endpoint.
  EXPECT_EQ(err.rfind("[SorvaN Cloud Write] Azure builder: AZURE_STORAGE_ENDPOINT 'http://127.0.0.1:", 0), 0u) << err;
  env.set("AZURE_ALLOW_HTTP", "true");
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, "az://cont/dir/k.srvn", ""); }), 1) << err;
  OwnedFrame r{captured(err, [&] { return sorvan_cloud_read_srvn("az://cont/dir/k.srvn", ""); })};
  EXPECT_EQ(r.h, nullptr);
  // The 403 line keeps the service's Code and Message. The SAS signature does not appear in it.
  EXPECT_EQ(err, "[SorvaN Cloud SRVN] cloud get 'az://cont/dir/k.srvn': HTTP 403 Forbidden: AuthenticationFailed: "
                 "Signature did not match\n");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/acct/cont/dir/k.srvn?sv=2021-08-06&sig=SASSECRET%3D");
  EXPECT_EQ(seen[0].headers["x-ms-blob-type"], "BlockBlob");
  // A SAS request carries no Authorization header. The token in the query is the only credential.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[1].method, "GET");
  // An access key that is not base64 is refused before any request.
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_read_srvn("az://cont/k", R"({"access_key":"not base64!"})"); }),
            nullptr);
  EXPECT_EQ(err, "[SorvaN Cloud SRVN] Azure builder: the access key is not base64 text\n");
  // The count stays at 2, so the non-base64 key was refused in the builder.
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST_F(CloudOps, GcsTokenUriOverPlainHttpNeedsPermission) {
  ScriptedServer server({{200, "{}"}});
  // The token endpoint is the plain-HTTP scripted server. The key's other fields are never used,
  // because the builder stops first.
  std::string key = R"({"client_email":"a@b","private_key":"k","token_uri":")" + server.url() + "/token\"}";
  std::string options = R"({"service_account_key":)";
  // The key JSON is embedded as a JSON string value, with its quotes escaped by
  // json::write_string.
  json::write_string(options, key);
  options += "}";
  // The storage endpoint is HTTPS, so only the token_uri is plain HTTP, and that alone causes the
  // refusal.
  env.set("GOOGLE_STORAGE_ENDPOINT", "https://storage.example.invalid");
  std::string err;
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_read_srvn("gs://b/k", options.c_str()); }), nullptr);
  EXPECT_EQ(err.rfind("[SorvaN Cloud SRVN] GCS builder: token_uri 'http://127.0.0.1:", 0), 0u) << err;
  // The token server saw no request.
  EXPECT_TRUE(server.seen().empty());
}

class CloudServers : public ::testing::Test {
 protected:
  // The endpoints and key paths are read before clear_cloud_env runs. If any of the three
  // endpoints is unset, GTEST_SKIP in SetUp skips the test body.
  void SetUp() override {
    s3 = cloud_env_or_empty("SORVAN_TEST_S3_ENDPOINT");
    azure = cloud_env_or_empty("SORVAN_TEST_AZURE_ENDPOINT");
    gcs = cloud_env_or_empty("SORVAN_TEST_GCS_ENDPOINT");
    gcs_key = cloud_env_or_empty("SORVAN_TEST_GCS_KEY");
    gcs_other_key = cloud_env_or_empty("SORVAN_TEST_GCS_OTHER_KEY");
    if (s3.empty() || azure.empty() || gcs.empty())
      GTEST_SKIP() << "SORVAN_TEST_S3_ENDPOINT / _AZURE_ / _GCS_ not set: run under tests/servers/cloud.sh";
    clear_cloud_env(env);
  }
  std::string s3, azure, gcs, gcs_key, gcs_other_key;
  EnvGuard env;
  PrivateTmp tmp;
};

TEST_F(CloudServers, S3RoundTripThroughS3rver) {
  const std::string options = R"({"endpoint":")" + s3 +
                              R"(","allow_http":true,"access_key_id":"S3RVER","secret_access_key":"S3RVER","region":"us-east-1"})";
  cloud_round_trip("s3://b/", options, tmp);
  // The same with the credentials and endpoint from the environment.
  env.set("AWS_ACCESS_KEY_ID", "S3RVER");
  env.set("AWS_SECRET_ACCESS_KEY", "S3RVER");
  env.set("AWS_ENDPOINT_URL", s3);
  env.set("AWS_ALLOW_HTTP", "true");
  // Reads the object that cloud_round_trip wrote under dir/c.srvn. The sample frame has 5 rows.
  OwnedFrame back{sorvan_cloud_read_srvn("s3://b/dir/c.srvn", "")};
  ASSERT_NE(back.h, nullptr);
  EXPECT_EQ(back.h->total_rows, 5u);
  // Plain HTTP needs allow_http.
  env.set("AWS_ALLOW_HTTP", std::nullopt);
  std::string err;
  Frame f = sample_frame();
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, "s3://b/x.srvn", ""); }), -3);
  EXPECT_NE(err.find("S3 builder: endpoint 'http://127.0.0.1:"), std::string::npos) << err;
}

TEST_F(CloudServers, AzureRoundTripThroughAzuriteWithSharedKey) {
  env.set("AZURE_STORAGE_ENDPOINT", azure);
  env.set("AZURE_ALLOW_HTTP", "true");
  const std::string options = std::string(R"({"account_name":"devstoreaccount1","access_key":")") + kCloudAzureKey + "\"}";
  // Azurite verifies the SharedKey signature, so this round trip fails if signing is wrong.
  cloud_round_trip("az://cont/", options, tmp);
  // From the environment alone.
  env.set("AZURE_STORAGE_ACCOUNT_NAME", "devstoreaccount1");
  env.set("AZURE_STORAGE_ACCOUNT_KEY", kCloudAzureKey);
  OwnedFrame back{sorvan_cloud_read_srvn("az://cont/dir/c.srvn", "{}")};
  ASSERT_NE(back.h, nullptr);
  // A wrong key: the server refuses the signature; the line shows no key.
  const std::string wrong = R"({"access_key":"d3Jvbmcta2V5LXdyb25nLWtleS13cm9uZy1rZXk="})";
  Frame f = sample_frame();
  std::string err;
  EXPECT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, "az://cont/k.srvn", wrong.c_str()); }), -3);
  EXPECT_EQ(err.rfind("[SorvaN Cloud Write] cloud put 'az://cont/k.srvn': HTTP 403 Forbidden", 0), 0u) << err;
  EXPECT_EQ(err.find("d3Jvbm"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // A missing container.
  OwnedFrame none{captured(err, [&] { return sorvan_cloud_read_srvn("az://nocontainer/k.srvn", options.c_str()); })};
  EXPECT_EQ(none.h, nullptr);
  EXPECT_EQ(err.rfind("[SorvaN Cloud SRVN] cloud get 'az://nocontainer/k.srvn': HTTP 404 Not Found", 0), 0u) << err;
}

TEST_F(CloudServers, GcsRoundTripWithServiceAccountKeys) {
  env.set("GOOGLE_STORAGE_ENDPOINT", gcs);
  env.set("GOOGLE_ALLOW_HTTP", "true");
  std::string path_options = R"({"service_account_key_path":)";
  // The options name the key file by path. The second round trip passes the key's own text and
  // uses another bucket.
  json::write_string(path_options, gcs_key);
  path_options += "}";
  cloud_round_trip("gs://bucket/", path_options, tmp);
  // The key's own text.
  std::string text_options = R"({"service_account_key":)";
  json::write_string(text_options, read_file(gcs_key));
  text_options += "}";
  cloud_round_trip("gs://other-bucket/", text_options, tmp);
  // The key file named by the environment.
  env.set("SERVICE_ACCOUNT", gcs_key);
  OwnedFrame back{sorvan_cloud_read_srvn("gs://bucket/dir/c.srvn", "")};
  ASSERT_NE(back.h, nullptr);
  // An assertion signed with another key is refused at the token endpoint.
  std::string other = R"({"service_account_key_path":)";
  json::write_string(other, gcs_other_key);
  other += "}";
  std::string err;
  OwnedFrame refused{captured(err, [&] { return sorvan_cloud_read_srvn("gs://bucket/dir/c.srvn", other.c_str()); })};
  EXPECT_EQ(refused.h, nullptr);
  EXPECT_EQ(err, "[SorvaN Cloud SRVN] cloud get 'gs://bucket/dir/c.srvn': token request: HTTP 400 Bad Request: "
                 "invalid_grant: Invalid JWT Signature.\n");
  // A key file that is missing fails in the builder.
  OwnedFrame nofile{captured(err, [&] {
    // A key path that cannot be read fails in the builder, naming the path.
    return sorvan_cloud_read_srvn("gs://bucket/k", R"({"service_account_key_path":"/nonexistent/key.json"})");
  })};
  EXPECT_EQ(nofile.h, nullptr);
  EXPECT_EQ(err.rfind("[SorvaN Cloud SRVN] GCS builder: cannot read service-account key file '/nonexistent/key.json'", 0),
            0u)
      << err;
}
