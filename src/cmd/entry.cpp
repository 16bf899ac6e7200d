#include "cmd/entry.h"

#include <cstdlib>
#include <iostream>

#include "base/context.h"
#include "cmd/dispatch.h"
#include "platform/signals.h"

namespace vorta::cmd {

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) args.push_back("run");
  auto [root, cancel] = WithCancel(Context::Background());
  platform::InstallStopSignals(cancel);
  int code = Dispatch(root, args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // Nothing else runs after the command: background tasks are not waited for.
  std::_Exit(code);
}

}  // namespace vorta::cmd
