#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/utm_recheck.h"
#include "common/test_http_server.h"
#include "utm/client.h"

namespace vorta::cmd {
namespace {

using namespace std::chrono_literals;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  transport::Logger logger() {
    return transport::Logger("debug", [this](std::string_view l) {
      std::lock_guard lk(mu);
      all.emplace_back(l);
    });
  }
  int count(const std::string& part) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& l : all) n += l.find(part) != std::string::npos;
    return n;
  }
};

TEST(UTMRecheckTest, OneLinePerChangeOfReachability) {
  std::atomic<bool> up{true};
  TestHttpServer server([&](const TestRequest&) {
    return up ? Script::Reply(200, "4.2.0") : Script::Reply(500, "down");
  });
  auto client = utm::NewClient(server.URL());
  runState st;
  st.utmReachable = true;
  st.utmVersion = "4.2.0";
  Lines lines;
  auto log = lines.logger();
  auto bg = Context::Background();

  utmRecheckOnce(bg, st, client, log);  // unchanged: nothing logged
  EXPECT_EQ(lines.count("УТМ"), 0);
  up = false;
  utmRecheckOnce(bg, st, client, log);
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
  Lines lines;
  auto log = lines.logger();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, c = ctx] { utmRecheckLoop(c, st, client, log, 5ms); });
  auto deadline = Clock::now() + 10s;
  while (checks < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  cancel();
  loop.join();
  EXPECT_GE(checks.load(), 3);
  EXPECT_EQ(lines.count("УТМ снова доступен"), 1);
}

}  // namespace
}  // namespace vorta::cmd
