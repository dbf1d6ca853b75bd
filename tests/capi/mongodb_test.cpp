// The MongoDB exports: return codes and stderr lines, and, against the test
// servers that tests/servers/mongodb.sh starts (scripts/test.sh always
// does), the values read and written. SORVAN_TEST_MONGO_URI is the in-memory
// CongoDB server; SORVAN_TEST_MONGO_PEER_URI the scripted peer that answers
// with fixed BSON types and reports what it was sent (its collections
// "__types.X", "__inserts.X", "__commands", "__collections"). Against the
// scripted server of fake_mongo.h (loopback only): malformed replies are
// refused before the driver parses them, in the hello exchange as well as in
// answers to commands, and a good reply passes byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../engine/connectors/mongodb/fake_mongo.h"
#include "../engine/connectors/mongodb/hostile_replies.h"
#include "capi/helper.h"
#include "engine/connectors/mongodb/reader.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Reads the environment variable named var into var_value, for example
// SORVAN_TEST_MONGO_URI_value, and skips the test when it is empty.
#define NEED(var)                                                                                      \
  const std::string var##_value = env(#var);                                                           \
  if (var##_value.empty()) GTEST_SKIP() << #var " is not set (run under tests/servers/mongodb.sh run ...)"

// A port nothing listens on, with a short selection time-out.
const char* kClosedUri = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";

// A collection name no other test uses.
std::string fresh(const std::string& stem) {
  // The process id together with a shared counter keeps names apart across processes and across
  // calls, including calls from several threads.
  static std::atomic<int> n{0};
  return stem + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

// Reads "db.coll"; fails the test (and returns an empty frame) on NULL.
Frame read_ns(const std::string& uri, const std::string& ns) {
  // A null handle fails the test and returns an empty frame. On success, any stderr text fails the
  // test too.
  sorvan_frame* h = nullptr;
  const std::string err = stderr_of([&] { h = sorvan_read_mongodb(uri.c_str(), ns.c_str()); });
  if (!h) {
    ADD_FAILURE() << ns << ": " << err;
    return Frame();
  }
  EXPECT_EQ(err, "") << ns;
  // The frame is copied out before sorvan_free_manager releases the handle.
  Frame f = *h;
  sorvan_free_manager(h);
  return f;
}

// Wraps a copy of f in a handle so the caller's frame is untouched, writes it, and frees the
// handle. It returns the export's count or code. When err is given, stderr is handed back instead
// of being required to be empty.
int64_t write_frame(const Frame& f, const std::string& uri, const std::string& ns, const char* mode,
                    std::string* err = nullptr) {
  Frame copy = f;
  sorvan_frame* h = into_handle(std::move(copy));
  int64_t n = 0;
  const std::string e = stderr_of([&] { n = sorvan_write_mongodb(h, uri.c_str(), ns.c_str(), mode); });
  sorvan_free_manager(h);
  if (err) *err = e;
  else EXPECT_EQ(e, "") << ns;
  return n;
}

// Text of column `name` of every row (all rows in one block).
std::vector<std::string> mongo_texts(const Frame& f, const std::string& name) {
  // Returns an empty vector if the column is missing or the frame has no blocks. Only the first
  // block is read.
  auto i = f.schema->find(name);
  if (!i || f.blocks.empty()) return {};
  return text_values(first_block_column(f, *i));
}
std::vector<int64_t> ints(const Frame& f, const std::string& name) {
  auto i = f.schema->find(name);
  if (!i || f.blocks.empty()) return {};
  return i64_values(first_block_column(f, *i));
}

// One Int64 column id holding from, from + 1, …, from + n − 1.
Frame ids_frame(int64_t from, int64_t n) {
  std::vector<int64_t> ids(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = from + i;
  return frame_of({"id"}, {make_i64_column(ids)});
}

}  // namespace

TEST(MongoArguments, UnusableArgumentsAreSilentCodes) {
  // bad is text that fails the UTF-8 check.
  const char* bad = "\xC3";
  Frame f = ids_frame(0, 1);
  sorvan_frame* h = into_handle(std::move(f));
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  // Every argument failure returns its code without printing. Write codes follow the argument:
  // frame -1, uri -2, ns -3, mode -4. Execute uses -1, -2 and -3 for uri, db and command.
  const std::vector<Case> cases = {
      {"read, NULL uri", [] { return sorvan_read_mongodb(nullptr, "d.c") == nullptr; }},
      {"read, NULL ns", [] { return sorvan_read_mongodb("mongodb://h", nullptr) == nullptr; }},
      {"read, bad uri", [&] { return sorvan_read_mongodb(bad, "d.c") == nullptr; }},
      {"read, bad ns", [&] { return sorvan_read_mongodb("mongodb://h", bad) == nullptr; }},
      {"write, NULL frame", [] { return sorvan_write_mongodb(nullptr, nullptr, nullptr, nullptr) == -1; }},
      {"write, NULL uri", [&] { return sorvan_write_mongodb(h, nullptr, "d.c", "append") == -2; }},
      {"write, bad ns", [&] { return sorvan_write_mongodb(h, "mongodb://h", bad, nullptr) == -3; }},
      {"write, NULL mode", [&] { return sorvan_write_mongodb(h, "mongodb://h", "d.c", nullptr) == -4; }},
      {"execute, bad uri", [&] { return sorvan_execute_mongodb(bad, "d", "{}") == -1; }},
      {"execute, NULL db", [] { return sorvan_execute_mongodb("mongodb://h", nullptr, "{}") == -2; }},
      {"execute, bad command", [&] { return sorvan_execute_mongodb("mongodb://h", "d", bad) == -3; }},
  };
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(stderr_of([&] { ok = c.call(); }), "") << c.what;
    EXPECT_TRUE(ok) << c.what;
  }
  sorvan_free_manager(h);
}

TEST(MongoFailures, LinesWithoutAServer) {
  Frame f = ids_frame(0, 1);
  sorvan_frame* h = into_handle(std::move(f));
  const std::string arrow = "JSON\xE2\x86\x92" "BSON failed: ";
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::string line;  // the whole line, or its start when `prefix`
    bool prefix;
  };
  // With no reachable server, namespace errors are reported without connecting. Once the
  // connection or command stage is reached, reads return null and writes and commands return -100.
  // Those lines are checked by prefix, because the driver's own message follows. With "notauri",
  // the connection fails before the command JSON is even parsed.
  const std::vector<Case> cases = {
      {"read, empty database", [] { return !sorvan_read_mongodb(kClosedUri, ".coll"); },
       "[SorvaN Error] MongoDB Scan Failed: Invalid format: expected 'database.collection'\n", false},
      {"read, no collection", [] { return !sorvan_read_mongodb(kClosedUri, "db."); },
       "[SorvaN Error] MongoDB Scan Failed: Missing collection name: use 'database.collection' format\n", false},
      {"read, not a connection string", [] { return !sorvan_read_mongodb("notauri", "d.c"); },
       "[SorvaN Error] MongoDB Scan Failed: MongoDB connect failed: ", true},
      {"read, nobody listens", [] { return !sorvan_read_mongodb(kClosedUri, "d.c"); },
       "[SorvaN Error] MongoDB Scan Failed: MongoDB find failed: ", true},
      {"write, no dot", [&] { return sorvan_write_mongodb(h, kClosedUri, "db", "append") == -100; },
       "[SorvaN] sorvan_write_mongodb error: Missing collection name: use 'database.collection' format\n", false},
      {"write, nobody listens", [&] { return sorvan_write_mongodb(h, kClosedUri, "d.c", "append") == -100; },
       "[SorvaN] sorvan_write_mongodb error: MongoDB insert_many (final) failed: ", true},
      {"execute, client before JSON", [] { return sorvan_execute_mongodb("notauri", "d", "{bad") == -100; },
       "[SorvaN] sorvan_execute_mongodb error: MongoDB connect failed: ", true},
      {"execute, not JSON", [] { return sorvan_execute_mongodb(kClosedUri, "d", "{bad") == -100; },
       "[SorvaN] sorvan_execute_mongodb error: Invalid command JSON: ", true},
      {"execute, array", [] { return sorvan_execute_mongodb(kClosedUri, "d", "[1]") == -100; },
       "[SorvaN] sorvan_execute_mongodb error: " + arrow + "Could not be serialized to Document, got Array instead\n",
       false},
      {"execute, beyond int64",
       [] { return sorvan_execute_mongodb(kClosedUri, "d", R"({"n": 18446744073709551615})") == -100; },
       "[SorvaN] sorvan_execute_mongodb error: " + arrow +
           "the integer 18446744073709551615 does not fit a signed 64-bit integer\n",
       false},
      {"execute, nobody listens", [] { return sorvan_execute_mongodb(kClosedUri, "d", R"({"ping": 1})") == -100; },
       "[SorvaN] sorvan_execute_mongodb error: MongoDB command failed: ", true},
      {"execute, empty command", [] { return sorvan_execute_mongodb(kClosedUri, "d", "{}") == -100; },
       "[SorvaN] sorvan_execute_mongodb error: MongoDB command failed: ", true},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const std::string err = stderr_of([&] { ok = c.call(); });
    EXPECT_TRUE(ok) << c.what;
    // Prefix cases must still print exactly one line.
    if (c.prefix) {
      EXPECT_TRUE(starts_with(err, c.line)) << c.what << ": " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    } else {
      EXPECT_EQ(err, c.line) << c.what;
    }
  }
  sorvan_free_manager(h);
}

