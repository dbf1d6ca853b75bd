// Type declarations of the SorvaN Node.js addon, for both entries of the
// package: `require('sorvan')` (index.js) and `import ... from 'sorvan'`
// (index.mjs, declared by index.d.mts: these names plus the module object as
// the default export).
//
// Every function is synchronous. Failures throw an Error whose `code` is a
// Node-API status name ("GenericFailure" for engine failures, "StringExpected",
// "NumberExpected", "BooleanExpected" or "InvalidArg" for argument errors).

/** Error thrown by the addon. */
export interface SorvanError extends Error {
  code?: string;
}

/** Aggregation names accepted by the group-by (case-insensitive). */
export type AggregationName =
  | 'sum' | 'avg' | 'mean' | 'average' | 'min' | 'max' | 'count' | 'std' | 'stddev'
  | (string & {});

/** The targets `DataFrame.cast` converts to: Int64 <-> Float64, and Utf8 to either. Boolean, Date,
 * Timestamp and Json columns come from a `readCsv` schema; a cast to them throws
 * ("Unimplemented cast path: Utf8 -> Boolean"). */
export type CastTypeName = 'Int64' | 'Float64';

/**
 * One engine frame. Released by `free()` or when garbage-collected; its native
 * size counts as external memory, so unreachable frames drive collection.
 * Counts and positions read Infinity as every row and -Infinity as a negative
 * number.
 */
export class DataFrame {
  /** Builds a frame from newline-delimited JSON: one object per line (not a JSON array). Called
   * without `new`: TypeError. */
  constructor(json: string);

  /** Loads a CSV file; `schema` is a schema JSON text ({"column_names": [...], "column_types":
   * ["Int64", "Float64", "Boolean", "Utf8", "Date", "Timestamp", "Json" or {"Decimal": scale}]}).
   * Absent or empty: inferred from the first 50 records as Int64, Float64 or Utf8 only, so dates
   * and true/false load as text. A field that does not fit its type is read as NULL (one stderr
   * line per column). */
  static readCsv(path: string, schema?: string | null): DataFrame;
  /** Loads a Parquet file. */
  static readParquet(path: string): DataFrame;
  /** Loads an SRVN file; at most `limit` rows, all rows when absent or below 1. */
  static readSrvn(path: string, limit?: number | null): DataFrame;

  /** Row count; -1 once freed. */
  readonly rowCount: number;
  /** [rows, columns]; [-1, 0] once freed. */
  shape(): [number, number];
  /** Column names in schema order; [] once freed. */
  columnNames(): string[];
  /** {"columns":[{"name":..,"type":..}]}; "{}" once freed. */
  schemaJson(): string;

  /** First n rows (default 5; negative or Infinity: every row). */
  head(n?: number | null): DataFrame;
  /** Last n rows (default 5; negative or Infinity: every row). */
  tail(n?: number | null): DataFrame;
  /** Rows start .. start + count - 1, clipped to the frame. */
  iloc(start: number, count: number): DataFrame;

  /** ASCII table of the first `limit` rows (default 10); "" once freed. */
  toAscii(limit?: number | null): string;
  /** JSON records of the first `limit` rows (default 10; cut to the row count); "[]" once freed. */
  toJson(limit?: number | null): string;
  /** JSON records of rows start .. start + count - 1, clipped to the frame; "[]" once freed. */
  toJsonRange(start: number, count: number): string;

  /** Writes a CSV file: 1 written, 0 for a frame without rows (no file). */
  toCsv(path: string): number;
  /** Writes an SRVN file: 1 written, 0 for a frame without rows (no file). */
  toSrvn(path: string): number;

  /** Converts a column in place; returns 1. Int64 -> Float64, Float64 -> Int64 (fractions cut
   * toward zero), Utf8 -> Int64 or Float64; a column
   * already of the type is left as it is. Values that do not convert (text that is no number of
   * the type or out of its range, NaN or a value beyond the Int64 range to Int64) become NULL, and one stderr line per call says
   * how many. Any other cast throws "Failed to cast column '<name>'". */
  cast(column: string, type: CastTypeName): number;
  /** Fills the NULL cells of a numeric column in place; returns 1. */
  fillna(column: string, value: number): number;
  /** Rounds a Float64 column in place; returns 1. */
  round(column: string, decimals: number): number;
  /** Appends the single column of `source` under `name`, in place; returns 1. */
  addColumn(source: DataFrame, name: string): number;

