// Azure SharedKey: the string to sign, field by field. (azurite verifies the
// signatures for real in tests/capi/cloud_test.cpp.)
#include <gtest/gtest.h>

#include "engine/io/cloud/crypto.h"
#include "engine/io/cloud/shared_key.h"

using namespace sorvan::cloud;

TEST(SharedKey, StringToSignOfAPutBlob) {
  SharedKeyRequest r{"PUT",
                     "/devstoreaccount1/cont/dir/a%20b.srvn",
                     {{"comp", "x"}, {"Timeout", "30"}, {"comp", "a"}},
                     {{"x-ms-version", "2021-08-06"},
                      {"Content-Type", "application/octet-stream"},
                      {"Content-Length", "42"},
                      {"X-MS-Date", "Sun, 13 Dec 2026 23:00:00 GMT"},
                      {"x-ms-blob-type", " BlockBlob "}}};
  EXPECT_EQ(shared_key_string_to_sign(r, "devstoreaccount1"),
            "PUT\n\n\n42\n\napplication/octet-stream\n\n\n\n\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:Sun, 13 Dec 2026 23:00:00 GMT\nx-ms-version:2021-08-06\n"
            "/devstoreaccount1/devstoreaccount1/cont/dir/a%20b.srvn\ncomp:a,x\ntimeout:30");
}

TEST(SharedKey, ZeroContentLengthIsLeftEmptyAndTheSignatureIsHmacOfTheText) {
  SharedKeyRequest r{"GET", "/c/k", {}, {{"Content-Length", "0"}, {"x-ms-date", "d"}}};
  const std::string text = shared_key_string_to_sign(r, "acct");
  EXPECT_EQ(text, "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:d\n/acct/c/k");
  const std::string key = "secret-key-bytes";
  EXPECT_EQ(shared_key_authorization(r, "acct", key), "SharedKey acct:" + base64_encode(hmac_sha256(key, text)));
}

TEST(SharedKey, Rfc1123DateShape) {
  const std::string d = rfc1123_now();
  ASSERT_EQ(d.size(), 29u) << d;
  EXPECT_EQ(d.substr(3, 2), ", ");
  EXPECT_EQ(d.substr(25), " GMT");
}