TEST(MongoPeer, ReadsTheSchemaOfTheFirstDocument) {
  NEED(SORVAN_TEST_MONGO_PEER_URI);
  const std::string& uri = SORVAN_TEST_MONGO_PEER_URI_value;
  Frame f = read_ns(uri, "db.mixed");
  // db.mixed yields a as Int64 and b as Utf8. Row 2 of a is NULL, and its 0 is only the unused
  // slot value. Row 2 of b reads as the text "7".
  ASSERT_EQ(f.schema->column_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.schema->column_types, (std::vector<ColumnType>{ColumnType::int64(), ColumnType::utf8()}));
  EXPECT_EQ(f.total_rows, 2u);
  EXPECT_EQ(ints(f, "a"), (std::vector<int64_t>{5, 0}));
  EXPECT_TRUE(first_block_column(f, 0).is_valid(0));
  EXPECT_FALSE(first_block_column(f, 0).is_valid(1));
  EXPECT_EQ(mongo_texts(f, "b"), (std::vector<std::string>{"x", "7"}));

  // The collection part may hold dots.
  EXPECT_EQ(mongo_texts(read_ns(uri, "sales.eu.orders"), "item"), (std::vector<std::string>{"x"}));

  // Only _id in the first document, and a collection that does not exist:
  // frames without columns, not failures.
  for (const char* ns : {"db.onlyid", "db.nothing_here"}) {
    // Both namespaces give a frame with no blocks and no columns, and nothing on stderr.
    Frame e = read_ns(uri, ns);
    EXPECT_TRUE(e.blocks.empty()) << ns;
    EXPECT_TRUE(e.schema->column_names.empty()) << ns;
  }
}

