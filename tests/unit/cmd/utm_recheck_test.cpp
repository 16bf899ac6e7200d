/*
 * Checks how the UTM recheck updates runState and logs changes, with a local HTTP server answering
 * as the UTM. One test calls the single check directly and flips the server between up and down;
 * the other runs the loop on a thread and ends it by cancelling its context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/utm_recheck.h"
#include "common/log_capture.h"
#include "common/test_http_server.h"
#include "utm/client.h"

namespace vorta::cmd {
namespace {

using namespace std::chrono_literals;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

TEST(UTMRecheckTest, OneLinePerChangeOfReachability) {
  std::atomic<bool> up{true};
  TestHttpServer server([&](const TestRequest&) {
    return up ? Script::Reply(200, "4.2.0") : Script::Reply(500, "down");
  });
  auto client = utm::NewClient(server.URL());
  runState st;
  // Matches what the server will report, so the first check finds no change.
  st.utmReachable = true;
  st.utmVersion = "4.2.0";
  testing::LogCapture lines;
  auto log = *lines.logger();
  auto bg = Context::Background();

  utmRecheckOnce(bg, st, client, log);  // unchanged: nothing logged
  EXPECT_EQ(lines.count("УТМ"), 0);
  up = false;
  utmRecheckOnce(bg, st, client, log);
  // The server is still down, so this repeat must add no second warning.
  utmRecheckOnce(bg, st, client, log);
  EXPECT_EQ(lines.count("warn  УТМ недоступен  err="), 1);
  EXPECT_FALSE(st.utmReachable);
  EXPECT_EQ(st.utmVersion, "");
  up = true;
  utmRecheckOnce(bg, st, client, log);
  utmRecheckOnce(bg, st, client, log);
  EXPECT_EQ(lines.count("info  УТМ снова доступен  version=4.2.0"), 1);
  EXPECT_TRUE(st.utmReachable);
  EXPECT_EQ(st.snapshot().UTMVersion, "4.2.0");
}

TEST(UTMRecheckTest, LoopTicksAndEndsWithTheContext) {
  std::atomic<int> checks{0};
  TestHttpServer server([&](const TestRequest&) {
    ++checks;
    return Script::Reply(200, "4.2.0");
  });
  auto client = utm::NewClient(server.URL());
  runState st;
  testing::LogCapture lines;
  auto log = *lines.logger();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, c = ctx] { utmRecheckLoop(c, st, client, log, 5ms); });
  // The deadline keeps a loop that never ticks from hanging the test.
  auto deadline = Clock::now() + 10s;
  while (checks < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Must come before join, which would otherwise wait for a loop that was never told to end.
  cancel();
  loop.join();
  EXPECT_GE(checks.load(), 3);
  EXPECT_EQ(lines.count("УТМ снова доступен"), 1);
}

}  // namespace
}  // namespace vorta::cmd
