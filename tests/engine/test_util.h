// Small helpers shared by the engine tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/frame/frame.h"
#include "sorvan.h"

namespace sorvan::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A column's NULL flags as bytes (1 = value), empty when it has none.
inline std::vector<uint8_t> validity_of(const Column& c) {
  if (!c.validity) return {};
  return std::vector<uint8_t>(c.validity->begin(), c.validity->end());
}

// c with NULL flags `valid` (1 = value, 0 = NULL).
inline Column with_validity(Column c, std::vector<uint8_t> valid) {
  c.validity.emplace(valid.data(), valid.size());
  return c;
}

// Runs fn with stderr captured; returns what was printed.
template <class Fn>
std::string stderr_of(Fn&& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The value of an environment variable, "" when unset.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A fresh scratch directory per test, removed at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("SORVAN_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "sorvan";
    for (auto& ch : name)
      if (ch == '/') ch = '_';
    path_ = root / (name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One column of each plain type, in this order: Int64, Float64, Boolean,
// Utf8, Date, Timestamp, Json.
inline std::vector<Column> plain_type_columns(const std::vector<int64_t>& i, const std::vector<double>& f,
                                              const std::vector<uint8_t>& b, const std::vector<std::string>& s,
                                              const std::vector<int64_t>& d, const std::vector<int64_t>& ts,
                                              const std::vector<std::string>& js) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(i));
  cols.push_back(make_f64_column(f));
  cols.push_back(make_bool_column(b));
  cols.push_back(make_text_column(s));
  cols.push_back(make_i64_column(d, ColumnType::date()));
  cols.push_back(make_i64_column(ts, ColumnType::timestamp()));
  cols.push_back(make_text_column(js, ColumnType::json()));
  return cols;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The whole file in one piece; "" when it cannot be opened. (The stream
// copies in bulk: a character-by-character copy is slow in the unoptimised
// test code, most of all under the sanitizers.)
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return std::move(bytes).str();
}

inline std::vector<int64_t> i64_values(const Column& c) {
  return std::vector<int64_t>(c.values<int64_t>(), c.values<int64_t>() + c.len);
}
inline std::vector<double> f64_values(const Column& c) {
  return std::vector<double>(c.values<double>(), c.values<double>() + c.len);
}
inline std::vector<std::string> text_values(const Column& c) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < c.len; ++i) out.emplace_back(c.text(i));
  return out;
}
inline std::vector<uint32_t> offsets_of(const Column& c) {
  return c.offsets ? std::vector<uint32_t>(c.offsets->begin(), c.offsets->end()) : std::vector<uint32_t>{};
}

// A block of an Int64 "id" column and a Utf8 "name" column.
inline Block id_name_block(std::vector<int64_t> ids, std::vector<std::string> names) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(ids));
  cols.push_back(make_text_column(names));
  return make_block({"id", "name"}, std::move(cols));
}

// A frame of one block (the block must fit the frame).
inline Frame frame_of(std::vector<std::string> names, std::vector<Column> cols) {
  auto f = frame_from_block(make_block(std::move(names), std::move(cols)));
  EXPECT_TRUE(f.ok());
  return std::move(f).value();
}

// A frame handle released when the holder goes.
struct OwnedFrame {
  sorvan_frame* h = nullptr;
  ~OwnedFrame() { sorvan_free_manager(h); }
};

// The value fn returns; what it printed to stderr goes to err.
template <class F>
auto captured(std::string& err, F&& fn) {
  testing::internal::CaptureStderr();
  auto r = fn();
  err = testing::internal::GetCapturedStderr();
  return r;
}

// Column i of a frame's first block.
inline const Column& first_block_column(const Frame& f, std::size_t i) { return f.blocks.at(0).columns.at(i); }

// A frame of `n` rows: id first..first+n-1 and name "n{id}".
inline Frame id_name_frame(int64_t first, int64_t n) {
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  for (int64_t i = 0; i < n; ++i) {
    ids.push_back(first + i);
    names.push_back("n" + std::to_string(first + i));
  }
  return frame_of({"id", "name"}, {make_i64_column(ids), make_text_column(names)});
}

// A frame of one column in one block.
inline Frame frame_of_column(const std::string& name, Column c) {
  std::vector<Column> cols;
  cols.push_back(std::move(c));
  return frame_of({name}, std::move(cols));
}

// The sockets listening on this TCP port (IPv4, from /proc/net/tcp): per
// socket its local address as the kernel prints it ("0100007F" is
// 127.0.0.1) and the whole line.
struct Listener {
  std::string address;
  std::string line;
};
inline std::vector<Listener> tcp_listeners(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  std::vector<Listener> out;
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state != "0A" || local.size() < 13 || local.substr(9) != want) continue;
    out.push_back({local.substr(0, 8), line});
  }
  return out;
}

}  // namespace sorvan::test
