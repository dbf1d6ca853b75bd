// A load of NDJSON bytes through sorvan_read_json_bytes that keeps the frame
// and what was printed, shared by the reader's tests and the export's.
#pragma once

#include <string>

#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {

struct NdjsonBytes {
  Frame* f = nullptr;
  std::string err;
  explicit NdjsonBytes(const std::string& text) {
    testing::internal::CaptureStderr();
    f = sorvan_read_json_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    err = testing::internal::GetCapturedStderr();
  }
  ~NdjsonBytes() { sorvan_free_manager(f); }
  Column col(const std::string& name) const {
    auto c = merged_column(*f, name);
    EXPECT_TRUE(c.ok()) << name;
    return c.ok() ? std::move(c).value() : Column{};
  }
  std::string type(const std::string& name) const {
    auto i = f->schema->find(name);
    return i ? type_name(f->schema->column_types[*i]) : "absent";
  }
};

}  // namespace sorvan::test
