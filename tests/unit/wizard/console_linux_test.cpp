// Linux only: the standard input of the process replaced by a pipe (pipe, dup2); the Windows
// reader waits on a console or a pipe handle instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "wizard/console.h"

namespace vorta::wizard {
namespace {

using namespace std::chrono_literals;

// Standard input replaced by a pipe for the duration of a test.
class StdinPipe {
 public:
  StdinPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds_[0], STDIN_FILENO);
  }
  ~StdinPipe() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void Write(const std::string& s) { ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseWriter() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(StdinInputTest, ReadsLinesUntilTheWriterCloses) {
  StdinPipe pipe;
  auto input = NewStdinInput();
  std::ostringstream out;
  Console con(*input, out);
  pipe.Write("first\nsec");
  auto ctx = Context::Background();
  EXPECT_EQ(*con.readLine(ctx), "first");
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    pipe.Write("ond\n");
    pipe.CloseWriter();
  });
  EXPECT_EQ(*con.readLine(ctx), "second");
  writer.join();
  auto end = con.readLine(ctx);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrInputEnded));
}

TEST(StdinInputTest, StopRequestEndsAWaitForAnAnswer) {
  StdinPipe pipe;  // nothing is ever written: a person who does not answer
  auto input = NewStdinInput();
  std::ostringstream out;
  Console con(*input, out);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([stop = cancel] {
    std::this_thread::sleep_for(30ms);
    stop();
  });
  const auto started = Clock::now();
  auto line = con.readLine(ctx);
  stopper.join();
  ASSERT_FALSE(line);
  EXPECT_TRUE(Is(line.error(), ErrInterrupted));
  EXPECT_LT(Clock::now() - started, 5s);
}

}  // namespace
}  // namespace vorta::wizard
