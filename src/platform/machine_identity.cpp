/*
 * Answers with the machine's identity: a test override if one is set, otherwise what the system
 * source gives. The override is shared by the whole process and guarded by one mutex, which is
 * released before the system lookup.
 */
#include <mutex>
#include <optional>

#include "base/atomic_file.h"
#include "platform/machine_identity.h"
#include "platform/machine_identity_source.h"

namespace vorta::platform {

namespace {

std::mutex g_overrideMu;
std::optional<std::string> g_override;

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> machineIdentityFrom(const std::vector<std::string>& paths) {
  std::string tried;
  for (const auto& p : paths) {
    auto text = ReadFile(p);
    if (text.has_error()) {
      tried += tried.empty() ? "" : "; ";
      tried += text.error().Message();
      continue;
    }
    std::string id = trimSpace(*text);
    // Only an unreadable file moves the search on; a readable but blank one ends it with an error.
    if (id.empty()) return Error::New("machine identity: " + p + " is empty");
    return id;
  }
  if (tried.empty()) return Error::New("machine identity: no source");
  return Error::New("machine identity: " + tried);
}

Result<std::string> MachineIdentity() {
  {
    std::lock_guard lock(g_overrideMu);
    if (g_override) {
      if (g_override->empty()) return Error::New("machine identity: empty identity");
      return *g_override;
    }
  }
  return systemMachineIdentity();
}

ScopedMachineIdentityForTesting::ScopedMachineIdentityForTesting(std::string identity) {
  std::lock_guard lock(g_overrideMu);
  if (g_override) {
    hadPrevious_ = true;
    // The outer value is kept here for the destructor to put back, so nested instances must end in
    // reverse order.
    previous_ = std::move(*g_override);
  }
  g_override = std::move(identity);
}

ScopedMachineIdentityForTesting::~ScopedMachineIdentityForTesting() {
  std::lock_guard lock(g_overrideMu);
  if (hadPrevious_) {
    g_override = std::move(previous_);
  } else {
    g_override.reset();
  }
}

}  // namespace vorta::platform