TEST(MongoPeer, ReadsEveryBsonType) {
  NEED(SORVAN_TEST_MONGO_PEER_URI);
  Frame f = read_ns(SORVAN_TEST_MONGO_PEER_URI_value, "db.types");
  ASSERT_EQ(f.total_rows, 2u);
  const std::vector<std::string> want_names = {"oid", "when", "dec", "bin", "arr", "i32", "i64", "dbl", "flag",
                                               "nul", "ts", "re", "code", "sym", "min", "max"};
  ASSERT_EQ(f.schema->column_names, want_names);
  // type_of dereferences find without checking it. That is safe here only because the names check
  // above passed.
  auto type_of = [&](const char* n) { return f.schema->column_types[*f.schema->find(n)]; };
  EXPECT_EQ(type_of("when"), ColumnType::timestamp());
  EXPECT_EQ(type_of("arr"), ColumnType::json());
  EXPECT_EQ(type_of("i32"), ColumnType::float64()) << "an int32 column widened by a later double";
  EXPECT_EQ(type_of("i64"), ColumnType::int64());
  EXPECT_EQ(type_of("dbl"), ColumnType::float64());
  EXPECT_EQ(type_of("flag"), ColumnType::boolean());
  EXPECT_EQ(type_of("oid"), ColumnType::utf8());

  // ObjectIds read as their 24-character text. The plain string in row 2 fits the same Utf8
  // column.
  EXPECT_EQ(mongo_texts(f, "oid"), (std::vector<std::string>{"0123456789abcdef01234567", "plain"}));
  // The date reads as 1500000 here, while the array text below shows the same date as 1500 in
  // $date: a factor of 1000 between the two.
  EXPECT_EQ(ints(f, "when")[0], 1500000);
  EXPECT_FALSE(first_block_column(f, *f.schema->find("when")).is_valid(1));  // BSON null
  EXPECT_EQ(mongo_texts(f, "dec")[0], "1.23");
  // Binary values read as Binary(subtype, base64). It matches the subType "00" and base64 "AQID"
  // in the array text below.
  EXPECT_EQ(mongo_texts(f, "bin")[0], "Binary(0x00, AQID)");
  // Arrays become Json columns holding extended JSON. ObjectIds, dates, binaries and decimals are
  // in their $-wrapped form, while plain numbers, null, strings, booleans and nested documents
  // appear as they are.
  EXPECT_EQ(mongo_texts(f, "arr")[0],
            R"j([{"$oid":"0123456789abcdef01234567"},{"$date":{"$numberLong":"1500"}},)j"
            R"j({"$binary":{"base64":"AQID","subType":"00"}},{"$numberDecimal":"1.23"},1,2,1.0,null,"x",true,)j"
            R"j({"k":2.5}])j");
  EXPECT_EQ(f64_values(first_block_column(f, *f.schema->find("i32"))), (std::vector<double>{-5.0, -2.7}));
  // 9007199254740993 is 2^53 + 1, which no double holds. The Int64 column keeps it exactly.
  EXPECT_EQ(ints(f, "i64")[0], 9007199254740993);
  EXPECT_EQ(f64_values(first_block_column(f, *f.schema->find("dbl"))), (std::vector<double>{2.5, 3.0}));
  const Column& flag = first_block_column(f, *f.schema->find("flag"));
  // Booleans are stored as the bytes 1 and 0.
  EXPECT_EQ(flag.data[0], 1);
  EXPECT_EQ(flag.data[1], 0);
  EXPECT_FALSE(first_block_column(f, *f.schema->find("nul")).is_valid(0));
  // The remaining BSON types read as text: Timestamp(7, 3), a regex as /pattern/flags, code as its
  // source, and Symbol(…), MinKey and MaxKey by name.
  EXPECT_EQ(mongo_texts(f, "ts")[0], "Timestamp(7, 3)");
  EXPECT_EQ(mongo_texts(f, "re")[0], "/a.c/i");
  EXPECT_EQ(mongo_texts(f, "code")[0], "function(){}");
  EXPECT_EQ(mongo_texts(f, "sym")[0], "Symbol(s)");
  EXPECT_EQ(mongo_texts(f, "min")[0], "MinKey");
  EXPECT_EQ(mongo_texts(f, "max")[0], "MaxKey");
  EXPECT_FALSE(first_block_column(f, *f.schema->find("max")).is_valid(1));  // missing in row 2
}

