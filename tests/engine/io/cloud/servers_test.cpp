// Round trips through the emulators started by tests/servers/cloud.sh:
// s3rver (S3), azurite (Azure Blob, verifies SharedKey) and the GCS stand-in
// (verifies the RS256 assertion of the token request).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cloud_test_util.h"
#include "engine/io/cloud/location.h"
#include "engine/io/cloud/store.h"
#include "sorvan.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

constexpr const char* kAzureKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Stores raw bytes as an object through the engine's own client.
void put_object(const std::string& url, const std::string& options, const std::string& bytes) {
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
void round_trip(const std::string& base, const std::string& options, const PrivateTmp& tmp) {
  Frame f = sample_frame();
  std::string err;
  for (const std::string key : {"dir/c.srvn", "sp ace/é+x=y.srvn"}) {
    const std::string url = base + key;
    ASSERT_EQ(captured(err, [&] { return sorvan_cloud_write_srvn(&f, url.c_str(), options.c_str()); }), 1)
        << url << ": " << err;
    OwnedFrame back{captured(err, [&] { return sorvan_cloud_read_srvn(url.c_str(), options.c_str()); })};
    ASSERT_NE(back.h, nullptr) << url << ": " << err;
    EXPECT_EQ(frame_text(*back.h), frame_text(f)) << url;
  }
  put_object(base + "t.csv", options, "a,b\n1,x\n2,\n");
  OwnedFrame csv{captured(err, [&] { return sorvan_cloud_read_csv((base + "t.csv").c_str(), "{}", "", options.c_str()); })};
  ASSERT_NE(csv.h, nullptr) << err;
  EXPECT_EQ(frame_to_json_records(*csv.h, 0, 10), R"([{"a":1,"b":"x"},{"a":2,"b":null}])");
  OwnedFrame missing{captured(err, [&] { return sorvan_cloud_read_srvn((base + "none.srvn").c_str(), options.c_str()); })};
  EXPECT_EQ(missing.h, nullptr);
  EXPECT_EQ(err.rfind("[SorvaN Cloud SRVN] cloud get '" + base + "none.srvn': HTTP 404 Not Found", 0), 0u) << err;
  EXPECT_TRUE(tmp.staged().empty());
}

}  // namespace

class CloudServers : public ::testing::Test {
 protected:
  void SetUp() override {
    s3 = env_or_empty("SORVAN_TEST_S3_ENDPOINT");
    azure = env_or_empty("SORVAN_TEST_AZURE_ENDPOINT");
    gcs = env_or_empty("SORVAN_TEST_GCS_ENDPOINT");
    gcs_key = env_or_empty("SORVAN_TEST_GCS_KEY");
    gcs_other_key = env_or_empty("SORVAN_TEST_GCS_OTHER_KEY");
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
  round_trip("s3://b/", options, tmp);
  // The same with the credentials and endpoint from the environment.
  env.set("AWS_ACCESS_KEY_ID", "S3RVER");
  env.set("AWS_SECRET_ACCESS_KEY", "S3RVER");
  env.set("AWS_ENDPOINT_URL", s3);
  env.set("AWS_ALLOW_HTTP", "true");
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
  const std::string options = std::string(R"({"account_name":"devstoreaccount1","access_key":")") + kAzureKey + "\"}";
  round_trip("az://cont/", options, tmp);
  // From the environment alone.
  env.set("AZURE_STORAGE_ACCOUNT_NAME", "devstoreaccount1");
  env.set("AZURE_STORAGE_ACCOUNT_KEY", kAzureKey);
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
  json::write_string(path_options, gcs_key);
  path_options += "}";
  round_trip("gs://bucket/", path_options, tmp);
  // The key's own text.
  std::string text_options = R"({"service_account_key":)";
  json::write_string(text_options, read_file(gcs_key));
  text_options += "}";
  round_trip("gs://other-bucket/", text_options, tmp);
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
    return sorvan_cloud_read_srvn("gs://bucket/k", R"({"service_account_key_path":"/nonexistent/key.json"})");
  })};
  EXPECT_EQ(nofile.h, nullptr);
  EXPECT_EQ(err.rfind("[SorvaN Cloud SRVN] GCS builder: cannot read service-account key file '/nonexistent/key.json'", 0),
            0u)
      << err;
}
