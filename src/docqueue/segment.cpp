#include "docqueue/segment.h"

namespace vorta::docqueue {

namespace {

bool segmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

}  // namespace

bool ValidateSegment(std::string_view segment) {
  if (segment.empty() || segment.front() == '-') return false;
  // "." alone passes the character rule but names the directory itself: a type "." would put
  // its entries at the top of the store, where no listing ever looks, and they would never be
  // delivered.
  if (segment == ".") return false;
  if (segment.find("..") != std::string_view::npos) return false;
  for (char c : segment) {
    if (!segmentChar(c)) return false;
  }
#if defined(_WIN32)
  if (!WindowsSafeSegment(segment)) return false;
#endif
  return true;
}

bool WindowsSafeSegment(std::string_view segment) {
  if (segment.empty() || segment.back() == '.' || segment.back() == ' ') return false;
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9') {
    return false;
  }
  return true;
}

std::string Key(std::string_view docType, std::string_view docID) {
  std::string key;
  key.reserve(docType.size() + 1 + docID.size());
  key.append(docType).append(":").append(docID);
  return key;
}

}  // namespace vorta::docqueue
