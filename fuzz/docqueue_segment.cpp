// The segment rule guards every path the store builds from a document type and identifier that
// came from outside: an accepted segment, joined to a directory, names an entry directly inside
// that directory and nothing else. The input is split at its first NUL into a type and an id so
// that the "{type}/{id}.json" and "{type}/{id}.json.tmp" forms are checked too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "check.h"
#include "docqueue/segment.h"

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = "/store/root";

// dir / name stays a direct child of dir, under every reading of the path.
void checkChild(const fs::path& dir, const std::string& name) {
  const fs::path joined = dir / name;
  FUZZ_CHECK(joined.parent_path() == dir, "the joined path's parent is the directory");
  FUZZ_CHECK(joined.filename() == name, "the name is the last component as it is");
  const fs::path normal = joined.lexically_normal();
  FUZZ_CHECK(normal == joined, "the joined path is already normal (no ., .., //)");
  const fs::path rel = normal.lexically_relative(dir);
  FUZZ_CHECK(!rel.empty() && rel == fs::path(name), "relative to the directory it is the name alone");
}

void checkSegment(std::string_view s) {
  if (!vorta::docqueue::ValidateSegment(s)) return;
  FUZZ_CHECK(!s.empty(), "an accepted segment is not empty");
  FUZZ_CHECK(s.find('/') == std::string_view::npos && s.find('\\') == std::string_view::npos,
             "no separator");
  FUZZ_CHECK(s.find('\0') == std::string_view::npos, "no NUL");
  FUZZ_CHECK(s != "." && s != "..", "not a directory alias");
  FUZZ_CHECK(s.front() != '-', "does not read as an option");
  const std::string name(s);
  checkChild(kRoot, name);
  checkChild(kRoot, name + ".json");
  checkChild(kRoot, name + ".json.tmp");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkSegment(in);

  const size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string_view type = in.substr(0, nul);
  std::string_view id = in.substr(nul + 1);
  checkSegment(type);
  checkSegment(id);
  if (vorta::docqueue::ValidateSegment(type) && vorta::docqueue::ValidateSegment(id)) {
    const fs::path typeDir = kRoot / std::string(type);
    checkChild(typeDir, std::string(id) + ".json");
    FUZZ_CHECK(vorta::docqueue::Key(type, id) == std::string(type) + ":" + std::string(id), "key form");
  }
  return 0;
}
