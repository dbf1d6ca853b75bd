// The failure table: every row's exact line and return value, kind rows
// overriding their stage's row, and the exports already answering through it.
#include "capi/error_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <utility>

#include "capi/helper.h"
#include "engine/base/utf8.h"
#include "engine/formats/srvn/frame_writer.h"
#include "engine/formats/srvn/reader.h"
#include "line_cases.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// One export return value in a form that can be compared. ret says which of code, value or text is
// meaningful; the others keep their defaults so == can compare every field.
struct Outcome {
  Ret ret;
  int64_t code = 0;
  double value = 0.0;
  std::string text;
  bool operator==(const Outcome& o) const {
    // Two NaNs count as equal, so the decimal_sum rows, which return NaN, can match
    // value_ret(std::nan("")).
    return ret == o.ret && code == o.code && (value == o.value || (std::isnan(value) && std::isnan(o.value))) &&
           text == o.text;
  }
};
// Overloads picked by the type fail<S> returns: a null pointer, an int64_t code, a double value or
// a string. The *_ret helpers build the same Outcomes for the expected side.
Outcome outcome(std::nullptr_t) { return {Ret::Null, 0, 0.0, {}}; }
Outcome outcome(int64_t c) { return {Ret::Code, c, 0.0, {}}; }
Outcome outcome(double v) { return {Ret::Value, 0, v, {}}; }
Outcome outcome(std::string t) { return {Ret::Text, 0, 0.0, std::move(t)}; }
Outcome null_ret() { return {Ret::Null, 0, 0.0, {}}; }
Outcome code_ret(int64_t c) { return {Ret::Code, c, 0.0, {}}; }
Outcome value_ret(double v) { return {Ret::Value, 0, v, {}}; }
Outcome text_ret(std::string t) { return {Ret::Text, 0, 0.0, std::move(t)}; }
// note_failure returns nothing, so note rows only record that the call happened and are judged by
// their printed line.
Outcome note_ret() { return {Ret::Note, 0, 0.0, {}}; }

// Lets gtest show an Outcome readably when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  switch (o.ret) {
    case Ret::Null: return os << "NULL";
    case Ret::Code: return os << "code " << o.code;
    case Ret::Value: return os << "value " << o.value;
    case Ret::Text: return os << "text " << o.text;
    case Ret::Note: return os << "note";
  }
  return os;
}

// A shared I/O error; every row given kIo shows the same OS text after its own prefix.
const Error kIo{ErrorKind::Io, "No space left on device (os error 28)"};

// One case to run. stage and kind name the table row it covers, call triggers the failure, line is
// what stderr must hold, and want is the return value.
struct Case {
  Stage stage;
  KindMatch kind;
  std::function<Outcome()> call;
  std::string line;  // without the newline; empty: nothing printed
  Outcome want;
};

// ROW forwards its trailing arguments to fail<S> and files the case under the stage's Any row. The
// kind of the error passed still decides which row prints, as the kind tests below show.
#define ROW(S, line, want, ...) \
  Case { Stage::S, KindMatch::Any, [] { return outcome(fail<Stage::S>(__VA_ARGS__)); }, line, want }
// KIND_ROW is ROW for a kind-specific row. K only labels coverage, so the error given must carry a
// kind that selects that row for the expected line and code to appear.
#define KIND_ROW(S, K, line, want, ...) \
  Case { Stage::S, KindMatch::K, [] { return outcome(fail<Stage::S>(__VA_ARGS__)); }, line, want }
// NOTE_ROW calls note_failure<S>, which only prints, and expects a Note outcome.
#define NOTE_ROW(S, line, ...) \
  Case { Stage::S, KindMatch::Any, [] { note_failure<Stage::S>(__VA_ARGS__); return note_ret(); }, line, note_ret() }

}  // namespace

