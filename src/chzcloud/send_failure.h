#pragma once
// How a delivery to the marking cloud failed, and what the push queue does about it. The cloud
// answering with a status outside 200..299 is a "sendError" with that status: transient for 5xx,
// 408 and 429, permanent otherwise; every other failure (no connection, time limit, an answer
// that broke off) is temporary.

#include <boost/system/result.hpp>

#include "base/error.h"

namespace vorta::chzcloud {

struct SendFailure {
  Error err;               // what to log: the transport's error, or "chzcloud: cloud returned %d"
  int status = 0;          // the cloud's status for a sendError; 0 when it did not answer so
  bool transient = false;  // for a sendError: 5xx, 408, 429
  // The queued body does not read as JSON on this computer (damaged, or wrapped on another
  // one); it was not sent.
  bool unreadable = false;

  bool IsSendError() const { return status != 0; }
};

template <class T>
using SendResult = boost::system::result<T, SendFailure>;

[[noreturn]] void throw_exception_from_error(const SendFailure& f, const boost::source_location& loc);

// The sendError for a status outside 200..299.
SendFailure StatusFailure(int status);
bool IsTransientStatus(int status);

// What the queue does with an item whose delivery failed.
enum class FailureClass {
  Temporary,   // stays queued, tried again at the next flush, no pause
  Malformed,   // 400 or 422: straight to the dead letters as "malformed--"
  Rejected,    // any other permanent status: paused, dead letters as "rejected--" at the 20th time
  Unreadable,  // set aside in the dead letters as "malformed--" without being sent
};

FailureClass Classify(const SendFailure& f);

}  // namespace vorta::chzcloud
