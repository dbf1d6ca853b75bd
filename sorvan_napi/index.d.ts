// Type declarations of the SorvaN Node.js addon.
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

/** Column type names accepted by `DataFrame.cast`. */
export type CastTypeName = 'Int64' | 'Float64' | 'Boolean' | 'Utf8' | 'Date' | 'Timestamp' | 'Json';

/**
 * One engine frame. Released by `free()` or when garbage-collected; its native
 * size counts as external memory, so unreachable frames drive collection.
 * Counts and positions read Infinity as every row and -Infinity as a negative
 * number.
 */
export class DataFrame {
  /** Builds a frame from JSON records (objects) text. Called without `new`: TypeError. */
  constructor(json: string);

  /** Loads a CSV file; `schema` is a schema JSON text, inferred when absent or empty. */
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

  /** Converts a column in place; returns 1. */
  cast(column: string, type: CastTypeName): number;
  /** Fills the NULL cells of a numeric column in place; returns 1. */
  fillna(column: string, value: number): number;
  /** Rounds a Float64 column in place; returns 1. */
  round(column: string, decimals: number): number;
  /** Appends the single column of `source` under `name`, in place; returns 1. */
  addColumn(source: DataFrame, name: string): number;

  /** Mask frame "filter_mask": column == value. */
  eq(column: string, value: number): DataFrame;
  /** Mask frame "filter_mask": column > value. */
  gt(column: string, value: number): DataFrame;
  /** Mask frame "filter_mask": column < value. */
  lt(column: string, value: number): DataFrame;
  /** Mask frame "filter_mask": left == right, row by row. */
  colEq(left: string, right: string): DataFrame;
  /** Mask frame "filter_mask": left > right, row by row. */
  colGt(left: string, right: string): DataFrame;
  /** Mask frame "filter_mask": left < right, row by row. */
  colLt(left: string, right: string): DataFrame;
  /** Rows whose byte in the mask's Boolean column is set. */
  filter(mask: DataFrame, column: string): DataFrame;

  max(column: string): number;
  min(column: string): number;
  mean(column: string): number;
  sum(column: string): number;
  std(column: string): number;
  count(column: string): number;

  /** One column "result_add". */
  colAdd(left: string, right: string): DataFrame;
  /** One column "result_sub". */
  colSub(left: string, right: string): DataFrame;
  /** One column "result_mul". */
  colMul(left: string, right: string): DataFrame;
  /** One column "result_div". */
  colDiv(left: string, right: string): DataFrame;

  /** Inner hash join with `right` on the two key columns. */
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

/** Connection to cluster workers; members arrive with the cluster engine. */
export class ClusterHandle {
  private constructor();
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
/** Frame from JSON records text. */
export function fromJson(json: string): DataFrame;
/** Row count of an SRVN file; -1 when it cannot be read. */
export function srvnCount(path: string): number;
/** Largest value of a numeric SRVN column; -1 when unreadable. */
export function srvnMax(path: string, column: string): number;
/** Smallest value of a numeric SRVN column; -1 when unreadable. */
export function srvnMin(path: string, column: string): number;
/** Mean of a numeric SRVN column; -1 when unreadable. */
export function srvnMean(path: string, column: string): number;
/** Sum of a numeric SRVN column; -1 when unreadable. */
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

/** Inner hash join of two frames. */
export function hashJoin(left: DataFrame, right: DataFrame, leftKey: string, rightKey: string): DataFrame;
/** One row per group with the aggregate of `column`. */
export function groupbyAgg(df: DataFrame, groupColumns: string[], column: string, aggregation: AggregationName): DataFrame;

// ---------------------------------------------------------------- queries

/** Runs one SELECT over the frame (any table name in FROM means the frame). */
export function sqlQuery(df: DataFrame, sql: string): DataFrame;
/** Runs a query text over an SRVN file; JSON text of the rows. */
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
