/*
 * Turns a failed delivery into the class by which handleFailure keeps, pauses or sets aside the
 * queue item.
 */
#include "chzcloud/send_failure.h"

#include <stdexcept>
#include <string>

namespace vorta::chzcloud {

void throw_exception_from_error(const SendFailure& f, const boost::source_location&) {
  throw std::runtime_error(f.err.Message());
}

bool IsTransientStatus(int status) { return status >= 500 || status == 408 || status == 429; }

SendFailure StatusFailure(int status) {
  return SendFailure{.err = Error::New("chzcloud: cloud returned " + std::to_string(status)),
                     .status = status,
                     .transient = IsTransientStatus(status)};
}

FailureClass Classify(const SendFailure& f) {
  // Tested first: an unreadable item was not sent, so its status is 0 and the next test would make
  // it Temporary.
  if (f.unreadable) return FailureClass::Unreadable;
  if (!f.IsSendError() || f.transient) return FailureClass::Temporary;
  if (f.status == 400 || f.status == 422) return FailureClass::Malformed;
  return FailureClass::Rejected;
}

}  // namespace vorta::chzcloud
