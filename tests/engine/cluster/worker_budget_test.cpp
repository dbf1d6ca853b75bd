// The worker's one memory budget: what Stores decode to, query results held
// for their replies, replaced partitions still in use.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cluster/cluster_fixture.h"
#include "engine/frame/frame_size.h"
#include "engine/sql/query_bound.h"
#include "engine/cluster/worker.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/runtime/profile.h"
#include "engine/sql/execute.h"
#include "formats/arrow/ipc_fixture.h"
#include "hostile_peers.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// The status and the stream bytes of a reply served from memory.
struct Served {
  std::vector<uint8_t> status;
  std::vector<uint8_t> stream;
};

Served serve(cluster::PartitionStore& store, const std::vector<uint8_t>& request, const cluster::Runner& run = {}) {
  cluster::MemoryChannel ch(request);
  EXPECT_TRUE(cluster::serve_request(ch, store, run));
  const auto& w = ch.written();
  Served s;
  if (w.size() >= 4) s.status.assign(w.begin(), w.begin() + 4);
  if (w.size() >= 12) s.stream.assign(w.begin() + 12, w.end());
  return s;
}

std::vector<uint8_t> store_request(const std::string& name, const std::vector<uint8_t>& stream) {
  return Request().u8(1).u32(static_cast<uint32_t>(name.size())).text(name).u64(stream.size()).raw(stream).bytes;
}

std::vector<uint8_t> query_request(const std::string& name, const std::string& sql) {
  return Request().u8(2).u32(static_cast<uint32_t>(name.size())).text(name).u32(static_cast<uint32_t>(sql.size()))
      .text(sql).bytes;
}

// n rows: id 0..n-1, a name with every fifth one NULL, in blocks of `block` rows.
Frame ids_frame(int64_t n, int64_t block) {
  Frame f = empty_frame();
  for (int64_t from = 0; from < n; from += block) {
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (int64_t i = from; i < std::min(n, from + block); ++i) {
      ids.push_back(i);
      names.push_back("n" + std::to_string(i));
    }
    Column text = make_text_column(names);
    text.validity.emplace(names.size(), uint8_t{1});
    for (std::size_t i = 0; i < names.size(); i += 5) (*text.validity)[i] = 0;
    EXPECT_TRUE(add_block(f, make_block({"id", "name"}, {make_i64_column(ids), std::move(text)})).ok());
  }
  return f;
}

// A Bool column takes a bit a row in the stream and a byte decoded: the
// Store's decoded size, taken by all its segments together, is what the
// budget holds, not the bytes that came.
TEST(WorkerBudget, StoresTakeWhatTheyDecodeTo) {
  Frame f = empty_frame();
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(add_block(f, make_block({"b"}, {make_bool_column(std::vector<uint8_t>(250000, 1))})).ok());
  auto stream = frame_to_ipc_bytes(f);
  ASSERT_TRUE(stream.ok());
  ASSERT_LT(stream->size(), 200000u);  // 125 KB of bits decode to 1 MB of bytes
  {
    cluster::PartitionStore store(600000);  // each segment fits, all four do not
    EXPECT_EQ(serve(store, store_request("b", *stream)).status, kStatusOverBudget);
    EXPECT_FALSE(store.contains("b"));
    EXPECT_EQ(store.held(), 0u);
  }
  cluster::PartitionStore store(uint64_t{4} << 20);
  EXPECT_EQ(serve(store, store_request("b", *stream)).status, kStatusOne);
  EXPECT_EQ(store.held(), 1000000u + 5);  // and the name "b": the schema's and each block's
}