// Every failure stage is driven through fail<S> or note_failure<S> with a sample error and
// arguments. The test checks the single stderr line and the stage's return value, and finally that
// no table row went unexercised.
TEST(FailTable, EveryRowPrintsItsLineOnceAndReturnsItsValue) {
  const std::string col = "price";
  // FillNaColumn and RoundColumn answer -3 for a missing column but -4 for a Type error. Ndjson
  // gives its base JSON Parse Error line for Corrupt and Unsupported, and its own line for each of
  // InvalidInput, NotFound and Internal. ValueCounts turns NotFound into a JSON object whose
  // string escapes the quote and the backslash. Text-returning rows such as FileQueryRows, Unique
  // and VersionList fall back to an empty JSON array.
  const std::vector<Case> cases = {
      ROW(NullArgument, "", null_ret()),
      ROW(NullArgument, "", null_ret(), make_error("Null pointer")),
      ROW(PingSender, "", code_ret(-1), make_error("Null pointer")),
      ROW(RowCountFrame, "", code_ret(-1)),
      ROW(F64Buffer, "[SorvaN Buffer] Column 'zz' not found", null_ret(),
          make_error(ErrorKind::NotFound, "Column 'zz' not found")),
      ROW(Slice, "[SorvaN Core] Slice failed: No space left on device (os error 28)", null_ret(), kIo),

      ROW(SeriesAddAlign, "[SorvaN Compute] Alignment Error: Left has 3 rows, Right has 2 rows.", null_ret(),
          uint64_t{3}, uint64_t{2}),
      ROW(SeriesAlign, "[SorvaN Compute] Alignment Error: Left 3 vs Right 2", null_ret(), uint64_t{3}, uint64_t{2}),
      ROW(SeriesAddColumn, "Column 'q' not found", null_ret(), make_error(ErrorKind::NotFound, "Column 'q' not found")),
      ROW(SeriesColumn, "", null_ret(), make_error(ErrorKind::NotFound, "Column 'q' not found")),
      ROW(SeriesCompute, "[SorvaN Compute] Div Failed: Type mismatch", null_ret(),
          make_error(ErrorKind::Type, "Type mismatch"), "Div"),
      ROW(MathColumn, "[SorvaN Math] sorvan_math_add error: Column 'q' not found", null_ret(),
          make_error(ErrorKind::NotFound, "Column 'q' not found"), "sorvan_math_add"),
      ROW(MathLength, "[SorvaN Math] sorvan_math_sub error: Length mismatch: 4 vs 5", null_ret(), "sorvan_math_sub",
          4, 5),
      ROW(FillNaFrame, "", code_ret(-1)),
      ROW(FillNaName, "", code_ret(-2), make_error("Invalid UTF-8: incomplete utf-8 byte sequence from index 0")),
      ROW(FillNaColumn, "[SorvaN Core] fill_na failed for 'q': Column 'q' not found", code_ret(-3),
          make_error(ErrorKind::NotFound, "Column 'q' not found"), "q"),
      KIND_ROW(FillNaColumn, Type, "[SorvaN Core] fill_na failed for 's': Column 's' is Utf8", code_ret(-4),
               make_error(ErrorKind::Type, "Column 's' is Utf8"), "s"),
      ROW(RoundFrame, "", code_ret(-1)),
      ROW(RoundName, "", code_ret(-2), make_error("Null pointer")),
      ROW(RoundColumn, "[SorvaN Core] round failed for 'q': Column 'q' not found", code_ret(-3),
          make_error(ErrorKind::NotFound, "Column 'q' not found"), "q"),
      KIND_ROW(RoundColumn, Type, "[SorvaN Core] round failed for 's': Column 's' is Json", code_ret(-4),
               make_error(ErrorKind::Type, "Column 's' is Json"), "s"),

      ROW(AggArgument, "", value_ret(0.0)),
      ROW(AggColumn, "[SorvaN Aggregation] Error extracting 'q': Column 'q' not found", value_ret(0.0),
          make_error(ErrorKind::NotFound, "Column 'q' not found"), "q"),
      ROW(Filter, "[SorvaN Filter] Error: Row count mismatch in comparison.", null_ret(),
          make_error("Row count mismatch in comparison.")),
      ROW(MaskColumn, "Column 'm' not found", null_ret(), make_error(ErrorKind::NotFound, "Column 'm' not found")),
      ROW(MaskFilter, "[SorvaN] Filter Error: Mask column must be Boolean", null_ret(),
          make_error(ErrorKind::Type, "Mask column must be Boolean")),
      ROW(Sort, "[SorvaN Sort] Column 'q' not found", null_ret(), make_error(ErrorKind::NotFound, "Column 'q' not found")),

      ROW(CsvOptions, "[SorvaN Core] Invalid CSV options: unknown field `sep` at line 1 column 6", null_ret(),
          make_error("unknown field `sep` at line 1 column 6")),
      ROW(CsvInference, "[SorvaN Core] CRITICAL: Inference Failed: No space left on device (os error 28)", null_ret(),
          kIo),
      ROW(CsvSchema, "[SorvaN Core] CRITICAL: Invalid Schema JSON: EOF while parsing a value at line 1 column 0",
          null_ret(), make_error("EOF while parsing a value at line 1 column 0")),
      ROW(CsvLoad, "[SorvaN Core] CRITICAL: Failed to read blocks from CSV.", null_ret(), kIo),
      ROW(CsvLoadText, "[SorvaN Core] CRITICAL: Failed to read blocks from CSV: Line 2 has 3 fields", null_ret(),
          make_error(ErrorKind::Corrupt, "Line 2 has 3 fields")),
      ROW(ScanPath, "", code_ret(-1), make_error("Null pointer")),
      ROW(ScanSchema, "", code_ret(-2), make_error("Null pointer")),
      ROW(ScanOptions, "", code_ret(-3), make_error("Null pointer")),
      ROW(ScanOptionsJson, "[SorvaN Core] Invalid CSV options: expected value at line 1 column 1", code_ret(-3),
          make_error("expected value at line 1 column 1")),
      ROW(ScanRead, "[SorvaN Core] CSV scan failed: No space left on device (os error 28)", code_ret(-4), kIo),
      ROW(ScanAppend, "", code_ret(-5), make_error("Schema mismatch")),
      ROW(CsvWriteFrame, "", code_ret(-1)),
      ROW(CsvWriteEmpty, "", code_ret(0)),
      ROW(CsvWritePath, "", code_ret(-2), make_error("Null pointer")),
      ROW(CsvWriteCreate, "[SorvaN CSV] Init Failed: No space left on device (os error 28)", code_ret(-3), kIo),
      ROW(CsvWriteHeader, "[SorvaN CSV] Header Write Failed: No space left on device (os error 28)", code_ret(-4), kIo),
      ROW(CsvWriteRows, "[SorvaN CSV] Block Write Failed: No space left on device (os error 28)", code_ret(-5), kIo),
      ROW(CsvWriteFlush, "[SorvaN CSV] Flush Failed: No space left on device (os error 28)", code_ret(-6), kIo),
      ROW(AddColumnFrame, "", code_ret(-1)),
      ROW(AddColumnName, "", code_ret(-2), make_error("Null pointer")),
      ROW(AddColumn, "[SorvaN Core] Failed to add column 'total': Row count mismatch", code_ret(-3),
          make_error("Row count mismatch"), "total"),
      ROW(CastArgument, "", code_ret(-1)),
      ROW(Cast, "[SorvaN Cast Error] Column 'q' not found", code_ret(-1),
          make_error(ErrorKind::NotFound, "Column 'q' not found")),
      ROW(CreateBlock, "", null_ret(), make_error("Unknown type 'Int9'")),
      ROW(AppendBlockNull, "", code_ret(-1)),
      ROW(AppendBlock, "", code_ret(-2), make_error("Schema mismatch")),

      ROW(GpuColumn, "[SorvaN GPU] sorvan_gpu_abs error: Column 'q' not found", null_ret(),
          make_error(ErrorKind::NotFound, "Column 'q' not found"), "sorvan_gpu_abs"),
      ROW(GpuSort, "[SorvaN GPU Sort] Column 'q' not found", null_ret(),
          make_error(ErrorKind::NotFound, "Column 'q' not found")),
      NOTE_ROW(GpuSortFallback, "[SorvaN GPU Sort] GPU sort failed, continuing with CPU: GPU sort returned failure code 0",
               make_error("GPU sort returned failure code 0")),

      ROW(GroupByGroupsText, "[SorvaN GroupBy] Invalid group_cols_json pointer: Null pointer", null_ret(),
          make_error("Null pointer")),
      ROW(GroupByGroupsJson, "[SorvaN GroupBy] Failed to parse group_cols_json: expected value at line 1 column 1",
          null_ret(), make_error("expected value at line 1 column 1")),
      ROW(GroupByAggText, "[SorvaN GroupBy] Invalid agg_json pointer: Null pointer", null_ret(),
          make_error("Null pointer")),
      ROW(GroupByAggJson, "[SorvaN GroupBy] Failed to parse agg_json: expected value at line 1 column 1", null_ret(),
          make_error("expected value at line 1 column 1")),
      ROW(GroupByAggFunction, "[SorvaN GroupBy] Agg function for 'price' must be a string", null_ret(), "price"),
      ROW(GroupByAggUnknown, "[SorvaN GroupBy] Unknown aggregation 'median' for column 'price'", null_ret(), "median",
          "price"),
      ROW(GroupBy, "[SorvaN GroupBy] Error: Column 'q' not found", null_ret(),
          make_error(ErrorKind::NotFound, "Column 'q' not found")),
      ROW(Join, "[NATIVE ERROR] Join failed: Column 'k' not found", null_ret(),
          make_error(ErrorKind::NotFound, "Column 'k' not found")),

      ROW(ParquetOpen, "[SorvaN Gap12] Failed to open Parquet 'a.parquet': No such file or directory", null_ret(),
          make_error(ErrorKind::NotFound, "No such file or directory"), "a.parquet"),
      ROW(ParquetMetadata, "[SorvaN Gap12] Failed to build Parquet reader: bad magic", null_ret(),
          make_error(ErrorKind::Corrupt, "bad magic")),
      ROW(ParquetData, "[SorvaN Gap12] Parquet batch read error: page truncated", null_ret(),
          make_error(ErrorKind::Corrupt, "page truncated")),
      ROW(ParquetAppend, "[SorvaN Gap12] append_block Parquet batch failed: Schema mismatch", null_ret(),
          make_error("Schema mismatch")),
      ROW(Ndjson, "[SorvaN Error] JSON Parse Error: expected value", null_ret(),
          make_error(ErrorKind::Corrupt, "expected value")),
      ROW(Ndjson, "[SorvaN Error] JSON Parse Error: Column 's' exceeds 4 GiB of text", null_ret(),
          make_error(ErrorKind::Unsupported, "Column 's' exceeds 4 GiB of text")),
      KIND_ROW(Ndjson, InvalidInput, "[SorvaN Error] Schema Inference Failed: expected value", null_ret(),
               make_error("expected value")),
      KIND_ROW(Ndjson, NotFound, "[SorvaN Error] Read 0 rows! JSON format might be wrong.", null_ret(),
               make_error(ErrorKind::NotFound, "Read 0 rows! JSON format might be wrong.")),
      KIND_ROW(Ndjson, Internal, "[SorvaN Error] Append Failed: Schema mismatch", null_ret(),
               make_error(ErrorKind::Internal, "Schema mismatch")),
      ROW(ExportSource, "", code_ret(-1), make_error("Null pointer")),
      ROW(ExportTarget, "", code_ret(-2), make_error("Null pointer")),
      ROW(Export, "[SorvaN Export] Parquet export failed: No space left on device (os error 28)", code_ret(-3), kIo),
      ROW(Export,
          "[SorvaN Export] Parquet export failed: Column 'd' is Decimal(10,2): Decimal columns cannot be exported to "
          "Parquet",
          code_ret(-3),
          make_error(ErrorKind::Unsupported,
                     "Column 'd' is Decimal(10,2): Decimal columns cannot be exported to Parquet")),

      ROW(SqlFrame, "[SorvaN SQL] mgr_ptr is null", null_ret()),
      ROW(SqlText, "[SorvaN SQL] invalid sql string: Null pointer", null_ret(), make_error("Null pointer")),
      ROW(SqlQuery, "[SorvaN SQL] query error: Expected FROM", null_ret(), make_error("Expected FROM")),
      ROW(FileQuery, "", null_ret(), kIo),
      ROW(FileQueryRows, "", text_ret("[]"), make_error(ErrorKind::Corrupt, "Footer corrupted")),

      ROW(SrvnWriteFrame, "", code_ret(-1)),
      ROW(SrvnWriteEmpty, "", code_ret(0)),
      ROW(SrvnWritePath, "", code_ret(-2), make_error("Null pointer")),
      ROW(SrvnWriteCreate, "[SorvaN Native] Init Failed: No space left on device (os error 28)", code_ret(-3), kIo),
      ROW(SrvnWriteBlock, "[SorvaN Native] Block Write Failed: No space left on device (os error 28)", code_ret(-4),
          kIo),
      ROW(SrvnWriteFinish, "[SorvaN Native] Finish Failed: No space left on device (os error 28)", code_ret(-5), kIo),
      ROW(StagedWritePath, "", code_ret(-1), make_error("Null pointer")),
      ROW(StagedWriteEmpty, "", code_ret(-2)),
      ROW(StagedWriteCreate, "", code_ret(-3), kIo),
      ROW(StagedWriteBlock, "", code_ret(-4), kIo),
      ROW(StagedWriteFinish, "", code_ret(-5), kIo),
      ROW(ShardFrame, "", code_ret(-1)),
      ROW(ShardPath, "", code_ret(-2), make_error("Null pointer")),
      ROW(ShardFinish, "[NATIVE ERROR] Failed closing shard 2: No space left on device (os error 28)", code_ret(-3),
          kIo, uint32_t{2}),
      ROW(ShardCreate, "[NATIVE ERROR] Failed creating shard: No space left on device (os error 28)", code_ret(-4),
          kIo),
      ROW(ShardBlock, "", code_ret(-5), kIo),
      ROW(SrvnLoadOpen, "[SorvaN Gap12] Failed to open SRVN 'x.srvn': File too small", null_ret(),
          make_error(ErrorKind::Corrupt, "File too small"), "x.srvn"),
      ROW(SrvnLoadRead, "[SorvaN Gap12] Failed to read SRVN: Footer corrupted", null_ret(),
          make_error(ErrorKind::Corrupt, "Footer corrupted")),
      ROW(SrvnLoadEmpty, "[SorvaN Gap12] SRVN returned 0 rows or no columns", null_ret()),
      ROW(SrvnCount, "", code_ret(-1), make_error(ErrorKind::Corrupt, "File too small")),
      ROW(SrvnStatOpen, "", value_ret(-1.0), make_error(ErrorKind::Corrupt, "File too small")),
      ROW(SrvnExtreme, "", value_ret(-1.0), make_error(ErrorKind::NotFound, "Column 'q' not found")),
      ROW(SrvnMean, "", value_ret(-1.0), make_error(ErrorKind::NotFound, "Column 'q' not found")),
      ROW(SrvnMean, "", value_ret(-1.0), make_error(ErrorKind::Corrupt, "Error decompressing data (ZSTD): bad")),
      ROW(SrvnMeanEmpty, "", value_ret(0.0)),
      ROW(ColumnSum, "", value_ret(0.0), make_error(ErrorKind::NotFound, "Column 'q' not found")),
      ROW(SrvnStatType, "[SorvaN SRVN] sorvan_srvn_mean: Column 'name' is Utf8", value_ret(0.0),
          make_error(ErrorKind::Type, "Column 'name' is Utf8"), "sorvan_srvn_mean"),
      ROW(ColumnFunction, "[SorvaN date_diff] Unknown date unit 'weeks'", null_ret(),
          make_error("Unknown date unit 'weeks'"), "date_diff"),
      ROW(DecimalSumArgument, "", value_ret(std::nan("")), make_error("Null pointer")),
      ROW(DecimalSum, "[SorvaN decimal_sum] Column 'q' not found", value_ret(std::nan("")),
          make_error(ErrorKind::NotFound, "Column 'q' not found")),
      ROW(DecimalScaleArgument, "", code_ret(-1), make_error("Null pointer")),
      ROW(DecimalScaleColumn, "", code_ret(-1)),

      // Encrypted SRVN files
      ROW(EncryptedWriteArgument, "", code_ret(-1)),
      ROW(EncryptedWrite, "[SorvaN Encryption] write error: Column 'zz' to encrypt not found", code_ret(-1),
          make_error(ErrorKind::NotFound, "Column 'zz' to encrypt not found")),
      ROW(EncryptedRead, "[SorvaN Encryption] read error: Unexpected EOF", null_ret(),
          make_error(ErrorKind::Corrupt, "Unexpected EOF")),
      // Arrow C data, ingest family
      ROW(ArrowIngest, "[SorvaN Arrow Bridge Error] Unsupported Arrow Type for ingestion: Int32", null_ret(),
          make_error(ErrorKind::Unsupported, "Unsupported Arrow Type for ingestion: Int32")),
      ROW(IngestBufferArgument, "", code_ret(0)),
      ROW(IngestBuffer, "[SorvaN] Warning: Layout parsing via JSON not fully wired in v0.1 API wrapper.", code_ret(0)),
      ROW(DatSource, "", code_ret(-1), make_error("Null pointer")),
      ROW(DatTarget, "", code_ret(-2), make_error("Null pointer")),
      ROW(DatSchema, "", code_ret(-3), make_error("EOF while parsing a value at line 1 column 0")),
      ROW(DatRead, "[NATIVE ERROR] DAT Read Failed: Line 2 has 3 fields", code_ret(-4),
          make_error(ErrorKind::Corrupt, "Line 2 has 3 fields")),
      ROW(DatCreate, "[NATIVE ERROR] Writer Initialization Failed: No space left on device (os error 28)",
          code_ret(-5), kIo),
      ROW(DatBlock, "[NATIVE ERROR] Block Write Failed: No space left on device (os error 28)", code_ret(-6), kIo),
      ROW(DatFinish, "[NATIVE ERROR] File Close Failed: No space left on device (os error 28)", code_ret(-7), kIo),
      ROW(CopyPattern, "", code_ret(-1), make_error("Null pointer")),
      ROW(CopyTarget, "", code_ret(-2), make_error("Null pointer")),
      ROW(CopySchema, "", code_ret(-3), make_error("Null pointer")),
      ROW(CopyOptions, "[SorvaN Copy] Invalid options: missing field `delimiter` at line 1 column 25", code_ret(-4),
          make_error("missing field `delimiter` at line 1 column 25")),
      ROW(CopyExpand, "", code_ret(-5), make_error(ErrorKind::Io, "Failed to read directory 'x': Permission denied")),
      ROW(CopyRead, "[SorvaN Copy] Failed to read 'data/b.csv': Line 2 has 3 fields", code_ret(-6),
          make_error(ErrorKind::Corrupt, "Line 2 has 3 fields"), "data/b.csv"),
      ROW(CopyCreate, "[SorvaN Copy] Failed to create 'out.srvn': No space left on device (os error 28)",
          code_ret(-7), kIo, "out.srvn"),
      ROW(CopyBlock, "[SorvaN Copy] Block write to 'out.srvn' failed: No space left on device (os error 28)",
          code_ret(-8), kIo, "out.srvn"),
      ROW(CopyFinish, "[SorvaN Copy] Failed to finish 'out.srvn': No space left on device (os error 28)",
          code_ret(-9), kIo, "out.srvn"),
      ROW(CopyStart, "[SorvaN Copy] Failed to start reader thread: Resource temporarily unavailable", code_ret(-12),
          make_error(ErrorKind::Internal, "Failed to start reader thread: Resource temporarily unavailable")),
      // linear algebra and nested JSON columns
      ROW(Linalg, "[SorvaN linalg] matmul: matmul: inner dimension mismatch — A has 3 columns, B has 2 rows",
          null_ret(), make_error("matmul: inner dimension mismatch — A has 3 columns, B has 2 rows"), "matmul"),
      ROW(LinalgValueArgument, "", value_ret(0.0)),
      ROW(LinalgValue, "[SorvaN linalg] cosine_sim: Column 's' is Utf8, expected a numeric column", value_ret(0.0),
          make_error(ErrorKind::Type, "Column 's' is Utf8, expected a numeric column"), "cosine_sim"),
      ROW(Nested, "[SorvaN unnest] Column 'j' contains no JSON objects to unnest", null_ret(),
          make_error("Column 'j' contains no JSON objects to unnest"), "unnest"),
      ROW(Unique, "", text_ret("[]"), make_error(ErrorKind::NotFound, "Column 'q' not found")),
      ROW(ValueCounts, "", text_ret("{}"), make_error(ErrorKind::Internal, "offsets decrease")),
      // The error's text as a JSON string, escapes and all.
      KIND_ROW(ValueCounts, NotFound, "", text_ret(R"({"error": "Column 'a\"b\\' not found"})"),
               make_error(ErrorKind::NotFound, "Column 'a\"b\\' not found")),
      // window functions, fills and reshaping
      ROW(WindowOffset, "[SorvaN lead] offset must be >= 0, got -3", null_ret(), "lead", int64_t{-3}),
      ROW(WindowSize, "[SorvaN rolling_mean] window_size must be >= 1, got 0", null_ret(), int64_t{0}),
      ROW(Window, "[SorvaN ffill] Null pointer", null_ret(), make_error("Null pointer"), "ffill"),
      ROW(PivotArgument, "[SorvaN pivot_table] agg_func: Null pointer", null_ret(), make_error("Null pointer"),
          "agg_func"),
      ROW(PivotAggUnknown, "[SorvaN pivot_table] Unknown aggregation function 'median'", null_ret(),
          std::string("median")),
      ROW(Pivot, "[SorvaN pivot_table] Error: pivot_table: column 'q' not found", null_ret(),
          make_error(ErrorKind::NotFound, "pivot_table: column 'q' not found")),
      ROW(MeltArgument, "[SorvaN melt] var_name: Null pointer", null_ret(), make_error("Null pointer"), "var_name"),
      ROW(MeltList, "[SorvaN melt] Failed to parse id_vars_json: EOF while parsing a list at line 1 column 1",
          null_ret(), make_error("EOF while parsing a list at line 1 column 1"), "id_vars_json"),
      ROW(Melt, "[SorvaN melt] Error: melt: column 'q' not found", null_ret(),
          make_error(ErrorKind::NotFound, "melt: column 'q' not found")),
      // spill family
      ROW(SpillToDiskFrame, "", code_ret(-1)),
      ROW(SpillToDiskPath, "[SorvaN spill_to_disk] Null pointer", code_ret(-2), make_error("Null pointer")),
      ROW(SpillToDisk, "[SorvaN spill_to_disk] spill create: Permission denied (os error 13)", code_ret(-3),
          make_error(ErrorKind::Io, "spill create: Permission denied (os error 13)")),
      ROW(SpillFromDisk, "[SorvaN spill_from_disk] Invalid spill file magic: [1, 2, 3, 4]", null_ret(),
          make_error(ErrorKind::Corrupt, "Invalid spill file magic: [1, 2, 3, 4]")),
      ROW(ExternalSort, "[SorvaN external_sort] Empty manager", null_ret(), make_error("Empty manager")),
      ROW(ChunkedGroupBy, "[SorvaN chunked_groupby] Unknown agg function: ' sum'", null_ret(),
          make_error("Unknown agg function: ' sum'")),
      ROW(SrvnGroupByPath, "[SorvaN Gap13] Invalid path pointer: Null pointer", null_ret(), make_error("Null pointer")),
      ROW(SrvnGroupByGroupsText, "[SorvaN Gap13] Invalid group_cols_json: Null pointer", null_ret(),
          make_error("Null pointer")),
      ROW(SrvnGroupByGroupsJson, "[SorvaN Gap13] Failed to parse group_cols_json: x", null_ret(), make_error("x")),
      ROW(SrvnGroupByAggText, "[SorvaN Gap13] Invalid agg_json: Null pointer", null_ret(), make_error("Null pointer")),
      ROW(SrvnGroupByAggJson, "[SorvaN Gap13] Failed to parse agg_json: x", null_ret(), make_error("x")),
      ROW(SrvnGroupByAggFunction, "[SorvaN Gap13] Agg function for 'v' must be a string", null_ret(), std::string("v")),
      ROW(SrvnGroupByAggUnknown, "[SorvaN Gap13] Unknown agg function 'avgg' for col 'v'", null_ret(),
          std::string("avgg"), std::string("v")),
      ROW(SrvnGroupBy, "[SorvaN Gap13] Streaming GroupBy failed: Column 'q' not found in .srvn file 'f.srvn'",
          null_ret(), make_error(ErrorKind::NotFound, "Column 'q' not found in .srvn file 'f.srvn'")),
      // Versions, contracts and quarantine.
      ROW(Contract, "[SorvaN Contract] validation error: Contract missing 'columns' key", null_ret(),
          make_error("Contract missing 'columns' key")),
      ROW(VersionArgument, "", code_ret(-1)),
      ROW(VersionWrite, "[SorvaN TimeTravel] write error: Cannot create data dir: Permission denied (os error 13)",
          code_ret(-1), make_error(ErrorKind::Io, "Cannot create data dir: Permission denied (os error 13)")),
      ROW(VersionRead, "[SorvaN TimeTravel] read error: Version store is empty", null_ret(),
          make_error(ErrorKind::NotFound, "Version store is empty")),
      ROW(VersionList, "", text_ret("[]"), make_error(ErrorKind::Corrupt, "VERSIONS.json: expected value")),
      ROW(VersionDelete, "[SorvaN TimeTravel] delete error: Version tag 'q' not found", code_ret(-1),
          make_error(ErrorKind::NotFound, "Version tag 'q' not found")),
      // PostgreSQL
      ROW(PgScan, "[SorvaN Error] SQL Scan Failed: Postgres Connection Failed: refused", null_ret(),
          make_error(ErrorKind::Io, "Postgres Connection Failed: refused")),
      ROW(PgExecuteConn, "", code_ret(-1), make_error("Null pointer")),
      ROW(PgExecuteStatement, "", code_ret(-2), make_error("Null pointer")),
      ROW(PgExecute, "[SorvaN] execute_sql (postgres) error: Execute failed: boom", code_ret(-100),
          make_error("Execute failed: boom")),
      ROW(PgWriteFrame, "", code_ret(-1)),
      ROW(PgWriteConn, "", code_ret(-2), make_error("Null pointer")),
      ROW(PgWriteTable, "", code_ret(-3), make_error("Null pointer")),
      ROW(PgWriteMode, "", code_ret(-4), make_error("Null pointer")),
      ROW(PgWriteConflict, "", code_ret(-5), make_error("Null pointer")),
      ROW(PgWrite, "[SorvaN] write_sql (postgres) error: Commit failed: gone", code_ret(-100),
          make_error(ErrorKind::Io, "Commit failed: gone")),
      ROW(PgSrvnPath, "", code_ret(-1), make_error("Null pointer")),
      ROW(PgSrvnConn, "", code_ret(-2), make_error("Null pointer")),
      ROW(PgSrvnTable, "", code_ret(-3), make_error("Null pointer")),
      ROW(PgSrvnMode, "", code_ret(-4), make_error("Null pointer")),
      ROW(PgSrvnKeys, "", code_ret(-5), make_error("Null pointer")),
      ROW(PgSrvnMissing, "", code_ret(-10)),
      ROW(PgSrvnEmptyConn, "", code_ret(-20)),
      ROW(PgSrvn, "[SorvaN] sorvan_write_sql_srvn error: SRVN file too small", code_ret(-100),
          make_error(ErrorKind::Corrupt, "SRVN file too small")),
      // lazy plans and live queries
      ROW(LazyScanPath, "[SorvaN lazy_scan_csv] invalid path pointer", null_ret()),
      ROW(LazyPlanNull, "", null_ret()),
      ROW(LazyFilterColumn, "[SorvaN lazy_filter] invalid col_name pointer", null_ret()),
      ROW(LazyFilterOpText, "[SorvaN lazy_filter] invalid op pointer", null_ret()),
      ROW(LazyFilterOp, "[SorvaN lazy_filter] unknown op 'EQ'", null_ret(), std::string("EQ")),
      ROW(LazySelectText, "[SorvaN lazy_select] invalid cols_json pointer", null_ret()),
      ROW(LazySelectJson, "[SorvaN lazy_select] JSON parse error: expected value at line 1 column 1", null_ret(),
          make_error("expected value at line 1 column 1")),
      ROW(LazySelectArray, "[SorvaN lazy_select] cols_json must be a JSON array", null_ret()),
      ROW(LazyLimit, "[SorvaN lazy_limit] n must be > 0, got -3", null_ret(), int64_t{-3}),
      ROW(LazyCollect, "[SorvaN lazy_collect] File not found: x.csv", null_ret(),
          make_error(ErrorKind::NotFound, "File not found: x.csv")),
      ROW(LiveQueryPath, "[SorvaN LiveQuery] invalid path: Null pointer", null_ret(), make_error("Null pointer")),
      ROW(LiveQuerySql, "[SorvaN LiveQuery] invalid sql: Null pointer", null_ret(), make_error("Null pointer")),
      ROW(LiveQueryNoResult, "", null_ret()),
      ROW(LiveQueryHandle, "", code_ret(-1)),
      // MySQL
      ROW(MysqlRead, "[SorvaN Error] MySQL Scan Failed: MySQL Query Failed: boom", null_ret(),
          make_error("MySQL Query Failed: boom")),
      ROW(MysqlExecuteUrl, "", code_ret(-1), make_error("Null pointer")),
      ROW(MysqlExecuteSql, "", code_ret(-2), make_error("Null pointer")),
      ROW(MysqlExecute, "[SorvaN] sorvan_execute_mysql error: MySQL Execute Failed: boom", code_ret(-100),
          make_error("MySQL Execute Failed: boom")),
      ROW(MysqlWriteFrame, "", code_ret(-1)),
      ROW(MysqlWriteUrl, "", code_ret(-2), make_error("Null pointer")),
      ROW(MysqlWriteTable, "", code_ret(-3), make_error("Null pointer")),
      ROW(MysqlWriteMode, "", code_ret(-4), make_error("Null pointer")),
      ROW(MysqlWriteKeys, "", code_ret(-5), make_error("Null pointer")),
      ROW(MysqlWrite, "[SorvaN] sorvan_write_mysql error: MySQL commit failed: gone", code_ret(-100),
          make_error("MySQL commit failed: gone")),
      NOTE_ROW(MysqlBulkFallback,
               "[SorvaN MySQL] LOAD DATA LOCAL INFILE failed (The used command is not allowed), falling back to "
               "chunked batch insert",
               std::string("The used command is not allowed")),
      // cloud object stores
      ROW(CloudReadCsv, "[SorvaN Cloud CSV] Null pointer", null_ret(), make_error("Null pointer")),
      ROW(CloudReadSrvn, "[SorvaN Cloud SRVN] SRVN file returned 0 rows or no columns", null_ret(),
          make_error("SRVN file returned 0 rows or no columns")),
      ROW(CloudWriteFrame, "[SorvaN Cloud Write] mgr_ptr is null", code_ret(-1)),
      ROW(CloudWriteUrl, "[SorvaN Cloud Write] Null pointer", code_ret(-2), make_error("Null pointer")),
      ROW(CloudWrite, "[SorvaN Cloud Write] cloud put 's3://b/k': HTTP 403 Forbidden", code_ret(-3),
          make_error("cloud put 's3://b/k': HTTP 403 Forbidden")),
      // MongoDB
      ROW(MongoRead, "[SorvaN Error] MongoDB Scan Failed: MongoDB find failed: boom", null_ret(),
          make_error("MongoDB find failed: boom")),
      ROW(MongoWriteFrame, "", code_ret(-1)),
      ROW(MongoWriteUri, "", code_ret(-2), make_error("Null pointer")),
      ROW(MongoWriteNamespace, "", code_ret(-3), make_error("Null pointer")),
      ROW(MongoWriteMode, "", code_ret(-4), make_error("Null pointer")),
      ROW(MongoWrite, "[SorvaN] sorvan_write_mongodb error: MongoDB insert_many failed: gone", code_ret(-100),
          make_error("MongoDB insert_many failed: gone")),
      ROW(MongoExecuteUri, "", code_ret(-1), make_error("Null pointer")),
      ROW(MongoExecuteDatabase, "", code_ret(-2), make_error("Null pointer")),
      ROW(MongoExecuteCommand, "", code_ret(-3), make_error("Null pointer")),
      ROW(MongoExecute, "[SorvaN] sorvan_execute_mongodb error: MongoDB command failed: boom", code_ret(-100),
          make_error("MongoDB command failed: boom")),
      // Frame exchange
      ROW(FlightRegisterArgument, "", code_ret(-1), make_error("Null pointer")),
      ROW(FlightRegister, "[SorvaN Flight] register error: RecordBatch build failed: block 0 has 2 columns but 1 names",
          code_ret(-1), make_error("RecordBatch build failed: block 0 has 2 columns but 1 names")),
      ROW(FlightStart, "[SorvaN Flight] start error: Arrow Flight server is already running", code_ret(-1),
          make_error("Arrow Flight server is already running")),
      ROW(FlightRead, "[SorvaN Flight] read error: Flight: dataset 'x' not found on server", null_ret(),
          make_error(ErrorKind::NotFound, "Flight: dataset 'x' not found on server")),
      // cluster
      ROW(ClusterArgument, "", code_ret(-1)),
      ROW(ClusterWorkerStart, "[SorvaN Cluster] worker_start error: Cluster worker already running", code_ret(-1),
          make_error("Cluster worker already running")),
      ROW(ClusterWorkerRegister, "[SorvaN Cluster] worker_register error: boom", code_ret(-1), make_error("boom")),
      ROW(ClusterConnectJson, "[SorvaN Cluster] connect: bad nodes JSON: EOF while parsing a value at line 1 column 0",
          null_ret(), make_error("EOF while parsing a value at line 1 column 0")),
      ROW(ClusterScatter, "[SorvaN Cluster] scatter error: No workers in cluster", code_ret(-1),
          make_error("No workers in cluster")),
      ROW(ClusterScatterResilient, "[SorvaN Cluster] scatter_resilient error: No alive workers to scatter to",
          code_ret(-1), make_error("No alive workers to scatter to")),
      ROW(ClusterCheckpoint, "[SorvaN Cluster] checkpoint error: Checkpoint write 'x': denied", code_ret(-1),
          make_error("Checkpoint write 'x': denied")),
      ROW(ClusterSql, "[SorvaN Cluster] sql error: Only SELECT", null_ret(), make_error("Only SELECT")),
      ROW(ClusterSqlResilient, "[SorvaN Cluster] sql_resilient error: Only SELECT", null_ret(),
          make_error("Only SELECT")),
      NOTE_ROW(ClusterScatterWorkerDown, "[sorvan_cluster] scatter_resilient: 127.0.0.1:9 dead: refused",
               std::string("[sorvan_cluster] scatter_resilient: 127.0.0.1:9 dead: refused")),
      NOTE_ROW(ClusterWorkerSkipped, "[sorvan_cluster] Skipping dead worker 127.0.0.1:9", std::string("127.0.0.1:9")),
      NOTE_ROW(ClusterWorkerFailed, "[sorvan_cluster] Worker 127.0.0.1:9 failed (refused). Marking dead.",
               make_error(ErrorKind::Io, "refused"), std::string("127.0.0.1:9")),
      // SQL Server
      ROW(SqlServerConfigArgument, "", code_ret(-1), make_error("Null pointer")),
      ROW(SqlServerConfig,
          "[SorvaN MSSQL] config parse error: MSSQL Config Error: Missing 'Server' in connection string",
          code_ret(-1), make_error("MSSQL Config Error: Missing 'Server' in connection string")),
      ROW(SqlServerRead, "[SorvaN Error] SQL Server Scan Failed: MSSQL query failed: boom", null_ret(),
          make_error("MSSQL query failed: boom")),
      ROW(SqlServerExecuteConn, "", code_ret(-1), make_error("Null pointer")),
      ROW(SqlServerExecuteStatement, "", code_ret(-2), make_error("Null pointer")),
      ROW(SqlServerExecute, "[SorvaN] sorvan_execute_sqlserver error: MSSQL execute failed: boom", code_ret(-100),
          make_error("MSSQL execute failed: boom")),
      ROW(SqlServerWriteFrame, "", code_ret(-1)),
      ROW(SqlServerWriteConn, "", code_ret(-2), make_error("Null pointer")),
      ROW(SqlServerWriteTable, "", code_ret(-3), make_error("Null pointer")),
      ROW(SqlServerWriteMode, "", code_ret(-4), make_error("Null pointer")),
      ROW(SqlServerWriteKeys, "", code_ret(-5), make_error("Null pointer")),
      ROW(SqlServerWrite, "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed (rows 0..500): boom",
          code_ret(-100), make_error("MSSQL write failed (rows 0..500): boom")),
      // REST
      ROW(RestRead, "[SorvaN REST] HTTP error status: HTTP/1.1 404 Not Found", null_ret(),
          make_error("HTTP error status: HTTP/1.1 404 Not Found")),
  };

  // Each case records its (stage, kind) pair. The loop after this one requires every row of
  // fail_table::kRows to appear, so a table row added without a case here fails the test. Stages
  // with two rows of one kind, such as Export and Ndjson, simply insert the same pair twice.
  std::set<std::pair<Stage, KindMatch>> seen;
  for (const Case& c : cases) {
    // Both streams are captured, so a row that also prints to stdout, or prints twice, is caught.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Arguments in the rows carry exact types such as uint64_t{3}, int64_t{-3} and uint32_t{2},
    // and fill the stage's line in order. SeriesAlign, for example, prints Left 3 vs Right 2.
    Outcome got = c.call();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Stage has no printer, so its number is streamed to identify the failing row.
    const int stage = static_cast<int>(c.stage);
    // A non-empty line must be printed exactly once, with a single trailing newline; an empty one
    // means no stderr output at all.
    EXPECT_EQ(err, c.line.empty() ? "" : c.line + "\n") << "stage " << stage;
    EXPECT_EQ(out, "") << "stage " << stage;
    // Code, value or text must match as well as the kind of return, for example -3 rather than
    // just some negative code.
    EXPECT_EQ(got, c.want) << "stage " << stage;
    seen.insert({c.stage, c.kind});
  }
  // Every row of the table is exercised above.
  for (const FailRow& r : fail_table::kRows)
    EXPECT_TRUE(seen.count({r.stage, r.kind})) << "row of stage " << static_cast<int>(r.stage) << " not checked";
}

