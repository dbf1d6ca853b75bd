// The object stores (S3, Azure, GCS and its token endpoint) against peers
// that trickle, stall, never stop, announce what they never send or never
// answer a PUT: each call ends by its retry time-out plus slack, at the
// object's cap or at once, with one line; resident memory stays flat and no
// staged file is ever visible. Large and slow-but-steady objects still
// arrive.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud_test_util.h"
#include "engine/base/json.h"
#include "engine/connectors/cloud/operations.h"
#include "hostile_peers.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

using PeerConn = HostilePeer::Conn;

enum class Store { S3, Azure, Gcs };
enum class Call { ReadSrvn, ReadCsv, Write };

// The flood scripts send this 64 KiB chunk again and again. In the chunked row its chunk-size line
// "10000" is hexadecimal for 65536, so each chunk header matches this size exactly.
const std::string kCloudFlood(64 * 1024, 'z');

// header_lines must end each line in "\r\n", and the added "\r\n" closes the head so body bytes
// can follow directly. For example, ok_head("Content-Length: 5\r\n") gives "HTTP/1.1 200
// OK\r\nContent-Length: 5\r\n\r\n".
std::string ok_head(const std::string& header_lines) { return "HTTP/1.1 200 OK\r\n" + header_lines + "\r\n"; }

// Each call generates a fresh 2048-bit key, which is slow, so options_of stores the PEM in the
// fixture's pem and reuses it for every GCS row.
std::string rsa_key_pem_for_hostile_tests() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // BIO_get_mem_data returns the length and points data into the buffer owned by bio. The string
  // copies those bytes before bio is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Ids run from 0 to rows-1 and names cycle modulo 977, so row 1000 is "1000,name_23". A successful
// read reports rows, not rows+1, because the first line is the header.
std::string csv_object(std::size_t rows) {
  std::string s = "id,name\n";
  for (std::size_t i = 0; i < rows; ++i) s += std::to_string(i) + ",name_" + std::to_string(i % 977) + "\n";
  return s;
}

// One case: what the peer does with the object request (after reading its
// head) and with the GCS token request (empty: a valid token at once), and
// what the call must end with.
struct HostileRow {
  const char* what;
  Store store;
  Call call;
  // Runs on the object GET or PUT after table_peer has already consumed the request head.
  std::function<void(PeerConn&)> object;
  std::function<void(PeerConn&)> token;
  std::string options;  // members beside the store's own
  std::string detail;   // the message after "cloud get '{url}': " / "cloud put '{url}': "; empty: success
  std::string also;     // text the message also holds
  double within_s;      // before slack
  // Compared with total_rows only when detail is empty. Failing rows leave it at 0.
  uint64_t rows = 0;    // of a success
  // Another message the row may end with: the last attempt of a retried
  // request can start with a sliver of the time-out left and run out of it
  // (while connecting, too, on a busy machine: "Connection timed out after ").
  std::string or_detail = {};
};

// Each RowOutcome is written only by its own row's thread and read after every thread has joined.
struct RowOutcome {
  bool ok = false;
  std::string message;
  uint64_t rows = 0;
  double seconds = 0;
};

// The peer of a whole table: the object key ("rowNN") or the token path
// ("/token/rowNN") in the request names the row whose script answers.
HostilePeer::Script table_peer(const std::vector<HostileRow>& rows) {
  // rows is captured by reference, so the vector must outlive every script. run_table stops the
  // peer before it returns.
  return [&rows](PeerConn& c) {
    HostilePeer::Request r;
    if (!c.read_head(r)) return;
    const std::size_t at = r.target.find("row");
    // Targets without "row" followed by two characters get no answer: the script returns and the
    // connection is closed.
    if (at == std::string::npos || at + 5 > r.target.size()) return;
    // Only the two characters after "row" are read. key_name's zero padding makes "row07" parse as
    // 7.
    const std::size_t i = std::stoul(r.target.substr(at + 3, 2));
    if (i >= rows.size()) return;
    // Token requests are told apart by the path prefix. Their target comes from the token_uri that
    // options_of builds as peer.url() + "/token/rowNN".
    if (r.target.rfind("/token/", 0) == 0) {
      if (rows[i].token) return rows[i].token(c);
      const std::string body = R"({"access_token":"ya29.hostile","expires_in":3600})";
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
    // Every other request, object reads and uploads alike, goes to the row's object script.
    rows[i].object(c);
  };
}

}  // namespace

