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
  std::string text = "\n[NATIVE CORE] --- DIRECT CONNECTION ESTABLISHED ---\n";
  text += fmt::format("[NATIVE CORE] Received Handshake from: {}\n", *name);
  text += "[NATIVE CORE] Memory reserved for Zero-Copy Ingestion.\n";
  text += "[NATIVE CORE] sorvaN Engine v3.7 ready to receive pointers.\n";
  text += "[NATIVE CORE] ----------------------------------------\n\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 1;
}