TEST(FailTable, KindRowsOverrideTheirStageOnlyForTheirKind) {
  // row_for returns a reference into the table. FillNaColumn has no NotFound row, so a NotFound
  // error falls back to the Any row with code -3.
  const FailRow& any = fail_table::row_for(Stage::FillNaColumn, ErrorKind::NotFound);
  EXPECT_EQ(any.kind, KindMatch::Any);
  EXPECT_EQ(any.code, -3);
  // A Type error finds the stage's Type row first, with code -4.
  const FailRow& type = fail_table::row_for(Stage::FillNaColumn, ErrorKind::Type);
  EXPECT_EQ(type.kind, KindMatch::Type);
  EXPECT_EQ(type.code, -4);
  // A stage without kind rows answers every kind with its one row.
  for (ErrorKind k : {ErrorKind::InvalidInput, ErrorKind::Io, ErrorKind::NotFound, ErrorKind::Type,
                      ErrorKind::Corrupt, ErrorKind::Unsupported, ErrorKind::Internal, ErrorKind::OutOfMemory,
                      ErrorKind::Budget})
    EXPECT_EQ(fail_table::row_for(Stage::CsvWriteRows, k).code, -5);
}

// An allocation failure answers as the refused read or write it used to be
// reported as (the base row), a budget refusal as the invalid input it used
// to be (that kind's row where the stage has one).
TEST(FailTable, NewKindsAnswerAsTheKindsTheyReplaced) {
  // One error of each newer kind, each compared against the row and line of the kind it maps to.
  const Error oom{ErrorKind::OutOfMemory, "out of memory"};
  const Error budget{ErrorKind::Budget, "over budget"};
  // The rows compare by address, not just by field: OutOfMemory resolves to the very row Io does
  // on Ndjson, and Budget to the InvalidInput row.
  EXPECT_EQ(&fail_table::row_for(Stage::Ndjson, ErrorKind::OutOfMemory), &fail_table::row_for(Stage::Ndjson, ErrorKind::Io));
  EXPECT_EQ(&fail_table::row_for(Stage::Ndjson, ErrorKind::Budget),
            &fail_table::row_for(Stage::Ndjson, ErrorKind::InvalidInput));
  // The same text under Budget and under InvalidInput prints the same line, so the kind picks the
  // row and never alters the text.
  EXPECT_EQ(stderr_of([&] { (void)fail<Stage::Ndjson>(budget); }),
            stderr_of([&] { (void)fail<Stage::Ndjson>(Error{ErrorKind::InvalidInput, "over budget"}); }));
  // SqlServerExecute has only its base row, so out of memory prints its own text behind that
  // stage's prefix and returns -100.
  EXPECT_EQ(stderr_of([&] { (void)fail<Stage::SqlServerExecute>(oom); }),
            "[SorvaN] sorvan_execute_sqlserver error: out of memory\n");
  EXPECT_EQ(fail_table::row_for(Stage::SqlServerExecute, ErrorKind::OutOfMemory).code, -100);
}

