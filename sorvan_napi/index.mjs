// The ES module entry of the package: every class and function of the
// CommonJS entry (index.js) under its own name, and the whole module object
// as the default export. Both entries share one loaded addon.
import sv from './index.js';

export default sv;

export const {
  DataFrame, LazyFrameWrapper, ClusterHandle, LiveQueryHandle,
  bfill, chunkedGroupby, clearQuarantine, cloudReadCsv, cloudReadSrvn, cloudWriteSrvn,
  clusterWorkerRegister, clusterWorkerStart, clusterWorkerStop, columnSum, contractViolationCount,
  cosineSim, dateAdd, dateDiff, dateExtract, dateFormat, decimalFromFloat, decimalGetScale,
  decimalSum, explode, externalSort, ffill, flightRead, flightRegister, flightStart, flightStop,
  fromJson, getQuarantineLogs, getSystemReport, gpuAbs, gpuAdd, gpuDiv, gpuExp, gpuLog, gpuMul,
  gpuSort, gpuSqrt, gpuSub, groupbyAgg, hashJoin, init, interpolate, jsonExtract, l1Normalize,
  l2Normalize, lag, lead, matmul, melt, memoryUsage, pca, pivot, querySrvn, rank, readCsv,
  readHeadJson, readMongodb, readMysql, readParquet, readRest, readSql, readSqlserver, readSrvn,
  readSrvnEncrypted, rollingMean, rowNumber, spillFromDisk, spillToDisk, sqlQuery,
  sqlserverConfigOk, srvnCount, srvnMax, srvnMean, srvnMin, strContains, strLen, strLower,
  strReplace, strTrim, strUpper, toJsonArrays, toJsonRecords, unique, unnest, validateContract,
  valueCounts, vastaCopyV3, versionDelete, versionList, versionRead, versionWrite,
  writeSrvnEncrypted
} = sv;
