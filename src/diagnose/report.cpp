/*
 * Formats the rows of the diagnostic report and shortens a tunnel URL to its host; the passed and
 * failed rows share one helper and differ only in the mark.
 */
#include <ostream>

#include "base/text.h"
#include "diagnose/diagnose.h"

namespace vorta::diagnose {

namespace {

constexpr std::size_t kLabelWidth = 40;

void row(std::ostream& out, std::string_view mark, std::string_view label, std::string_view detail) {
  out << mark;
  if (detail.empty()) {
    out << label << "\n";
    return;
  }
  out << PadRight(label, kLabelWidth) << " " << detail << "\n";
}

}  // namespace

void printGreen(std::ostream& out, std::string_view label, std::string_view detail) {
  row(out, "  [✓]  ", label, detail);
}

void printRed(std::ostream& out, std::string_view label, std::string_view detail) {
  row(out, "  [✗]  ", label, detail);
}

// Does not use row(), so the label is padded even when the detail is empty.
void printNeutral(std::ostream& out, std::string_view label, std::string_view detail) {
  out << "       " << PadRight(label, kLabelWidth) << " " << detail << "\n";
}

std::string displayHost(std::string_view url) {
  for (std::string_view prefix : {"wss://", "ws://", "https://", "http://"}) {
    if (url.substr(0, prefix.size()) == prefix) {
      url.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(url.substr(0, url.find_first_of("/:")));
}

}  // namespace vorta::diagnose
