// Calls every function and member the addon declares, with the argument and
// result types its declarations promise; compiled with `tsc --noEmit` by the
// surface test. Never run.
import * as sv from '../../index';
import { DataFrame, LazyFrameWrapper, LiveQueryHandle, ClusterHandle } from '../../index';

declare const df: DataFrame;
declare const other: DataFrame;
const n: number = 0;
const s: string = '';

// ---------------------------------------------------------------- DataFrame
const a1: DataFrame = new DataFrame('{"a":1}');
const a2: DataFrame = DataFrame.readCsv('t.csv');
const a3: DataFrame = DataFrame.readCsv('t.csv', null);
const a4: DataFrame = DataFrame.readParquet('t.parquet');
const a5: DataFrame = DataFrame.readSrvn('t.srvn', 10);
const rows: number = df.rowCount;
const shape: [number, number] = df.shape();
const names: string[] = df.columnNames();
const schema: string = df.schemaJson();
const h: DataFrame = df.head();
const t1: DataFrame = df.tail(3);
const il: DataFrame = df.iloc(0, 2);
const asc: string = df.toAscii(5);
const js: string = df.toJson();
const jr: string = df.toJsonRange(0, 2);
const csvOut: number = df.toCsv('o.csv');
const srvnOut: number = df.toSrvn('o.srvn');
const castOk: number = df.cast('a', 'Float64');
const fill: number = df.fillna('a', 0);
const rnd: number = df.round('a', 2);
const added: number = df.addColumn(other, 'b');
const m1: DataFrame = df.eq('a', 1);
const m2: DataFrame = df.gt('a', 1);
const m3: DataFrame = df.lt('a', 1);
const m4: DataFrame = df.colEq('a', 'b');
const m5: DataFrame = df.colGt('a', 'b');
const m6: DataFrame = df.colLt('a', 'b');
const f1: DataFrame = df.filter(m1, 'filter_mask');
const st: number[] = [df.max('a'), df.min('a'), df.mean('a'), df.sum('a'), df.std('a'), df.count('a')];
const ar: DataFrame[] = [df.colAdd('a', 'b'), df.colSub('a', 'b'), df.colMul('a', 'b'), df.colDiv('a', 'b')];
const jn: DataFrame = df.join(other, 'a', 'a');
const so: DataFrame = df.sortValues('a', true);
df.free();

// ---------------------------------------------------------------- lazy, live, cluster
const lz: LazyFrameWrapper = LazyFrameWrapper.scanCsv('t.csv', 44, true).filter('a', '>', 1).select(['a']).limit(5);
const lz2: LazyFrameWrapper = LazyFrameWrapper.scanSrvn('t.srvn');
const col: DataFrame = lz.collect();
lz2.free();
const live: LiveQueryHandle = LiveQueryHandle.start('t.srvn', 'SELECT * FROM t', 100);
const taken: DataFrame = live.take();
const ver: number = live.version();
live.free();
const cl: ClusterHandle = ClusterHandle.connect(['127.0.0.1:7000']);
const clSql: DataFrame = cl.sql('t', 'SELECT COUNT(*) AS n FROM t');
const clScatter: number = cl.scatter('t', df);
const clPing: number = cl.ping();
cl.free();

// ---------------------------------------------------------------- loading, files, system
const r1: DataFrame = sv.readCsv('t.csv', '{}');
const r2: DataFrame = sv.readParquet('t.parquet');
const r3: DataFrame = sv.readSrvn('t.srvn');
const r4: DataFrame = sv.fromJson('{"a":1}');
const r5: number[] = [sv.srvnCount('t.srvn'), sv.srvnMax('t.srvn', 'a'), sv.srvnMin('t.srvn', 'a'),
  sv.srvnMean('t.srvn', 'a'), sv.columnSum('t.srvn', 'a')];
const r6: string = sv.readHeadJson('t.srvn', 5);
const r7: string = sv.toJsonRecords(df) + sv.toJsonArrays(df);
const r8: number = sv.memoryUsage();
const r9: string = sv.getSystemReport();
const r10: number = sv.writeSrvnEncrypted(df, 'e.srvn', ['a'], 'pw');
const r11: DataFrame = sv.readSrvnEncrypted('e.srvn', 'pw');
const copyOptions: sv.VastaCopyOptions = { delimiter: ',', quote_char: 34, has_header: true, chunk_size: 1024,
  target_ram_ratio: 0.3 };
const r12: number = sv.vastaCopyV3('*.csv', 'o.srvn', '', JSON.stringify(copyOptions));

// ---------------------------------------------------------------- GPU and compute
const g: DataFrame[] = [sv.gpuAbs(df, 'a'), sv.gpuExp(df, 'a'), sv.gpuLog(df, 'a'), sv.gpuSqrt(df, 'a'),
  sv.gpuSort(df, 'a'), sv.gpuAdd(df, 'a', 'b'), sv.gpuSub(df, 'a', 'b'), sv.gpuMul(df, 'a', 'b'),
  sv.gpuDiv(df, 'a', 'b')];