  /** Mask frame "filter_mask": column == value (an Int64 or Float64 column; other types throw
   * "Comparison failed"). */
  eq(column: string, value: number): DataFrame;
  /** Mask frame "filter_mask": column > value. */
  gt(column: string, value: number): DataFrame;
  /** Mask frame "filter_mask": column < value. */
  lt(column: string, value: number): DataFrame;
  /** Mask frame "filter_mask": left == right, row by row. The col* comparisons take two columns of
   * one type, both Int64 or both Float64; other pairs (Int64 with Float64 too) throw "Comparison
   * failed". */
  colEq(left: string, right: string): DataFrame;
  /** Mask frame "filter_mask": left > right, row by row. */
  colGt(left: string, right: string): DataFrame;
  /** Mask frame "filter_mask": left < right, row by row. */
  colLt(left: string, right: string): DataFrame;
  /** Rows whose byte in the mask's Boolean column is set. */
  filter(mask: DataFrame, column: string): DataFrame;

  /** The aggregates leave NULLs out; count reads any column, the others Int64, Float64, Boolean
   * (0 / 1) and Decimal columns. A missing column or one of another type gives 0 and one stderr
   * line (never throws). */
  max(column: string): number;
  min(column: string): number;
  mean(column: string): number;
  sum(column: string): number;
  std(column: string): number;
  count(column: string): number;

  /** One column "result_add". The col* arithmetic takes two Float64 columns; any other pair (two
   * Int64 columns too) throws ("Addition failed", ...): cast first, or use gpuAdd ..., which read
   * Int64 and Float64 alike. */
  colAdd(left: string, right: string): DataFrame;
  /** One column "result_sub". */
  colSub(left: string, right: string): DataFrame;
  /** One column "result_mul". */
  colMul(left: string, right: string): DataFrame;
  /** One column "result_div". */
  colDiv(left: string, right: string): DataFrame;

  /** Inner hash join with `right` on the two key columns; a result too large throws, as hashJoin. */
  join(right: DataFrame, leftKey: string, rightKey: string): DataFrame;
  /** Rows ordered by the column; descending when the flag is true. */
  sortValues(column: string, descending?: boolean | null): DataFrame;

  /** Releases the frame now; a second call does nothing. */
  free(): void;
}

/**
 * Lazy scan plan over a CSV or SRVN file: filters, a column selection and a
 * row limit, run in one read by `collect` (rows in file order). A successful
 * `filter`, `select` or `limit` moves the plan into the wrapper it returns and
 * leaves this one empty; a failed one leaves the plan here.
 */
export class LazyFrameWrapper {
  private constructor();
  /** CSV plan; a delimiter outside 1..127 means the comma. Nothing is read yet. */
  static scanCsv(path: string, delimiter: number, hasHeader: boolean): LazyFrameWrapper;
  /** SRVN-file plan; a missing file shows at `collect`. */
  static scanSrvn(path: string): LazyFrameWrapper;
  /** Keeps rows where `column op value` (op: eq = ==, neq != <>, gt >, gte >=, lt <, lte <=). */
  filter(column: string, op: string, value: number): LazyFrameWrapper;
  /** Keeps these columns in this order (an empty array keeps the earlier selection). */
  select(columns: string[]): LazyFrameWrapper;
  /** At most n rows (n > 0; a later call replaces it). */
  limit(n: number): LazyFrameWrapper;
  /** Runs the plan (consuming it) into a new DataFrame. */
  collect(): DataFrame;
  /** Releases the plan now; a second call does nothing. */
  free(): void;
}

