// The frame-exchange exports: return values and stderr lines.
#include <gtest/gtest.h>

#include <string>

#include "engine/exchange/server.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using sorvan::test::stderr_of;

namespace {

// Builds a one-block frame of two rows (Int64 id 1 and 2, text x and y) on the heap, so it can be
// registered as a handle and later released with sorvan_free_manager.
sorvan_frame* exchange_sample() {
  Frame f = empty_frame();
  EXPECT_TRUE(add_block(f, make_block({"id", "name"}, {make_i64_column(std::vector<int64_t>{1, 2}),
                                                       make_text_column({"x", "y"})}))
                  .ok());
  return new Frame(std::move(f));
}

}  // namespace

TEST(ExchangeApi, RegisterStartReadStop) {
  sorvan_frame* h = exchange_sample();
  // Stopping first makes the test begin with no server running, whatever earlier tests left
  // behind; as the two calls near the end show, stop returns 1 even when nothing runs.
  sorvan_flight_stop();
  EXPECT_EQ(stderr_of([&] {
              // A null name, a name that fails the text check and a null frame are each refused
              // with -1, and none of them writes a line.
              EXPECT_EQ(sorvan_flight_register(nullptr, h), -1);
              EXPECT_EQ(sorvan_flight_register("\xC3", h), -1);
              EXPECT_EQ(sorvan_flight_register("t", nullptr), -1);
            }),
            "");
  EXPECT_EQ(sorvan_flight_register("t", h), 1);
  // The port the server actually listens on is read back from the global server after start, and
  // every later read connects to it.
  ASSERT_EQ(sorvan_flight_start(0), 1);
  const uint16_t port = exchange::ExchangeServer::global().port();
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(sorvan_flight_start(0), -1); }),
            "[SorvaN Flight] start error: Arrow Flight server is already running\n");

  // Reading "t" back over the loopback address gives a new frame, checked below for 2 rows and the
  // text values x and y.
  sorvan_frame* back = sorvan_flight_read("127.0.0.1", port, "t");
  ASSERT_NE(back, nullptr);
  sorvan_free_manager(h);  // the fetched frame owns its own buffers
  EXPECT_EQ(sorvan_get_row_count(back), 2);
  EXPECT_EQ(test::text_values(back->blocks[0].columns[1]), (std::vector<std::string>{"x", "y"}));
  sorvan_free_manager(back);

  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(sorvan_flight_read("127.0.0.1", port, "missing"), nullptr); }),
            "[SorvaN Flight] read error: Flight: dataset 'missing' not found on server\n");
  EXPECT_EQ(stderr_of([&] {
              EXPECT_EQ(sorvan_flight_read(nullptr, port, "t"), nullptr);
              EXPECT_EQ(sorvan_flight_read("127.0.0.1", port, nullptr), nullptr);
            }),
            "");
  // A second stop also returns 1, so stop can be called again safely.
  EXPECT_EQ(sorvan_flight_stop(), 1);
  EXPECT_EQ(sorvan_flight_stop(), 1);
  // After stop nothing listens on the port, so the read fails and the line carries the operating
  // system's refusal text for that port.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(sorvan_flight_read("127.0.0.1", port, "t"), nullptr); }),
            "[SorvaN Flight] read error: Flight connect failed to 127.0.0.1:" + std::to_string(port) +
                ": Connection refused (os error 111)\n");
}
