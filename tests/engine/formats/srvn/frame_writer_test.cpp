/*
 * Checks shard_path on a table of base paths with shard 3: the suffix goes before the last
 * extension, .parquet is added when no extension is usable, and an empty or root base becomes
 * ./_3.parquet.
 */
#include <filesystem>
#include <mutex>

#include "engine/runtime/staging.h"
#include "engine/formats/srvn/frame_writer.h"
#include "engine/formats/srvn/reader.h"
#include "sorvan.h"
#include "srvn_test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(SrvnWrite, ShardNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out/data.parquet", "out/data_3.parquet"},
      {"data", "data_3.parquet"},
      {"out/archive.tar.gz", "out/archive.tar_3.gz"},
      {"out/.hidden", "out/.hidden_3.parquet"},
      {"/abs/x.srvn", "/abs/x_3.srvn"},
      {"/x", "/x_3.parquet"},
      {"out/name.", "out/name_3.parquet"},
      {"out/dir/", "out/dir_3.parquet"},
      {"", "./_3.parquet"},
      {"/", "./_3.parquet"},
  };
  // The base is streamed into each failure message to name the failing case.
  for (const auto& [base, want] : cases) EXPECT_EQ(shard_path(base, 3), want) << base;
}