TEST(FailTable, LineChecks) {
  using fail_table::placeholders;
  // placeholders counts the {} slots of a line template and returns 0 for an empty one.
  EXPECT_EQ(placeholders(""), 0);
  // Two bare pairs give 2.
  EXPECT_EQ(placeholders("a {} b {}"), 2);
  // Doubled braces are literal and do not count, so this JSON-like template holds one slot.
  EXPECT_EQ(placeholders("[{{\"count\": {}}}]"), 1);
  // Numbered slots, format specs, a trailing { and a stray } all make the template invalid and
  // answer -1.
  EXPECT_EQ(placeholders("{0}"), -1);
  EXPECT_EQ(placeholders("{:x}"), -1);
  EXPECT_EQ(placeholders("trailing {"), -1);
  EXPECT_EQ(placeholders("stray }"), -1);
}

// A failure line is one line: newlines in its arguments or error are escaped,
// except in the notes that have always printed them as they are (their text
// comes from a peer, which may answer in several lines).
TEST(FailTable, NewlinesInLinesAreEscapedUnlessTheRowKeepsThem) {
  const Error two_lines{ErrorKind::Io, "refused\nby peer"};
  // The error holds a newline. VersionRead and the GpuSortFallback note print \x0a in its place,
  // keeping their line single.
  EXPECT_EQ(stderr_of([&] { (void)fail<Stage::VersionRead>(two_lines); }),
            "[SorvaN TimeTravel] read error: refused\\x0aby peer\n");
  EXPECT_EQ(stderr_of([&] { note_failure<Stage::GpuSortFallback>(two_lines); }),
            "[SorvaN GPU Sort] GPU sort failed, continuing with CPU: refused\\x0aby peer\n");
  // ClusterWorkerFailed prints the peer's newline as it is, so its note spans two lines.
  EXPECT_EQ(stderr_of([&] { note_failure<Stage::ClusterWorkerFailed>(two_lines, "w1"); }),
            "[sorvan_cluster] Worker w1 failed (refused\nby peer). Marking dead.\n");
  // Other control characters are escaped in every row.
  EXPECT_EQ(stderr_of([] { note_failure<Stage::ClusterWorkerSkipped>("w\x1b[2J"); }),
            "[sorvan_cluster] Skipping dead worker w\\x1b[2J\n");
}

