/*
 * Keeps the process-wide quarantine in one heap store reached through store(). record_violations
 * adds to the violation count and appends records up to kQuarantineMaxRecords. quarantine_room and
 * quarantine_logs_json read the list, and clear_quarantine resets both fields. Calls that change
 * both fields take counter_mutex then records_mutex, so the count and the list move together,
 * while readers take only the lock of the field they read.
 */
#include "engine/contracts/quarantine.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "engine/base/json.h"
#include "engine/base/utf8.h"

namespace sorvan {
namespace {

struct QuarantineStore {
  std::mutex counter_mutex;  // taken first
  uint64_t violation_count = 0;
  std::mutex records_mutex;  // taken second
  std::vector<QuarantineRecord> records;

  QuarantineStore() { records.reserve(100); }
};

// Created by the first call of any operation, kept until the process ends
// (never destroyed, so a thread still validating at exit finds it intact).
QuarantineStore& store() {
  static QuarantineStore* s = new QuarantineStore();
  return *s;
}

// A JSON string of text that may hold bytes that are not UTF-8 (a column
// name or a contract source taken from outside).
void write_text(std::string& out, std::string_view s) {
  if (utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size())) json::write_string(out, s);
  else json::write_string(out, utf8_lossy(s));
}

}  // namespace

// One record becomes a span of one with a count of 1, so it is counted even when the list is
// already full.
void record_violation(QuarantineRecord record) { record_violations({&record, 1}, 1); }

void record_violations(std::span<QuarantineRecord> records, uint64_t violations) {
  QuarantineStore& s = store();
  std::lock_guard<std::mutex> count_lock(s.counter_mutex);
  std::lock_guard<std::mutex> records_lock(s.records_mutex);
  s.violation_count += violations;
  // Room is the cap less the kept records, clamped at 0. For example, with 9,998 kept and 5
  // records passed, 2 are moved in while the count still rises by the full violations.
  const std::size_t room = kQuarantineMaxRecords - std::min(kQuarantineMaxRecords, s.records.size());
  const std::size_t take = std::min<std::size_t>(room, records.size());
  s.records.insert(s.records.end(), std::make_move_iterator(records.begin()),
                   std::make_move_iterator(records.begin() + take));
}

std::size_t quarantine_room() {
  QuarantineStore& s = store();
  std::lock_guard<std::mutex> records_lock(s.records_mutex);
  return kQuarantineMaxRecords - std::min(kQuarantineMaxRecords, s.records.size());
}

std::string quarantine_logs_json() {
  QuarantineStore& s = store();
  std::lock_guard<std::mutex> records_lock(s.records_mutex);
  if (s.records.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < s.records.size(); ++i) {
    const QuarantineRecord& r = s.records[i];
    // Every record but the first is preceded by a comma. Each text field goes through write_text,
    // so kept bytes that are not UTF-8 still give valid JSON.
    out += i ? ",\n  {\n    \"source_id\": " : "\n  {\n    \"source_id\": ";
    write_text(out, r.source_id);
    fmt::format_to(std::back_inserter(out), ",\n    \"row_index\": {},\n    \"raw_content\": ", r.row_index);
    write_text(out, r.raw_content);
    out += ",\n    \"reason\": ";
    write_text(out, r.reason);
    out += r.critical ? ",\n    \"severity\": \"Critical\"\n  }" : ",\n    \"severity\": \"Warning\"\n  }";
  }
  out += "\n]";
  return out;
}

void clear_quarantine() {
  QuarantineStore& s = store();
  std::lock_guard<std::mutex> count_lock(s.counter_mutex);
  std::lock_guard<std::mutex> records_lock(s.records_mutex);
  s.records.clear();
  s.violation_count = 0;
}

uint64_t quarantine_violation_count() {
  QuarantineStore& s = store();
  std::lock_guard<std::mutex> count_lock(s.counter_mutex);
  return s.violation_count;
}

}  // namespace sorvan
