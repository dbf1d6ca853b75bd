// The SQL Server connector against the scripted TDS peer (tests/peers/tds):
// decoding a result of ROWS rows x 5 columns (int, bigint, float, nvarchar,
// datetime2), in memory and read through the peer, as MB/s of TDS bytes; and
// the writer at 10,000 and 100,000 rows, whose times should grow linearly.
//
//   bench_tds [ROWS [WRITE_ROWS]]   (ROWS default 1,000,000; needs node on PATH)
//
// Prints one line per workload: "<workload> rows=<n> tds_mb=<m> seconds=<s> mb_per_s=<r>"
// or, for the writer, "... rows_per_s=<r>", then "write_ratio_100k_to_10k=<t>".
// With WRITE_ROWS the writer runs once more at that many rows
// ("tds_write_big ...", its peak_rss_mb the process's peak from the call's
// start: the process's libraries, the frame written and what the writer
// holds; rss_before_mb the size at the start). The big write runs after the
// small ones (the peer warmed up) and before the reads and the decoding,
// whose buffers the allocator may keep. When FreeTDS's tsql is on PATH it runs beside
// the connector against the same peer: the same SELECT ("tsql_read ...",
// its output to /dev/null, the row count from its "(n rows affected)"), and
// the same rows as INSERT batches of 1,000 rows, one "go" each
// ("tsql_write ..."). Those lines add peak_rss_mb (tsql's own for tsql).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi/helper.h"
#include "engine/base/calendar.h"
#include "engine/connectors/sqlserver/tokens.h"
#include "sorvan.h"

#include "bench_util.h"

extern char** environ;

using namespace sorvan;
using namespace sorvan::mssql;

namespace {

void put(std::string& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void put_name(std::string& b, const char* ascii) {
  b.push_back(static_cast<char>(std::strlen(ascii)));
  for (const char* p = ascii; *p; ++p) {
    b.push_back(*p);
    b.push_back('\0');
  }
}

std::string result_stream(uint64_t rows) {
  std::string b;
  const std::string coll("\x09\x04\xD0\x00\x34", 5);
  b.push_back('\x81');
  put(b, 5, 2);
  const std::pair<const char*, std::string> cols[] = {
      {"id", std::string("\x26\x04", 2)},       {"big", std::string("\x26\x08", 2)},
      {"price", std::string("\x6D\x08", 2)},    {"name", "\xE7" + std::string("\x64\x00", 2) + coll},
      {"ts", std::string("\x2A\x07", 2)},
  };
  for (auto& [name, info] : cols) {
    put(b, 0, 4);
    put(b, 1, 2);
    b += info;
    put_name(b, name);
  }
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  b.reserve(rows * 60);
  for (uint64_t r = 0; r < rows; ++r) {
    b.push_back('\xD1');
    b.push_back(4);
    put(b, r, 4);
    b.push_back(8);
    put(b, r * 7919, 8);
    b.push_back(8);
    double d = static_cast<double>(r % 100000) / 100.0;
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    put(b, bits, 8);
    const char* w = words[r % 8];
    put(b, std::strlen(w) * 2, 2);
    for (const char* p = w; *p; ++p) {
      b.push_back(*p);
      b.push_back('\0');
    }
    b.push_back(8);
    put(b, (r % 86400) * 10000000ULL, 5);
    put(b, 738000 + r % 1000, 3);
  }
  b.push_back('\xFF');
  put(b, 0x10, 2);
  put(b, 0, 2);
  put(b, rows, 8);
  b.push_back('\xFE');
  put(b, 0, 2);
  put(b, 0, 2);
  put(b, 0, 8);
  return b;
}

struct Peer {
  pid_t pid = -1;
  int port = 0;
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
    }
  }
  bool start(const std::string& script_path) {
    const std::string peer = std::string(SORVAN_SOURCE_DIR_BENCH) + "/tests/peers/tds/peer.mjs";
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {"node", "--max-old-space-size=4096", peer, "--script", script_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) return false;
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      char buf[64];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) != 0) return false;
    port = std::stoi(line.substr(5));
    return true;
  }
};