TEST(FailTable, ArgumentsHoldingBracesArePrintedAsGiven) {
  testing::internal::CaptureStderr();
  // The argument {} is not taken as another slot: both arguments appear verbatim, and the stage
  // returns nullptr.
  EXPECT_EQ(fail<Stage::GroupByAggUnknown>("{}", "{x}"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN GroupBy] Unknown aggregation '{}' for column '{x}'\n");
}

// The exports answering through the table keep their codes and lines.
TEST(FailTable, HandleAndSystemExports) {
  // Null handles answer with their rows' values, -1 or NULL, and print nothing, since those rows
  // have empty lines.
  EXPECT_EQ(sorvan_get_row_count(nullptr), -1);
  EXPECT_EQ(sorvan_get_schema_json(nullptr), nullptr);
  EXPECT_EQ(sorvan_slice_manager(nullptr, 0, 1), nullptr);
  EXPECT_EQ(sorvan_tail_manager(nullptr, 1), nullptr);
  uint64_t len = 0;
  EXPECT_EQ(sorvan_get_f64_buffer(nullptr, "x", &len), nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // legacy_ping refuses a null pointer and a lone 0xFF byte with -1. Both streams must stay empty.
  EXPECT_EQ(sorvan_legacy_ping(nullptr), -1);
  EXPECT_EQ(sorvan_legacy_ping("\xFF"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  Frame f;
  // id_name_block gives an Int64 id column and a Utf8 name column with two rows.
  ASSERT_TRUE(add_block(f, id_name_block({1, 2}, {"a", "b"})).ok());
  // into_handle moves the frame into a handle that sorvan_free_manager releases at the end of the
  // test.
  sorvan_frame* h = into_handle(std::move(f));
  testing::internal::CaptureStderr();
  // 0xC3 alone is not valid UTF-8, so the name is refused silently before any lookup. A valid name
  // of the wrong type prints the Buffer line.
  EXPECT_EQ(sorvan_get_f64_buffer(h, "\xC3", &len), nullptr);  // unusable name: silent
  EXPECT_EQ(sorvan_get_f64_buffer(h, "id", &len), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Buffer] Column 'id' is not Float64\n");
  sorvan_free_manager(h);
}

// The SRVN file queries fail silently with their documented values, but for
// a column of a type they do not read; the engine's errors carry the kind
// that picks the row.
TEST(FailTable, SrvnAndSqlFileExports) {
  TempDir dir;
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2}, {"a", "b"})).ok());
  const std::string p = dir.file("t.srvn");
  // Writes the two-row frame to t.srvn so the file exports below read a real file.
  ASSERT_TRUE(write_frame_srvn(f, p).ok());
  const std::string absent = dir.file("absent.srvn");
  const char* bad_utf8 = "\xC3";

  auto file = open_srvn_file(p);
  ASSERT_TRUE(file.ok());
  // At the engine level the errors carry their kind: Type for the text column, NotFound for a
  // missing one. The exports below choose their rows from that kind.
  EXPECT_EQ(srvn_column_sum(*file, "name").error_kind(), ErrorKind::Type);
  EXPECT_EQ(srvn_column_min(*file, "name").error_kind(), ErrorKind::Type);
  EXPECT_EQ(srvn_column_sum(*file, "zz").error_kind(), ErrorKind::NotFound);
  EXPECT_EQ(srvn_column_min(*file, "zz").error_kind(), ErrorKind::NotFound);

  // A column the statistics do not read: 0.0 with its line.
  testing::internal::CaptureStderr();
  // A Type error is the one SRVN statistic failure that prints. Mean and column_sum both return
  // 0.0 for it.
  EXPECT_EQ(sorvan_srvn_mean(p.c_str(), "name"), 0.0);
  EXPECT_EQ(sorvan_column_sum(p.c_str(), "name"), 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN SRVN] sorvan_srvn_mean: Column 'name' is Utf8; the sum reads Int64, Float64 and Decimal columns\n"
            "[SorvaN SRVN] sorvan_column_sum: Column 'name' is Utf8; the sum reads Int64, Float64 and Decimal "
            "columns\n");

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // Every remaining failure is silent. count, min, max and mean return -1 for an absent file, bad
  // UTF-8 or a missing column. column_sum returns 0.0 for a missing column but -1.0 for a null
  // path. head, schema and query return NULL.
  EXPECT_EQ(sorvan_srvn_count(absent.c_str()), -1);
  EXPECT_EQ(sorvan_srvn_count(bad_utf8), -1);
  EXPECT_EQ(sorvan_srvn_min(absent.c_str(), "id"), -1.0);
  EXPECT_EQ(sorvan_srvn_max(p.c_str(), bad_utf8), -1.0);
  EXPECT_EQ(sorvan_srvn_min(p.c_str(), "zz"), -1.0);
  EXPECT_EQ(sorvan_srvn_mean(p.c_str(), "zz"), -1.0);
  EXPECT_EQ(sorvan_column_sum(p.c_str(), "zz"), 0.0);
  EXPECT_EQ(sorvan_column_sum(nullptr, "id"), -1.0);
  EXPECT_EQ(sorvan_read_head(absent.c_str(), 1), nullptr);
  EXPECT_EQ(sorvan_read_schema(bad_utf8), nullptr);
  EXPECT_EQ(sorvan_query_sql(absent.c_str(), "SELECT * FROM t"), nullptr);
  EXPECT_EQ(sorvan_query_sql(p.c_str(), nullptr), nullptr);
  EXPECT_EQ(sorvan_write_parquet(nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  sorvan_frame* h = into_handle(std::move(f));
  testing::internal::CaptureStderr();
  // A path with bad UTF-8 and an empty shard path both give -2 silently. Exporting an absent SRVN
  // file gives -3, with the OS error in its line.
  EXPECT_EQ(sorvan_to_srvn(h, bad_utf8), -2);
  EXPECT_EQ(sorvan_write_sharded_parquet(h, "", 1), -2);
  EXPECT_EQ(sorvan_export_to_parquet(absent.c_str(), dir.file("o.parquet").c_str()), -3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Export] Parquet export failed: Failed to open SRVN file: No such file or directory (os error 2)\n");
  sorvan_free_manager(h);
}

// The compute, GPU, group-by and join exports answer through the table: one
// line (or none) and the row's value for each failure.
TEST(FailTable, ComputeExports) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2}, {"a", "b"})).ok());
  sorvan_frame* h = into_handle(std::move(f));
  // Each entry has a description, a lambda that returns true when the export gave its row's value,
  // and the expected line, empty for silence. math_add stays silent with a missing first column
  // and a bad second name, so the UTF-8 check of the names comes before the lookup of 'zz'.
  // gpu_mul reports only 'zz', the first column.
  expect_lines({
      {"round, missing column", [&] { return sorvan_round(h, "q", 2) == -3; },
       "[SorvaN Core] round failed for 'q': Column 'q' not found"},
      {"round, unusable name", [&] { return sorvan_round(h, "\xC3", 2) == -2; }, ""},
      {"fill_na on text", [&] { return sorvan_fill_na(h, "name", 0.0) == -4; },
       "[SorvaN Core] fill_na failed for 'name': Column 'name' is Utf8; a numeric column is required"},
      {"round on text", [&] { return sorvan_round(h, "name", 1) == -4; },
       "[SorvaN Core] round failed for 'name': Column 'name' is Utf8; a numeric column is required"},
      {"math_add, unusable second name", [&] { return sorvan_math_add(h, "zz", "\xC3") == nullptr; }, ""},
      {"math_sub on text", [&] { return sorvan_math_sub(h, "id", "name") == nullptr; },
       "[SorvaN Math] sorvan_math_sub error: Column 'name' is Utf8; a numeric column is required"},
      {"gpu_mul, first column missing", [&] { return sorvan_gpu_mul(h, "zz", "name") == nullptr; },
       "[SorvaN GPU] sorvan_gpu_mul error: Column 'zz' not found"},
      {"gpu_sort, missing column", [&] { return sorvan_gpu_sort(h, "zz") == nullptr; },
       "[SorvaN GPU Sort] Column 'zz' not found"},
      {"agg_sum, unusable name", [&] { return sorvan_agg_sum(h, "\xC3") == 0.0; }, ""},
      {"scalar compare on text", [&] { return sorvan_filter_compare_scalar(h, "name", 1, 0, 0, 0.0) == nullptr; },
       "[SorvaN Filter] Error: Column type Utf8 not supported for scalar comparison yet."},
      {"scalar compare, missing column", [&] { return sorvan_filter_compare_scalar(h, "zz", 1, 0, 0, 0.0) == nullptr; },
       "[SorvaN Filter] Error: Column 'zz' not found"},
      {"column compare, missing left column", [&] { return sorvan_filter_compare(h, "nope", h, "id", 2) == nullptr; },
       "[SorvaN Filter] Error: Column 'nope' not found"},
      {"column compare, missing right column", [&] { return sorvan_filter_compare(h, "id", h, "zz", 4) == nullptr; },
       "[SorvaN Filter] Error: Column 'zz' not found"},
      {"column compare of two types", [&] { return sorvan_filter_compare(h, "id", h, "name", 0) == nullptr; },
       "[SorvaN Filter] Error: Unsupported comparison types: Int64 vs Utf8"},
      {"group columns not an array", [&] { return sorvan_groupby_agg(h, "{\"a\":1}", "{}") == nullptr; },
       "[SorvaN GroupBy] Failed to parse group_cols_json: invalid type: map, expected a sequence at line 1 column 7"},
      {"aggregates not an object", [&] { return sorvan_groupby_agg(h, "[\"id\"]", "[1]") == nullptr; },
       "[SorvaN GroupBy] Failed to parse agg_json: invalid type: sequence, expected a map at line 1 column 3"},
      {"join, unusable key", [&] { return sorvan_hash_join(h, h, "id", "\xC3") == nullptr; }, ""},
  });
  // Freed only after all cases, since every lambda above captures h.
  sorvan_free_manager(h);
}

