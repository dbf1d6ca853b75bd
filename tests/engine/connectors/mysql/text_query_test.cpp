// How the MySQL writers read the number cells of their short text queries
// (catalogue, SHOW WARNINGS, settings): the engine's one number grammar,
// untrimmed, unsigned.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/connectors/mysql/text_query.h"

using namespace sorvan;

TEST(MysqlTextQuery, UnsignedCellsReadByTheEngineGrammar) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<uint64_t>>> cases = {
      {"0", 0}, {"65535", 65535}, {"+7", 7}, {"9223372036854775807", 9223372036854775807ull},
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {" 5", std::nullopt},
      {"5x", std::nullopt}, {"1.0", std::nullopt}, {"18446744073709551615", std::nullopt},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(mysql::unsigned_cell(cell), want) << cell.value_or("NULL");
}