/** Connection to cluster workers (no authentication: keep workers on a trusted network). */
export class ClusterHandle {
  private constructor();
  /** A handle on the workers at these "host:port" addresses; no worker is contacted. Throws
   * "Failed to connect to cluster" only for addresses the engine cannot read. */
  static connect(nodes: string[]): ClusterHandle;
  /** One SELECT over the partition `table` on every worker, merged exactly (aggregates, then HAVING,
   * ORDER BY and LIMIT once) into a new DataFrame; the SQL `sqlQuery` runs. Throws "Cluster SQL
   * failed" (the reason on stderr). */
  sql(table: string, sql: string): DataFrame;
  /** Spreads the rows of df over the workers as equal consecutive ranges under the name `table`:
   * 1 when every worker stored its share, -1 otherwise (also after free). */
  scatter(table: string, df: DataFrame): number;
  /** Workers that answer a ping with status 1; -1 after free. */
  ping(): number;
  /** Releases the connection; a second call does nothing. */
  free(): void;
}

/**
 * Live query over an SRVN file: a watcher thread runs the SQL (blank: the
 * whole file) at start and again whenever the file's modification time
 * changes.
 */
export class LiveQueryHandle {
  private constructor();
  /** Starts watching; intervalMs below 1 means 250, none shorter than 50. A missing file is not an error. */
  static start(path: string, sql: string, intervalMs: number): LiveQueryHandle;
  /** The newest result not yet taken; throws "No new data available" when there is none. */
  take(): DataFrame;
  /** Loads so far (first load plus every change seen); -1 after free. */
  version(): number;
  /** Stops the watcher and releases the query; a second call does nothing. */
  free(): void;
}

// ---------------------------------------------------------------- loading, files, system

/** Same as DataFrame.readCsv. */
export function readCsv(path: string, schema?: string | null): DataFrame;
/** Same as DataFrame.readParquet. */
export function readParquet(path: string): DataFrame;
/** Same as DataFrame.readSrvn. */
export function readSrvn(path: string, limit?: number | null): DataFrame;
/** Frame from newline-delimited JSON: one object per line. A JSON array (what `toJson` and
 * `toJsonRecords` give) is refused: join its records with newlines first. */
export function fromJson(json: string): DataFrame;
/** Row count of an SRVN file; -1 when it cannot be read. */
export function srvnCount(path: string): number;
/** Largest value of an Int64, Float64 or Decimal SRVN column; -1 when the file cannot be read or
 * has no such column; 0 with one stderr line for a column of another type. Never throws. */
export function srvnMax(path: string, column: string): number;
/** Smallest value, as srvnMax (-1: no file or column; 0 and a line: another type). */
export function srvnMin(path: string, column: string): number;
/** Mean, as srvnMax (-1: no file or column; 0 and a line: another type). */
export function srvnMean(path: string, column: string): number;
/** Sum of an Int64, Float64 or Decimal SRVN column; -1 when the file cannot be opened; 0 for a
 * missing column, and 0 with one stderr line for a column of another type. Never throws. */
export function columnSum(path: string, column: string): number;
/** JSON records of the first n rows of an SRVN file; "[]" when unreadable. */
export function readHeadJson(path: string, n: number): string;
/** JSON records of every row. */
export function toJsonRecords(df: DataFrame): string;
/** JSON row arrays of every row. */
export function toJsonArrays(df: DataFrame): string;
/** Resident memory of the process in bytes. */
export function memoryUsage(): number;
/** The memory profile as JSON text. */
export function getSystemReport(): string;

// ---------------------------------------------------------------- GPU and engine start-up

export function gpuAbs(df: DataFrame, column: string): DataFrame;
export function gpuExp(df: DataFrame, column: string): DataFrame;
export function gpuLog(df: DataFrame, column: string): DataFrame;
export function gpuSqrt(df: DataFrame, column: string): DataFrame;
export function gpuSort(df: DataFrame, column: string): DataFrame;
export function gpuAdd(df: DataFrame, left: string, right: string): DataFrame;
export function gpuSub(df: DataFrame, left: string, right: string): DataFrame;
export function gpuMul(df: DataFrame, left: string, right: string): DataFrame;
export function gpuDiv(df: DataFrame, left: string, right: string): DataFrame;
/** Derives the memory profile and looks for the GPU library. */
export function init(): void;

