#pragma once
// The wizard's dialogue: answers read line by line from an Input, prompts and results written
// to an output stream. Reading watches the context, so a stop request (Ctrl+C) ends a wait for
// an answer at once; the end of the input ends the dialogue instead of repeating a question
// forever.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vorta::wizard {

// No answer can come any more: the input ended before a line began.
extern const Error ErrInputEnded;
// The context ended (a stop signal) while the wizard waited or worked.
extern const Error ErrInterrupted;

// Where answers come from.
class Input {
 public:
  virtual ~Input() = default;
  // Up to n bytes into buf: the count, 0 at the end of the input, or the read error.
  // ErrInterrupted when ctx ends before data arrives.
  virtual Result<std::size_t> Read(const Ctx& ctx, char* buf, std::size_t n) = 0;
};

// Reads a stream that blocks at most briefly (a string stream in tests, a file): the context is
// looked at before each read, not during it.
std::unique_ptr<Input> NewStreamInput(std::istream& in);

// Reads the process's standard input (file descriptor 0), waiting for data or for the end of
// ctx, whichever comes first.
std::unique_ptr<Input> NewStdinInput();

class Console {
 public:
  // Size of the read buffer; a longer line is read on across refills.
  static constexpr std::size_t kBufferSize = 4096;

  Console(Input& in, std::ostream& out);

  std::ostream& out() { return out_; }

  // Flushes the output, then reads one line (without its line feed). At the end of the input a
  // line that was begun is the answer; with nothing read, ErrInputEnded. A read error gives the
  // empty answer once and ends the input. ErrInterrupted when ctx ends first.
  Result<std::string> readLine(const Ctx& ctx);

  // Prints prompt and reads the answer, trimmed.
  Result<std::string> ask(const Ctx& ctx, std::string_view prompt);

  // Prints a prompt ending in "[Y/n] " or "[y/N] " and reads a yes/no answer.
  Result<bool> askYesNo(const Ctx& ctx, std::string_view prompt);

 private:
  Input& in_;
  std::ostream& out_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
};

}  // namespace vorta::wizard
