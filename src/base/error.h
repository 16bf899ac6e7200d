#pragma once
// Errors are values: a message, an optional wrapped cause and an optional identity.
// A sentinel (a named error that callers test for) is an Error made with Error::Sentinel;
// Is() finds it anywhere in a wrap chain.

#include <memory>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace vorta {

class Error {
 public:
  Error() = default;

  // A plain error with this message. (Not a constructor, so that a Result<std::string> can be
  // made from a string without ambiguity.)
  static Error New(std::string message);

  // A new distinct identity; copies of the returned value share it.
  static Error Sentinel(std::string message);

  // message as given (already containing the cause's text where the format says so),
  // with cause kept for Is().
  static Error Wrapped(std::string message, const Error& cause);

  // "<prefix>: <cause message>", the common "prefix: %w" form.
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const char> identity_;
};

// True when err or any error it wraps carries the identity of sentinel.
inline bool Is(const Error& err, const Error& sentinel) { return err.Is(sentinel); }

// Needed by boost::system::result when value() is called on an error; callers are expected to
// test has_error() first, so reaching this is a programming fault.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// The "context canceled" / "context deadline exceeded" identities used by Context.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

}  // namespace vorta
