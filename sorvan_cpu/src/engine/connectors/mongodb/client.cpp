#include "engine/connectors/mongodb/client.h"

#include <mutex>

namespace sorvan::mongodb {

namespace {

void drop_driver_log(mongoc_log_level_t, const char*, const char*, void*) {}

}  // namespace

void ensure_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Installed before mongoc_init so that nothing the driver logs while
    // starting reaches the console.
    mongoc_log_set_handler(drop_driver_log, nullptr);
    mongoc_init();
  });
}

Result<Client> open_client(const std::string& uri_text) {
  ensure_driver();
  bson_error_t err{};
  Handle<mongoc_uri_t, mongoc_uri_destroy> uri(mongoc_uri_new_with_error(uri_text.c_str(), &err));
  if (!uri) return make_error(ErrorKind::InvalidInput, "MongoDB connect failed: " + error_text(err));
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS))
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDefaultSelectionTimeoutMs);
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS))
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kDefaultConnectTimeoutMs);
  Client client(mongoc_client_new_from_uri_with_error(uri.get(), &err));
  if (!client) return make_error(ErrorKind::InvalidInput, "MongoDB connect failed: " + error_text(err));
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  return client;
}

}  // namespace sorvan::mongodb
