/*
 * Turns raw input bytes into answers to the wizard's questions. ask prints a prompt and trims what
 * readLine returns, and askYesNo builds on ask. readLine serves lines from one buffer and refills
 * it from the Input only when no line feed is left in it, so bytes after a line wait for the next
 * question. Once the input ends or fails, ended_ keeps it from being read again.
 */
#include "wizard/console.h"

#include <istream>
#include <ostream>

#include "base/text.h"
#include "wizard/answers.h"

namespace vorta::wizard {

const Error ErrInputEnded = Error::Sentinel("стандартный ввод закончился");
const Error ErrInterrupted = Error::Sentinel("получен сигнал остановки");

namespace {

class StreamInput final : public Input {
 public:
  explicit StreamInput(std::istream& in) : in_(in) {}

  // One line at most per call, so an interactive stream is never waited on past a line feed.
  Result<std::size_t> Read(const Ctx& ctx, char* buf, std::size_t n) override {
    if (ctx->Done()) return ErrInterrupted;
    std::size_t got = 0;
    char c = 0;
    while (got < n && in_.get(c)) {
      buf[got++] = c;
      if (c == '\n') break;
    }
    // Bytes gathered before a stream failure are returned first; the next call then gets none and
    // reports the error.
    if (got == 0 && in_.bad()) return Error::New("read error");
    return got;
  }

 private:
  std::istream& in_;
};

}  // namespace

std::unique_ptr<Input> NewStreamInput(std::istream& in) { return std::make_unique<StreamInput>(in); }

Console::Console(Input& in, std::ostream& out)
    : in_(in), out_(out), buf_(std::make_unique<char[]>(kBufferSize)) {}

Result<std::string> Console::readLine(const Ctx& ctx) {
  out_.flush();
  if (ctx->Done()) return ErrInterrupted;
  if (ended_ && pos_ == len_) return ErrInputEnded;
  std::string line;
  for (;;) {
    for (std::size_t i = pos_; i < len_; ++i) {
      if (buf_[i] == '\n') {
        line.append(buf_.get() + pos_, i - pos_);
        pos_ = i + 1;
        return line;
      }
    }
    // The refill overwrites the buffer from its start, so the unfinished line is moved out first.
    line.append(buf_.get() + pos_, len_ - pos_);
    pos_ = len_ = 0;
    if (ended_) return line;
    auto n = in_.Read(ctx, buf_.get(), kBufferSize);
    if (!n) {
      // An interruption leaves ended_ unset, unlike a read error, because the input itself has not
      // ended.
      if (Is(n.error(), ErrInterrupted)) return n.error();
      ended_ = true;  // a failing input is not read again
      return std::string();
    }
    if (*n == 0) {
      ended_ = true;
      if (line.empty()) return ErrInputEnded;
      return line;
    }
    len_ = *n;
  }
}

Result<std::string> Console::ask(const Ctx& ctx, std::string_view prompt) {
  out_ << prompt;
  auto line = readLine(ctx);
  if (!line) return line.error();
  return TrimSpace(*line);
}

Result<bool> Console::askYesNo(const Ctx& ctx, std::string_view prompt) {
  auto answer = ask(ctx, prompt);
  if (!answer) return answer.error();
  return parseYes(*answer, emptyMeansYes(prompt));
}

}  // namespace vorta::wizard
