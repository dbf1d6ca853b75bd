// Exported data contracts and the quarantine log.
#include "sorvan.h"

#include <limits>

#include "engine/contracts/contract.h"
#include "engine/contracts/quarantine.h"
#include "capi/helper.h"

using namespace sorvan;

// The contract text is parsed and then checked against the frame. Both parse and validation errors
// fail under Contract, and the result frame becomes a new handle.
SORVAN_EXPORT sorvan_frame* sorvan_validate_contract(const sorvan_frame* h, const char* contract_json) noexcept {
  if (!h || !contract_json) return fail<Stage::NullArgument>();
  auto text = c_str_to_string(contract_json);
  if (!text) return fail<Stage::NullArgument>(text.error_value());
  auto contract = parse_data_contract(*text);
  if (!contract) return fail<Stage::Contract>(contract.error_value());
  auto result = validate_contract(*h, *contract);
  if (!result) return fail<Stage::Contract>(result.error_value());
  return into_handle(std::move(result).value());
}

// The quarantine log is rendered as JSON, and the call returns the pointer that set_result_string
// gives for it.
SORVAN_EXPORT const char* sorvan_get_quarantine_logs(void) noexcept { return set_result_string(quarantine_logs_json()); }

SORVAN_EXPORT void sorvan_clear_quarantine(void) noexcept { clear_quarantine(); }

SORVAN_EXPORT int64_t sorvan_contract_violation_count(void) noexcept {
  // The unsigned count is clamped so the signed return never goes negative. Any count above 2^63−1
  // comes back as 2^63−1.
  const uint64_t n = quarantine_violation_count();
  return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(n);
}
