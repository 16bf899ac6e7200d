// The detect command: looks for a UTM on the standard loopback ports (and one more port when
// asked) and prints what each port answered.

#include <algorithm>
#include <iostream>

#include "base/flags.h"
#include "cmd/commands.h"
#include "utm/detect.h"

namespace vorta::cmd {

int CmdDetect(const Ctx& ctx, const Args& args) {
  FlagSet fs("detect");
  int port = 0;
  fs.Int("port", &port, 0, "additional candidate port to probe");
  if (auto code = fs.Parse(args)) return *code;

  std::vector<int> extra;
  if (port > 0) extra.push_back(port);
  auto results = utm::Detect(ctx, extra, utm::kProbeTimeout);

  std::cout << "Поиск УТМ:\n\n";
  for (const auto& r : results) std::cout << utm::FormatProbeLine(r);
  std::cout << "\n";
  if (std::any_of(results.begin(), results.end(), [](const auto& r) { return r.Found; })) {
    std::cout.flush();
    return 0;
  }
  std::cout << "УТМ не обнаружен на стандартных портах.\n"
            << "Если УТМ работает на нестандартном порту, попробуйте:\n"
            << "  vorta-egais detect --port <N>\n";
  std::cout.flush();
  return 1;
}

}  // namespace vorta::cmd
