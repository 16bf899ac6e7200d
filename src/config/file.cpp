// Reading and writing the configuration file, and the locked read-modify-write.

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "config/internal.h"
#include "platform/paths.h"

namespace vorta::config {

namespace {

constexpr const char* kFileName = "vorta-egais.yaml";
constexpr mode_t kDirPerms = 0755;
constexpr mode_t kFilePerms = 0600;

std::mutex g_mutateMu;

// Creates dir and its missing parents; an existing directory is fine.
Result<void> mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto r = mkdirAll(parent); r.has_error()) return r;
  }
#if defined(_WIN32)
  const int made = ::mkdir(dir.c_str());  // Windows directories have no mode bits
#else
  const int made = ::mkdir(dir.c_str(), kDirPerms);
#endif
  if (made != 0) {
    int e = errno;
    // Lost a race with another creator, or "dir/." style names: fine when it is a directory now.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, e);
  }
  return {};
}

// The file that path names, following symbolic links (a chain of them too): saving replaces the
// target rather than the link, which would otherwise become a plain file of its own while the
// real file kept its old content. A relative link is relative to its own directory.
std::string followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    if (target.is_relative()) target = std::filesystem::path(path).parent_path() / target;
    path = target.lexically_normal().string();
  }
  return path;  // a loop of links: the write fails on it as it would have
}

}  // namespace

std::string DefaultPath() {
  auto exe = platform::ExecutablePath();
  if (exe.has_error()) return kFileName;
  std::error_code ec;
  auto abs = std::filesystem::absolute(*exe, ec);
  if (ec) return kFileName;
  return (abs.parent_path() / kFileName).string();
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t perms,
                             RenameRetry retry) {
  AtomicWriteOptions opts;
  opts.perms = perms;
  opts.renameAttempts = retry.attempts;
  opts.renamePause = retry.pause;
  auto r = WriteFileAtomic(path, data, opts);
  if (!r.has_error()) return {};
  const AtomicWriteFailure& f = r.error();
  switch (f.step) {
    case AtomicWriteFailure::Step::Write: return Error::Wrap("write config " + f.path, f.cause);
    case AtomicWriteFailure::Step::Close: return Error::Wrap("close config " + f.path, f.cause);
    case AtomicWriteFailure::Step::Rename: return Error::Wrap("rename config " + f.path, f.cause);
  }
  return Error::Wrap("write config " + f.path, f.cause);
}

Result<Config> Load(const std::string& path) {
  auto text = ReadFile(path);
  if (text.has_error()) return Error::Wrap("read config " + path, text.error());
  auto cfg = parseYAML(*text);
  if (cfg.has_error()) return Error::Wrap("parse config " + path, cfg.error());
  if (auto r = decryptSecrets(*cfg); r.has_error()) return r.error();
  applyDefaults(*cfg);
  return cfg;
}

Result<void> Save(const std::string& linkOrPath, const Config& cfg) {
  const std::string path = followLinks(linkOrPath);
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto r = mkdirAll(dir); r.has_error()) return Error::Wrap("mkdir for config", r.error());
  }
  Config copy = cfg;
  if (auto r = encryptSecrets(copy); r.has_error()) {
    return Error::Wrap("encrypt config secrets", r.error());
  }
  auto text = marshalYAML(copy);
  if (text.has_error()) return Error::Wrap("marshal config", text.error());
  return writeFileAtomic(path, *text, kFilePerms);
}

Result<void> Mutate(const std::string& path, const MutateFn& fn) {
  std::lock_guard lock(g_mutateMu);
  auto cfg = Load(path);
  if (cfg.has_error()) return cfg.error();
  if (fn) {
    if (auto r = fn(*cfg); r.has_error()) return r.error();
  }
  return Save(path, *cfg);
}

}  // namespace vorta::config