// ---------------------------------------------------------------- join and grouping

/** Inner hash join of two frames. A result whose size, known before it is built, would pass the
 * memory budget throws (one stderr line: the result's rows, bytes and the budget). */
export function hashJoin(left: DataFrame, right: DataFrame, leftKey: string, rightKey: string): DataFrame;
/** One row per group with the aggregate of `column`. */
export function groupbyAgg(df: DataFrame, groupColumns: string[], column: string, aggregation: AggregationName): DataFrame;

// ---------------------------------------------------------------- queries

/**
 * Runs one SELECT over the frame (any table name in FROM means the frame; text after a first ';'
 * is ignored). It runs: columns with AS, *, COUNT(*), COUNT(col), and SUM, AVG/MEAN, MIN, MAX,
 * STD of one numeric column; WHERE (a column against a number, a date text, or a text with = or
 * != only; two columns; BETWEEN; IN; LIKE with %; IS [NOT] NULL; AND, OR, NOT); GROUP BY columns;
 * HAVING on result names (an alias, not SUM(x)); ORDER BY one column; LIMIT n. Refused with a stderr
 * line and "SQL query failed": arithmetic, CASE, CAST and functions (UPPER: "Unsupported
 * aggregate function: UPPER"), DISTINCT and COUNT(DISTINCT x), JOIN, subqueries, WITH, UNION,
 * OFFSET, a second ORDER BY key, a Boolean column compared with anything (only IS [NOT] NULL),
 * < or > on text, MIN/MAX of text. docs/node.md has the full table.
 */
export function sqlQuery(df: DataFrame, sql: string): DataFrame;
/** Over an SRVN file: "SELECT COUNT(*) FROM t" (the footer's count) or "SELECT * FROM t [LIMIT n]"
 * (1000 rows without LIMIT), as JSON text; any other query throws "Query failed". */
export function querySrvn(path: string, sql: string): string;

// ---------------------------------------------------------------- text, dates and decimals
// Each returns a new one-column DataFrame named as the input column (dateDiff: "diff") and throws
// "<name> failed" (GenericFailure) when the engine refuses; NULL rows stay NULL.

/** Int64: characters (not bytes) of a Utf8 column. */
export function strLen(df: DataFrame, column: string): DataFrame;
/** Utf8: leading and trailing Unicode white space removed. */
export function strTrim(df: DataFrame, column: string): DataFrame;
/** Utf8: full Unicode lower case. */
export function strLower(df: DataFrame, column: string): DataFrame;
/** Utf8: full Unicode upper case (ß becomes SS). */
export function strUpper(df: DataFrame, column: string): DataFrame;
/** Utf8: every non-overlapping `search` replaced by `replacement`. */
export function strReplace(df: DataFrame, column: string, search: string, replacement: string): DataFrame;
/** Boolean: whether `pattern` occurs (byte-exact, case-sensitive). */
export function strContains(df: DataFrame, column: string, pattern: string): DataFrame;
/** Date, Timestamp or Int64 values shifted by whole days. */
export function dateAdd(df: DataFrame, column: string, days: number): DataFrame;
/** Int64 "diff": first - second in 'days' (or ''), 'months' or 'years', any letter case; other units throw. */
export function dateDiff(df: DataFrame, first: string, second: string, unit: string): DataFrame;
/** Utf8: the dates in a strftime-style pattern of date conversions (%Y %m %d %F ...); time conversions throw. */
export function dateFormat(df: DataFrame, column: string, pattern: string): DataFrame;
/** Int64: 'year', 'month', 'day' or 'weekday' (1 Monday .. 7 Sunday); other parts throw. */
export function dateExtract(df: DataFrame, column: string, part: string): DataFrame;
/** Decimal(scale) from a Float64 column; scale 0..18 (above 255 throws "Failed to convert u32 to u8"). */
export function decimalFromFloat(df: DataFrame, column: string, scale: number): DataFrame;
/** The exact total of a Decimal or Int64 column as a number; NaN on failure (never throws). */
export function decimalSum(df: DataFrame, column: string): number;
/** The scale of a Decimal column; -1 for any other column (never throws). */
export function decimalGetScale(df: DataFrame, column: string): number;

