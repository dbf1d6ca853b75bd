// Feeds arbitrary bytes to the readers of outside input in the object-store
// clients: the first byte picks the reader, the rest is its text. Object URLs
// and options objects (the caller's), service-account key files and token
// replies (files and servers), AWS credentials files, and the short reason
// taken from an error body. Never a crash; checks that hold for any input:
// object paths hold no empty segment, a refused URL is the scheme error, a
// secret never shows in an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/io/cloud/gcs_auth.h"
#include "engine/io/cloud/http.h"
#include "engine/io/cloud/location.h"
#include "engine/io/cloud/store.h"
#include "support/target.h"

using namespace sorvan;
using namespace sorvan::cloud;

SORVAN_FUZZ_TARGET(cloud_inputs)(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      auto loc = parse_url(text);
      if (!loc.ok()) {
        if (loc.error().rfind("Unsupported cloud URL scheme: '", 0) != 0) __builtin_trap();
        break;
      }
      if (loc->path.find("//") != std::string::npos) __builtin_trap();
      if (loc->scheme != Scheme::File && (!loc->path.empty() && (loc->path.front() == '/' || loc->path.back() == '/')))
        __builtin_trap();
      if (loc->scheme == Scheme::File && loc->path.front() != '/') __builtin_trap();
      break;
    }
    case 1: {
      auto o = parse_options(text);
      if (!o.ok() && o.error().rfind("invalid options JSON: ", 0) != 0) __builtin_trap();
      break;
    }
    case 2: {
      auto k = parse_service_account_key(text);
      if (!k.ok() && k.error().find("-----BEGIN") != std::string::npos) __builtin_trap();
      break;
    }
    case 3: {
      auto t = parse_token_reply(text);
      if (t.ok())
        for (unsigned char c : *t)
          if (c < 0x21 || c > 0x7e) __builtin_trap();
      break;
    }
    case 4: {
      AwsProfileKeys k = parse_aws_credentials(text, "default");
      (void)k;
      break;
    }
    case 5: {
      HttpResponse r;
      r.status = 403;
      r.body = std::string(text);
      if (http_status_text(r).size() > 400) __builtin_trap();
      break;
    }
    default: {
      auto e = parse_endpoint(text, (size & 1) != 0, "endpoint");
      if (e.ok() && (e->authority.empty() || e->authority.find('@') != std::string::npos)) __builtin_trap();
      break;
    }
  }
  return 0;
}
