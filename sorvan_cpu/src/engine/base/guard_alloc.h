// Allocation failure as a value. The engine allocates with new and the
// standard containers, which throw std::bad_alloc when the system refuses;
// the place a call or a thread starts runs its work through guard_alloc, so
// that the failure comes back as an ErrorKind::OutOfMemory Result with the
// caller's own line instead of leaving the call (or ending the process at
// the C boundary).
#pragma once

#include <concepts>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/base/result.h"

namespace sorvan {

// Runs f (returning a Result or Status); when an allocation fails inside it,
// returns an OutOfMemory error whose text is `what`: a text, or a callable
// giving one, called only then (for lines that say how far the work got).
template <class F, class What>
auto guard_alloc(What&& what, F&& f) -> std::invoke_result_t<F&> {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    if constexpr (std::is_invocable_v<What&>) return make_error(ErrorKind::OutOfMemory, std::string(what()));
    else return make_error(ErrorKind::OutOfMemory, std::string(std::string_view(what)));
  }
}

}  // namespace sorvan