// ---------------------------------------------------------------- encrypted SRVN files

/**
 * Writes the frame to one encrypted SRVN file, sealing the named columns (AES-256-GCM, key from the
 * password by Argon2id) and storing the others plain; returns 1. Throws "write_srvn_encrypted failed"
 * (GenericFailure) when a name is not a column of the frame or the file cannot be written (no file is
 * left), and InvalidArg for a path or password holding a NUL character.
 */
export function writeSrvnEncrypted(df: DataFrame, path: string, columns: string[], password: string): number;
/**
 * Reads an encrypted SRVN file. Throws "read_srvn_encrypted failed" (GenericFailure) for a wrong
 * password on a sealed column, a damaged or missing file; InvalidArg for a NUL in path or password.
 */
export function readSrvnEncrypted(path: string, password: string): DataFrame;
// ---------------------------------------------------------------- ingest

/** The keys of `vastaCopyV3`'s options object (give it as JSON text). */
export interface VastaCopyOptions {
  /** A single-byte character (",") or its byte number (44); not a line end. */
  delimiter: string | number;
  /** A single-byte character ('"') or its byte number (34). */
  quote_char: string | number;
  /** Whether each file starts with a header line. */
  has_header: boolean;
  /** Bytes per read. */
  chunk_size: number;
  /** Share of RAM the memory budget is derived from: above 0, at most 1 (0.45 at most is used, never under 1 GiB). */
  target_ram_ratio?: number;
}
/**
 * Copies every CSV file matching `sourcePattern` (one '*' in the file name; files in name order,
 * each file's rows in order) into one SRVN file at `targetPath`. `optionsJson` is one JSON object
 * (see {@link VastaCopyOptions}, e.g. `JSON.stringify({delimiter: ',', quote_char: '"',
 * has_header: true, chunk_size: 1 << 20})`). Returns the rows written (0 and no file when nothing
 * matches) or a negative code, never throws once its arguments are strings: -1/-2/-3 unusable
 * pattern/target/schema, -4 options it cannot use (with one line naming why), -5 unreadable
 * directory, -6 a file could not be read, -7/-8/-9 the target could not be
 * created/written/finished, -12 no reader thread. Everything is checked first: a failed copy
 * leaves the target and the memory budget as they were. A copy that runs derives the memory
 * budget again (with `target_ram_ratio` when given), and the budget stays the process's: this
 * is how a program sets it.
 */
export function vastaCopyV3(sourcePattern: string, targetPath: string, schemaJson: string, optionsJson: string): number;
// ---------------------------------------------------------------- linear algebra, nested JSON, distinct values
// A frame is read as a matrix of doubles (numbers by value; Utf8/Json columns make the call throw); sums
// skip NULL terms. JSON columns are Utf8 or Json; JSON null, a missing key and NULL cells give NULL.

/** Cosine similarity of the first rows of a and b (over the shorter width); 0 when nothing to compare. */
export function cosineSim(a: DataFrame, b: DataFrame): number;
/** Every row divided by the sum of its absolute values. */
export function l1Normalize(df: DataFrame): DataFrame;
/** Every row divided by its Euclidean norm. */
export function l2Normalize(df: DataFrame): DataFrame;
/** a x b (columns named as b's); throws "matmul failed" when a's column count is not b's row count. */
export function matmul(a: DataFrame, b: DataFrame): DataFrame;
/** Scores on the leading principal components: columns pc1, pc2, ...; components < 1 throws. */
export function pca(df: DataFrame, components: number): DataFrame;
/** One row per JSON array element of `column` (moved to the end as Utf8), the other columns repeated. */
export function explode(df: DataFrame, column: string): DataFrame;
/** The other columns, then one Utf8 column "<column>_<key>" per JSON object key. */
export function unnest(df: DataFrame, column: string): DataFrame;
/** One Utf8 column "<column>_<path with '.' as '_'>": the value at the dotted key path. */
export function jsonExtract(df: DataFrame, column: string, path: string): DataFrame;
/** JSON array text of the distinct values in order of first appearance ("[]" for an unknown column). */
export function unique(df: DataFrame, column: string): string;
/** JSON object text from each value to its count, largest first (NULLs not counted); an unknown column gives
 * the text {"error": "Column '<name>' not found"}. */