// A stream with a dictionary-encoded column is stored whole (its batches
// need the dictionary batches before them), whatever the segments.
TEST(WorkerBudget, DictionaryStreamsAreStored) {
  std::vector<uint8_t> s;
  append_message(s, schema_of([](fb::Builder& b) { return std::vector<fb::Ref>{dictionary_field(b, "s", 0, 8)}; }));
  append_dictionary(s, 0, {"a", "b"});
  append_indices(s, {0, -1, 1});
  append_dictionary(s, 0, {"c"}, /*delta=*/true);
  append_indices(s, {2});
  append_end(s);
  cluster::PartitionStore store;
  ASSERT_EQ(serve(store, store_request("d", s)).status, kStatusOne);
  Served q = serve(store, query_request("d", "SELECT * FROM t"));
  ASSERT_EQ(q.status, kStatusOne);
  auto f = ipc_bytes_to_frame(q.stream);
  ASSERT_TRUE(f.ok()) << f.error();
  auto c = merged_column(*f, "s");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(text_values(*c), (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_EQ(validity_of(*c), (std::vector<uint8_t>{1, 0, 1, 1}));
}

// A Store whose text is not valid UTF-8 keeps it repaired and says so once
// per column when it is kept, counting the rows of every batch.
TEST(WorkerBudget, StoresReportRepairedTextOncePerColumn) {
  std::vector<uint8_t> s;
  append_message(s, one_field_schema(5 /* Utf8 */));
  append_text_batch(s, {"\xFF\xFE", "ok"});
  append_text_batch(s, {"\xC3", "\xED\xA0\x80"});
  append_end(s);
  cluster::PartitionStore store(uint64_t{4} << 20);
  Served got;
  const std::string err = stderr_of([&] { got = serve(store, store_request("p", s)); });
  EXPECT_EQ(got.status, kStatusOne);
  EXPECT_EQ(err, "[SorvaN Cluster] IPC column 'x': 3 values were not valid UTF-8 and were repaired (U+FFFD)\n");

  const std::string none = stderr_of([&] { got = serve(store, store_request("q", *frame_to_ipc_bytes(ids_frame(10, 4)))); });
  EXPECT_EQ(got.status, kStatusOne);
  EXPECT_EQ(none, "");
}

// The reply is the stream of what execute_sql answers, whether the worker
// shares its partition (SELECT * as it stands) or holds a result.
TEST(WorkerBudget, RepliesAreWhatExecuteSqlAnswers) {
  cluster::PartitionStore store;
  store.put("p", ids_frame(1000, 300));
  const uint64_t held = store.held();
  auto part = store.frame("p");
  ASSERT_TRUE(part.ok());
  for (const char* sql : {"SELECT * FROM t", "SELECT * FROM t LIMIT 1000", "SELECT * FROM t LIMIT 999",
                          "SELECT *, COUNT(*) AS n FROM t", "SELECT * FROM t WHERE id > 10", "SELECT id FROM t",
                          "SELECT * FROM t ORDER BY id DESC LIMIT 5", "SELECT COUNT(*) AS n FROM t GROUP BY name",
                          "SELECT * FROM elsewhere"}) {
    auto want = execute_sql(**part, sql);
    ASSERT_TRUE(want.ok()) << sql << ": " << want.error();
    auto bytes = frame_to_ipc_bytes(*want);
    ASSERT_TRUE(bytes.ok());
    Served got = serve(store, query_request("p", sql));
    EXPECT_EQ(got.status, kStatusOne) << sql;
    EXPECT_TRUE(got.stream == *bytes) << sql;
    EXPECT_EQ(store.held(), held) << sql << ": the reply gave its share back";
  }
}

// A result held for its reply counts with the partitions: one that does not
// fit is refused; the partition itself is shared, never refused.
TEST(WorkerBudget, QueryResultsThatDoNotFitAreRefused) {
  cluster::PartitionStore store;
  store.put("p", ids_frame(10000, 10000));
  store.set_budget(store.held() + 1000);
  EXPECT_EQ(serve(store, query_request("p", "SELECT * FROM t WHERE id >= 0")).status, kStatusOverBudget);
  EXPECT_EQ(serve(store, query_request("p", "SELECT * FROM t")).status, kStatusOne);
  EXPECT_EQ(serve(store, query_request("p", "SELECT COUNT(*) AS n FROM t")).status, kStatusOne);
  // A host's registrations past the budget leave no room: small results are
  // still answered.
  store.set_budget(store.held() / 2);
  EXPECT_EQ(serve(store, query_request("p", "SELECT COUNT(*) AS n FROM t")).status, kStatusOne);
  EXPECT_EQ(serve(store, query_request("p", "SELECT * FROM t WHERE id >= 0")).status, kStatusOverBudget);
  // The coordinator names the refusal.
  cluster::MemoryChannel ch(kStatusOverBudget);
  auto r = cluster::read_query_reply(ch, "127.0.0.1:9", "p", 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Worker 127.0.0.1:9 refused a query of dataset 'p': it would pass the worker's memory budget");
}

// A partition replaced while something holds it counts until it is let go.
TEST(WorkerBudget, ReplacedPartitionsCountWhileHeld) {
  cluster::PartitionStore store(10000);
  store.put("p", ids_frame(10, 10));
  const uint64_t one = store.held();
  std::shared_ptr<const Frame> held = *store.frame("p");
  store.put("p", ids_frame(10, 10));
  EXPECT_EQ(store.held(), 2 * one);
  EXPECT_FALSE(store.has_room(10000 - one));
  held.reset();
  EXPECT_EQ(store.held(), one);
  // Replaced while nothing holds it: freed at once.
  store.put("p", ids_frame(10, 10));
  EXPECT_EQ(store.held(), one);
}

// What a query may hold covers at least its result, whatever the path it
// takes (a WHERE copy, a grouping, an ordering, a slice, a projection).
TEST(WorkerBudget, QueryBoundsCoverTheirResults) {
  Frame f = ids_frame(3000, 700);
  for (const char* sql : {"SELECT * FROM t WHERE id >= 0", "SELECT id, name FROM t WHERE id > 10 ORDER BY id DESC",
                          "SELECT id FROM t", "SELECT id, id AS again, name FROM t", "SELECT * FROM t LIMIT 2000",
                          "SELECT name FROM t ORDER BY name LIMIT 10", "SELECT * FROM t ORDER BY id",
                          "SELECT name, COUNT(*) AS n, SUM(id) AS s FROM t GROUP BY name",
                          "SELECT name, MAX(id) AS m FROM t WHERE id < 2000 GROUP BY name HAVING m > 5 ORDER BY m",
                          "SELECT COUNT(*) AS n, AVG(id) AS a FROM t WHERE name IS NOT NULL",
                          "SELECT * FROM t WHERE (id > 5 AND (id < 100 OR id > 200)) OR name = 'n7'"}) {
    auto plan = plan_sql(sql);
    ASSERT_TRUE(plan.ok()) << sql;
    auto result = execute_plan(f, *plan);
    ASSERT_TRUE(result.ok()) << sql << ": " << result.error();
    EXPECT_GE(sql::query_bound(f, *plan), frame_bytes(*result)) << sql;
  }
}

// A grouping's bound grows with its groups, read from the keys: an integer
// key's range, else the distinct keys counted (text, sparse integers, two
// keys), every row a group past the count's cap. The frames of a row have the
// same sizes whatever their keys, so the bounds differ by the groups alone.
TEST(WorkerBudget, GroupedBoundsFollowTheGroups) {
  // n rows: k the key (text of 6 characters or an integer), g = row % 2, v a value.
  auto keyed = [](int64_t n, bool text, const std::function<int64_t(int64_t)>& key) {
    std::vector<int64_t> ints, gs, vs;
    std::vector<std::string> texts;
    for (int64_t i = 0; i < n; ++i) {
      ints.push_back(key(i));
      texts.push_back(fmt::format("{:06}", key(i) % 1000000));
      gs.push_back(i % 2);
      vs.push_back(i);
    }
    Column k = text ? make_text_column(texts) : make_i64_column(ints);
    return *frame_from_block(make_block({"k", "g", "v"}, {std::move(k), make_i64_column(gs), make_i64_column(vs)}));
  };
  auto bound = [](const Frame& f, const char* sql) { return sql::query_bound(f, *plan_sql(sql)); };
  const char* one_key = "SELECT k, SUM(v) AS s FROM t GROUP BY k";
  const char* two_keys = "SELECT k, g, COUNT(*) AS n FROM t GROUP BY k, g";
  struct Case {
    const char* what;
    int64_t rows;
    bool text;
    std::function<int64_t(int64_t)> few, many;  // keys of 10 and of `distinct` groups
    int64_t distinct;
    const char* sql;
  };
  const Case cases[] = {
      {"integer range", 3000, false, [](int64_t i) { return i % 10; }, [](int64_t i) { return i % 3000; }, 3000,
       one_key},
      {"text", 3000, true, [](int64_t i) { return i % 10; }, [](int64_t i) { return i % 3000; }, 3000, one_key},
      {"sparse integers", 3000, false, [](int64_t i) { return i % 10 * 1000003; },
       [](int64_t i) { return i % 1000 * 1000003; }, 1000, one_key},
      {"two keys", 3000, true, [](int64_t i) { return i % 10; }, [](int64_t i) { return i % 3000; }, 3000, two_keys},
      {"past the count's cap", 70000, false, [](int64_t i) { return i % 10 * 1000003; },
       [](int64_t i) { return i * 1000003; }, 70000, one_key},
  };
  for (const Case& c : cases) {
    const Frame few = keyed(c.rows, c.text, c.few), many = keyed(c.rows, c.text, c.many);
    const uint64_t low = bound(few, c.sql), high = bound(many, c.sql);
    // At least a value a group more (of 10, or 20 with g), however the
    // working set is counted.
    EXPECT_GE(high, low + static_cast<uint64_t>(c.distinct - 20) * 8) << c.what;
    // Few groups: a bound of the partition's size, not of a group a row.
    EXPECT_LT(low, 2 * frame_bytes(few) + static_cast<uint64_t>(c.rows) * 48) << c.what;
  }
}

// A query is refused before it runs when what it may hold does not fit, with
// the worker's line; one that fits is answered, a global aggregate and the
// partition itself whatever the room. Every share comes back.
TEST(WorkerBudget, QueriesThatMayNotFitAreRefusedBeforeTheyRun) {
  cluster::PartitionStore store;
  store.put("p", ids_frame(20000, 5000));
  const uint64_t held = store.held();
  struct Case {
    const char* sql;
    uint64_t room;
    std::vector<uint8_t> status;
  };
  const uint64_t tight = 32 << 10, ample = 16 * held;
  const Case cases[] = {
      {"SELECT * FROM t WHERE id >= 0", tight, kStatusOverBudget},
      {"SELECT id FROM t ORDER BY id DESC", tight, kStatusOverBudget},
      {"SELECT name, COUNT(*) AS n FROM t GROUP BY name", tight, kStatusOverBudget},
      {"SELECT id, name FROM t", tight, kStatusOverBudget},
      {"SELECT COUNT(*) AS n, SUM(id) AS s FROM t", 0, kStatusOne},
      {"SELECT * FROM t", 0, kStatusOne},
      {"SELECT * FROM t WHERE id >= 0", ample, kStatusOne},
      {"SELECT id FROM t ORDER BY id DESC LIMIT 3", ample, kStatusOne},
      {"SELECT name, COUNT(*) AS n FROM t GROUP BY name", ample, kStatusOne},
  };
  for (const Case& c : cases) {
    store.set_budget(held + c.room);
    Served got;
    const std::string err = stderr_of([&] { got = serve(store, query_request("p", c.sql)); });
    EXPECT_EQ(got.status, c.status) << c.sql;
    if (c.status == kStatusOverBudget) {
      EXPECT_TRUE(starts_with(err, "[SorvaN Cluster] worker refused a query of 'p': it may hold up to ")) << err;
      EXPECT_NE(err.find(fmt::format(" bytes while it runs (memory budget {} bytes, {} held)\n", held + c.room, held)),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "") << c.sql;
    }
    EXPECT_EQ(store.held(), held) << c.sql;
  }
}

// Queries at once over one store: what they hold together never passes the
// budget, each is answered or refused as over budget, and the answers are
// right.
TEST(WorkerBudget, ConcurrentQueriesNeverPassTheBudget) {
  cluster::PartitionStore store;
  store.put("p", ids_frame(60000, 16384));
  const std::string sql = "SELECT id, name FROM t WHERE id >= 0";
  auto part = store.frame("p");
  ASSERT_TRUE(part.ok());
  const uint64_t bound = sql::query_bound(**part, *plan_sql(sql));
  auto want = frame_to_ipc_bytes(*execute_sql(**part, sql));
  ASSERT_TRUE(want.ok());
  part = make_error("let go");
  const uint64_t base = store.held();
  store.set_budget(base + bound * 5 / 2);  // two at a time
  std::atomic<bool> done{false};
  std::atomic<uint64_t> most{0};
  std::thread watch([&] {
    while (!done.load()) most.store(std::max(most.load(), store.held()));
  });
  std::vector<std::future<std::vector<Served>>> runs;
  for (int t = 0; t < 6; ++t)
    runs.push_back(std::async(std::launch::async, [&] {
      std::vector<Served> got;
      for (int k = 0; k < 3; ++k) got.push_back(serve(store, query_request("p", sql)));
      return got;
    }));
  int answered = 0;
  for (auto& r : runs)
    for (const Served& s : r.get()) {
      if (s.status == kStatusOne) {
        ++answered;
        EXPECT_TRUE(s.stream == *want);
      } else {
        EXPECT_EQ(s.status, kStatusOverBudget);
      }
    }
  done.store(true);
  watch.join();
  EXPECT_GT(answered, 0);
  EXPECT_LE(most.load(), base + bound * 5 / 2);
  EXPECT_EQ(store.held(), base);
}

// A worker whose budget leaves room for 1.6 times its partition (as 1 GiB
// does for 10 M rows of 41 bytes) answers ORDER BY ... LIMIT 10 with its 10
// rows, 16 at once, since the bound counts the 10 rows the ordering keeps;
// a WHERE that keeps few rows is answered though a copy of every row would
// not fit, and one that keeps every row is refused once its mask says so.
TEST(WorkerBudget, QueriesKeepingFewRowsFitWhereTheirPartitionWouldNot) {
  cluster::PartitionStore store;
  Frame f = empty_frame();
  for (int64_t from = 0; from < 400000; from += 100000) {
    std::vector<int64_t> id;
    std::vector<double> x;
    std::vector<std::string> s;
    for (int64_t i = from; i < from + 100000; ++i) {
      id.push_back(i);
      x.push_back(static_cast<double>((i * 7919) % 400000) / 400000.0);
      s.push_back(fmt::format("name-{:016}", i));
    }
    ASSERT_TRUE(add_block(f, make_block({"id", "x", "s"}, {make_i64_column(id), make_f64_column(x), make_text_column(s)})).ok());
  }
  store.put("p", std::move(f));
  const uint64_t held = store.held();
  store.set_budget(held + held * 8 / 5);
  std::vector<std::future<Served>> runs;
  for (int t = 0; t < 16; ++t)
    runs.push_back(std::async(std::launch::async,
                              [&] { return serve(store, query_request("p", "SELECT id, x, s FROM t ORDER BY x DESC LIMIT 10")); }));
  for (auto& r : runs) {
    Served got = r.get();
    ASSERT_EQ(got.status, kStatusOne);
    auto answer = ipc_bytes_to_frame(got.stream);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->total_rows, 10u);
  }
  // Room for a third of a copy of every row.
  store.set_budget(held + held / 3);
  EXPECT_EQ(serve(store, query_request("p", "SELECT id, s FROM t WHERE x < 0.05")).status, kStatusOne);
  Served got;
  const std::string err = stderr_of([&] { got = serve(store, query_request("p", "SELECT id, s FROM t WHERE x >= 0")); });
  EXPECT_EQ(got.status, kStatusOverBudget);
  EXPECT_TRUE(starts_with(err, "[SorvaN Cluster] worker refused a query of 'p': it may hold up to ")) << err;
  EXPECT_EQ(store.held(), held);
}

// A store made without a budget of its own follows the live memory profile,
// derived again or replaced; a budget set fixes it.
TEST(WorkerBudget, TheBudgetIsTheLiveProfiles) {
  const MemoryProfile saved = read_global_profile();
  cluster::PartitionStore store;
  MemoryProfile p = saved;
  p.budget_bytes = 123456789;
  replace_global_profile(p);
  EXPECT_EQ(cluster::max_message_bytes(), 123456789u);
  EXPECT_EQ(store.budget(), 123456789u);
  p.budget_bytes = 0;  // a profile without one
  replace_global_profile(p);
  EXPECT_EQ(store.budget(), cluster::kUnprofiledMessageBytes);
  store.set_budget(5000);
  replace_global_profile(saved);
  EXPECT_EQ(store.budget(), 5000u);
  EXPECT_EQ(cluster::PartitionStore().budget(), saved.budget_bytes > 0 ? saved.budget_bytes : cluster::kUnprofiledMessageBytes);
}

// Memory that runs out while a request is answered is an over-budget answer
// with the worker's line, never an SQL error.
TEST(WorkerBudget, RunningOutOfMemoryIsOverBudget) {
  const cluster::Runner out_of_memory = [](const std::function<void()>&) { throw std::bad_alloc(); };
  auto stream = frame_to_ipc_bytes(ids_frame(10, 10));
  ASSERT_TRUE(stream.ok());
  cluster::PartitionStore store;
  store.put("p", ids_frame(10, 10));
  const uint64_t held = store.held();
  struct Case {
    std::vector<uint8_t> request;
    const char* line;
  };
  const Case cases[] = {
      {query_request("p", "SELECT id FROM t WHERE id > 1"),
       "[SorvaN Cluster] worker refused a query of 'p': memory ran out while it ran (memory budget"},
      {store_request("q\n", *stream), "[SorvaN Cluster] worker refused the Store of 'q\\x0a': memory ran out while it "
                                      "was decoded\n"},
  };
  for (const Case& c : cases) {
    Served got;
    const std::string err = stderr_of([&] { got = serve(store, c.request, out_of_memory); });
    EXPECT_EQ(got.status, kStatusOverBudget) << c.line;
    EXPECT_TRUE(starts_with(err, c.line)) << err;
    EXPECT_EQ(store.held(), held) << c.line;
  }
}

// A Store under a stored name keeps the old partition while both fit, and
// takes its room when the new one needs it, unless something holds the old
// one; a payload that cannot fit even then is refused from its header, the
// old one kept; one refused after it took the old one's room says so. Another
// name never takes that room.
TEST(WorkerBudget, StoresReplacingTheirNameMayTakeItsRoom) {
  auto first = frame_to_ipc_bytes(ids_frame(20000, 5000));
  auto second = frame_to_ipc_bytes(ids_frame(20000, 20000));
  auto larger = frame_to_ipc_bytes(ids_frame(60000, 20000));
  // Few bytes on the wire (a bit a row), a byte a row decoded: its first
  // batch fits only in the old one's room, the second not even there.
  Frame two_batches = empty_frame();
  for (int k = 0; k < 2; ++k)
    ASSERT_TRUE(add_block(two_batches, make_block({"b"}, {make_bool_column(std::vector<uint8_t>(600000, 1))})).ok());
  auto bits = frame_to_ipc_bytes(two_batches);
  ASSERT_TRUE(first.ok() && second.ok() && larger.ok() && bits.ok());
  auto blocks_in = [](cluster::PartitionStore& s, const std::string& name) {
    auto f = s.frame(name);
    return f ? static_cast<int>((*f)->blocks.size()) : 0;
  };
  struct Case {
    const char* what;
    std::string name;
    const std::vector<uint8_t>* payload;
    uint64_t budget_fifths;  // of the first partition
    bool old_held;
    std::vector<uint8_t> status;
    int p_blocks;  // blocks of "p" afterwards: 4 the old one's, 1 the new one's, 0 none
  };
  const Case cases[] = {
      {"p again, beside the old one", "p", &*second, 20, false, kStatusOne, 1},
      {"p again, in the old one's room", "p", &*second, 12, false, kStatusOne, 1},
      {"p again while a query holds the old one", "p", &*second, 12, true, kStatusOverBudget, 4},
      {"p too large even alone", "p", &*larger, 12, false, kStatusOverBudget, 4},
      {"p decoding to more than the room", "p", &*bits, 12, false, kStatusRefusedReplaced, 0},
      {"another name", "q", &*second, 12, false, kStatusOverBudget, 4},
  };
  for (const Case& c : cases) {
    cluster::PartitionStore store;
    ASSERT_EQ(serve(store, store_request("p", *first)).status, kStatusOne);
    const uint64_t one = store.held();
    store.set_budget(one * c.budget_fifths / 5);
    std::shared_ptr<const Frame> holder = c.old_held ? *store.frame("p") : nullptr;
    EXPECT_EQ(serve(store, store_request(c.name, *c.payload)).status, c.status) << c.what;
    EXPECT_EQ(blocks_in(store, "p"), c.p_blocks) << c.what;
    EXPECT_FALSE(store.contains("q")) << c.what;
    holder.reset();
    EXPECT_LE(store.held(), store.budget()) << c.what;
  }
}

// Every block keeps its own copy of the column names: they count in the
// size of a partition, and a Store whose names do not fit is refused.
TEST(WorkerBudget, BlockNamesCountInThePartitionSize) {
  const std::string name(20000, 'n');
  Frame f = empty_frame();
  for (int64_t k = 0; k < 40; ++k)
    ASSERT_TRUE(add_block(f, make_block({name}, {make_i64_column(std::vector<int64_t>{k})})).ok());
  EXPECT_EQ(frame_bytes(f), 41 * name.size() + 40 * 8);
  auto stream = frame_to_ipc_bytes(f);
  ASSERT_TRUE(stream.ok());
  ASSERT_LT(stream->size(), 100000u);  // the name once, then 40 small batches
  {
    cluster::PartitionStore store(200000);
    EXPECT_EQ(serve(store, store_request("n", *stream)).status, kStatusOverBudget);
    EXPECT_FALSE(store.contains("n"));
    EXPECT_EQ(store.held(), 0u);
  }
  cluster::PartitionStore store(uint64_t{4} << 20);
  EXPECT_EQ(serve(store, store_request("n", *stream)).status, kStatusOne);
  EXPECT_EQ(store.held(), frame_bytes(f));
}

// The in-process worker on a free port, its budget restored afterwards.
class WorkerBudgetServer : public InProcessWorker {
 protected:
  void SetUp() override {
    saved_budget_ = cluster::worker_store().budget();
    InProcessWorker::SetUp();
  }
  void TearDown() override {
    InProcessWorker::TearDown();
    cluster::worker_store().set_budget(saved_budget_);
  }
  std::vector<uint8_t> send(const std::vector<uint8_t>& r) { return raw_exchange(address(), r); }
  using InProcessWorker::send;

  // A connection that sends `request` and then reads nothing (its receive
  // buffer kept small).
  net::Socket unread(const std::vector<uint8_t>& request) {
    net::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    int small = 4096;
    (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto where = cluster::parse_address(address());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(where->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return net::Socket();
    EXPECT_TRUE(put_bytes(s.fd(), bytes_text(request)));
    return s;
  }
  // Waits up to 5 s for the store to hold what `ok` accepts.
  template <class Ok>
  bool held_becomes(Ok&& ok) {
    for (int i = 0; i < 500; ++i) {
      if (ok(cluster::worker_store().held())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  uint64_t saved_budget_ = 0;
};

// Three Stores at once of a few hundred bytes announcing 6 x 100 M rows of a
// Null column: each is refused, and the worker goes on answering.
TEST_F(WorkerBudgetServer, NullColumnStoresAreRefusedAndTheWorkerServes) {
  const std::vector<uint8_t> stream = null_rows_stream(6, 100000000);
  ASSERT_LT(stream.size(), 2048u);
  std::vector<std::future<std::vector<uint8_t>>> replies;
  for (int i = 0; i < 3; ++i)
    replies.push_back(std::async(std::launch::async, [&, i] {
      return send(store_request("null" + std::to_string(i), stream));
    }));
  for (auto& r : replies) EXPECT_EQ(r.get(), kStatusNotAFrame);
  EXPECT_EQ(send(Request().u8(3).bytes), kStatusOne);
}

// A query result held for a reader that does not read counts against the
// budget until the connection ends; a second one that would pass it is
// refused; a reply that shares the partition costs no share, but keeps a
// replaced partition counted while it lasts. Pings are answered throughout.
TEST_F(WorkerBudgetServer, UnreadRepliesHoldTheirShareUntilTheyEnd) {
  Frame big = ids_frame(1500000, 500000);  // about 30 MB stored
  ASSERT_TRUE(cluster::register_partition("big", big).ok());
  auto stored_bytes = [] { return frame_bytes(**cluster::worker_store().frame("big")); };
  const uint64_t size = stored_bytes();
  const uint64_t base = cluster::worker_store().held();
  cluster::worker_store().set_budget(base + size + size / 2);
  const std::string copy = "SELECT * FROM t WHERE id >= 0";
  {
    net::Socket a = unread(query_request("big", copy));
    ASSERT_TRUE(a.valid());
    // Its status comes once the result is there (what the query may hold
    // while it runs has become what its reply holds).
    std::string status(4, '\0');
    ASSERT_TRUE(net::recv_exact(a.fd(), status.data(), 4).ok());
    EXPECT_EQ(status, bytes_text(kStatusOne));
    EXPECT_GT(cluster::worker_store().held(), base + size / 2) << "the result counts while unread";
    EXPECT_EQ(send(query_request("big", copy)), kStatusOverBudget);
    EXPECT_EQ(send(Request().u8(3).bytes), kStatusOne);
    // The partition itself, shared: its reply starts with status 1.
    net::Socket d = unread(query_request("big", "SELECT * FROM t"));
    ASSERT_TRUE(d.valid());
    std::string head(4, '\0');
    ASSERT_TRUE(net::recv_exact(d.fd(), head.data(), 4).ok());
    EXPECT_EQ(head, bytes_text(kStatusOne));
    // Replaced while that reply holds it: it counts until the reply ends.
    Frame other = ids_frame(10, 10);
    ASSERT_TRUE(cluster::register_partition("big", other).ok());
    const uint64_t during = cluster::worker_store().held();
    d.close();
    EXPECT_TRUE(held_becomes([&](uint64_t h) { return h == during - size; })) << "the old partition let go";
  }
  const uint64_t small = stored_bytes();
  EXPECT_TRUE(held_becomes([&](uint64_t h) { return h == base - size + small; })) << "the result's share came back";
  EXPECT_EQ(send(Request().u8(3).bytes), kStatusOne);
}

}  // namespace
}  // namespace sorvan::test
