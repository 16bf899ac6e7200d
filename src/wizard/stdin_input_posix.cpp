// Standard input for the wizard on POSIX systems. The stop signals are taken by a signal task,
// not by the reading thread, so a blocking read would never return on Ctrl+C; instead the read
// waits in poll() on standard input and on a pipe that the context's end writes to.

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "wizard/console.h"

namespace vorta::wizard {

namespace {

class StdinInput final : public Input {
 public:
  StdinInput() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~StdinInput() override {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StdinInput(const StdinInput&) = delete;
  StdinInput& operator=(const StdinInput&) = delete;

  Result<std::size_t> Read(const Ctx& ctx, char* buf, std::size_t n) override {
    if (ctx->Done()) return ErrInterrupted;
    CancelRegistration reg;
    if (wake_[1] >= 0) {
      reg = ctx->OnCancel([fd = wake_[1]] {
        char b = 1;
        [[maybe_unused]] auto w = ::write(fd, &b, 1);
      });
    }
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return SysError(errno);
      }
      if (ctx->Done()) return ErrInterrupted;
      if (fds[0].revents & POLLNVAL) return std::size_t{0};  // no standard input at all
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(STDIN_FILENO, buf, n);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return SysError(errno);
      }
      return static_cast<std::size_t>(got);
    }
  }

 private:
  int wake_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<Input> NewStdinInput() { return std::make_unique<StdinInput>(); }

}  // namespace vorta::wizard