TEST(MongoPeer, MisfitsAreNullAndCountedInOneLinePerColumn) {
  NEED(SORVAN_TEST_MONGO_PEER_URI);
  const std::string& uri = SORVAN_TEST_MONGO_PEER_URI_value;
  sorvan_frame* h = nullptr;
  // The read still succeeds. All misfits of a column are summed into one stderr line, instead of
  // one line per value.
  const std::string err = stderr_of([&] { h = sorvan_read_mongodb(uri.c_str(), "db.misfits"); });
  ASSERT_NE(h, nullptr) << err;
  // n: 1, "two" (no number), 2.5 (widens), 2^53 + 1 (no double holds it).
  EXPECT_EQ(err,
            "[SorvaN MongoDB] column 'n': 2 values did not fit type Float64 and were read as NULL\n"
            "[SorvaN MongoDB] column 't': 2 values did not fit type Timestamp and were read as NULL\n");
  Frame f = *h;
  sorvan_free_manager(h);
  const Column& n = first_block_column(f, 0);
  EXPECT_EQ(f.schema->column_types[0], ColumnType::float64());
  // Rows 2 and 4 are the two NULLs counted in the first line. 2.5 is kept because the column is
  // Float64.
  EXPECT_EQ(validity_of(n), (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(f64_values(n)[0], 1.0);
  EXPECT_EQ(f64_values(n)[2], 2.5);
  EXPECT_EQ(mongo_texts(f, "s"), (std::vector<std::string>{"a", "2", "", ""}));
}

TEST(MongoPeer, CommandReplies) {
  NEED(SORVAN_TEST_MONGO_PEER_URI);
  const std::string& uri = SORVAN_TEST_MONGO_PEER_URI_value;
  struct Case {
    const char* command;
    int64_t want;
  };
  // Each command makes the peer send a fixed reply. The expected value shows how that reply's
  // shape becomes the return, and no case prints anything.
  const Case cases[] = {
      {R"({"replyN3": 1})", 3},
      {R"({"replyOkOnly": 1})", 1},
      {R"({"replyNDouble": 1})", -2},
      {R"({"replyNLong": 1})", int64_t{1} << 40},
      {R"({"replyNString": 1})", 1},
      {R"({"replyNaN": 1})", 0},
      {R"({"replyHuge": 1})", INT64_MAX},
      {R"({"replyNone": 1})", 0},
  };
  for (const Case& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(stderr_of([&] { got = sorvan_execute_mongodb(uri.c_str(), "db", c.command); }), "") << c.command;
    EXPECT_EQ(got, c.want) << c.command;
  }
  // An unknown command returns -100, with the server's own message after the "command failed"
  // prefix.
  std::string err = stderr_of([&] { EXPECT_EQ(sorvan_execute_mongodb(uri.c_str(), "db", R"({"nosuch": 1})"), -100); });
  EXPECT_EQ(err, "[SorvaN] sorvan_execute_mongodb error: MongoDB command failed: no such command: 'nosuch'\n");

  // The command as the server received it: keys in text order, every
  // integer an int64, "$oid" an ordinary key.
  ASSERT_EQ(sorvan_execute_mongodb(uri.c_str(), "db", R"({"echo": 1, "small": 5, "neg": -1, "f": 1.5, "o": {"$oid": "x"}})"),
            1);
  // The peer keeps every echo it was sent: the last one is this test's.
  auto last = [](const std::vector<std::string>& v) { return v.empty() ? std::string("(none)") : v.back(); };
  // The __types.__commands collection holds the BSON type of each key the peer received. last()
  // gives "(none)" for an empty column, so a missing echo fails as a comparison instead of
  // indexing an empty vector.
  Frame types = read_ns(uri, "db.__types.__commands");
  EXPECT_EQ(last(mongo_texts(types, "echo")), "int64");
  EXPECT_EQ(last(mongo_texts(types, "small")), "int64");
  EXPECT_EQ(last(mongo_texts(types, "neg")), "int64");
  EXPECT_EQ(last(mongo_texts(types, "f")), "double");
  EXPECT_EQ(last(mongo_texts(types, "o")), "document");
  // The stored command keeps the keys in the order they were written. {"$oid": "x"} stays a nested
  // document with that key, not an ObjectId.
  Frame body = read_ns(uri, "db.__commands");
  ASSERT_GE(body.schema->column_names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(body.schema->column_names.begin(), body.schema->column_names.begin() + 5),
            (std::vector<std::string>{"echo", "small", "neg", "f", "o"}));
  EXPECT_EQ(last(mongo_texts(body, "o")), R"({"$oid":"x"})");
}

TEST(MongoPeer, WritesBatchesOfTenThousandUnordered) {
  NEED(SORVAN_TEST_MONGO_PEER_URI);
  const std::string& uri = SORVAN_TEST_MONGO_PEER_URI_value;
  struct Case {
    std::vector<int64_t> block_rows;
    std::vector<int64_t> batches;
  };
  // Inserts are sent in batches of at most 10000 documents, filled across block borders. For
  // example, three blocks of 7000 (21000 rows) give batches of 10000, 10000 and 1000.
  const Case cases[] = {
      {{25000}, {10000, 10000, 5000}},
      {{10000}, {10000}},
      {{7000, 7000, 7000}, {10000, 10000, 1000}},  // batches cross block borders
  };
  for (const Case& c : cases) {
    const std::string coll = fresh("batches");
    Frame f;
    int64_t next = 0, total = 0;
    for (int64_t rows : c.block_rows) {
      Frame part = ids_frame(next, rows);
      // The first part becomes the frame, and later parts add their single block. ids keep
      // counting up from next, so the whole frame holds 0 … total − 1.
      if (f.blocks.empty()) f = part;
      else ASSERT_TRUE(add_block(f, part.blocks[0]).ok());
      next += rows;
      total += rows;
    }
    EXPECT_EQ(write_frame(f, uri, "db." + coll, "append"), total);
    // __inserts.<coll> logs one row per insert call, with its document count n and its ordered
    // flag.
    Frame log = read_ns(uri, "db.__inserts." + coll);
    EXPECT_EQ(ints(log, "n"), c.batches) << coll;
    const Column& ordered = first_block_column(log, *log.schema->find("ordered"));
    // Every batch is sent with ordered false.
    for (uint64_t i = 0; i < ordered.len; ++i) EXPECT_EQ(ordered.data[i], 0) << coll;
    // Rows in order, block after block.
    Frame back = read_ns(uri, "db." + coll);
    const std::vector<int64_t> ids = ints(back, "id");
    ASSERT_EQ(static_cast<int64_t>(ids.size()), total);
    // Reading back gives 0 … total − 1 in order, so no batch was lost or reordered.
    for (int64_t i = 0; i < total; ++i) ASSERT_EQ(ids[static_cast<std::size_t>(i)], i) << coll;
  }
}

TEST(MongoPeer, WritesExactBsonTypes) {
  NEED(SORVAN_TEST_MONGO_PEER_URI);
  const std::string& uri = SORVAN_TEST_MONGO_PEER_URI_value;
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{7, 7}));
  // Row 2 of i is invalid, so it is written as BSON null.
  cols.back().validity.emplace(std::initializer_list<uint8_t>{1, 0});
  cols.push_back(make_f64_column(std::vector<double>{1.5, 2}));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0}));
  // The day counts 19723 and 0 read back as "2024-01-01" and "1970-01-01", written as strings.
  cols.push_back(make_i64_column(std::vector<int64_t>{19723, 0}, ColumnType::date()));
  // Timestamps are written as BSON dates. 1500999 reads back as 1500000 and -1 as -1000, so the
  // write drops the last three digits, rounding down.
  cols.push_back(make_i64_column(std::vector<int64_t>{1500999, -1}, ColumnType::timestamp()));
  // The decimal(2) values 12345 and 1 become the decimals 123.45 and 0.01.
  cols.push_back(make_i64_column(std::vector<int64_t>{12345, 1}, ColumnType::decimal(2)));
  // Json text is written as a string, not as a parsed document.
  cols.push_back(make_text_column({R"({"k":1})", "[]"}, ColumnType::json()));
  Frame f = frame_of({"i", "f", "b", "d", "t", "dec", "j"}, std::move(cols));
  const std::string coll = fresh("types");
  // An empty mode is accepted and returns the row count, 2.
  ASSERT_EQ(write_frame(f, uri, "db." + coll, ""), 2);
  Frame types = read_ns(uri, "db.__types." + coll);
  const std::vector<std::pair<const char*, std::vector<std::string>>> want = {
      {"i", {"int64", "null"}},   {"f", {"double", "double"}}, {"b", {"bool", "bool"}},
      {"d", {"string", "string"}}, {"t", {"date", "date"}},     {"dec", {"decimal", "decimal"}},
      {"j", {"string", "string"}},
  };
  for (const auto& [name, w] : want) EXPECT_EQ(mongo_texts(types, name), w) << name;
  Frame back = read_ns(uri, "db." + coll);
  EXPECT_EQ(mongo_texts(back, "d"), (std::vector<std::string>{"2024-01-01", "1970-01-01"}));
  EXPECT_EQ(ints(back, "t"), (std::vector<int64_t>{1500000, -1000}));
  EXPECT_EQ(mongo_texts(back, "dec"), (std::vector<std::string>{"123.45", "0.01"}));
  EXPECT_EQ(mongo_texts(back, "j"), (std::vector<std::string>{R"({"k":1})", "[]"}));
}

