/* Ingest: legacy DAT files and CSV files copied straight into SRVN files (Arrow
 * memory comes in through sorvan/arrow_c_data.h). Included by sorvan.h. */
#ifndef SORVAN_INGEST_H
#define SORVAN_INGEST_H

SORVAN_C_BEGIN

/* Reads nothing and ingests nothing: always 0 (prints a warning line when both
 * texts are valid UTF-8). */
SORVAN_API int64_t sorvan_ingest_buffer(const void* buffer, uint64_t len, const char* schema_json, const char* options_json) SORVAN_NOEXCEPT;
/* Converts a headerless comma-separated file, read under the schema JSON, into
 * an SRVN file; progress lines on stdout. Rows written; -1 / -2 / -3 unusable
 * source / target / schema (silent); -4 the source could not be read or
 * parsed; -5 the target could not be created; -6 a block failed; -7 finishing
 * failed. On every failure the target is left as it was. */
SORVAN_API int64_t sorvan_import_mainframe_dat(const char* source_path, const char* target_path, const char* schema_json) SORVAN_NOEXCEPT;
/* Copies every CSV file matching the pattern (one '*' in its file name; files
 * in name order, each file's rows in order) into one SRVN file. Options: the
 * four CSV reader keys, all required, plus an optional "target_ram_ratio"
 * number that re-derives the memory profile (every call re-derives it and
 * prints its lines). Rows written (0 and no file when nothing matches);
 * -1 / -2 / -3 unusable pattern / target / schema; -4 unusable options;
 * -5 the directory cannot be read; -6 a file could not be read or parsed;
 * -7 / -8 / -9 the target could not be created / a block failed / finishing
 * failed; -12 no reader thread could be started. On every failure the target
 * is left as it was. */
SORVAN_API int64_t sorvan_vasta_copy_v3(const char* source_pattern, const char* target_path, const char* schema_json, const char* options_json) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
