/*
 * Writes labelled lines to a stream and reports an unusable configuration on standard error,
 * giving the caller 2 to return as its exit code.
 */
#include "cmd/chz_console.h"

#include <iostream>

namespace vorta::cmd {

void printLabel(std::ostream& out, std::string_view label, std::string_view value) {
  out << label << ' ' << value << '\n';
}

int chzConfigMissing(const std::string& path, bool withHint) {
  printLabel(std::cerr, "Файл конфигурации не найден или повреждён —", path);
  if (withHint) std::cerr << "Сначала выполните 'vorta-egais configure'.\n";
  return 2;
}

}  // namespace vorta::cmd