// Failure lines may carry a peer's or a file's text: control characters reach
// the console as visible escapes, never as terminal commands or extra lines.
TEST(FailTable, ControlCharactersInLinesAreEscaped) {
  // One printable_text case: the input, whether newlines are kept, and the expected output.
  struct TextCase {
    const char* what;
    std::string in;
    bool keep_newlines;
    std::string want;
  };
  const TextCase texts[] = {
      {"plain text and UTF-8", "naïve ü€𝄞 text", false, "naïve ü€𝄞 text"},
      {"ANSI colour", "\x1b[31mred\x1b[0m", false, "\\x1b[31mred\\x1b[0m"},
      {"newline, carriage return, bell, NUL", std::string("a\nb\rc\x07\0d", 8), false, "a\\x0ab\\x0dc\\x07\\x00d"},
      {"newlines kept for several lines", "one\ntwo\x1b", true, "one\ntwo\\x1b"},
      {"tab kept, DEL escaped", "a\tb\x7f", false, "a\tb\\x7f"},
      {"C1 CSI and NEL", "x\xC2\x9B" "2J\xC2\x85y", false, "x\\u009b2J\\u0085y"},
      {"U+00A0 and invalid UTF-8 kept", "\xC2\xA0\xFF\xC2", false, "\xC2\xA0\xFF\xC2"},
  };
  // The description is streamed so a failure names its case.
  for (const TextCase& c : texts) EXPECT_EQ(printable_text(c.in, c.keep_newlines), c.want) << c.what;

  // The path embeds an ESC sequence and a newline followed by a fake line prefix. The CSV load's
  // failure line must show both as escapes.
  const std::string line = stderr_of([] {
    EXPECT_EQ(sorvan_load_manager_csv("/nonexistent/\x1b[2Jdir\n[SorvaN fake] line.csv", "{}", "{}"), nullptr);
  });
  // No raw ESC, the escaped path present, and exactly one newline, the line's own terminator, so
  // the fake prefix never starts a line.
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_NE(line.find("\\x1b[2Jdir\\x0a[SorvaN fake] line.csv"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}