// The rows the writer workloads send, built one column at a time (the text
// column directly) so that little besides the frame stays resident.
sorvan_frame* write_frame(uint64_t rows) {
  std::vector<Column> cols;
  {
    std::vector<int64_t> id(rows);
    for (uint64_t i = 0; i < rows; ++i) id[i] = static_cast<int64_t>(i);
    cols.push_back(make_i64_column(id));
  }
  {
    std::vector<double> price(rows);
    for (uint64_t i = 0; i < rows; ++i) price[i] = static_cast<double>(i % 10000) / 100.0;
    cols.push_back(make_f64_column(price));
  }
  {
    Column name(ColumnType::utf8());
    name.offsets.emplace();
    name.offsets->reserve(rows + 1);
    name.offsets->push_back(0);
    std::string text;
    for (uint64_t i = 0; i < rows; ++i) {
      text = "name " + std::to_string(i % 977) + (i % 5 == 0 ? "'s" : "");
      append_bytes(name.data, text);
      name.offsets->push_back(static_cast<uint32_t>(name.data.size()));
    }
    name.len = rows;
    cols.push_back(std::move(name));
  }
  {
    std::vector<int64_t> day(rows);
    for (uint64_t i = 0; i < rows; ++i) day[i] = 19000 + static_cast<int64_t>(i % 1000);
    cols.push_back(make_i64_column(day, ColumnType::date()));
  }
  {
    std::vector<uint8_t> flag(rows);
    for (uint64_t i = 0; i < rows; ++i) flag[i] = i % 2;
    cols.push_back(make_bool_column(flag));
  }
  Frame f;
  Block b = make_block({"id", "price", "name", "day", "flag"}, std::move(cols));
  if (!add_block(f, std::move(b)).ok()) std::abort();
  return into_handle(std::move(f));
}

// The process's peak resident set counts again from its current size.
void tds_reset_peak_rss() { bench::reset_peak_rss(); }
// VmHWM of this process in MB.
double tds_peak_rss_mb() { return static_cast<double>(bench::proc_kib("status", "VmHWM")) / 1024; }

// Runs `shell` (a tsql command line whose output it sends to DIR/tsql.out)
// under /usr/bin/time: that output, and the peak RSS in MB of the largest
// process of the run (tsql).
std::pair<std::string, long> run_measured(const std::string& shell, const std::string& dir) {
  const std::string rss_file = dir + "/tsql.rss", out_file = dir + "/tsql.out";
  const std::string cmd = "/usr/bin/time -f %M -o '" + rss_file + "' sh -c \"" + shell + "\"";
  if (std::system(cmd.c_str()) == -1) return {"", 0};
  std::ifstream in(out_file, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  // time puts "Command exited with non-zero status N" before the figure.
  std::ifstream rss(rss_file);
  std::string line, last;
  while (std::getline(rss, line))
    if (!line.empty()) last = line;
  std::remove(rss_file.c_str());
  std::remove(out_file.c_str());
  return {out, std::atol(last.c_str()) / 1024};
}

// The rows of write_frame(rows) as INSERT batches of 1,000 rows for tsql.
void write_insert_script(const std::string& path, uint64_t rows) {
  std::ofstream out(path);
  for (uint64_t i = 0; i < rows; ++i) {
    if (i % 1000 == 0) out << "INSERT INTO bench (id, price, name, day, flag) VALUES ";
    const int64_t day = 19000 + static_cast<int64_t>(i % 1000);
    std::string name = "name " + std::to_string(i % 977) + (i % 5 == 0 ? "''s" : "");
    const CivilDate d = civil_from_days(day);
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(d.year), static_cast<unsigned>(d.month),
                  static_cast<unsigned>(d.day));
    char price[32];
    std::snprintf(price, sizeof price, "%.17g", static_cast<double>(i % 10000) / 100.0);
    out << "(" << i << ", " << price << ", N'" << name << "', '" << date << "', " << (i % 2) << ")";
    out << ((i % 1000 == 999 || i + 1 == rows) ? "\ngo\n" : ", ");
  }
  out << "exit\n";
}

