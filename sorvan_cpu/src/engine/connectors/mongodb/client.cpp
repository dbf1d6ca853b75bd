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

std::string Session::failure(const bson_error_t& e) const {
  if (guard_ && !guard_->fault.empty()) return "malformed reply from the server: " + guard_->fault;
  if (guard_ && guard_->cut_short)
    return "no reply within socketTimeoutMS (" + std::to_string(socket_timeout_ms_) +
           " ms), the driver's retry included";
  return error_text(e);
}

Result<Session> open_client(const std::string& uri_text) {
  ensure_driver();
  bson_error_t err{};
  Handle<mongoc_uri_t, mongoc_uri_destroy> uri(mongoc_uri_new_with_error(uri_text.c_str(), &err));
  if (!uri) return make_error(ErrorKind::InvalidInput, "MongoDB connect failed: " + error_text(err));
  const std::pair<const char*, int32_t> defaults[] = {
      {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDefaultSelectionTimeoutMs},
      {MONGOC_URI_CONNECTTIMEOUTMS, kDefaultConnectTimeoutMs},
      {MONGOC_URI_SOCKETTIMEOUTMS, kDefaultSocketTimeoutMs},
  };
  for (const auto& [key, ms] : defaults)
    if (!mongoc_uri_has_option(uri.get(), key)) mongoc_uri_set_option_as_int32(uri.get(), key, ms);
  mongoc_uri_set_compressors(uri.get(), nullptr);
  Session s;
  s.socket_timeout_ms_ =
      mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, kDefaultSocketTimeoutMs);
  s.guard_ = std::make_unique<StreamGuard>();
  s.client_ = Client(mongoc_client_new_from_uri_with_error(uri.get(), &err));
  if (!s.client_) return make_error(ErrorKind::InvalidInput, "MongoDB connect failed: " + error_text(err));
  s.guard_->client = s.client_.get();
  mongoc_client_set_stream_initiator(s.client_.get(), guarded_stream_initiator, s.guard_.get());
  mongoc_client_set_error_api(s.client_.get(), MONGOC_ERROR_API_VERSION_2);
  return s;
}

}  // namespace sorvan::mongodb
