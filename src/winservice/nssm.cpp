#include "winservice/nssm.h"

#include <filesystem>
#include <system_error>

#include "base/atomic_file.h"
#include "winservice/paths.h"
#include "winservice/utf16.h"

namespace vorta::winservice {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// NSSM's "does not exist" answer, in English or in a Russian Windows's words.
bool serviceMissing(const std::string& text) {
  return contains(text, "service does not exist") || contains(text, "не существует");
}

// The settings that Install writes, in order. The service is stopped by a console Ctrl+C (the
// window-message methods 2 and 4 are skipped) with 10 s for the agent to end by itself, and it is
// restarted 1 s after any exit; the log is rotated daily and at 10 MiB.
std::vector<Args> settings(const std::string& appDir, const std::string& logFile) {
  return {
      {"DisplayName", kDisplayName},
      {"Description", kDescription},
      {"Start", "SERVICE_AUTO_START"},
      {"AppDirectory", appDir},
      {"AppStdout", logFile},
      {"AppStderr", logFile},
      {"AppRotateFiles", "1"},
      {"AppRotateOnline", "1"},
      {"AppRotateSeconds", "86400"},
      {"AppRotateBytes", "10485760"},
      {"AppExit", "Default", "Restart"},
      {"AppRestartDelay", "1000"},
      {"AppStopMethodSkip", "6"},
      {"AppStopMethodConsole", "10000"},
  };
}

}  // namespace

NSSM::NSSM(Runner& runner, std::string_view image, ExecutablePathFn executablePath)
    : runner_(runner), image_(image), executablePath_(std::move(executablePath)) {}

Result<std::string> NSSM::nssmPath() {
  auto exe = executablePath_();
  if (!exe) return Error::Wrap("locate agent binary", exe.error());
  return (fs::path(*exe).parent_path() / "nssm.exe").string();
}

Result<std::string> NSSM::extractNSSM() {
  auto path = nssmPath();
  if (!path) return path.error();
  std::error_code ec;
  if (image_.empty()) {
    // A build without the image can still drive a wrapper that was put beside it by hand.
    if (fs::is_regular_file(*path, ec)) return *path;
    return Error::New("this build carries no service wrapper: put nssm.exe at " + *path);
  }
  // A file of the image's size is taken to be the image; its contents are not compared.
  auto size = fs::file_size(*path, ec);
  if (!ec && size == image_.size()) return *path;
  auto written = WriteFileAtomic(*path, image_, AtomicWriteOptions{.perms = 0755});
  if (!written) return Error::Wrap("write nssm.exe", written.error().cause);
  return *path;
}

NSSM::Outcome NSSM::runNSSM(const Args& args) {
  Outcome o;
  auto program = extractNSSM();
  if (!program) {
    o.error = program.error();
    return o;
  }
  auto run = runner_.Run(*program, args);
  if (!run) {
    o.error = run.error();
    return o;
  }
  o.ran = true;
  o.out = decodeUTF16(run->stdoutBytes);
  o.err = decodeUTF16(run->stderrBytes);
  if (run->exitCode != 0) {
    o.error = Error::New("exit status " + std::to_string(run->exitCode));
  } else {
    o.ok = true;
  }
  return o;
}

Result<void> NSSM::Install(const std::string& binaryArg, const std::string& logDirArg) {
  std::string binary = binaryArg;
  if (binary.empty()) {
    auto exe = executablePath_();
    if (!exe) return Error::Wrap("locate agent binary", exe.error());
    binary = *exe;
  }
  const std::string appDir = fs::path(binary).parent_path().string();
  const std::string logDir = logDirArg.empty() ? appDir : logDirArg;
  std::error_code ec;
  fs::create_directories(logDir, ec);  // 0755 under the usual umask
  if (ec) return Error::Wrap("create log dir", SysError("mkdir", logDir, ec.value()));

  // An existing service makes "install" fail; it is then stopped and re-pointed at this binary.
  auto installed = runNSSM({"install", kServiceName, binary, "run"});
  if (!installed.ok) {
    runNSSM({"stop", kServiceName});
    auto app = runNSSM({"set", kServiceName, "Application", binary});
    if (!app.ok) {
      return Error::Wrapped("nssm install + reconfigure: " + app.error.Message() +
                                " (original: " + installed.error.Message() + ")",
                            app.error);
    }
    auto params = runNSSM({"set", kServiceName, "AppParameters", "run"});
    if (!params.ok) return Error::Wrap("nssm set AppParameters", params.error);
  }

  const std::string logFile = (fs::path(logDir) / kLogFileName).string();
  for (const auto& setting : settings(appDir, logFile)) {
    Args args = {"set", kServiceName};
    args.insert(args.end(), setting.begin(), setting.end());
    auto r = runNSSM(args);
    if (!r.ok) {
      return Error::Wrapped("nssm " + joined(args) + ": " + r.error.Message() + " (" + r.err + ")",
                            r.error);
    }
  }
  return {};
}

Result<void> NSSM::Uninstall() {
  runNSSM({"stop", kServiceName});
  auto r = runNSSM({"remove", kServiceName, "confirm"});
  if (r.ok || serviceMissing(r.err)) return {};
  return Error::Wrapped("nssm remove: " + r.error.Message() + " (" + r.err + ")", r.error);
}

Result<void> NSSM::Start() {
  auto r = runNSSM({"start", kServiceName});
  if (r.ok) return {};
  return Error::Wrapped("nssm start: " + r.error.Message() + " (" + r.err + ")", r.error);
}

Result<void> NSSM::Stop() {
  auto r = runNSSM({"stop", kServiceName});
  if (r.ok) return {};
  return Error::Wrapped("nssm stop: " + r.error.Message() + " (" + r.err + ")", r.error);
}

Result<Status> NSSM::CurrentStatus() {
  auto r = runNSSM({"status", kServiceName});
  if (r.ok) return ParseStatus(r.out);
  // The wrapper could not be written or started: that is a failure, not a missing service.
  if (!r.ran) return r.error;
  if (serviceMissing(r.err) || contains(r.out, "service does not exist") ||
      (r.out.empty() && r.err.empty())) {
    return Status::NotInstalled;
  }
  // Without any text from the wrapper its exit status is the only thing to show.
  if (r.err.empty()) return r.error;
  return Error::New(r.err);
}

std::string NSSM::LogPath() { return logPathBeside(executablePath_()); }

}  // namespace vorta::winservice
