// Exported REST reader: a frame from one HTTP GET.
#include <string>

#include "engine/connectors/rest/reader.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

SORVAN_EXPORT sorvan_frame* sorvan_read_rest(const char* url, const char* options) noexcept {
  auto u = c_str_to_string(url);
  if (!u) return fail<Stage::NullArgument>(u.error_value());
  // Unusable options are not an error: they fall back to "{}". An unusable url returns NULL
  // through the NullArgument row, which prints nothing.
  auto o = c_str_to_string(options);
  const std::string opts = o ? std::move(o).value() : std::string("{}");
  auto frame = rest::read_rest_source(*u, opts);
  if (!frame) return fail<Stage::RestRead>(frame.error_value());
  return into_handle(std::move(frame).value());
}
