// The quarantine: the process-wide log of rows that data contracts rejected.
//
// It keeps the first kQuarantineMaxRecords records and counts every
// violation, kept or not, since the process started or the last clear. Any
// thread may use it: the count and the list change together under two locks
// (counter first, records second).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sorvan {

struct QuarantineRecord {
  std::string source_id;    // the contract's source
  uint64_t row_index = 0;   // 0-based row of the validated frame, across its blocks
  std::string raw_content;  // the rejected cell as text
  std::string reason;       // the violation message
  bool critical = false;    // "Critical" or "Warning" in the logs
};

inline constexpr std::size_t kQuarantineMaxRecords = 10000;

// Counts one violation and keeps its record while there is room.
void record_violation(QuarantineRecord record);

// Counts `violations` violations and keeps as many of `records` (the first of
// them, in order) as there is room for. A caller that rejects more rows than
// it builds records for passes the records it built and the full count.
void record_violations(std::span<QuarantineRecord> records, uint64_t violations);

// How many more records the log would keep now (a hint: other threads may
// add or clear at any moment).
std::size_t quarantine_room();

// The kept records as a pretty-printed JSON array ("[]" when empty): keys
// "source_id", "row_index", "raw_content", "reason", "severity".
std::string quarantine_logs_json();

// Empties the log and sets the count to 0.
void clear_quarantine();

// Violations counted since the process started or the last clear.
uint64_t quarantine_violation_count();

}  // namespace sorvan