export function valueCounts(df: DataFrame, column: string): string;
// ---------------------------------------------------------------- windows, fills and reshaping
// Each returns a new DataFrame and throws "<name> failed" (GenericFailure; `pivot`: "pivot failed") when
// the engine refuses (the reason goes to stderr) or the DataFrame was freed. NULL rows are missing values.

/** Int64 "rank": competition rank from 1 in ascending (true) or descending order; NaN sorts last ascending. */
export function rank(df: DataFrame, column: string, ascending: boolean): DataFrame;
/** Int64 "row_number": 1-based position in that order; ties keep their row order. */
export function rowNumber(df: DataFrame, column: string, ascending: boolean): DataFrame;
/** Float64 "lag": the value `offset` (>= 0) rows earlier, `fillValue` where there is none. */
export function lag(df: DataFrame, column: string, offset: number, fillValue: number): DataFrame;
/** Float64 "lead": the value `offset` (>= 0) rows later, `fillValue` where there is none. */
export function lead(df: DataFrame, column: string, offset: number, fillValue: number): DataFrame;
/** Float64 "rolling_mean": the mean of the last `windowSize` (>= 1) rows up to each row (fewer at the top). */
export function rollingMean(df: DataFrame, column: string, windowSize: number): DataFrame;
/** The column alone with each gap (NULL, NaN, empty text) taking the last present value above it. */
export function ffill(df: DataFrame, column: string): DataFrame;
/** The column alone with each gap taking the next present value below it. */
export function bfill(df: DataFrame, column: string): DataFrame;
/** A Float64 column alone with inner gaps filled on straight lines by row position; other types throw. */
export function interpolate(df: DataFrame, column: string): DataFrame;
/** One row per index value, one Float64 column per `columns` value (named by its text) holding the aggregate
 *  ('sum', 'mean', 'min', 'max', 'count', 'std'; any case) of `values`; cells without rows are null. A result
 *  whose size, known before it is built, would pass the memory budget throws (one stderr line: the result's
 *  rows, bytes and the budget). */
export function pivot(df: DataFrame, index: string, columns: string, values: string, aggregation: string): DataFrame;
/** Per row and value column (row-major): the id columns, `varName` (the column's name) and `valueName`
 *  (Float64 when every value column is numeric, otherwise text). No value columns: a frame without columns.
 *  A result whose size, known before it is built, would pass the memory budget throws (one stderr line: the
 *  result's rows, bytes and the budget). */
export function melt(df: DataFrame, idColumns: string[], valueColumns: string[], varName: string,
                     valueName: string): DataFrame;
// ---------------------------------------------------------------- spill files, external sort, chunked group-by

/** Writes the frame as a spill file; the file's size in bytes. Throws "spill_to_disk failed". */
export function spillToDisk(df: DataFrame, path: string): number;
/** Reads a spill file back as a new DataFrame (names, types, values and NULLs). Throws "spill_from_disk failed". */
export function spillFromDisk(path: string): DataFrame;
/** The rows ordered by an Int64 or Float64 column, sorting chunkRows rows at a time (below 1: 10000) and
 * merging the spilled runs; the same order as the in-memory sort. Throws "external_sort failed". */
export function externalSort(df: DataFrame, column: string, ascending: boolean, chunkRows: number): DataFrame;
/** groupbyAgg computed chunkRows rows at a time (below 1: 10000) over spilled partial results; aggJson is
 * {"<column>":"sum|mean|avg|average|min|max|count|std|stddev"}. Each chunk spills a row per group it
 * holds: choose chunkRows well above the number of groups (ten times or more), as memory allows.
 * Results equal groupbyAgg's whatever chunkRows: the groups, counts, minima and maxima, NaN and infinite std, and
 * the sums and means of Int64 and Decimal columns (exact) alike; std and the other means up to float rounding, and
 * a Float64 sum adds the chunks' sums (it may differ from groupbyAgg's by rounding).
 * Throws "chunked_groupby failed". */
