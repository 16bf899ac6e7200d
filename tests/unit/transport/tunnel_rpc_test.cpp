// The cloud's requests under load: a bounded number served at once, a bounded queue behind
// them, and an immediate "agent_busy" error frame for what fits in neither, for what waited too
// long, and for bodies that would pass the memory cap.

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "transport/tunnel_fixture.h"

namespace vorta::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string RpcWithBody(const std::string& id, const std::string& bodyB64) {
  RPCRequest r;
  r.ID = id;
  r.Method = "POST";
  r.Path = "/opt/in";
  r.BodyB64 = bodyB64;
  return *protocol::Marshal(r);
}

// Decoded frames written to the cloud.
std::vector<protocol::Error> Errors(FakeConn& c) {
  std::vector<protocol::Error> out;
  for (const auto& w : c.Written()) {
    auto e = protocol::Decode<protocol::Error>(w);
    if (e && e->Type == "error") out.push_back(*e);
  }
  return out;
}

TEST_F(TunnelTest, RequestsBeyondTheWorkersAndTheQueueAreAnsweredBusyAtOnce) {
  Gate gate;
  std::atomic<int> handled{0};
  Options o = BaseOptions();
  o.RPC = {.workers = 2, .queue = 1, .maxQueueWait = 1h, .idleExit = 1h};
  o.OnRPC = [&](const Ctx& c, RPCRequest r) {
    ++handled;
    return gate.Handle(c, r);
  };
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  for (int i = 1; i <= 5; ++i) conn->Send(Rpc("r" + std::to_string(i), "/wait/all"));
  // Two run, one waits; the last two are refused without waiting for anyone.
  ASSERT_TRUE(conn->WaitWritten(2));
  auto busy = Errors(*conn);
  ASSERT_EQ(busy.size(), 2u);
  for (size_t i = 0; i < busy.size(); ++i) {
    EXPECT_EQ(busy[i].ID, "r" + std::to_string(i + 4));
    EXPECT_EQ(busy[i].Code, "agent_busy");
    EXPECT_EQ(busy[i].Message, "агент перегружен: заняты все 2 обработчиков и очередь запросов полна");
  }
  for (auto until = Clock::now() + kWait; handled.load() < 2 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(handled.load(), 2);
  EXPECT_TRUE(logs.Wait("warn  RPC отклонён: агент перегружен  id=r4 reason=агент перегружен: заняты все 2 "));
  gate.Open("/wait/all");
  ASSERT_TRUE(conn->WaitWritten(5));
  EXPECT_EQ(handled.load(), 3);
  // One line about the refusals, not one per refusal.
  EXPECT_EQ(logs.Count("RPC отклонён"), 1) << logs.Dump();
}

TEST_F(TunnelTest, ARequestThatWaitedTooLongForAWorkerIsRefused) {
  Gate gate;
  Options o = BaseOptions();
  o.RPC = {.workers = 1, .queue = 4, .maxQueueWait = 200ms, .idleExit = 1h};
  std::promise<void> slowStarted;
  o.OnRPC = [&](const Ctx& c, RPCRequest r) {
    if (r.ID == "slow") slowStarted.set_value();
    return gate.Handle(c, r);
  };
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  // "late" is sent only once "slow" holds the one worker: on a busy machine the worker thread can
  // take longer to start than a short queue wait, and "slow" itself would then be refused.
  conn->Send(Rpc("slow", "/wait/slow"));
  ASSERT_EQ(slowStarted.get_future().wait_for(kWait), std::future_status::ready);
  conn->Send(Rpc("late", "/now"));
  std::this_thread::sleep_for(250ms);
  gate.Open("/wait/slow");
  ASSERT_TRUE(conn->WaitWritten(2));
  auto busy = Errors(*conn);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].ID, "late");
  EXPECT_EQ(busy[0].Message, "агент перегружен: запрос ждал свободного обработчика дольше 200ms");
}

TEST_F(TunnelTest, BodiesPastTheMemoryCapAreRefusedAndTheBytesAreGivenBack) {
  Options o = BaseOptions();
  o.RPCMemoryCap = 4096;
  std::atomic<int> handled{0};
  o.OnRPC = [&](const Ctx&, RPCRequest r) {
    ++handled;
    RPCResult res;
    if (r.Path == "/big-answer") res.Reply.BodyB64 = std::string(8000, 'A');
    res.Reply.Status = 200;
    return res;
  };
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  // A request whose body alone is past the cap never reaches the handler.
  conn->Send(RpcWithBody("big", std::string(4000, 'A')));
  // An answer past the cap is dropped and refused instead.
  conn->Send(Rpc("big-answer", "/big-answer"));
  ASSERT_TRUE(conn->WaitWritten(2));
  auto busy = Errors(*conn);
  ASSERT_EQ(busy.size(), 2u);
  std::sort(busy.begin(), busy.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ(busy[0].ID, "big");
  EXPECT_THAT(busy[0].Message, HasSubstr("не помещается в лимит памяти 4096 байт"));
  EXPECT_EQ(busy[1].ID, "big-answer");
  EXPECT_THAT(busy[1].Message, HasSubstr("ответ (8000 байт)"));
  EXPECT_EQ(handled.load(), 1);
  // Every request gave its bytes back: small ones still go through, one after another.
  for (size_t i = 0; i < 20; ++i) {
    conn->Send(RpcWithBody("ok" + std::to_string(i), Base64Encode("<doc/>")));
    ASSERT_TRUE(conn->WaitWritten(3 + i));
  }
  EXPECT_EQ(Errors(*conn).size(), 2u);
}

}  // namespace
}  // namespace vorta::transport
