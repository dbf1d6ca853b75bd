// Exported ingest functions: legacy DAT files and the parallel CSV-to-SRVN
// copy.
#include <memory>
#include <string>

#include "engine/formats/copy/csv_to_srvn.h"
#include "engine/formats/dat/import.h"
#include "engine/io/path_pattern.h"
#include "engine/runtime/profile.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

SORVAN_EXPORT int64_t sorvan_ingest_buffer(const void* buffer, uint64_t len, const char* schema_json,
                                           const char* options_json) noexcept {
  if (!c_str_to_string(schema_json) || !c_str_to_string(options_json)) return fail<Stage::IngestBufferArgument>();
  return fail<Stage::IngestBuffer>();
}

// Converts the three texts and parses the schema before any file is touched, then imports the DAT
// file through a CsvToSrvnCopy and returns its row count.
SORVAN_EXPORT int64_t sorvan_import_mainframe_dat(const char* source_path, const char* target_path,
                                                  const char* schema_json) noexcept {
  auto source = c_str_to_string(source_path);
  if (!source) return fail<Stage::DatSource>(source.error_value());
  auto target = c_str_to_string(target_path);
  if (!target) return fail<Stage::DatTarget>(target.error_value());
  auto schema_text = c_str_to_string(schema_json);
  if (!schema_text) return fail<Stage::DatSchema>(schema_text.error_value());
  auto schema = parse_schema_json(*schema_text);
  if (!schema) return fail<Stage::DatSchema>(schema.error_value());

  // Progress lines go to the Info channel before the import. The closing success line is written
  // only when the import succeeds.
  report_progress(ReportChannel::Info, "[NATIVE CORE] Starting Legacy Ingestion...");
  report_progress(ReportChannel::Info, "[NATIVE CORE] Source: {}", *source);
  report_progress(ReportChannel::Info, "[NATIVE CORE] Target: {}", *target);
  CsvToSrvnCopy copy;
  // The parsed schema moves into a shared const Schema, so the copy can hold it without copying it
  // again.
  auto rows = import_dat_file(copy, *source, *target, std::make_shared<const Schema>(std::move(schema).value()));
  if (!rows) {
    // copy.step() names the step the copy had reached when it failed. Create, Block and Finish get
    // their own stages, while Read and Start fall through to DatRead.
    switch (copy.step()) {
      case CopyStep::Create: return fail<Stage::DatCreate>(rows.error_value());
      case CopyStep::Block: return fail<Stage::DatBlock>(rows.error_value());
      case CopyStep::Finish: return fail<Stage::DatFinish>(rows.error_value());
      case CopyStep::Read:
      case CopyStep::Start: break;
    }
    return fail<Stage::DatRead>(rows.error_value());
  }
  report_progress(ReportChannel::Info, "[NATIVE CORE] Legacy Ingestion Successful. Records: {}", *rows);
  return static_cast<int64_t>(*rows);
}

// Copies the CSV files that source_pattern matches into one SRVN target with the given schema and
// options, and returns the number of rows written.
SORVAN_EXPORT int64_t sorvan_vasta_copy_v3(const char* source_pattern, const char* target_path,
                                           const char* schema_json, const char* options_json) noexcept {
  auto pattern = c_str_to_string(source_pattern);
  if (!pattern) return fail<Stage::CopyPattern>(pattern.error_value());
  auto target = c_str_to_string(target_path);
  if (!target) return fail<Stage::CopyTarget>(target.error_value());
  auto schema_text = c_str_to_string(schema_json);
  if (!schema_text) return fail<Stage::CopySchema>(schema_text.error_value());
  auto schema = parse_schema_json(*schema_text);
  if (!schema) return fail<Stage::CopySchema>(schema.error_value());
  auto options_text = c_str_to_string(options_json);
  if (!options_text) return fail<Stage::CopyOptions>(options_text.error_value());
  // Everything is read and checked before anything changes: a call that
  // fails here leaves the process as it was, its memory budget included.
  auto options = parse_copy_options(*options_text);
  if (!options) return fail<Stage::CopyOptions>(options.error_value());
  auto files = expand_wildcard_path(*pattern);
  if (!files) return fail<Stage::CopyExpand>(files.error_value());
  // A pattern that matches no files returns 0 rows before the profile or the target is touched.
  if (files->empty()) return 0;
  // The copy runs: the process-wide profile is derived again (with the
  // caller's ratio when given) and sizes its readers and queues. A copy that
  // then fails puts the profile it found back.
  const MemoryProfile before = read_global_profile();
  const MemoryProfile profile = rederive_global_profile(options->ram_ratio);
  const CsvCopyPlan plan = csv_copy_plan(std::move(files).value(), *target,
                                         std::make_shared<const Schema>(std::move(schema).value()), options->csv,
                                         profile);
  CsvToSrvnCopy copy;
  auto rows = copy.run(plan);
  // On success the re-derived profile stays in force for the rest of the process.
  if (rows) return static_cast<int64_t>(*rows);
  // The profile is restored before a stage is chosen, so every failure path below leaves it as it
  // was before the call.
  replace_global_profile(before);
  switch (copy.step()) {
    // Read failures name the file that failed, and Create, Block and Finish failures name the
    // target path. Start carries no path and falls through to CopyStart.
    case CopyStep::Read: return fail<Stage::CopyRead>(rows.error_value(), copy.failed_file());
    case CopyStep::Create: return fail<Stage::CopyCreate>(rows.error_value(), plan.target);
    case CopyStep::Block: return fail<Stage::CopyBlock>(rows.error_value(), plan.target);
    case CopyStep::Finish: return fail<Stage::CopyFinish>(rows.error_value(), plan.target);
    case CopyStep::Start: break;
  }
  return fail<Stage::CopyStart>(rows.error_value());
}
