// Exported CSV functions, frame edits, block staging and file inspection.
#include "sorvan.h"

#include "engine/base/number_text.h"
#include "engine/formats/probe.h"
#include "engine/frame/column_cast.h"
#include "engine/frame/schema.h"
#include "engine/runtime/staging.h"
#include "engine/formats/csv/infer.h"
#include "engine/formats/csv/reader.h"
#include "engine/formats/csv/staged_scan.h"
#include "engine/formats/csv/writer.h"
#include "capi/error_table.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

// Options as given (missing keys take the defaults; an empty text is all
// defaults). A text that does not read as options fails the call: a load
// never runs with options the caller did not ask for.
Result<CsvReaderConfig> csv_options(const std::string& text) {
  // Text that trims to nothing, for example "  ", gives the default config.
  if (trim_unicode(text).empty()) return CsvReaderConfig{};
  return parse_csv_config(text);
}

}  // namespace

// All three strings must convert, and any failure shares NullArgument. The options are parsed
// before the schema is decided.
SORVAN_EXPORT sorvan_frame* sorvan_load_manager_csv(const char* path, const char* schema_json,
                                                    const char* options_json) noexcept {
  auto p = c_str_to_string(path);
  auto s = c_str_to_string(schema_json);
  auto o = c_str_to_string(options_json);
  if (!p || !s || !o) return fail<Stage::NullArgument>();
  const auto options = csv_options(*o);
  if (!options) return fail<Stage::CsvOptions>(options.error_value());
  const CsvReaderConfig& config = *options;
  SchemaPtr schema;
  // After trimming, an empty schema text or "{}" means the schema is inferred from the file. For
  // example, " {} " triggers inference. The inference uses has_header from the parsed options, and
  // any other text is parsed as schema JSON.
  std::string_view st = trim_unicode(*s);
  if (st.empty() || st == "{}") {
    auto info = infer_csv_schema(*p, config.has_header, true, config);
    if (!info) return fail<Stage::CsvInference>(info.error_value());
    schema = std::make_shared<const Schema>(std::move(info->schema));
  } else {
    auto parsed = parse_schema_json(*s);
    if (!parsed) return fail<Stage::CsvSchema>(parsed.error_value());
    schema = std::make_shared<const Schema>(std::move(parsed).value());
  }
  // Both branches leave a shared const Schema. The load reads the file with it and the same
  // config.
  auto frame = load_csv_frame(*p, schema, config);
  if (!frame) {
    // Faults of the text name their line; open and map failures keep the
    // fixed line.
    if (frame.error_kind() == ErrorKind::Corrupt) return fail<Stage::CsvLoadText>(frame.error_value());
    return fail<Stage::CsvLoad>(frame.error_value());
  }
  return into_handle(std::move(frame).value());
}

// Each argument has its own failure stage, so the caller can tell which one was refused. Unlike
// sorvan_load_manager_csv, the schema text is always parsed and is never inferred. Success returns
// the row count from the scan as int64.
SORVAN_EXPORT int64_t sorvan_scan_csv(const char* path, const char* schema_json, const char* options_json) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::ScanPath>(p.error_value());
  auto s = c_str_to_string(schema_json);
  if (!s) return fail<Stage::ScanSchema>(s.error_value());
  auto parsed = parse_schema_json(*s);
  if (!parsed) return fail<Stage::ScanSchema>(parsed.error_value());
  auto o = c_str_to_string(options_json);
  if (!o) return fail<Stage::ScanOptions>(o.error_value());
  const auto options = csv_options(*o);
  if (!options) return fail<Stage::ScanOptionsJson>(options.error_value());
  const CsvReaderConfig config = *options;
  const SchemaPtr schema = std::make_shared<const Schema>(std::move(parsed).value());

  // step is handed to scan_csv_into_staging. On failure, its value afterwards picks the stage:
  // Append maps to ScanAppend and anything else to ScanRead.
  StagedScanStep step = StagedScanStep::Read;
  auto rows = scan_csv_into_staging(*p, schema, config, step);
  if (rows) return static_cast<int64_t>(*rows);
  if (step == StagedScanStep::Append) return fail<Stage::ScanAppend>(rows.error_value());
  return fail<Stage::ScanRead>(rows.error_value());
}