TEST(MongoPeer, FailedReplaceLeavesTheCollectionAndNoTemporary) {
  NEED(SORVAN_TEST_MONGO_PEER_URI);
  const std::string& uri = SORVAN_TEST_MONGO_PEER_URI_value;
  const std::string coll = fresh("keep");
  // Rows 100, 101 and 102 are the collection's earlier content, which must survive.
  ASSERT_EQ(write_frame(ids_frame(100, 3), uri, "db." + coll, "append"), 3);

  // 15,000 rows; row 12,000 is refused by the server, in the final batch.
  std::vector<uint8_t> reject(15000, 0);
  reject[12000] = 1;
  std::vector<int64_t> ids(15000);
  for (int i = 0; i < 15000; ++i) ids[static_cast<std::size_t>(i)] = i;
  Frame f = frame_of({"id", "reject"}, {make_i64_column(ids), make_bool_column(reject)});
  std::string err;
  // 15000 rows make batches of 10000 and 5000. Row 12000 falls in the second, final batch, so
  // replace fails there with -100.
  EXPECT_EQ(write_frame(f, uri, "db." + coll, "replace", &err), -100);
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_write_mongodb error: MongoDB insert_many (final) failed: ")) << err;

  // After the failed replace, the collection still holds exactly its three old rows.
  EXPECT_EQ(ints(read_ns(uri, "db." + coll), "id"), (std::vector<int64_t>{100, 101, 102}));
  // No collection whose name contains "sorvan-replace" is left over after the failure.
  for (const std::string& name : mongo_texts(read_ns(uri, "db.__collections"), "name"))
    EXPECT_EQ(name.find("sorvan-replace"), std::string::npos) << name;
}