// Decodes the result stream in memory twice: its lines; false when a pass
// fails.
bool decode_in_memory(const std::string& stream, uint64_t rows) {
  const double mb = static_cast<double>(stream.size()) / 1e6;
  for (int pass = 0; pass < 2; ++pass) {
    const auto t0 = bench::Clock::now();
    TokenInput in(stream);
    auto r = read_reply(in, ReplyOptions{true, "bench"});
    const double s = bench::seconds_since(t0);
    if (!r || r->rows != rows) {
      std::fprintf(stderr, "decode failed: %s\n", r ? "row count" : r.error().c_str());
      return false;
    }
    std::printf("tds_decode_memory rows=%llu tds_mb=%.1f seconds=%.3f mb_per_s=%.0f\n",
                static_cast<unsigned long long>(rows), mb, s, mb / s);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t big_write = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  std::string stream = result_stream(rows);
  const double mb = static_cast<double>(stream.size()) / 1e6;

  char dir_template[] = "/tmp/bench_tds_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return 1;
  const std::string tokens = std::string(dir) + "/result.tds", script = std::string(dir) + "/script.json";
  std::ofstream(tokens, std::ios::binary) << stream;
  std::string().swap(stream);  // the peer reads the file
  std::ofstream(script) << "{\"packetSize\":32767,\"responses\":[{\"match\":\"SELECT\",\"file\":\"" << tokens << "\"}]}";
  int status = 0;
  {
    Peer peer;
    if (!peer.start(script)) {
      std::fprintf(stderr, "the TDS peer did not start (node on PATH?)\n");
      status = 1;
    } else {
      const std::string conn = "Server=127.0.0.1," + std::to_string(peer.port) + ";Encrypt=false";
      double times[2] = {0, 0};
      const uint64_t sizes[2] = {10000, 100000};
      for (int i = 0; i < 2; ++i) {
        sorvan_frame* f = write_frame(sizes[i]);
        const auto w0 = bench::Clock::now();
        const int64_t n = sorvan_write_sqlserver(f, conn.c_str(), "bench", "append", "[]");
        times[i] = bench::seconds_since(w0);
        sorvan_free_manager(f);
        if (n != static_cast<int64_t>(sizes[i])) status = 1;
        std::printf("tds_write rows=%llu seconds=%.3f rows_per_s=%.0f\n", static_cast<unsigned long long>(sizes[i]),
                    times[i], static_cast<double>(sizes[i]) / times[i]);
      }
      std::printf("write_ratio_100k_to_10k=%.1f\n", times[1] / times[0]);
      if (big_write) {
        sorvan_frame* f = write_frame(big_write);
        tds_reset_peak_rss();
        const double before = tds_peak_rss_mb();
        const auto w0 = bench::Clock::now();
        const int64_t n = sorvan_write_sqlserver(f, conn.c_str(), "bench", "append", "[]");
        const double secs = bench::seconds_since(w0);
        const double peak = tds_peak_rss_mb();
        sorvan_free_manager(f);
        if (n != static_cast<int64_t>(big_write)) status = 1;
        std::printf("tds_write_big rows=%lld seconds=%.3f rows_per_s=%.0f peak_rss_mb=%.0f rss_before_mb=%.0f\n",
                    static_cast<long long>(n), secs, static_cast<double>(big_write) / secs, peak, before);
      }
      // The read after the writes: what it leaves allocated is not in the
      // big write's peak.
      const auto t0 = bench::Clock::now();
      sorvan_frame* h = sorvan_read_sqlserver(conn.c_str(), "SELECT * FROM bench");
      const double s = bench::seconds_since(t0);
      if (!h || sorvan_get_row_count(h) != static_cast<int64_t>(rows)) {
        status = 1;
      } else {
        std::printf("tds_read_peer rows=%llu tds_mb=%.1f seconds=%.3f mb_per_s=%.0f\n",
                    static_cast<unsigned long long>(rows), mb, s, mb / s);
      }
      sorvan_free_manager(h);
      if (std::system("command -v tsql >/dev/null 2>&1") == 0) {
        const std::string conf = std::string(dir) + "/freetds.conf";
        std::ofstream(conf) << "[global]\n\ttds version = 7.4\n\tencryption = off\n[peer]\n\thost = 127.0.0.1\n"
                            << "\tport = " << peer.port << "\n";
        const std::string tsql = "FREETDSCONF=" + conf + " tsql -S peer -U sorvan -P x";
        const std::string select = std::string(dir) + "/select.sql";
        std::ofstream(select) << "SELECT * FROM bench\ngo\nexit\n";
        auto t0 = bench::Clock::now();
        auto [out, rss] = run_measured(tsql + " < " + select + " 2>&1 | tail -3 > " + dir + "/tsql.out", dir);
        double secs = bench::seconds_since(t0);
        const std::string want = "(" + std::to_string(rows) + " rows affected)";
        if (out.find(want) == std::string::npos) {
          std::fprintf(stderr, "tsql read: no '%s' in: %s\n", want.c_str(), out.c_str());
          status = 1;
        }
        std::printf("tsql_read rows=%llu seconds=%.3f rows_per_s=%.0f peak_rss_mb=%ld\n",
                    static_cast<unsigned long long>(rows), secs, static_cast<double>(rows) / secs, rss);
        if (big_write) {
          const std::string inserts = std::string(dir) + "/inserts.sql";
          write_insert_script(inserts, big_write);
          t0 = bench::Clock::now();
          auto [wout, wrss] = run_measured(tsql + " < " + inserts + " > " + dir + "/tsql.out 2>&1", dir);
          secs = bench::seconds_since(t0);
          // The server's errors print as "Msg <number> ...".
          if (const std::size_t at = wout.find("Msg "); at != std::string::npos) {
            std::fprintf(stderr, "tsql write: %s\n", wout.substr(at, 300).c_str());
            status = 1;
          }
          std::printf("tsql_write rows=%llu seconds=%.3f rows_per_s=%.0f peak_rss_mb=%ld\n",
                      static_cast<unsigned long long>(big_write), secs, static_cast<double>(big_write) / secs, wrss);
          std::remove(inserts.c_str());
        }
        std::remove(select.c_str());
        std::remove(conf.c_str());
        std::remove((std::string(dir) + "/tsql.rss").c_str());
      }
    }
  }
  std::remove(tokens.c_str());
  std::remove(script.c_str());
  rmdir(dir);
  // Last, so that what the decoding leaves allocated is not in the big
  // write's peak either.
  if (!decode_in_memory(result_stream(rows), rows)) return 1;
  return status;
}
