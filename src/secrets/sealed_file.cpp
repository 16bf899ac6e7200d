/*
 * Stores and loads whole files through Wrap and Unwrap, keeping no state between calls. A write
 * wraps the content in memory first, so a failed wrap touches nothing on disk, and only then makes
 * the directory and replaces the file. A read hands over bytes that cannot be unwrapped as they
 * are, so the caller has to recognise a bad file by its content and call QuarantineFile itself.
 */
#include "secrets/sealed_file.h"

#include <cerrno>
#include <cstdio>

#include "base/atomic_file.h"
#include "secrets/secrets.h"

namespace vorta::secrets {

namespace {

constexpr mode_t kDirPerms = 0755;
constexpr mode_t kFilePerms = 0600;

// "a/b.json" gives "a", "b.json" gives "." and "/b.json" gives "/", so the result is never empty
// for a plain file name.
std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::optional<std::string>> ReadSealedFile(std::string_view prefix, const std::string& path) {
  auto raw = ReadFileIfExists(path);
  if (raw.has_error()) return Error::Wrap(std::string(prefix) + ": read " + path, raw.error());
  // A missing file gives no value, whereas an empty one gives an empty string.
  if (!raw->has_value()) return std::optional<std::string>{};
  return std::optional<std::string>{Unwrap(**raw)};
}

Result<void> WriteSealedFile(std::string_view prefix, const std::string& path, std::string_view content,
                             const SealedWriteOptions& opts) {
  const std::string p(prefix);
  auto wrapped = Wrap(content);
  if (wrapped.has_error()) return Error::Wrap(p + ": wrap", wrapped.error());
  const std::string dir = parentDir(path);
  if (auto made = MakeDirAll(dir, kDirPerms, opts.sync); made.has_error()) {
    return Error::Wrap(p + ": mkdir", made.error());
  }
  auto written = WriteFileAtomic(path, *wrapped, {.perms = kFilePerms, .sync = opts.sync});
  if (written.has_error()) {
    const bool renaming = written.error().step == AtomicWriteFailure::Step::Rename;
    return Error::Wrap(p + (renaming ? ": rename" : ": write tmp"), written.error().cause);
  }
  if (opts.sync) SyncDir(dir);
  return {};
}

Result<void> QuarantineFile(const std::string& path) {
  const std::string bad = path + ".bad";
  if (std::rename(path.c_str(), bad.c_str()) != 0) return Error::Wrap("rename " + path + " " + bad, SysError(errno));
  return {};
}

}  // namespace vorta::secrets