TEST(MongoServer, WriteReplaceAppendAndReadBack) {
  NEED(SORVAN_TEST_MONGO_URI);
  const std::string& uri = SORVAN_TEST_MONGO_URI_value;
  const std::string ns = "sorvan." + fresh("frames");
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3}));
  cols.push_back(make_text_column({"a", "b", "c"}));
  // name is NULL in row 2.
  cols.back().validity.emplace(std::initializer_list<uint8_t>{1, 0, 1});
  cols.push_back(make_f64_column(std::vector<double>{0.5, 1.5, 2.5}));
  Frame f = frame_of({"id", "name", "x"}, std::move(cols));
  ASSERT_EQ(write_frame(f, uri, ns, "append"), 3);

  Frame back = read_ns(uri, ns);
  ASSERT_EQ(back.schema->column_names, (std::vector<std::string>{"id", "name", "x"}));
  EXPECT_EQ(back.schema->column_types,
            (std::vector<ColumnType>{ColumnType::int64(), ColumnType::utf8(), ColumnType::float64()}));
  EXPECT_EQ(ints(back, "id"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(first_block_column(back, 1).is_valid(1));  // written as null, read as NULL
  EXPECT_EQ(mongo_texts(back, "name")[2], "c");

  // "Replace" (another case) appends; "replace" swaps in the new rows.
  ASSERT_EQ(write_frame(ids_frame(10, 2), uri, ns, "Replace"), 2);
  EXPECT_EQ(ints(read_ns(uri, ns), "id"), (std::vector<int64_t>{1, 2, 3, 10, 11}));
  ASSERT_EQ(write_frame(ids_frame(20, 2), uri, ns, "replace"), 2);
  Frame swapped = read_ns(uri, ns);
  // replace also brings in the new frame's schema, so only id remains.
  EXPECT_EQ(swapped.schema->column_names, (std::vector<std::string>{"id"}));
  EXPECT_EQ(ints(swapped, "id"), (std::vector<int64_t>{20, 21}));
  // A replace into a collection that does not exist yet.
  const std::string ns2 = "sorvan." + fresh("new");
  // replace works when the target collection does not exist yet.
  ASSERT_EQ(write_frame(ids_frame(0, 2), uri, ns2, "replace"), 2);
  EXPECT_EQ(ints(read_ns(uri, ns2), "id"), (std::vector<int64_t>{0, 1}));

  // Counting through a command.
  const std::string coll = ns.substr(ns.find('.') + 1);
  const std::string count = R"({"count": ")" + coll + R"("})";
  EXPECT_EQ(sorvan_execute_mongodb(uri.c_str(), "sorvan", count.c_str()), 2);
  // ping returns 1.
  EXPECT_EQ(sorvan_execute_mongodb(uri.c_str(), "sorvan", R"({"ping": 1})"), 1);

  // "replace" with no rows empties the collection.
  ASSERT_EQ(write_frame(ids_frame(0, 0), uri, ns, "replace"), 0);
  // An emptied collection reads back as a frame with no blocks and 0 rows.
  Frame empty = read_ns(uri, ns);
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_EQ(empty.total_rows, 0u);
}

TEST(MongoServer, Float64ColumnsComeBackExactly) {
  // The test server stores whole doubles as int32, as collections written by
  // JavaScript clients hold them: the column still reads back as Float64,
  // every value exact, and nothing is reported.
  NEED(SORVAN_TEST_MONGO_URI);
  const std::string& uri = SORVAN_TEST_MONGO_URI_value;
  // Whole and fractional values are mixed, including 1e300 and 4503599627370497 (2^52 + 1),
  // neither of which fits an int32.
  const std::vector<std::vector<double>> cases = {
      {0.0, 0.25, 2.75, -1.5},
      {3.0, -7.0, 0.1, 1e300, -0.5, 4503599627370497.0},
      {1.5, 2.0, 3.0},
  };
  for (const std::vector<double>& values : cases) {
    const std::string ns = "sorvan." + fresh("f64");
    ASSERT_EQ(write_frame(frame_of({"score"}, {make_f64_column(values)}), uri, ns, "append"),
              static_cast<int64_t>(values.size()));
    Frame back = read_ns(uri, ns);  // fails the test on any printed line
    ASSERT_EQ(back.schema->column_types, (std::vector<ColumnType>{ColumnType::float64()})) << values[0];
    // Exact comparison, with no tolerance.
    EXPECT_EQ(f64_values(first_block_column(back, 0)), values);
  }
}

TEST(MongoPeer, ConcurrentCallsAreIndependent) {
  NEED(SORVAN_TEST_MONGO_PEER_URI);
  const std::string& uri = SORVAN_TEST_MONGO_PEER_URI_value;
  // The first calls of the process may race to set the driver up.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // 4 threads × 5 rounds × 2 checks give the 40 successes expected below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        sorvan_frame* h = sorvan_read_mongodb(uri.c_str(), "db.mixed");
        // Only a read that returns both rows of db.mixed counts.
        if (h && h->total_rows == 2) ++good;
        if (h) sorvan_free_manager(h);
        if (sorvan_execute_mongodb(uri.c_str(), "db", R"({"replyN3": 1})") == 3) ++good;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

namespace {

using MongoClock = std::chrono::steady_clock;

std::string mongo_doc_with_string_length(int32_t claimed) {
  // {"a": <string claiming `claimed` bytes holding "x">}
  Wire body;
  body.u8(0x02).raw(std::string("a\0", 2)).i32(claimed).raw(std::string("x\0", 2)).u8(0);
  // Prefixing the outer length, 4 plus the body size, makes the document frame correct, so only
  // the string's claimed length is wrong.
  return Wire().i32(static_cast<int32_t>(4 + body.b.size())).raw(body.b).b;
}

// A malformed reply built around the valid document `doc`.
struct MongoMalformed {
  const char* what;
  std::function<std::string(int32_t id, const std::string& doc)> bytes;
  std::string reason;  // the start of the refusal's text
  // Where it differs in answer to the find (an OP_MSG request): an OP_REPLY
  // is refused for its kind as soon as its header is in.
  std::string find_reason = {};
};

std::vector<MongoMalformed> mongo_malformed_replies() {
  // Wraps a body as an OP_MSG answering request id.
  auto msg = [](int32_t id, const std::string& body) { return wire_message(id, kFakeOpMsg, body); };
  // Replaces a document's first four bytes, its length, with len and keeps the rest.
  auto with_length = [](const std::string& doc, int32_t len) { return Wire().i32(len).raw(doc.substr(4)).b; };
  // Each entry builds the reply bytes for request id around the valid document d, plus the start
  // of the refusal text. A body section is the flags i32(0), kind byte 0 and then a document. The
  // first case's length 0x7fffffff therefore appears as 2147483647 in the text.
  return {
      {"body section claiming 0x7fffffff bytes",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(0).raw(with_length(d, 0x7fffffff)).b); },
       "OP_MSG body section: a BSON document of 2147483647 bytes where"},
      {"body section of negative length",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(0).raw(with_length(d, INT32_MIN)).b); },
       "OP_MSG body section: a BSON document of -2147483648 bytes where"},
      {"body section of 4 bytes",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(0).raw(with_length(d, 4)).b); },
       "OP_MSG body section: a BSON document of 4 bytes where"},
      {"body section one byte past the message",
       [=](int32_t id, const std::string& d) {
         // d.size() + 1 makes the document claim exactly one byte more than it holds.
         return msg(id, Wire().i32(0).u8(0).raw(with_length(d, static_cast<int32_t>(d.size() + 1))).b);
       },
       "OP_MSG body section: a BSON document of"},
      {"document sequence claiming 0x7fffffff bytes",
       [=](int32_t id, const std::string& d) {
         // A kind 1 section holds a size and then an identifier. The 14 bytes left are the size
         // field's 4 plus the identifier's 10.
         return msg(id, Wire().i32(0).u8(0).raw(d).u8(1).i32(0x7fffffff).raw(std::string("documents\0", 10)).b);
       },
       "an OP_MSG document sequence of 2147483647 bytes where 14 are left"},
      {"document sequence of negative size",
       [=](int32_t id, const std::string& d) {
         return msg(id, Wire().i32(0).u8(0).raw(d).u8(1).i32(-8).raw(std::string("documents\0", 10)).b);
       },
       "an OP_MSG document sequence of -8 bytes"},
      {"document in a sequence overrunning it",
       [=](int32_t id, const std::string& d) {
         // The sequence size 4 + 10 + 8 covers its size field, its identifier and 8 more bytes,
         // yet the document inside claims 100 of those 8.
         return msg(id, Wire().i32(0).u8(0).raw(d).u8(1).i32(4 + 10 + 8).raw(std::string("documents\0", 10))
                            .i32(100).i32(0).b);
       },
       "OP_MSG document sequence: a BSON document of 100 bytes where 8 are left"},
      {"sequence identifier without its end",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(0).raw(d).u8(1).i32(7).raw("doc").b); },
       "an OP_MSG document sequence whose identifier has no end"},
      {"section of kind 2",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(2).raw(d).b); },
       "an OP_MSG section of kind 2"},
      {"no body section",
       [=](int32_t id, const std::string& d) {
         // The only section is of kind 1, holding d under identifier "d", so there is no body
         // section.
         return msg(id, Wire().i32(0).u8(1).i32(static_cast<int32_t>(4 + 2 + d.size())).raw(std::string("d\0", 2)).raw(d).b);
       },
       "an OP_MSG with 0 body sections"},
      {"two body sections",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(0).u8(0).raw(d).u8(0).raw(d).b); },
       "an OP_MSG with 2 body sections"},
      {"checksum flag without its four bytes",
       [=](int32_t id, const std::string& d) { return msg(id, Wire().i32(1).u8(0).raw(d).b); },
       "OP_MSG body section: a BSON document of"},
      {"checksum that does not match",
       [](int32_t id, const std::string& d) { return op_msg_flagged(id, d, 1, 1); }, "an OP_MSG whose checksum 0x"},
      {"reserved flag bit 3",
       [](int32_t id, const std::string& d) { return op_msg_flagged(id, d, 1u << 3); },
       "an OP_MSG with reserved flag bits set (flags 0x00000008)"},
      {"moreToCome flag",
       [](int32_t id, const std::string& d) { return op_msg_flagged(id, d, 1u << 1); },
       "an OP_MSG announcing more replies (moreToCome), which the client never allows"},
      {"no sections at all", [=](int32_t id, const std::string&) { return msg(id, Wire().i32(0).b); },
       "an OP_MSG of 20 bytes holds no section"},
      {"document without its final 0",
       [=](int32_t id, const std::string& d) {
         // Overwriting the last byte removes the final 0 that a BSON document must end with.
         std::string bad = d;
         bad.back() = 1;
         return msg(id, Wire().i32(0).u8(0).raw(bad).b);
       },
       "OP_MSG body section: a BSON document without its final 0 byte"},
      {"string element claiming 0x7ffffff0 bytes",
       [=](int32_t id, const std::string&) {
         // The document is well framed, but its string element claims 0x7ffffff0 bytes.
         return msg(id, Wire().i32(0).u8(0).raw(mongo_doc_with_string_length(0x7ffffff0)).b);
       },
       "OP_MSG body section: a corrupt element at byte"},
      {"message length 0x7fffffff",
       [](int32_t id, const std::string& d) { return Wire().i32(0x7fffffff).i32(1).i32(id).i32(kFakeOpMsg).raw(d).b; },
       "a message length of 2147483647 (outside 16 to 48000000)"},
      {"message length 8", [](int32_t id, const std::string&) { return Wire().i32(8).i32(1).i32(id).i32(kFakeOpMsg).b; },
       "a message length of 8"},
      {"negative message length",
       [](int32_t id, const std::string&) { return Wire().i32(-1).i32(1).i32(id).i32(kFakeOpMsg).b; },
       "a message length of -1"},
      {"compressed message",
       [](int32_t id, const std::string& d) {
         return wire_message(id, kFakeOpCompressed, Wire().i32(kFakeOpMsg).i32(0x7fffffff).u8(2).raw(d).b);
       },
       "a compressed message, though the client offered no compression"},
      {"op code of a request",
       [](int32_t id, const std::string& d) { return wire_message(id, kFakeOpQuery, Wire().i32(0).raw(d).b); },
       "a message of op code 2004"},
      {"OP_REPLY announcing more documents than it holds",
       [](int32_t id, const std::string& d) {
         // OP_REPLY fields: flags (i32), cursor id (i64), starting-from (i32), number returned (5
         // here), then one document. In answer to the find, the reply's kind alone is refused, so
         // find_reason applies.
         return wire_message(id, kFakeOpReply, Wire().i32(0).i64(0).i32(0).i32(5).raw(d).b);
       },
       "an OP_REPLY announcing 5 documents holds 1", "an OP_REPLY in answer to request "},
      {"OP_REPLY announcing a negative count",
       [](int32_t id, const std::string& d) {
         // A count of -1 is refused as negative.
         return wire_message(id, kFakeOpReply, Wire().i32(0).i64(0).i32(0).i32(-1).raw(d).b);
       },
       "an OP_REPLY announcing -1 documents", "an OP_REPLY in answer to request "},
      {"OP_REPLY document claiming 0x7fffffff bytes",
       [=](int32_t id, const std::string& d) {
         // The one document announced claims 2147483647 bytes.
         return wire_message(id, kFakeOpReply, Wire().i32(0).i64(0).i32(0).i32(1).raw(with_length(d, 0x7fffffff)).b);
       },
       "OP_REPLY: a BSON document of 2147483647 bytes", "an OP_REPLY in answer to request "},
      {"a reply to another request (id + 7), then the right one",
       [=](int32_t id, const std::string& d) {
         // The reply for id + 7 is refused even though the right reply follows it.
         return msg(id + 7, Wire().i32(0).u8(0).raw(d).b) + msg(id, Wire().i32(0).u8(0).raw(d).b);
       },
       "a reply to request "},
      {"a reply with responseTo -1",
       [=](int32_t, const std::string& d) { return msg(-1, Wire().i32(0).u8(0).raw(d).b); },
       "a reply to request -1, where request "},
      {"OP_REPLY cut inside its fixed fields",
       [](int32_t id, const std::string&) { return wire_message(id, kFakeOpReply, Wire().i32(0).i64(0).b); },
       "an OP_REPLY of 28 bytes", "an OP_REPLY in answer to request "},
  };
}