export function chunkedGroupby(df: DataFrame, groupColumns: string[], aggJson: string, chunkRows: number): DataFrame;
// ---------------------------------------------------------------- versions, contracts and quarantine

/** Stores the frame in `storeDir` under `tag` (the store is created when missing); an earlier version with
 * the same tag and the oldest beyond `maxVersions` (below 1: 10) leave the store. Returns 1; throws
 * "version_write failed". */
export function versionWrite(df: DataFrame, storeDir: string, tag: string, maxVersions: number): number;
/** The stored version with this tag ("latest": the newest) as a new DataFrame; throws "version_read failed". */
export function versionRead(storeDir: string, tag: string): DataFrame;
/** JSON array of the store's versions, oldest first (seq, tag, created_at, rows, columns, file, size_bytes);
 * "[]" for a directory without a store. Never throws for an engine result. */
export function versionList(storeDir: string): string;
/** Removes the first version with this tag. Returns 1; throws "version_delete failed". */
export function versionDelete(storeDir: string, tag: string): number;
/** The rows that pass the contract ({"source"?, "columns": {name: {nullable, min, max, min_length,
 * max_length, allowed_values}}}) as a new DataFrame; each rejected row goes to the quarantine with the first
 * rule it broke. Throws "validate_contract failed" for a contract that cannot be used. */
export function validateContract(df: DataFrame, contractJson: string): DataFrame;
/** JSON array of the kept quarantine records (source_id, row_index, raw_content, reason, severity). */
export function getQuarantineLogs(): string;
/** Empties the quarantine and sets the violation count to 0. */
export function clearQuarantine(): void;
/** Violations counted since the process started or the last clear (kept or not). */
export function contractViolationCount(): number;
// ---------------------------------------------------------------- databases

/** Every row of one PostgreSQL query as a new DataFrame (libpq connection string: key=value
 * pairs or a postgresql:// URI); SQL NULL reads as NULL. Throws "Failed to read from PostgreSQL"
 * (GenericFailure) on failure, the reason on stderr. */
export function readSql(conn: string, query: string): DataFrame;
/** Every row of the first result set of a MySQL / MariaDB query (url
 * mysql://user:password@host:port/database?options) as a new DataFrame; SQL NULL reads as
 * NULL, a query without rows gives a frame without columns. Throws "Failed to read from
 * MySQL" (GenericFailure) on failure, the reason on stderr. */
export function readMysql(url: string, query: string): DataFrame;
// ---------------------------------------------------------------- cloud object stores

/** A CSV object as a new DataFrame. url: s3://bucket/key, gs://bucket/key, az://container/key or
 * file:///path. schemaJson: "" or "{}" infers the schema; csvConfigJson: "" for the defaults;
 * optionsJson: "" or a JSON object (max_retries; retry_timeout_secs, default 180: the deadline of
 * the whole request with its retries; low_speed_window_secs, default 30: a transfer moving less
 * than 1 KiB over such a window fails; max_object_bytes, default the memory budget: a larger
 * object fails the call; s3: access_key_id,
 * secret_access_key, region, endpoint, allow_http; gs: service_account_key_path,
 * service_account_key; az: account_name, access_key). Blocks until the transfer ends. Throws
 * "cloud_read_csv failed" (GenericFailure), the reason on stderr. */
export function cloudReadCsv(url: string, schemaJson: string, csvConfigJson: string, optionsJson: string): DataFrame;
/** An SRVN object as a new DataFrame, read like a local SRVN file (types and NULLs kept). Throws
 * "cloud_read_srvn failed" (GenericFailure), the reason on stderr. */
export function cloudReadSrvn(url: string, optionsJson: string): DataFrame;
/** Stores the frame as an SRVN object; 1 once stored. Throws "cloud_write_srvn failed"
 * (GenericFailure) on failure, the reason on stderr. */
