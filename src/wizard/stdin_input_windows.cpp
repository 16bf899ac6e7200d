// Standard input for the wizard on Windows. A console is read as UTF-16 (ReadConsoleW) and
// handed on as UTF-8, whatever the console's code page; a pipe or file is read as bytes. The
// stop request comes from the console handler thread, so a blocked read is cancelled with
// CancelSynchronousIo on the reading thread.

#include <windows.h>

#include <mutex>

#include "base/wide.h"
#include "platform/win_error.h"
#include "wizard/console.h"

namespace vorta::wizard {

namespace {

class StdinInput final : public Input {
 public:
  Result<std::size_t> Read(const Ctx& ctx, char* buf, std::size_t n) override {
    if (ctx->Done()) return ErrInterrupted;
    if (n == 0) return std::size_t{0};
    if (!pending_.empty()) return takePending(buf, n);
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::size_t{0};  // no standard input

    HANDLE self = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    std::mutex mu;
    bool reading = true;
    CancelRegistration reg = ctx->OnCancel([&] {
      std::lock_guard lk(mu);
      if (reading && self != nullptr) ::CancelSynchronousIo(self);
    });
    DWORD mode = 0;
    Result<std::size_t> r = ::GetConsoleMode(in, &mode) ? readConsole(in, buf, n) : readBytes(in, buf, n);
    {
      std::lock_guard lk(mu);
      reading = false;
    }
    reg.Reset();
    if (self != nullptr) ::CloseHandle(self);
    if (ctx->Done()) return ErrInterrupted;
    return r;
  }

 private:
  Result<std::size_t> readBytes(HANDLE in, char* buf, std::size_t n) {
    DWORD got = 0;
    const DWORD want = n > 65536 ? 65536 : static_cast<DWORD>(n);
    if (!::ReadFile(in, buf, want, &got, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
      if (e == ERROR_OPERATION_ABORTED) return ErrInterrupted;
      return platform::WindowsError(e);
    }
    return static_cast<std::size_t>(got);
  }

  Result<std::size_t> readConsole(HANDLE in, char* buf, std::size_t n) {
    wchar_t wide[1024];
    DWORD got = 0;
    if (!::ReadConsoleW(in, wide, 1024, &got, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_OPERATION_ABORTED) return ErrInterrupted;
      return platform::WindowsError(e);
    }
    if (got == 0) return std::size_t{0};
    // Ctrl+Z at the start of a line is the console's end of input.
    if (wide[0] == 0x1A) return std::size_t{0};
    pending_ = Narrow(std::wstring_view(wide, got));
    return takePending(buf, n);
  }

  std::size_t takePending(char* buf, std::size_t n) {
    const std::size_t k = std::min(n, pending_.size());
    pending_.copy(buf, k);
    pending_.erase(0, k);
    return k;
  }

  std::string pending_;  // decoded console text not yet handed out
};

}  // namespace

std::unique_ptr<Input> NewStdinInput() { return std::make_unique<StdinInput>(); }

}  // namespace vorta::wizard
