// Child processes on Linux: posix_spawn with the pipes on descriptors 1 and 2, every other
// descriptor closed, the signal mask and SIGPIPE reset, and a process group of its own. The
// output is read with poll until both pipes close; a pidfd (or, on kernels without one, a
// periodic non-blocking wait) notices the exit when a process the program started keeps the
// pipes open.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/atomic_file.h"
#include "platform/process.h"
#include "platform/signals.h"

extern char** environ;

namespace vorta::platform {

namespace {

// Without a pidfd the exit is looked for this often.
constexpr int kExitPollMs = 100;
// After the group was killed, how long the pipes may take to close.
constexpr std::chrono::milliseconds kKilledDrain{1000};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Spawned {
  pid_t pid = -1;
  int err = 0;
};

// Everything set up for the child: its descriptors and its signal state.
class SpawnSetup {
 public:
  SpawnSetup(int outW, int errW) {
    posix_spawn_file_actions_init(&fa_);
    posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa_, outW, 1);
    posix_spawn_file_actions_adddup2(&fa_, errW, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
    posix_spawnattr_init(&attr_);
    sigset_t mask = UnblockedSignalMask();
    posix_spawnattr_setsigmask(&attr_, &mask);
    // The agent ignores SIGPIPE; a tool writing to a closed pipe should end as it normally would.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &def);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }

  Spawned spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Spawned s;
    const bool search = program.find('/') == std::string::npos;
    s.err = search ? posix_spawnp(&s.pid, program.c_str(), &fa_, &attr_, argv.data(), environ)
                   : posix_spawn(&s.pid, program.c_str(), &fa_, &attr_, argv.data(), environ);
    return s;
  }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

// The child's group, killed at most while the child is not yet reaped (its pid, and so the
// group's id, cannot be reused before that).
class ChildGroup {
 public:
  explicit ChildGroup(pid_t pid) : pid_(pid) {}

  void kill() {
    std::lock_guard lk(mu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  // Reaps the child if it has exited; true once it is reaped, with its wait status.
  bool tryReap(int& status) {
    std::lock_guard lk(mu_);
    for (;;) {
      if (reaped_) {
        status = status_;
        return true;
      }
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0) {  // not our child any more: nothing to wait for
        reaped_ = true;
        status_ = 0;
      } else {
        return false;
      }
    }
  }

 private:
  const pid_t pid_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  int status_ = 0;
};

struct Capture {
  Fd fd;
  std::string* bytes;
  bool* truncated;
  std::size_t limit;

  bool open() const { return fd.get() >= 0; }
  // Reads what is there; closes the descriptor at the end of the stream.
  void drain() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        fd.reset();
        return;
      }
      std::size_t keep = bytes->size() < limit ? std::min(limit - bytes->size(), std::size_t(n)) : 0;
      bytes->append(buf, keep);
      if (keep < std::size_t(n)) *truncated = true;
    }
  }
};

// Polls for the child's exit without blocking in waitpid, so that a kill from the context's
// callback (which takes the group's lock) is never held up.
void waitExit(ChildGroup& group, int pidfd, int& status) {
  int pause = 1;
  while (!group.tryReap(status)) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, kExitPollMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      pause = std::min(pause * 2, kExitPollMs);
    }
  }
}

// -1 on kernels before 5.3 (or where the call is filtered): the exit is then polled for.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

}  // namespace

Result<ProcessOutput> RunProcess(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& opts) {
  if (ctx->Done()) return Error::Wrap("killed", ctx->Err());
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Error::Wrap("start " + program, SysError(errno));
  Fd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error::Wrap("start " + program, SysError(errno));
  Fd errR(errPipe[0]), errW(errPipe[1]);

  Spawned child = SpawnSetup(outW.get(), errW.get()).spawn(program, args);
  if (child.err != 0) return Error::Wrap("start " + program, SysError(child.err));
  outW.reset();
  errW.reset();

  ProcessOutput out;
  ChildGroup group(child.pid);
  bool killed = false;
  std::mutex killedMu;
  CancelRegistration onCancel = ctx->OnCancel([&] {
    {
      std::lock_guard lk(killedMu);
      killed = true;
    }
    group.kill();
  });

  Fd pidfd(pidfdOpen(child.pid));
  Capture streams[2] = {{Fd(outR.release()), &out.stdoutBytes, &out.stdoutTruncated, opts.maxOutput},
                        {Fd(errR.release()), &out.stderrBytes, &out.stderrTruncated, opts.maxOutput}};
  for (auto& s : streams) ::fcntl(s.fd.get(), F_SETFL, O_NONBLOCK);

  int status = 0;
  std::optional<Clock::time_point> giveUpAt;  // set once the child exited or was killed
  while (streams[0].open() || streams[1].open()) {
    pollfd p[3];
    nfds_t n = 0;
    int idx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i].open()) {
        idx[i] = static_cast<int>(n);
        p[n++] = {streams[i].fd.get(), POLLIN, 0};
      }
    }
    int pidIdx = -1;
    if (pidfd.get() >= 0 && !giveUpAt) {
      pidIdx = static_cast<int>(n);
      p[n++] = {pidfd.get(), POLLIN, 0};
    }
    int timeout = giveUpAt ? msUntil(*giveUpAt) : (pidfd.get() >= 0 ? -1 : kExitPollMs);
    if (!giveUpAt) {
      std::lock_guard lk(killedMu);
      if (killed) {
        giveUpAt = Clock::now() + kKilledDrain;
        timeout = msUntil(*giveUpAt);
      }
    }
    int r = ::poll(p, n, timeout);
    if (r < 0 && errno != EINTR) {
      group.kill();  // nothing more can be read: do not leave the program running unwatched
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (idx[i] >= 0 && r > 0 && p[idx[i]].revents != 0) streams[i].drain();
    }
    const bool exited = (pidIdx >= 0 && r > 0 && p[pidIdx].revents != 0) ||
                        (pidfd.get() < 0 && !giveUpAt && group.tryReap(status));
    if (exited && !giveUpAt) giveUpAt = Clock::now() + opts.exitGrace;
    if (giveUpAt && Clock::now() >= *giveUpAt) {
      // Something the program started still holds the pipes: end the whole group.
      group.kill();
      break;
    }
  }
  // The pipes are closed; the exit itself may still be a moment away (or never come, for a
  // program that closed its output and went on). Wait for it with the context still able to
  // kill the group.
  waitExit(group, pidfd.get(), status);
  onCancel.Reset();
  {
    std::lock_guard lk(killedMu);
    if (killed) return Error::Wrap("killed", ctx->Err());
  }
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.termSignal = WTERMSIG(status);
  }
  return out;
}

std::optional<Error> ExitError(const ProcessOutput& out) {
  if (out.termSignal != 0) {
    const char* descr = sigdescr_np(out.termSignal);
    std::string text = descr != nullptr ? descr : "signal " + std::to_string(out.termSignal);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error::New("signal: " + text);
  }
  if (out.exitCode != 0) return Error::New("exit status " + std::to_string(out.exitCode));
  return std::nullopt;
}

}  // namespace vorta::platform
