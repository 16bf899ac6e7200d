/*
 * Turns the wrapper's status words into Status values and those into Russian names. ParseStatus
 * never gives NotInstalled: no status word stands for it, and the driver concludes it from a
 * failed status command.
 */
#include "winservice/status.h"

#include <string>

namespace vorta::winservice {

const Error ErrWindowsOnly = Error::Sentinel("Windows-only operation");

std::string_view String(Status s) {
  switch (s) {
    case Status::NotInstalled:
      return "не установлена";
    case Status::Stopped:
      return "остановлена";
    case Status::Running:
      return "запущена";
    case Status::Paused:
      return "приостановлена";
    case Status::StartPending:
      return "запускается";
    case Status::StopPending:
      return "останавливается";
    // Leaves the switch for the shared return below, which also serves a value outside the enum.
    case Status::Unknown:
      break;
  }
  return "неизвестно";
}

Status ParseStatus(std::string_view nssmText) {
  const std::string_view ws = " \t\n\v\f\r";
  size_t b = nssmText.find_first_not_of(ws);
  // Blank text must stop here, since substr would throw on a start of npos.
  if (b == std::string_view::npos) return Status::Unknown;
  size_t e = nssmText.find_last_not_of(ws);
  std::string word(nssmText.substr(b, e - b + 1));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Entry {
    std::string_view text;
    Status status;
  };
  static constexpr Entry kTable[] = {
      {"SERVICE_STOPPED", Status::Stopped},
      {"SERVICE_RUNNING", Status::Running},
      {"SERVICE_PAUSED", Status::Paused},
      {"SERVICE_START_PENDING", Status::StartPending},
      {"SERVICE_STOP_PENDING", Status::StopPending},
  };
  for (const auto& entry : kTable) {
    // The whole word must match: " service_running\r\n" gives Running, while "SERVICE_RUNNING now"
    // gives Unknown.
    if (word == entry.text) return entry.status;
  }
  return Status::Unknown;
}

}  // namespace vorta::winservice
