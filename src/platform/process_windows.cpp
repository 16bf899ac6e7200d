// Child processes on Windows: CreateProcessW with a command line quoted by the Windows rules, the
// pipes as its standard output and error, the null device as its input, and only those three
// handles inherited. The child runs in a job object, so cancellation ends it together with any
// process it started.

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/wide.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/win_error.h"

namespace vorta::platform {

namespace {

// After the job was killed, how long the pipes may take to close.
constexpr std::chrono::milliseconds kKilledDrain{1000};

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (h != nullptr) ::CloseHandle(h);
    h = v;
  }
  HANDLE release() {
    HANDLE v = h;
    h = nullptr;
    return v;
  }
};

// One output stream, read to its end on a thread of its own. Shared with that thread, so a
// reader that never ends (a pipe held open by a process outside the job) can be left behind.
struct Stream {
  Handle pipe;
  std::size_t limit = 0;
  std::mutex mu;
  std::string bytes;
  bool truncated = false;
  bool done = false;
  std::condition_variable doneCv;

  void readAll() {
    char buf[16384];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(pipe.h, buf, sizeof buf, &got, nullptr) || got == 0) break;
      std::lock_guard lk(mu);
      const std::size_t keep = bytes.size() < limit ? std::min<std::size_t>(limit - bytes.size(), got) : 0;
      bytes.append(buf, keep);
      if (keep < got) truncated = true;
    }
    std::lock_guard lk(mu);
    done = true;
    doneCv.notify_all();
  }
  bool waitDone(Clock::time_point until) {
    std::unique_lock lk(mu);
    return doneCv.wait_until(lk, until, [&] { return done; });
  }
};

Error startError(const std::string& program, DWORD code) {
  return Error::Wrap("start " + program, WindowsError(code));
}

}  // namespace

Result<ProcessOutput> RunProcess(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& opts) {
  if (ctx->Done()) return Error::Wrap("killed", ctx->Err());

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
  if (!::CreatePipe(&outR, &outW, &inherit, 0)) return startError(program, ::GetLastError());
  Handle outWrite(outW);
  auto out = std::make_shared<Stream>();
  out->pipe.reset(outR);
  if (!::CreatePipe(&errR, &errW, &inherit, 0)) return startError(program, ::GetLastError());
  Handle errWrite(errW);
  auto err = std::make_shared<Stream>();
  err->pipe.reset(errR);
  ::SetHandleInformation(out->pipe.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err->pipe.h, HANDLE_FLAG_INHERIT, 0);
  out->limit = err->limit = opts.maxOutput;
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                           nullptr));
  if (nul.h == nullptr) return startError(program, ::GetLastError());

  // Only the three standard handles go to the child.
  HANDLE inherited[3] = {nul.h, outWrite.h, errWrite.h};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return startError(program, ::GetLastError());
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attrGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    return startError(program, ::GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = outWrite.h;
  si.StartupInfo.hStdError = errWrite.h;
  si.lpAttributeList = attrs;

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) return startError(program, ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring cmdline = Widen(WindowsCommandLine(program, args));
  // A bare name is looked up the system's way (the command line's first word); a path is run
  // as it is.
  const bool hasDir = program.find_first_of("/\\:") != std::string::npos;
  std::wstring app = hasDir ? Widen(program) : std::wstring();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(hasDir ? app.c_str() : nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return startError(program, ::GetLastError());
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  ::AssignProcessToJobObject(job.h, process.h);
  ::ResumeThread(thread.h);
  thread.reset();
  // Our copies of the write ends go, so the pipes end when the child's do.
  outWrite.reset();
  errWrite.reset();
  nul.reset();

  std::thread([out] { out->readAll(); }).detach();
  std::thread([err] { err->readAll(); }).detach();

  Handle cancelEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::mutex killedMu;
  bool killed = false;
  CancelRegistration onCancel = ctx->OnCancel([&] {
    {
      std::lock_guard lk(killedMu);
      killed = true;
    }
    ::TerminateJobObject(job.h, 1);
    ::SetEvent(cancelEvent.h);
  });

  HANDLE waitOn[2] = {process.h, cancelEvent.h};
  ::WaitForMultipleObjects(2, waitOn, FALSE, INFINITE);
  bool wasKilled = false;
  {
    std::lock_guard lk(killedMu);
    wasKilled = killed;
  }
  // The pipes may stay open a moment after the exit, or for as long as a process the program
  // started keeps them: after the grace the whole job is ended.
  auto until = Clock::now() + (wasKilled ? kKilledDrain : opts.exitGrace);
  if (!out->waitDone(until) || !err->waitDone(until)) {
    ::TerminateJobObject(job.h, 1);
    auto drain = Clock::now() + kKilledDrain;
    out->waitDone(drain);
    err->waitDone(drain);
  }
  ::WaitForSingleObject(process.h, INFINITE);
  onCancel.Reset();
  {
    std::lock_guard lk(killedMu);
    if (killed) return Error::Wrap("killed", ctx->Err());
  }
  ProcessOutput result;
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  result.exitCode = static_cast<int>(code);
  {
    std::lock_guard lk(out->mu);
    result.stdoutBytes = out->bytes;
    result.stdoutTruncated = out->truncated;
  }
  {
    std::lock_guard lk(err->mu);
    result.stderrBytes = err->bytes;
    result.stderrTruncated = err->truncated;
  }
  return result;
}

std::optional<Error> ExitError(const ProcessOutput& out) {
  if (out.exitCode != 0) return Error::New("exit status " + std::to_string(static_cast<uint32_t>(out.exitCode)));
  return std::nullopt;
}

}  // namespace vorta::platform
