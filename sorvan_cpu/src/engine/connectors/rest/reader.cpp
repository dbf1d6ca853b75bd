/*
 * Turns a REST source into a frame. The options and the URL are parsed, one GET fetches the body
 * under the options' byte cap, and the body is read as CSV or as JSON/NDJSON records. The format
 * is the forced one, or else it is detected from the response's content type and the URL target.
 * Invalid UTF-8 is repaired before parsing on both paths; read_rest_source also holds the repaired
 * copy to the same cap. A JSON array or NDJSON line cut short becomes a Corrupt error naming the
 * redacted URL, and a body with no records becomes InvalidInput.
 */
#include "engine/connectors/rest/reader.h"

#include <exception>
#include <new>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/base/utf8.h"
#include "engine/connectors/rest/body_buffer.h"
#include "engine/connectors/rest/client.h"
#include "engine/connectors/rest/csv_body.h"
#include "engine/connectors/rest/json_body.h"
#include "engine/connectors/rest/records.h"
#include "engine/connectors/rest/url.h"

namespace sorvan::rest {

namespace {

// The body must be valid UTF-8.
Result<Frame> frame_from_valid_body(std::string_view body, RestFormat format) {
  // The flag picks one record per line (NDJSON) over a single JSON array; any other format is read
  // as JSON.
  if (format == RestFormat::Csv) return read_csv_body(body);
  return read_json_records(body, format == RestFormat::Ndjson);
}

}  // namespace

Result<Frame> frame_from_body(std::string_view body, RestFormat format) {
  // Stays empty unless repair is needed; body is then rebound to view it, so it must live until
  // the parse below returns.
  std::string repaired;
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(body.data()), body.size())) {
    repaired = utf8_lossy(body);
    body = repaired;
  }
  return frame_from_valid_body(body, format);
}

Result<Frame> read_rest_source(std::string_view url_text, std::string_view options_text) {
  SV_ASSIGN(RestOptions options, parse_rest_options(options_text));
  SV_ASSIGN(RestUrl url, parse_rest_url(url_text));
  // The cap is handed to http_get apart from the options, so the fetch stops before the reader
  // would hold too much.
  SV_ASSIGN(HttpResponse response, http_get(url, options, options.max_body_bytes));
  // A forced format wins. Otherwise, for example, a content type of "text/csv" gives Csv even when
  // the target ends in ".json".
  const RestFormat format = options.format ? *options.format : detect_format(response.content_type, url.target);
  // Taken before the body is moved out below, so every error text still reports the size that
  // arrived.
  const std::size_t body_len = response.body.size();
  auto records = [&]() -> Result<Frame> {
    // A lambda, so the message is formatted only when it is called.
    auto out_of_memory = [&] {
      return fmt::format("rest_reader: out of memory reading a body of {} bytes as {}", body_len, format_name(format));
    };
    try {
      return guard_alloc(out_of_memory, [&]() -> Result<Frame> {
        // The response no longer owns the body after this move; only this local does.
        BodyBuffer body = std::move(response.body);
        // The repaired copy is held against the body's cap as well.
        if (!utf8_valid(body.data(), body.size())) {
          // Replaces body with the repaired buffer, or returns repair_utf8's error when the
          // repaired text would pass max_body_bytes.
          SV_ASSIGN(body, repair_utf8(body, options.max_body_bytes));
        }
        return frame_from_valid_body(body.text(), format);
      });
    } catch (const std::exception& e) {
      // A thread the data-parallel pool could not start, when memory runs out.
      return make_error(ErrorKind::Io, fmt::format("rest_reader: {} reading a body of {} bytes as {}", e.what(),
                                                   body_len, format_name(format)));
    }
  };
  auto frame = records();
  if (!frame) {
    const std::string& why = frame.error();
    // Only the two cut-short markers are rewritten with the URL, format and length; any other
    // error passes through unchanged.
    if (why == kArrayCut || why == kNdjsonCut)
      return make_error(ErrorKind::Corrupt, fmt::format("rest_reader: the body from {} {} (format={}, body_len={})",
                                                        redact_url(url_text), why, format_name(format), body_len));
    return frame.error_value();
  }
  // frame_from_body accepts an empty frame, but a fetched body that gave no records is refused
  // here.
  if (frame->total_rows == 0)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("rest_reader: no records parsed from {} (format={}, body_len={})",
                                  redact_url(url_text), format_name(format), body_len));
  return std::move(frame).value();
}

}  // namespace sorvan::rest
