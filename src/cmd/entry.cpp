#include "cmd/entry.h"

#include <cstdlib>
#include <iostream>

#include "base/context.h"
#include "cmd/dispatch.h"
#include "platform/console.h"
#include "platform/signals.h"

// _Exit skips the exit handlers, and with them the leak check of a LeakSanitizer build: such a
// build runs the check itself before leaving.
#if defined(__SANITIZE_ADDRESS__)
#define VORTA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORTA_LEAK_CHECK 1
#endif
#endif
#ifdef VORTA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace vorta::cmd {

int Main(int argc, char** argv) {
  platform::SetUpConsole();
  std::vector<std::string> args = platform::ProgramArgs(argc, argv);
  if (args.empty()) args.emplace_back("run");
  auto [root, cancel] = WithCancel(Context::Background());
  platform::InstallStopSignals(cancel);
  int code = Dispatch(root, args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // Nothing else runs after the command: background tasks are not waited for.
#ifdef VORTA_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace vorta::cmd