class CloudHostilePeers : public ::testing::Test {
 protected:
  void SetUp() override { clear_cloud_env(env); }

  // Pads indexes below 10 with a zero, so 3 gives "row03" and 12 gives "row12". table_peer can
  // then always read two digits.
  std::string key_name(std::size_t i) const { return (i < 10 ? "row0" : "row") + std::to_string(i); }
  std::string url_of(const HostileRow& row, std::size_t i) const {
    switch (row.store) {
      case Store::S3: return "s3://b/" + key_name(i);
      case Store::Azure: return "az://c/" + key_name(i);
      case Store::Gcs: return "gs://b/" + key_name(i);
    }
    // Only reached if row.store holds a value outside the enum. It lets the function return on
    // every path.
    return "";
  }
  // The options of row i: the store's credentials and endpoint, then the row's own.
  std::string options_of(const HostileRow& row, std::size_t i, const HostilePeer& peer) {
    std::string o = "{";
    switch (row.store) {
      case Store::S3:
        // S3 is pointed at the peer through the endpoint option. allow_http is set because the
        // peer speaks plain HTTP.
        o += R"("endpoint":")" + peer.url() + R"(","allow_http":true,"access_key_id":"AK","secret_access_key":"SK")";
        break;
      case Store::Azure:
        // Azure gets no endpoint here. run_table points it at the peer through
        // AZURE_STORAGE_ENDPOINT instead.
        o += R"("account_name":"acct","access_key":"c2VjcmV0")";
        break;
      case Store::Gcs: {
        if (pem.empty()) pem = rsa_key_pem_for_hostile_tests();
        // The token_uri names the row, so table_peer routes this row's token request to the row's
        // own token script.
        std::string key = R"({"client_email":"svc@p.iam.gserviceaccount.com","token_uri":")" + peer.url() + "/token/" +
                          key_name(i) + R"(","private_key":)";
        // The PEM holds newlines, so it is appended as an escaped JSON string value.
        json::write_string(key, pem);
        key += "}";
        o += R"("service_account_key":)";
        // The whole key document is embedded again as a string value and so is escaped a second
        // time.
        json::write_string(o, key);
        break;
      }
    }
    // The row's own members come last, after a comma. For example, an S3 row with base options
    // ends in "secret_access_key":"SK","retry_timeout_secs":1,"max_object_bytes":1048576}.
    return o + (row.options.empty() ? "" : "," + row.options) + "}";
  }

  // Every row at once, each call on its own thread against one peer (the
  // environment is set before any starts): the table takes about as long as
  // its slowest row. Checks each row, and that no staged file ever shows.
  void run_table(const std::vector<HostileRow>& rows, uint64_t rss_bound) {
    // The peer is built first because the environment and options below need its port.
    HostilePeer peer(table_peer(rows));
    // The endpoint path carries the account name "acct" that options_of passes as account_name.
    env.set("AZURE_STORAGE_ENDPOINT", peer.url() + "/acct");
    env.set("AZURE_ALLOW_HTTP", "true");
    env.set("GOOGLE_STORAGE_ENDPOINT", peer.url());
    env.set("GOOGLE_ALLOW_HTTP", "true");
    std::vector<std::string> urls, options;
    // URLs and options are built before any thread starts, so the threads only read them.
    // options_of may also fill pem, which would otherwise be written concurrently.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      urls.push_back(url_of(rows[i], i));
      options.push_back(options_of(rows[i], i, peer));
    }
    const Frame frame = sample_frame();
    std::vector<RowOutcome> out(rows.size());
    // The watch is built just before the calls, so its starting RSS is the baseline. It also
    // counts the entries of the private temporary directory every 5 ms while the calls run.
    CallWatch watch(tmp.tmpdir());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < rows.size(); ++i)
      threads.emplace_back([&, i] {
        // The clock starts per thread, so seconds measures the row's own call rather than the
        // whole table.
        const auto start = std::chrono::steady_clock::now();
        RowOutcome& o = out[i];
        if (rows[i].call == Call::Write) {
          auto st = cloud::write_srvn_object(frame, urls[i], options[i]);
          o.ok = st.ok();
          if (!st) o.message = st.error();
        } else {
          auto f = rows[i].call == Call::ReadCsv ? cloud::read_csv_object(urls[i], "", "", options[i])
                                                 : cloud::read_srvn_object(urls[i], options[i]);
          o.ok = f.ok();
          if (f) o.rows = f->total_rows;
          else o.message = f.error();
        }
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
    // All calls are joined before the watch finishes, so the sampled peak covers every call.
    for (auto& t : threads) t.join();
    watch.finish();
    // Stopping the peer ends any script still waiting (hold, pause, send), so its threads join
    // before rows goes out of scope.
    peer.stop();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const HostileRow& r = rows[i];
      const RowOutcome& o = out[i];
      if (r.detail.empty()) {
        EXPECT_TRUE(o.ok) << r.what << ": " << o.message;
        EXPECT_EQ(o.rows, r.rows) << r.what;
      } else {
        EXPECT_FALSE(o.ok) << r.what;
        const std::string prefix = (r.call == Call::Write ? "cloud put '" : "cloud get '") + urls[i] + "': ";
        // When or_detail is set, a message that starts with or_detail, or with curl's connect
        // time-out text, also counts.
        EXPECT_TRUE(starts_with(o.message, prefix + r.detail) ||
                    (!r.or_detail.empty() && (starts_with(o.message, prefix + r.or_detail) ||
                                              starts_with(o.message, prefix + "Connection timed out after "))))
            << r.what << ": " << o.message;
        // find("") returns 0, so rows with an empty also always pass this check.
        EXPECT_NE(o.message.find(r.also), std::string::npos) << r.what << ": " << o.message;
        // Every failure message must be a single line, whatever the peer sent.
        EXPECT_EQ(o.message.find('\n'), std::string::npos) << r.what;
      }
      // The slack is 1.5 s, so a row with within_s of 1 must end before 2.5 s. A row with 0 must
      // end before 1.5 s, which means at once.
      EXPECT_LT(o.seconds, r.within_s + 1.5) << r.what;
    }
    EXPECT_LT(watch.rss_growth(), rss_bound);
    // No file may appear in the temporary directory in any 5 ms sample, not even briefly.
    EXPECT_EQ(watch.most_entries(), 0u);
    EXPECT_TRUE(tmp.staged().empty());
  }

  EnvGuard env;
  PrivateTmp tmp;
  std::string pem;
};

