'use strict';
// Databases: a query to a frame from PostgreSQL, MySQL/MariaDB and MongoDB. The
// connection texts come from the environment (the test servers of
// scripts/with_servers.sh set them); a database not given is skipped.
const { sv } = require('./common');

const pg = process.env.SORVAN_TEST_PG_CONN;
const mysql = process.env.SORVAN_TEST_MYSQL_URL;
if (pg) {
  const df = sv.readSql(pg, "SELECT 1 AS one, 'pg' AS source");
  console.log('PostgreSQL:', df.toJson());
} else {
  console.log('PostgreSQL: set SORVAN_TEST_PG_CONN to run this part');
}
if (mysql) {
  const df = sv.readMysql(mysql, "SELECT 2 AS two, 'mysql' AS source");
  console.log('MySQL:', df.toJson());
} else {
  console.log('MySQL: set SORVAN_TEST_MYSQL_URL to run this part');
}
const mongo = process.env.SORVAN_TEST_MONGO_URI;
if (mongo) {
  try {
    console.log('MongoDB:', sv.readMongodb(mongo, 'examples', 'orders').rowCount, 'rows');
  } catch (e) {
    console.log('MongoDB:', e.message);
  }
} else {
  console.log('MongoDB: set SORVAN_TEST_MONGO_URI to run this part');
}
console.log('SQL Server connection text checked:', sv.sqlserverConfigOk('Server=db1,1433;Database=sales'));
