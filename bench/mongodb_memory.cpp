// What the MongoDB reader holds against its budget, measured against a
// scripted wire server (the connector tests' fake_mongo.h) in a child process
// on 127.0.0.1, so that the peak resident memory measured is the reader's own:
//
//  endless  the server answers the find and every getMore with 500 documents
//           {n: int32, s: text} and a live cursor id, without end: the call's
//           line, the rows it read, the values those rows take (8 bytes for n,
//           the text and its 4-byte offset for s), and this process's peak
//           resident memory during the call, against the budget + 256 MiB.
//  finite   the server sends 97% of the rows the endless read reached, then
//           ends the cursor (id 0): whether it reads whole, its blocks, the
//           peak and the resident memory once the call returned.
//
//  table    (--table-only) the same documents appended straight to the
//           reader's table until the budget refuses one: what the columns
//           and blocks hold, apart from the driver.
//
// Cases: every text size given, at every budget given.
// Usage: bench_mongodb_memory [--budgets 1024] [--texts 0,100,1000,16000]
//                             [--no-finite] [--table-only]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mimalloc.h>

#include "../tests/engine/connectors/mongodb/fake_mongo.h"
#include "bench_util.h"
#include "peer_read.h"
#include "engine/base/alloc.h"
#include "engine/connectors/mongodb/cells.h"
#include "engine/connectors/mongodb/reader.h"
#include "engine/frame/frame.h"

using namespace sorvan;
using bench::mib;
using namespace sorvan::test;

namespace {

constexpr int kBatchDocs = 500;

// The child: a server whose find and getMores bring kBatchDocs documents
// each, `rows` in all (0: without end), serving until it is killed.
[[noreturn]] void serve(const bench::ForkedPeer::Ready& ready, std::size_t text_bytes, uint64_t rows) {
  std::vector<std::string> batch;
  const std::string text(text_bytes, 'x');
  for (int i = 0; i < kBatchDocs; ++i)
    batch.push_back(bson_bytes([&](bson_t* d) {
      BSON_APPEND_INT32(d, "n", i);
      bson_append_utf8(d, "s", 1, text.data(), static_cast<int>(text.size()));
    }));
  const std::string first = cursor_document("firstBatch", batch, 77, "db.c");
  const std::string next = cursor_document("nextBatch", batch, 77, "db.c");
  std::atomic<uint64_t> sent{0};
  FakeMongo server([&](FakeConn& c, int32_t id, int32_t op, const std::string& cmd, mongodb::ConstBsonPtr) {
    if (cmd == "hello" || cmd == "isMaster" || cmd == "ismaster") return (void)c.hello(id, op);
    if (cmd != "find" && cmd != "getMore") return (void)c.send(op_msg(id, ok_document()));
    if (rows != 0 && sent + kBatchDocs >= rows) {
      // The last batch: what is left, and the cursor's end.
      const uint64_t left = rows - sent;
      const std::vector<std::string> tail(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(left));
      sent += left;
      c.send(op_msg(id, cursor_document(cmd == "find" ? "firstBatch" : "nextBatch", tail, 0, "db.c")));
      return;
    }
    sent += kBatchDocs;
    c.send(op_msg(id, cmd == "find" ? first : next));
  });
  ready(server.port());
  for (;;) ::pause();
}

using Outcome = bench::ReadOutcome;

Outcome read_from_server(std::size_t text_bytes, uint64_t rows, uint64_t budget) {
  const bench::ForkedPeer peer([&](const bench::ForkedPeer::Ready& ready) { serve(ready, text_bytes, rows); });
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(peer.port()) + "/?socketTimeoutMS=30000";
  return bench::measure_read([&] { return mongodb::read_mongodb(uri, "db.c", ResultBudget(budget)); });
}

// The same rows without a server: documents appended to the reader's table
// until the budget refuses one (what the columns and blocks hold, apart from
// the driver).
Outcome fill_table(std::size_t text_bytes, uint64_t budget) {
  const std::string text(text_bytes, 'x');
  bson_t* doc = bson_new();
  BSON_APPEND_INT32(doc, "n", 1);
  bson_append_utf8(doc, "s", 1, text.data(), static_cast<int>(text.size()));
  Outcome o;
  o.before = bench::start_peak();
  const auto t0 = bench::Clock::now();
  {
    mongodb::DocumentTable table{ResultBudget(budget)};
    Status st = table.start(doc);
    while (st.ok()) st = table.append(doc);
    o.line = st.error();
    o.rows = table.rows();
    o.seconds = bench::seconds_since(t0);
    o.peak = bench::proc_kib("status", "VmHWM") * 1024;
  }
  o.after = bench::proc_kib("status", "VmRSS") * 1024;
  bson_destroy(doc);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> budgets = {"1024"}, texts = {"0", "100", "1000", "16000"};
  bool finite = true, table_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--no-finite") finite = false;
    else if (k == "--table-only") table_only = true;
    else if (i + 1 < argc && k == "--budgets") budgets = bench::split_commas(argv[++i]);
    else if (i + 1 < argc && k == "--texts") texts = bench::split_commas(argv[++i]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("| budget MiB | text bytes | read | rows | blocks | values MiB | values / budget | seconds | RSS before "
              "MiB | peak RSS MiB | peak - budget MiB | RSS after MiB |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& b : budgets) {
    const uint64_t budget = std::strtoull(b.c_str(), nullptr, 10) << 20;
    for (const std::string& t : texts) {
      const std::size_t text_bytes = std::strtoull(t.c_str(), nullptr, 10);
      auto row = [&](const char* what, const Outcome& o) {
        const uint64_t values = o.rows * (8 + text_bytes + 4);
        std::printf("| %s | %s | %s | %llu | %zu | %.0f | %.1f%% | %.1f | %.0f | %.0f | %+.0f | %.0f |\n", b.c_str(),
                    t.c_str(), what, static_cast<unsigned long long>(o.rows), o.blocks, mib(values),
                    100.0 * static_cast<double>(values) / static_cast<double>(budget), o.seconds, mib(o.before),
                    mib(o.peak), mib(o.peak) - mib(budget), mib(o.after));
        if (!o.line.empty()) std::printf("|   | | line: %s |\n", o.line.c_str());
        std::fflush(stdout);
      };
      if (table_only) {
        row("table only: refused", fill_table(text_bytes, budget));
        continue;
      }
      const Outcome endless = read_from_server(text_bytes, 0, budget);
      row(endless.ok ? "endless: READ (wrong)" : "endless: refused", endless);
      if (!finite || endless.ok || endless.rows == 0) continue;
      const uint64_t rows = endless.rows * 97 / 100;
      const Outcome whole = read_from_server(text_bytes, rows, budget);
      row(whole.ok ? (whole.rows == rows ? "finite 97%: whole" : "finite 97%: WRONG ROWS") : "finite 97%: refused",
          whole);
    }
  }
  return 0;
}
