#pragma once
// The state of the agent's Windows service as the service wrapper reports it, and the error that
// every service operation returns on a platform without Windows services.

#include <string_view>

#include "base/error.h"

namespace vorta::winservice {

enum class Status : int {
  Unknown = 0,
  NotInstalled = 1,
  Stopped = 2,
  Running = 3,
  Paused = 4,
  StartPending = 5,
  StopPending = 6,
};

// The Russian name shown by `service status` ("запущена", "не установлена", ...).
std::string_view String(Status s);

// Maps the wrapper's status word ("SERVICE_RUNNING", any letter case, white space around it
// allowed); any other text is Unknown.
Status ParseStatus(std::string_view nssmText);

// "Windows-only operation": returned by every operation where there are no Windows services;
// callers recognise it with Is().
extern const Error ErrWindowsOnly;

}  // namespace vorta::winservice