struct MongoOutcome {
  bool failed = false;  // the call returned its failure value
  std::string err;      // what it printed
  double seconds = 0;
};

// Reads db.c once, capturing stderr and timing the call, and frees any frame returned. seconds
// lets callers check that a refusal ends the call quickly.
MongoOutcome mongo_read_through(const std::string& uri) {
  MongoOutcome o;
  const auto t0 = MongoClock::now();
  sorvan_frame* h = nullptr;
  o.err = stderr_of([&] { h = sorvan_read_mongodb(uri.c_str(), "db.c"); });
  o.seconds = std::chrono::duration<double>(MongoClock::now() - t0).count();
  o.failed = h == nullptr;
  if (h) sorvan_free_manager(h);
  return o;
}

}  // namespace

TEST(MongoHostileServer, MalformedRepliesAreRefusedBeforeTheDriverParsesThem) {
  const std::string scan = "[SorvaN Error] MongoDB Scan Failed: MongoDB find failed: malformed reply from the server: ";
  for (const MongoMalformed& m : mongo_malformed_replies()) {
    // Each malformed reply is tried twice: once as the answer to the hello, and once, after a good
    // hello, as the answer to the find.
    for (const char* where : {"hello", "find"}) {
      SCOPED_TRACE(std::string(m.what) + ", in answer to " + where);
      FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
        const bool hello = cmd == "hello" || cmd == "isMaster" || cmd == "ismaster";
        // When the find is the target, the hello gets a good answer. Commands other than hello and
        // find get an OP_MSG ok.
        if (hello && std::string(where) == "find") c.hello(id, op);
        else if (hello || cmd == "find") c.send(m.bytes(id, hello ? hello_document() : cursor_document("firstBatch", {kMongoHostileFindBatch}, 0, "db.c")));
        else c.send(op_msg(id, ok_document()));
      });
      ASSERT_NE(server.port(), 0);
      // (A retried read would only wait out the driver's half-second
      // rescan first; it meets the same refusal.)
      const MongoOutcome o = mongo_read_through(server.uri(kMongoHostileFast + "&retryReads=false"));
      EXPECT_TRUE(o.failed);
      // find_reason replaces reason only for the find answer, and only when it is set.
      const std::string& reason = std::string(where) == "find" && !m.find_reason.empty() ? m.find_reason : m.reason;
      EXPECT_TRUE(starts_with(o.err, scan + reason)) << o.err;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      // Under 5 seconds: the refusal ends the call instead of waiting for time-outs.
      EXPECT_LT(o.seconds, 5.0);
    }
  }
}

TEST(MongoHostileServer, CommandsAndWritesRefuseMalformedRepliesToo) {
  const MongoMalformed bad = mongo_malformed_replies().front();  // a body section claiming 0x7fffffff bytes
  FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
    if (cmd == "hello" || cmd == "isMaster" || cmd == "ismaster") c.hello(id, op);
    else c.send(bad.bytes(id, ok_document()));
  });
  const std::string uri = server.uri(kMongoHostileFast);
  // The same refusal text is expected after each export's own prefix.
  const std::string why = "malformed reply from the server: " + bad.reason;
  int64_t rc = 0;
  std::string err = stderr_of([&] { rc = sorvan_execute_mongodb(uri.c_str(), "db", R"({"ping": 1})"); });
  EXPECT_EQ(rc, -100);
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_execute_mongodb error: MongoDB command failed: " + why)) << err;

  // The write fails at its final insert_many with the same refusal.
  sorvan_frame* h = into_handle(id_name_frame(0, 3));
  err = stderr_of([&] { rc = sorvan_write_mongodb(h, uri.c_str(), "db.c", "append"); });
  sorvan_free_manager(h);
  EXPECT_EQ(rc, -100);
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_write_mongodb error: MongoDB insert_many (final) failed: " + why))
      << err;
}

