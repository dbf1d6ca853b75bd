// Result<T>: the engine's one error channel. A failure carries an Error (a kind
// and a text); the C interface maps the kind and the stage that failed to a
// return code and prints the text in its line. Nothing in the engine throws
// for an input condition.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorvan {

// What went wrong, as far as a caller needs to tell failures apart.
enum class ErrorKind : uint8_t {
  InvalidInput,  // an argument, option text, SQL text or value the call cannot take
  Io,            // the operating system refused a read, write, open or map
  NotFound,      // a named column, file or object does not exist
  Type,          // a column's type does not suit the operation
  Corrupt,       // a file or stream breaks its format
  Unsupported,   // valid input the engine does not handle (yet)
  Internal,      // a broken invariant inside the engine
  OutOfMemory,   // an allocation the system refused (guard_alloc, base/guard_alloc.h)
  Budget,        // what a call would keep passes the limit it was given
};

struct Error {
  ErrorKind kind = ErrorKind::InvalidInput;
  std::string message;
};

inline Error make_error(std::string message) { return Error{ErrorKind::InvalidInput, std::move(message)}; }
inline Error make_error(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorKind error_kind() const { return std::get<1>(v_).kind; }
  const Error& error_value() const { return std::get<1>(v_); }
  Error take_error() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : failed_(true), err_(std::move(err)) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_.message; }
  ErrorKind error_kind() const { return err_.kind; }
  const Error& error_value() const { return err_; }
  Error take_error() { return std::move(err_); }

 private:
  bool failed_ = false;
  Error err_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace sorvan

// Propagate a failed Result from the current function.
#define SV_TRY(expr)                                   \
  do {                                                 \
    auto&& sv_try_r_ = (expr);                         \
    if (!sv_try_r_.ok()) return sv_try_r_.take_error(); \
  } while (0)

#define SV_CONCAT_INNER(a, b) a##b
#define SV_CONCAT(a, b) SV_CONCAT_INNER(a, b)
// Bind the value of a Result or propagate its error: SV_ASSIGN(auto x, f());
#define SV_ASSIGN(decl, expr) SV_ASSIGN_IMPL(SV_CONCAT(sv_r_, __LINE__), decl, expr)
#define SV_ASSIGN_IMPL(tmp, decl, expr)   \
  auto tmp = (expr);                      \
  if (!tmp.ok()) return tmp.take_error(); \
  decl = std::move(tmp).value()