const gi: void = sv.init();
const hj: DataFrame = sv.hashJoin(df, other, 'a', 'a');
const gb: DataFrame = sv.groupbyAgg(df, ['g'], 'a', 'sum');
const sq: DataFrame = sv.sqlQuery(df, 'SELECT 1');
const qs: string = sv.querySrvn('t.srvn', 'SELECT COUNT(*) FROM t');

// ---------------------------------------------------------------- strings, dates, decimals
const str: DataFrame[] = [sv.strLen(df, 's'), sv.strTrim(df, 's'), sv.strLower(df, 's'), sv.strUpper(df, 's'),
  sv.strReplace(df, 's', 'a', 'b'), sv.strContains(df, 's', 'a')];
const dt: DataFrame[] = [sv.dateAdd(df, 'd', 1), sv.dateDiff(df, 'd', 'e', 'days'), sv.dateFormat(df, 'd', '%Y'),
  sv.dateExtract(df, 'd', 'year')];
const dc: DataFrame = sv.decimalFromFloat(df, 'y', 2);
const dsum: number = sv.decimalSum(df, 'y');
const dscale: number = sv.decimalGetScale(df, 'y');

// ---------------------------------------------------------------- linear algebra, nested, windows, reshaping
const cs: number = sv.cosineSim(df, other);
const la: DataFrame[] = [sv.l1Normalize(df), sv.l2Normalize(df), sv.matmul(df, other), sv.pca(df, 2)];
const ne: DataFrame[] = [sv.explode(df, 'j'), sv.unnest(df, 'j'), sv.jsonExtract(df, 'j', '$.a')];
const un: string = sv.unique(df, 'a') + sv.valueCounts(df, 'a');
const wi: DataFrame[] = [sv.rank(df, 'a', true), sv.rowNumber(df, 'a', false), sv.lag(df, 'a', 1, 0),
  sv.lead(df, 'a', 1, 0), sv.rollingMean(df, 'a', 3), sv.ffill(df, 'a'), sv.bfill(df, 'a'), sv.interpolate(df, 'a')];
const pv: DataFrame = sv.pivot(df, 'i', 'c', 'v', 'sum');
const mt: DataFrame = sv.melt(df, ['i'], ['a', 'b'], 'variable', 'value');

// ---------------------------------------------------------------- spill, versions, contracts
const sp: number = sv.spillToDisk(df, 's.spill');
const sf: DataFrame = sv.spillFromDisk('s.spill');
const es: DataFrame = sv.externalSort(df, 'a', true, 1000);
const cg: DataFrame = sv.chunkedGroupby(df, ['g'], '{"a":"sum"}', 1000);
const vw: number = sv.versionWrite(df, 'store', 'v1', 10);
const vr: DataFrame = sv.versionRead('store', 'latest');
const vl: string = sv.versionList('store');
const vd: number = sv.versionDelete('store', 'v1');
const vc: DataFrame = sv.validateContract(df, '{}');
const ql: string = sv.getQuarantineLogs();
const qc: void = sv.clearQuarantine();
const qn: number = sv.contractViolationCount();

// ---------------------------------------------------------------- databases
const pg: DataFrame = sv.readSql('host=127.0.0.1', 'SELECT 1');
const my: DataFrame = sv.readMysql('mysql://u@127.0.0.1/db', 'SELECT 1');
const ss: DataFrame = sv.readSqlserver('Server=127.0.0.1;Database=db', 'SELECT 1');
const ssOk: number = sv.sqlserverConfigOk('Server=db1');
const mg: DataFrame = sv.readMongodb('mongodb://127.0.0.1:27017', 'db', 'coll');

// ---------------------------------------------------------------- network sources, exchange, cluster workers
const rest: DataFrame = sv.readRest('http://127.0.0.1:8080/d.json', '{"timeout_ms":1000}');
const fr: number = sv.flightRegister(df, 'orders');
const fs1: number = sv.flightStart(8815);
const fread: DataFrame = sv.flightRead('127.0.0.1', 8815, 'orders');
const fs2: number = sv.flightStop();
const cw1: number = sv.clusterWorkerStart(7000);
const cw2: number = sv.clusterWorkerRegister('t', df);
const cw3: number = sv.clusterWorkerStop();

// ---------------------------------------------------------------- object stores
const c1: DataFrame = sv.cloudReadCsv('s3://b/t.csv', '', '', '{}');
const c2: DataFrame = sv.cloudReadSrvn('s3://b/t.srvn', '');
const c3: number = sv.cloudWriteSrvn(df, 's3://b/t.srvn', '{"region":"us-east-1"}');
