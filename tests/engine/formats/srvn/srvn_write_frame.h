// Writes a frame as an SRVN file through the writer itself, with row groups
// of a chosen size; shared by the reader's tests and the exports'.
#pragma once

#include <string>

#include "engine/formats/srvn/writer.h"
#include "test_util.h"

namespace sorvan::test {

inline void srvn_write_frame(const Frame& f, const std::string& path, uint64_t group_rows = kRowGroupRows) {
  auto w = create_srvn_writer(path, f.schema->column_names, f.schema->column_types);
  ASSERT_TRUE(w.ok());
  (*w)->row_group_rows = group_rows;
  for (const auto& b : f.blocks) ASSERT_TRUE(write_srvn_block(**w, b).ok());
  auto st = finish_srvn_writer(**w);
  ASSERT_TRUE(st.ok()) << st.error();
}

}  // namespace sorvan::test