TEST(MongoHostileServer, RepliesOfTheWrongKindAndBatchDocumentsThatLieAreRefused) {
  // Each server answers the hello well, then the find and the getMores of a
  // cursor as the case says; the call returns NULL with one line, and the
  // driver never parses the reply.
  using Batches = std::function<std::string(int32_t id, int getmore)>;  // getmore: 0 for the find
  const std::string ns = "db.c";
  // Makes n numbered documents and changes the length field of document which by delta.
  auto lying = [&](int n, int which, int32_t delta) {
    std::vector<std::string> docs = mongo_numbered_docs(n);
    docs[static_cast<std::size_t>(which)] = mongo_length_off(docs[static_cast<std::size_t>(which)], delta);
    return docs;
  };
  struct Case {
    const char* what;
    Batches answer;
    std::string reason;  // what follows "malformed reply from the server: "
  };
  const std::vector<Case> cases = {
      {"an OP_REPLY with a right cursor document answers the find",
       [&](int32_t id, int) { return op_reply(id, {cursor_document("firstBatch", mongo_numbered_docs(3), 0, ns)}); },
       "an OP_REPLY in answer to request "},
      {"an OP_REPLY answers the second getMore",
       [&](int32_t id, int getmore) {
         // The find and the first getMore answer well with cursor id 77, so the client asks again.
         // The second getMore, counted as 2, gets an OP_REPLY.
         if (getmore < 2)
           return op_msg(id, cursor_document(getmore ? "nextBatch" : "firstBatch", mongo_numbered_docs(2), 77, ns));
         return op_reply(id, {cursor_document("nextBatch", mongo_numbered_docs(2), 0, ns)});
       },
       "an OP_REPLY in answer to request "},
      {"five batch documents, the middle one's length + 1",
       [&](int32_t id, int) { return op_msg(id, mongo_raw_cursor_document("firstBatch", lying(5, 2, 1), 0, ns)); },
       "OP_MSG body section: cursor.firstBatch, document 2: a BSON document without its final 0 byte"},
      {"five batch documents, the last one's length + 1",
       [&](int32_t id, int) { return op_msg(id, mongo_raw_cursor_document("firstBatch", lying(5, 4, 1), 0, ns)); },
       "OP_MSG body section: cursor.firstBatch, document 4: a BSON document of 13 bytes where 12 are left"},
      {"ten batch documents, the first one's length + 1000",
       [&](int32_t id, int) { return op_msg(id, mongo_raw_cursor_document("firstBatch", lying(10, 0, 1000), 0, ns)); },
       "OP_MSG body section: cursor.firstBatch, document 0: a BSON document of 1012 bytes where "},
      {"one batch document, its length + 1",
       [&](int32_t id, int) { return op_msg(id, mongo_raw_cursor_document("firstBatch", lying(1, 0, 1), 0, ns)); },
       "OP_MSG body section: cursor.firstBatch, document 0: a BSON document of 13 bytes where 12 are left"},
      {"five documents of a getMore's batch, the middle one's length + 1",
       [&](int32_t id, int getmore) {
         if (getmore == 0) return op_msg(id, cursor_document("firstBatch", mongo_numbered_docs(2), 77, ns));
         return op_msg(id, mongo_raw_cursor_document("nextBatch", lying(5, 2, 1), 0, ns));
       },
       "OP_MSG body section: cursor.nextBatch, document 2: a BSON document without its final 0 byte"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Counts getMore requests for this server only. The find passes 0.
    std::atomic<int> getmores{0};
    FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
      if (cmd == "hello" || cmd == "isMaster" || cmd == "ismaster") c.hello(id, op);
      else if (cmd == "find") c.send(k.answer(id, 0));
      else if (cmd == "getMore") c.send(k.answer(id, ++getmores));
      else c.send(op_msg(id, ok_document()));
    });
    ASSERT_NE(server.port(), 0);
    const MongoOutcome o = mongo_read_through(server.uri(kMongoHostileFast + "&retryReads=false"));
    EXPECT_TRUE(o.failed);
    EXPECT_TRUE(starts_with(o.err, "[SorvaN Error] MongoDB Scan Failed: MongoDB ")) << o.err;
    // The reason is searched for anywhere in the line, since the text before it is only checked up
    // to "MongoDB ".
    EXPECT_NE(o.err.find("malformed reply from the server: " + k.reason), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_LT(o.seconds, 5.0);
  }

  // A command answered by an OP_REPLY {ok: 1}.
  FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
    if (cmd == "hello" || cmd == "isMaster" || cmd == "ismaster") c.hello(id, op);
    else c.send(op_reply(id, {ok_document()}));
  });
  const std::string uri = server.uri(kMongoHostileFast);
  int64_t rc = 0;
  const std::string err = stderr_of([&] { rc = sorvan_execute_mongodb(uri.c_str(), "db", R"({"ping": 1})"); });
  EXPECT_EQ(rc, -100);
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_execute_mongodb error: MongoDB command failed: malformed reply from "
                               "the server: an OP_REPLY in answer to request "))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(MongoHostileServer, AGoodReplyPassesTheCheckByteByByte) {
  // The same server answering well, its replies cut into single bytes: the
  // check holds messages together across reads.
  FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
    const bool hello = cmd == "hello" || cmd == "isMaster" || cmd == "ismaster";
    // The hello reply follows the request's kind: an OP_QUERY gets an OP_REPLY, anything else gets
    // an OP_MSG.
    const std::string reply = hello ? (op == kFakeOpQuery ? op_reply(id, {hello_document()}) : op_msg(id, hello_document()))
                              : cmd == "find" ? mongo_hostile_find_reply(id)
                                              : op_msg(id, ok_document());
    c.trickle(reply, std::chrono::milliseconds(0));
  });
  const MongoOutcome o = mongo_read_through(server.uri(kMongoHostileFast));
  // With every reply sent one byte at a time, the read succeeds and prints nothing.
  EXPECT_FALSE(o.failed) << o.err;
  EXPECT_EQ(o.err, "");
}
