/*
 * Builds error values and tests them by identity, not by text. Wrapping copies the cause into a
 * shared node, so the chain that Is walks lives as long as the outermost error.
 */
#include "base/error.h"

#include <stdexcept>

namespace vorta {

Error Error::New(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::Sentinel(std::string message) {
  Error e = New(std::move(message));
  // The allocated address is the identity, so two sentinels with equal text still differ.
  e.identity_ = std::make_shared<const char>('\0');
  return e;
}

Error Error::Wrapped(std::string message, const Error& cause) {
  Error e = New(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  return Wrapped(std::move(msg), cause);
}

bool Error::Is(const Error& target) const {
  // Without this check a target lacking an identity would match plain errors, since two null
  // pointers compare equal.
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::logic_error("unchecked error result: " + e.Message());
}

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

}  // namespace vorta
