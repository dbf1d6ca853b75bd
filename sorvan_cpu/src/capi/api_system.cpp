// Exported system functions: version, machine report, memory use, ping.
#include "sorvan.h"

#include "engine/runtime/profile.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {
constexpr const char* kVersion = "Sorvan Marrowquill v0.3.1 The Lanterns";
}

SORVAN_EXPORT const char* sorvan_get_system_report(void) noexcept {
  return set_result_string(system_report_json(read_global_profile()));
}

SORVAN_EXPORT int64_t sorvan_memory_usage(void) noexcept {
  return static_cast<int64_t>(resident_memory_bytes());
}

SORVAN_EXPORT const char* sorvan_version(void) noexcept { return set_result_string(kVersion); }

SORVAN_EXPORT int64_t sorvan_legacy_ping(const char* sender) noexcept {
  auto name = c_str_to_string(sender);
  if (!name) return fail<Stage::PingSender>(name.error_value());
  // One write through the report writer (it adds the last newline); the
  // sender's name is one line, its control characters escaped.
  std::string text = "\n[NATIVE CORE] --- DIRECT CONNECTION ESTABLISHED ---\n";
  text += "[NATIVE CORE] Received Handshake from: " + printable_text(*name, false) + "\n";
  text += "[NATIVE CORE] Memory reserved for Zero-Copy Ingestion.\n";
  text += "[NATIVE CORE] sorvaN Engine v3.7 ready to receive pointers.\n";
  text += "[NATIVE CORE] ----------------------------------------\n";
  report_line(ReportChannel::Info, text);
  return 1;
}