TEST_F(CloudHostilePeers, EveryCallEndsByItsTimeOutOrCapWithOneLine) {
  // Unless a row says otherwise: 1 s for the whole request, the object capped
  // at 1 MiB.
  const std::string base = R"("retry_timeout_secs":1,"max_object_bytes":1048576)";
  const std::string timed_out = " (retry time-out of 1 s reached after 1 attempt)";
  // The rows are sent in 30000-byte slices with 100 ms pauses, so about ten slices take about a
  // second. That is steady, yet longer than the one-second low-speed window.
  const std::string steady = csv_object(20000);  // ~300 KB: 30 KB every 100 ms
  // Announces 100000 bytes, sends "abc", then repeats "c" every 100 ms. At about 10 bytes per
  // second, this stays far below the 1024 bytes/sec floor.
  auto trickle_body = [](PeerConn& c) {
    if (c.send(ok_head("Content-Length: 100000\r\n"))) c.trickle("abc", 100, true);
  };
  auto stall_after_head = [](PeerConn& c) {
    if (c.send(ok_head("Content-Length: 100000\r\n"))) c.hold();
  };
  // Without a length, and with Connection: close, the body ends only when the connection closes.
  // So only the object cap can stop the read.
  auto endless_object = [](PeerConn& c) {
    if (c.send(ok_head("Connection: close\r\n"))) c.flood(kCloudFlood);
  };
  // Never reads the request and never answers. It waits until the client gives up.
  auto silent = [](PeerConn& c) { c.hold(); };
  const std::vector<HostileRow> rows = {
      {"trickled object, minimum rate", Store::S3, Call::ReadSrvn, trickle_body, {},
       R"("retry_timeout_secs":30,"low_speed_window_secs":1,"max_retries":0,"max_object_bytes":1048576)",
       "Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds", " (after 1 attempt)", 2},
      {"trickled object, retry time-out", Store::S3, Call::ReadSrvn, trickle_body, {},
       base + R"(,"low_speed_window_secs":0)", "Operation timed out after ", timed_out, 1},
      {"stall after the head", Store::S3, Call::ReadSrvn, stall_after_head, {}, base, "Operation timed out after ",
       timed_out, 1},
      {"endless object announced as 2^63 - 1 bytes", Store::S3, Call::ReadSrvn,
       [](PeerConn& c) {
         // The announced length alone exceeds the 1 MiB cap, so the call fails before any body
         // byte counts (within_s 0).
         if (c.send(ok_head("Content-Length: 9223372036854775807\r\n"))) c.flood(kCloudFlood);
       },
       {}, base, "the object's announced length of 9223372036854775807 bytes exceeds the limit of 1048576 bytes", "", 0},
      {"endless object without a length", Store::S3, Call::ReadSrvn, endless_object, {}, base,
       "the object exceeds the limit of 1048576 bytes", "", 0},
      {"endless chunked object", Store::S3, Call::ReadCsv,
       [](PeerConn& c) {
         // Each chunk declares 0x10000 bytes and carries exactly kCloudFlood, so the stream stays
         // valid chunked encoding with no end.
         if (c.send(ok_head("Transfer-Encoding: chunked\r\n"))) c.flood("10000\r\n" + kCloudFlood + "\r\n");
       },
       {}, base, "the object exceeds the limit of 1048576 bytes", "", 0},
      {"2^63 - 1 bytes announced with the cap lifted, then a stall", Store::S3, Call::ReadSrvn,
       [](PeerConn& c) {
         // The cap is lifted to 2^64 - 1, so the huge length passes. One chunk then arrives,
         // followed by silence until the retry time-out.
         if (c.send(ok_head("Content-Length: 9223372036854775807\r\n")) && c.send(kCloudFlood)) c.hold();
       },
       {}, R"("retry_timeout_secs":1,"max_object_bytes":18446744073709551615)", "Operation timed out after ",
       timed_out, 1},
      {"endless head", Store::S3, Call::ReadSrvn,
       [](PeerConn& c) {
         // Header lines of about 1 KB each never end the head. The row accepts either curl's
         // header-size error or the time-out.
         if (c.send("HTTP/1.1 200 OK\r\n")) c.flood("X-Pad: " + std::string(1000, 'p') + "\r\n");
       },
       {}, base, "Too large response headers: ", " (retry time-out of 1 s reached after ", 1, 0,
       "Operation timed out after "},
      {"403 with an endless body", Store::S3, Call::ReadSrvn,
       [](PeerConn& c) {
         // The body starts an S3 error document that the status text draws its code and message
         // from, then never ends.
         if (c.send("HTTP/1.1 403 Forbidden\r\n\r\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"))
           c.flood(kCloudFlood);
       },
       {}, base, "HTTP 403 Forbidden: AccessDenied: Access Denied", "", 0},
      {"503s with endless bodies, retried to the time-out", Store::S3, Call::ReadSrvn,
       [](PeerConn& c) {
         // Each 503 is retried until the 1 s time-out. The last attempt may run out of time
         // instead, hence or_detail.
         if (c.send("HTTP/1.1 503 Service Unavailable\r\n\r\n")) c.flood(kCloudFlood);
       },
       {}, base, "HTTP 503 Service Unavailable", "", 1, 0, "Operation timed out after "},
      {"silent on PUT", Store::S3, Call::Write, silent, {}, base, "Operation timed out after ", timed_out, 1},
      {"PUT answered at a trickle", Store::S3, Call::Write,
       [](PeerConn& c) { c.trickle("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 100); }, {}, base,
       "Operation timed out after ", timed_out, 1},
      {"Azure: endless object", Store::Azure, Call::ReadSrvn, endless_object, {}, base,
       "the object exceeds the limit of 1048576 bytes", "", 0},
      {"Azure: 403 with a body announced as 2^62 bytes", Store::Azure, Call::ReadSrvn,
       [](PeerConn& c) {
         // An error body announced as 2^62 bytes must still end the call at once with only the
         // status text.
         if (c.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 4611686018427387904\r\n\r\n")) c.flood(kCloudFlood);
       },
       {}, base, "HTTP 403 Forbidden", "", 0},
      {"Azure: stall after the head", Store::Azure, Call::ReadCsv, stall_after_head, {}, base,
       "Operation timed out after ", timed_out, 1},
      {"Azure: silent on PUT", Store::Azure, Call::Write, silent, {}, base, "Operation timed out after ", timed_out, 1},
      {"GCS: endless object", Store::Gcs, Call::ReadSrvn, endless_object, {}, base,
       "the object exceeds the limit of 1048576 bytes", "", 0},
      {"GCS: silent on upload", Store::Gcs, Call::Write, silent, {}, base, "Operation timed out after ", timed_out, 1},
      {"GCS: token endpoint with an endless body", Store::Gcs, Call::ReadSrvn, silent,
       [](PeerConn& c) {
         // The token answer opens a JSON string and never closes it, so the token read stops at
         // its own 65536-byte limit.
         if (c.send(ok_head("Connection: close\r\n") + R"({"access_token":")")) c.flood(kCloudFlood);
       },
       base, "token request: the answer exceeds 65536 bytes", "", 0},
      {"GCS: token endpoint 401 with an endless body", Store::Gcs, Call::Write, silent,
       [](PeerConn& c) {
         if (c.send("HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"invalid_grant\"}")) c.flood(kCloudFlood);
       },
       base, "token request: HTTP 401 Unauthorized", "", 0},
      {"GCS: token endpoint at a trickle", Store::Gcs, Call::ReadSrvn, silent,
       [](PeerConn& c) { c.trickle("HTTP/1.1 200 OK\r\n", 100, true); }, base,
       "token request: Operation timed out after ", timed_out, 1},
      {"GCS: a slow token leaves the object the rest of the time-out", Store::Gcs, Call::ReadSrvn, stall_after_head,
       [](PeerConn& c) {
         const std::string body = R"({"access_token":"ya29.slow"})";
         // Waits 1400 ms of the 2 s time-out, leaving about 600 ms for the stalled object request.
         // The row must end before 3.5 s.
         if (c.pause(1400))
           c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
       },
       R"("retry_timeout_secs":2)", "Operation timed out after ", " (retry time-out of 2 s reached after 1 attempt)", 2},
      {"slow but steady object, longer than the window", Store::S3, Call::ReadCsv,
       [&steady](PeerConn& c) {
         if (!c.send(ok_head("Content-Length: " + std::to_string(steady.size()) + "\r\n"))) return;
         // A failed send or a stop of the peer ends the script early.
         for (std::size_t at = 0; at < steady.size(); at += 30000)
           if (!c.send(std::string_view(steady).substr(at, 30000)) || !c.pause(100)) return;
       },
       {}, R"("retry_timeout_secs":10,"low_speed_window_secs":1)", "", "", 1.1, 20000},
  };
  // Resident memory may grow by less than 64 MiB while every row runs at once.
  run_table(rows, uint64_t{64} << 20);
}

TEST_F(CloudHostilePeers, ALargeObjectStillArrivesUnderTheDefaultCap) {
  // 1500000 rows, sent as fast as the socket takes them, with only the default cap applying.
  const std::string large = csv_object(1500000);  // ~24 MB as fast as it goes
  const std::vector<HostileRow> rows = {
      {"large object", Store::S3, Call::ReadCsv,
       [&large](PeerConn& c) {
         if (c.send(ok_head("Content-Length: " + std::to_string(large.size()) + "\r\n"))) c.send(large);
       },
       {}, R"("low_speed_window_secs":1)", "", "", 8, 1500000},
  };
  // UINT64_MAX leaves memory unchecked here, since about 24 MB of text is read on purpose.
  run_table(rows, UINT64_MAX);
}
