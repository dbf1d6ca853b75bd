// Exported frame-exchange functions: register a frame under a name, start and
// stop the server, fetch a dataset from a server.
#include <string>

#include "engine/exchange/client.h"
#include "engine/exchange/server.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

// The name is converted first. A refused name fails with its conversion error, and a null frame
// fails plainly, both under FlightRegisterArgument.
SORVAN_EXPORT int32_t sorvan_flight_register(const char* name, const sorvan_frame* frame) noexcept {
  auto n = c_str_to_string(name);
  if (!n) return static_cast<int32_t>(fail<Stage::FlightRegisterArgument>(n.error_value()));
  if (!frame) return static_cast<int32_t>(fail<Stage::FlightRegisterArgument>());
  // Registration goes to the object that ExchangeServer::global() returns, the same one that start
  // and stop use.
  Status st = exchange::ExchangeServer::global().register_frame(*n, *frame);
  if (!st) return static_cast<int32_t>(fail<Stage::FlightRegister>(st.error_value()));
  return 1;
}

SORVAN_EXPORT int32_t sorvan_flight_start(uint16_t port) noexcept {
  Status st = exchange::ExchangeServer::global().start(port);
  if (!st) return static_cast<int32_t>(fail<Stage::FlightStart>(st.error_value()));
  return 1;
}

// stop gives nothing back, so the call returns 1 in every case.
SORVAN_EXPORT int32_t sorvan_flight_stop(void) noexcept {
  exchange::ExchangeServer::global().stop();
  return 1;
}

// The frame registered under the name is fetched from host and port. Success gives a new handle
// owned by the caller.
SORVAN_EXPORT sorvan_frame* sorvan_flight_read(const char* host, uint16_t port, const char* name) noexcept {
  auto h = c_str_to_string(host);
  if (!h) return fail<Stage::NullArgument>(h.error_value());
  auto n = c_str_to_string(name);
  if (!n) return fail<Stage::NullArgument>(n.error_value());
  auto frame = exchange::fetch_frame(*h, port, *n);
  if (!frame) return fail<Stage::FlightRead>(frame.error_value());
  return into_handle(std::move(frame).value());
}