SORVAN_EXPORT int64_t sorvan_to_csv(const sorvan_frame* h, const char* path) noexcept {
  if (!h) return fail<Stage::CsvWriteFrame>();
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::CsvWritePath>(p.error_value());
  if (h->total_rows == 0) return fail<Stage::CsvWriteEmpty>();  // nothing to write; no file is made
  // The header comes first, then each block's rows in block order, then finish. Each of these
  // steps has its own failure stage.
  auto w = CsvFileWriter::create(*p);
  if (!w) return fail<Stage::CsvWriteCreate>(w.error_value());
  CsvFileWriter& writer = **w;
  if (auto r = writer.write_header(h->schema->column_names); !r) return fail<Stage::CsvWriteHeader>(r.error_value());
  for (const auto& b : h->blocks)
    if (auto r = writer.write_rows(b); !r) return fail<Stage::CsvWriteRows>(r.error_value());
  if (auto r = writer.finish(); !r) return fail<Stage::CsvWriteFlush>(r.error_value());
  return 1;
}

// The named column is taken from source and appended to target in place. A failure's stage is also
// given the name.
SORVAN_EXPORT int64_t sorvan_add_column(sorvan_frame* target, const sorvan_frame* source, const char* name) noexcept {
  if (!target || !source) return fail<Stage::AddColumnFrame>();
  auto n = c_str_to_string(name);
  if (!n) return fail<Stage::AddColumnName>(n.error_value());
  auto r = append_column_from_frame(*target, *source, *n);
  if (!r) return fail<Stage::AddColumn>(r.error_value(), *n);
  return 1;
}

// An unknown type name fails under CastArgument, the same stage as null arguments. A successful
// cast changes the frame in place.
SORVAN_EXPORT int32_t sorvan_cast_column(sorvan_frame* h, const char* column, const char* type_name) noexcept {
  if (!h) return fail<Stage::CastArgument>();
  auto c = c_str_to_string(column);
  auto t = c_str_to_string(type_name);
  if (!c || !t) return fail<Stage::CastArgument>();
  auto target = plain_type_from_name(*t);
  if (!target) return fail<Stage::CastArgument>();
  auto r = cast_column(*h, *c, *target);
  if (!r) return fail<Stage::Cast>(r.error_value());
  return 1;
}

// The new Block comes from new, and the caller holds it until sorvan_append_block takes it.
SORVAN_EXPORT sorvan_block* sorvan_create_block(const char* names_json, const char* types_json) noexcept {
  auto n = c_str_to_string(names_json);
  auto t = c_str_to_string(types_json);
  if (!n || !t) return fail<Stage::NullArgument>();
  auto b = create_staging_block(*n, *t);
  if (!b) return fail<Stage::CreateBlock>(b.error_value());
  return new Block(std::move(b).value());
}

// The handle is emptied and deleted before staging. The pointer is gone after the call whether
// stage_block succeeds or fails. Success returns stage_block's value as int64.
SORVAN_EXPORT int64_t sorvan_append_block(sorvan_block* block) noexcept {
  if (!block) return fail<Stage::AppendBlockNull>();
  Block b = std::move(*block);
  delete block;
  auto r = stage_block(std::move(b));
  if (!r) return fail<Stage::AppendBlock>(r.error_value());
  return static_cast<int64_t>(*r);
}

SORVAN_EXPORT void sorvan_reset(void) noexcept { reset_staged_frame(); }

// format_hint is ignored. The inspection result is rendered as JSON and returned through
// set_result_string.
SORVAN_EXPORT const char* sorvan_inspect_file_lazy(const char* path, const char* format_hint) noexcept {
  (void)format_hint;
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::NullArgument>();
  return set_result_string(inspection_json(inspect_file(*p, true, true, 44)));
}
