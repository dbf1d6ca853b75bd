// Pieces shared by the helpers of the tests that talk to a database server
// started by tests/servers/*.sh (pg_test_util.h, mysql_test_util.h).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#include "test_util.h"

namespace sorvan::test {

// A server variable's value; nullptr when it is unset or empty.
inline const char* server_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// A table name unique to this test and process: t_<stem>_<pid>.
inline std::string unique_table(const std::string& stem) { return "t_" + stem + "_" + std::to_string(::getpid()); }

// The server log the variable `log_var` names, from byte `from` on ("" when
// the variable is unset); its size, to take a starting point.
inline std::string server_log_since(const char* log_var, std::size_t from) {
  const char* p = server_env(log_var);
  if (!p) return "";
  const std::string s = read_file(p);
  return from < s.size() ? s.substr(from) : "";
}
inline std::size_t server_log_size(const char* log_var) {
  const char* p = server_env(log_var);
  if (!p) return 0;
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

}  // namespace sorvan::test
