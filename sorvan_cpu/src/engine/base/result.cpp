/*
 * Gives each ErrorKind the short lower-case name used in messages.
 */
#include "engine/base/result.h"

namespace sorvan {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::Io: return "I/O";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Type: return "type";
    case ErrorKind::Corrupt: return "corrupt";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Internal: return "internal";
  }
  // This is the fallback text for any kind that has no case above.
  return "unknown";
}

}  // namespace sorvan
