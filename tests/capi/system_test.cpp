// The system exports: version text, the ping lines, the system report and
// the resident memory (with the VmRSS reader behind it).
#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/profile.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(SystemExports, VersionPingReport) {
  // The version text is compared both exactly and by its length of 38 bytes.
  EXPECT_STREQ(sorvan_version(), "Sorvan Marrowquill v0.3.1 The Lanterns");
  EXPECT_EQ(std::string(sorvan_version()).size(), 38u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(sorvan_legacy_ping("tester"), 1);
  // A null or non-UTF-8 name returns -1 and prints nothing, so the captured output holds only the
  // block for "tester".
  EXPECT_EQ(sorvan_legacy_ping(nullptr), -1);
  EXPECT_EQ(sorvan_legacy_ping("\xFF"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n[NATIVE CORE] --- DIRECT CONNECTION ESTABLISHED ---\n"
            "[NATIVE CORE] Received Handshake from: tester\n"
            "[NATIVE CORE] Memory reserved for Zero-Copy Ingestion.\n"
            "[NATIVE CORE] sorvaN Engine v3.7 ready to receive pointers.\n"
            "[NATIVE CORE] ----------------------------------------\n\n");
  std::string report = sorvan_get_system_report();
  // Only the report's opening and the presence of one key are checked.
  EXPECT_EQ(report.rfind("{\"profile\": \"", 0), 0u);
  EXPECT_NE(report.find("\"mode_turbo\": "), std::string::npos);
}

TEST(Profile, ResidentMemory) {
  // The VmRSS value is given in kB and returned in bytes: 5120 × 1024 = 5242880.
  EXPECT_EQ(parse_vmrss("Name:\tx\nVmRSS:   5120 kB\n"), std::optional<uint64_t>(5242880));
  // The empty first VmRSS line is skipped, and "+7 kB" gives 7 × 1024 = 7168. A non-numeric value
  // gives nullopt even though another field follows.
  EXPECT_EQ(parse_vmrss("VmRSS:\r\nVmRSS: +7 kB\r\n"), std::optional<uint64_t>(7168));
  EXPECT_EQ(parse_vmrss("VmRSS: abc kB\nVmHWM: 9 kB\n"), std::nullopt);
  EXPECT_GT(sorvan_memory_usage(), 0);
}
