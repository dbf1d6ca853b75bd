// Exported cloud object-store functions: a CSV or SRVN object read into a
// frame, a frame stored as an SRVN object.
#include <string>

#include "engine/connectors/cloud/operations.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

// An unreadable text argument counts as `fallback`.
std::string text_or(const char* p, const char* fallback) {
  // Any text c_str_to_string rejects yields the fallback, so among the cloud exports' text
  // arguments only the url can fail on conversion.
  auto t = c_str_to_string(p);
  return t ? std::move(t).value() : std::string(fallback);
}

}  // namespace

// Schema and CSV config fall back to empty text and options to "{}"; an unusable url and a failed
// read both report through the CloudReadCsv stage.
SORVAN_EXPORT sorvan_frame* sorvan_cloud_read_csv(const char* url, const char* schema_json, const char* csv_config_json,
                                                  const char* options_json) noexcept {
  auto u = c_str_to_string(url);
  if (!u) return fail<Stage::CloudReadCsv>(u.error_value());
  auto frame = cloud::read_csv_object(*u, text_or(schema_json, ""), text_or(csv_config_json, ""),
                                      text_or(options_json, "{}"));
  if (!frame) return fail<Stage::CloudReadCsv>(frame.error_value());
  return into_handle(std::move(frame).value());
}

// Same shape as sorvan_cloud_read_csv, with only an options object falling back to "{}"; url and
// read failures share CloudReadSrvn.
SORVAN_EXPORT sorvan_frame* sorvan_cloud_read_srvn(const char* url, const char* options_json) noexcept {
  auto u = c_str_to_string(url);
  if (!u) return fail<Stage::CloudReadSrvn>(u.error_value());
  auto frame = cloud::read_srvn_object(*u, text_or(options_json, "{}"));
  if (!frame) return fail<Stage::CloudReadSrvn>(frame.error_value());
  return into_handle(std::move(frame).value());
}

// The frame is only read; a NULL frame, an unusable url and a failed write are three distinct
// stages, and success returns 1.
SORVAN_EXPORT int64_t sorvan_cloud_write_srvn(const sorvan_frame* h, const char* url,
                                              const char* options_json) noexcept {
  if (!h) return fail<Stage::CloudWriteFrame>();
  auto u = c_str_to_string(url);
  if (!u) return fail<Stage::CloudWriteUrl>(u.error_value());
  auto st = cloud::write_srvn_object(*h, *u, text_or(options_json, "{}"));
  if (!st) return fail<Stage::CloudWrite>(st.error_value());
  return 1;
}
