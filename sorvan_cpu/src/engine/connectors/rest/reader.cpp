#include "engine/connectors/rest/reader.h"

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/connectors/rest/client.h"
#include "engine/connectors/rest/csv_body.h"
#include "engine/connectors/rest/json_body.h"
#include "engine/connectors/rest/records.h"
#include "engine/connectors/rest/url.h"
#include "engine/runtime/profile.h"

namespace sorvan::rest {

Result<Frame> frame_from_body(std::string_view body, RestFormat format) {
  std::string repaired;
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(body.data()), body.size())) {
    repaired = utf8_lossy(body);
    body = repaired;
  }
  if (format == RestFormat::Csv) return read_csv_body(body);
  return read_json_records(body, format == RestFormat::Ndjson);
}

Result<Frame> read_rest_source(std::string_view url_text, std::string_view options_text) {
  SV_ASSIGN(RestOptions options, parse_rest_options(options_text));
  SV_ASSIGN(RestUrl url, parse_rest_url(url_text));
  const uint64_t cap = std::max<uint64_t>(read_global_profile().budget_bytes, uint64_t{1} << 20);
  SV_ASSIGN(HttpResponse response, http_get(url, options, cap));
  const RestFormat format = options.format ? *options.format : detect_format(response.content_type, url.target);
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  SV_ASSIGN(Frame frame, frame_from_body(body, format));
  if (frame.total_rows == 0)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("rest_reader: no records parsed from {} (format={}, body_len={})",
                                  redact_url(url_text), format_name(format), body.size()));
  return frame;
}

}  // namespace sorvan::rest
