/* Data contracts and the quarantine log of rejected rows. Included by sorvan.h. */
#ifndef SORVAN_CONTRACTS_H
#define SORVAN_CONTRACTS_H
SORVAN_C_BEGIN

/* New frame of the rows of h (only read) that pass the contract
 * ({"source": "...", "columns": {"name": {"nullable", "min", "max", "min_length", "max_length",
 * "allowed_values"}}}); each rejected row goes to the quarantine with the first rule it broke.
 * NULL on failure (one stderr line for a contract that cannot be used, such as a rule whose value is of
 * the wrong type: nullable a boolean, min/max numbers, lengths whole numbers of 0 or more,
 * allowed_values an array of strings; none for NULL arguments). */
SORVAN_API sorvan_frame* sorvan_validate_contract(const sorvan_frame* h, const char* contract_json) SORVAN_NOEXCEPT;
/* [thread-local] JSON array of the kept quarantine records (the first 10000 since the last clear). */
SORVAN_API const char* sorvan_get_quarantine_logs(void) SORVAN_NOEXCEPT;
/* Empties the quarantine and sets its violation count to 0. */
SORVAN_API void sorvan_clear_quarantine(void) SORVAN_NOEXCEPT;
/* Violations counted since the process started or the last clear (kept or not). */
SORVAN_API int64_t sorvan_contract_violation_count(void) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