export function cloudWriteSrvn(df: DataFrame, url: string, optionsJson: string): number;
/** Every document of the MongoDB collection `database`.`collection` as a new DataFrame (uri: a
 * mongodb:// or mongodb+srv:// connection string); columns from the first document's keys
 * except _id, missing keys and BSON null read as NULL. The names are joined as
 * "database.collection" and split at the first dot. Throws "Failed to read from MongoDB"
 * (GenericFailure) on failure, the reason on stderr. */
export function readMongodb(uri: string, database: string, collection: string): DataFrame;
// ---------------------------------------------------------------- frame exchange

/** Encodes the DataFrame (borrowed) as an Arrow IPC stream and publishes it under `name`,
 * replacing what the name held; needs no running server. 1, or -1 on failure (a freed
 * DataFrame; the reason of an encoding failure on stderr). */
export function flightRegister(df: DataFrame, name: string): number;
/** Serves the registered datasets on 127.0.0.1:port (0 picks a free port). 1, or -1 when a
 * server already runs or the port cannot be bound (reason on stderr). Throws "Failed to
 * convert u32 to u16" for a port outside 0..65535. */
export function flightStart(port: number): number;
/** Stops the server (datasets stay registered). Always 1. */
export function flightStop(): number;
/** Fetches the dataset `name` from host:port as a new, independent DataFrame; text that is not
 * valid UTF-8 arrives repaired (U+FFFD), one stderr line per such column. Throws
 * "flight_read failed" (GenericFailure) on failure, the reason on stderr. */
export function flightRead(host: string, port: number, name: string): DataFrame;
// ---------------------------------------------------------------- cluster worker

/** Starts this process's cluster worker on the port (address SORVAN_CLUSTER_BIND, default 127.0.0.1;
 * no authentication: keep workers on a trusted network). 1, or -1 when one already runs or the
 * port cannot be bound. */
export function clusterWorkerStart(port: number): number;
/** Stops the worker listener; stored partitions stay. Always 1. */
export function clusterWorkerStop(): number;
/** Stores a copy of df under the name in this process's worker store, with the types a Store
 * carries (Decimal as Float64, Json as Utf8). 1, or -1 (a freed DataFrame, or one that does not
 * encode: the reason on stderr). */
export function clusterWorkerRegister(name: string, df: DataFrame): number;
/** Every row of the first result set of a SQL Server query (ADO-style connection string:
 * Server=host[,port];Database=...;User ID=...;Password=...;Encrypt=...;TrustServerCertificate=...)
 * as a new DataFrame; SQL NULL reads as NULL, a query without rows gives a frame without
 * columns. Throws "Failed to read from SQL Server" (GenericFailure) on failure, the reason on
 * stderr. */
export function readSqlserver(conn: string, query: string): DataFrame;
/** 1 when the SQL Server connection string parses, -1 otherwise (never throws for it; a parse
 * error prints one stderr line). Opens no connection. */
export function sqlserverConfigOk(conn: string): number;
// ---------------------------------------------------------------- REST

/** One HTTP GET (plain http://, no TLS, no redirects) read into a new DataFrame of Float64 and
 * Utf8 columns: a JSON array of objects, NDJSON or CSV with a header, chosen by the option
 * `format` ("json", "ndjson"/"jsonl", "csv"), else the Content-Type, else the path's extension.
 * `options` is JSON text: {"timeout_ms": 10000, "max_body_bytes": 1073741824, "headers": {"Name":
 * "value"}, "format": "csv"}; pass "{}" for the defaults. timeout_ms bounds the connect and is the
 * window of a minimum rate: a transfer that moves less than 1 KiB (or what remains of a body of
 * known length) over such a window fails as a time-out. A body longer than max_body_bytes (or
 * announced longer) fails the call. So does a JSON or NDJSON body cut short (ending inside its
 * array or its last line's object), and a body whose invalid UTF-8, replaced, passes
 * max_body_bytes. A missing key or null reads as NULL. Throws "read_rest failed"
 * (GenericFailure) on failure, the reason on stderr as "[SorvaN REST] ...". */
export function readRest(url: string, options: string): DataFrame;
