// Small pieces shared by the file readers and writers: OS error texts, and
// the byte-order loads they all read with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "engine/base/byte_order.h"

namespace sorvan {

// "No such file or directory (os error 2)".
inline std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace sorvan
