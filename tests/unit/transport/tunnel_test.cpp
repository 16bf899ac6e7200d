/*
 * Runs the tunnel against the fake dialer and checks it from three sides: the dials it makes, the
 * frames it writes, and the lines it logs. A typical test adjusts BaseOptions, calls Start, takes
 * a connection with dialer.Conn(n) and plays the cloud on it with Send or Break. Conn returns as
 * soon as the dialer has created the connection, which can be before the tunnel uses it, so tests
 * that depend on an established session first wait for its log line. Stop cancels Run and joins
 * its thread, and TearDown calls it again harmlessly when a test has already done so. The helpers
 * for pauses, URLs and probing are tested directly.
 */
#include "transport/tunnel.h"
#include "common/test_env.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "transport/tunnel_fixture.h"

namespace vorta::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using protocol::RPCRequest;
using protocol::RPCResult;

// The pool URL of BaseOptions after its path has been replaced; dial errors and selector queries
// below use this form, not the configured one.
const std::string kURL = "ws://cloud.example:8080/ws/egais";

// ---- login and URL ----

TEST_F(TunnelTest, LogsInWithTokenAndConnectionIDOnTheNormalisedURL) {
  // An empty connection ID must leave the header out altogether. DialRecord::Header returns
  // "<absent>" for a missing name, which tells that apart from a header sent with an empty value.
  struct Case {
    std::string connectionID;
    std::string want;
  } cases[] = {{"conn-1", "conn-1"}, {"", "<absent>"}};
  for (const auto& c : cases) {
    // A dialer of its own for each case, so that Dials()[0] is this case's dial and not the one
    // before.
    FakeDialer d;
    Options o = BaseOptions();
    o.Pool = {{"ws://cloud.example:8080/a/b?x=1", "", 1}};
    o.ConnectionID = c.connectionID;
    o.Dial = d.Dialer();
    // Built here instead of through Start, because the fixture has room for one tunnel and one
    // runner thread, and assigning over a thread that is still joinable terminates the process.
    Tunnel t(std::move(o));
    auto [rctx, cancel] = WithCancel(Context::Background());
    std::thread run([&, rctx = rctx] { t.Run(rctx); });
    ASSERT_TRUE(d.WaitDials(1));
    auto dial = d.Dials()[0];
    EXPECT_EQ(dial.url, "ws://cloud.example:8080/ws/egais?x=1");
    EXPECT_EQ(dial.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(dial.Header("X-Connection-Id"), c.want);
    EXPECT_EQ(dial.handshakeTimeout, DefaultHandshakeTimeout);
    cancel();
    run.join();
  }
  // Both cases log to the fixture's capture, so these waits are met by a line from either of them.
  EXPECT_TRUE(logs.Wait("info  подключение к облаку  url=ws://cloud.example:8080/ws/egais?x=1"));
  EXPECT_TRUE(logs.Wait("info  туннель установлен"));
}

TEST_F(TunnelTest, PinnedURLIsDialledExactly) {
  // The surrounding blanks must be trimmed, while the path stays /debug/tunnel: a pinned URL skips
  // the path replacement that pool URLs get. The variable is set before Start so that the first
  // dial already sees it.
  testutil::SetEnv(tunnelpool::EnvServiceURL, " ws://support.example:9000/debug/tunnel?k=v ");
  Start(BaseOptions());
  ASSERT_TRUE(dialer.WaitDials(1));
  EXPECT_EQ(dialer.Dials()[0].url, "ws://support.example:9000/debug/tunnel?k=v");
}

TEST_F(TunnelTest, WithoutSelectorTheURLIsEmptyAndEveryDialFails) {
  Options o = BaseOptions();
  o.PoolSelector = nullptr;
  o.Dial = nullptr;  // the real dialer: an empty URL never dials
  Start(std::move(o));
  // The gap between "dial" and the colon is the empty URL. Waiting for two such lines shows that
  // the loop keeps trying after the failure.
  ASSERT_TRUE(logs.Wait("warn  сессия туннеля завершена  err=dial : malformed ws or wss URL", 2)) << logs.Dump();
  auto lines = logs.Lines();
  // Compares whole lines, so a match also proves that nothing follows "url=".
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info  подключение к облаку  url="), lines.end());
}

TEST_F(TunnelTest, DialFailuresNameTheURLAndTheHTTPStatus) {
  // Status 0 stands for a failure without an HTTP answer, and the line then has no "HTTP n:" part;
  // with 401 it does.
  struct Case {
    net::WsDialError err;
    std::string line;
  } cases[] = {
      {{Error::New("websocket: bad handshake"), 401}, "err=dial " + kURL + ": HTTP 401: websocket: bad handshake"},
      {{Error::New("connect cloud.example:8080: Connection refused"), 0},
       "err=dial " + kURL + ": connect cloud.example:8080: Connection refused"},
  };
  std::vector<FakeDialer::Outcome> script;
  for (const auto& c : cases) script.push_back({false, c.err, false});
  dialer.Script(script);
  Start(BaseOptions());
  for (const auto& c : cases) EXPECT_TRUE(logs.Wait("warn  сессия туннеля завершена  " + c.line)) << logs.Dump();
  // The test kept the selector it gave the tunnel and can ask it directly. The question names the
  // entry by its normalised URL.
  EXPECT_TRUE(selector->Exhausted({{kURL, "", 1}}));
}

// ---- reconnect pauses ----

TEST(NextPause, DoublesUpToTheCap) {
  std::vector<std::string> got;
  Clock::duration p = 1s;
  for (int i = 0; i < 9; ++i) {
    got.push_back(FormatDuration(p));
    p = nextPause(p, 60s);
  }
  // 32s doubled is 64s, which the cap cuts to 60s, printed as 1m0s; from there the pause stays
  // put.
  EXPECT_EQ(got, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1m0s"}));
  // A first pause above the cap is used once, the cap after it.
  EXPECT_EQ(nextPause(90s, 60s), 60s);
  // No overflow however long the pauses are.
  const Clock::duration huge = Clock::duration::max() / 2 + 1s;
  // Twice huge lies about two seconds beyond max(), so doubling first and comparing afterwards
  // would overflow a signed count. The expected result is the cap itself.
  EXPECT_EQ(nextPause(huge, Clock::duration::max()), Clock::duration::max());
}

TEST_F(TunnelTest, PausesDoubleToTheCapAndAreNeverReset) {
  // Each connection is ended by the cloud at once, and every other dial fails: the pause
  // keeps growing whether the previous attempt connected or not.
  std::vector<FakeDialer::Outcome> script;
  // Gives six outcomes: connect, refuse, connect, refuse, connect, refuse. Each is followed by one
  // pause, which makes the six values checked at the end.
  for (int i = 0; i < 3; ++i) {
    script.push_back({});
    script.push_back({false, {Error::New("refused"), 0}, false});
  }
  dialer.Script(script);
  // Needs its own thread because Conn(i) blocks until the tunnel has dialed that far. Break only
  // queues the failure, so it works even if the tunnel has not begun to read.
  std::thread breaker([&] {
    for (size_t i = 0; i < 3; ++i) {
      if (auto c = dialer.Conn(i)) c->Break();
    }
  });
  Options o = BaseOptions();
  o.ReconnectMin = 1ms;
  o.ReconnectMax = 8ms;
  Start(std::move(o));
  breaker.join();
  // The seventh dial finds the script used up and succeeds, and nobody breaks that connection, so
  // the loop settles after the sixth pause.
  ASSERT_TRUE(logs.Wait("info  переподключение", 6)) << logs.Dump();
  std::vector<std::string> after;
  for (const auto& l : logs.Lines()) {
    if (auto p = l.find("переподключение  after="); p != std::string::npos && after.size() < 6) {
      after.push_back(l.substr(p + std::string("переподключение  after=").size()));
    }
  }
  // A reset after a successful connection would show up as a second "1ms" in the third place,
  // where 4ms is expected.
  EXPECT_EQ(after, (std::vector<std::string>{"1ms", "2ms", "4ms", "8ms", "8ms", "8ms"}));
}

TEST_F(TunnelTest, FirstPauseAboveTheCapThenTheCap) {
  dialer.FailAll({Error::New("refused"), 0});
  Options o = BaseOptions();
  // The minimum is above the maximum on purpose: 5ms is used once as it stands, then doubling
  // gives 10ms, which is cut to 2ms.
  o.ReconnectMin = 5ms;
  o.ReconnectMax = 2ms;
  Start(std::move(o));
  ASSERT_TRUE(logs.Wait("info  переподключение", 3));
  auto lines = logs.Lines();
  std::vector<std::string> after;
  for (const auto& l : lines) {
    // Dials go on failing while the log is read, so more than three lines may be there; the first
    // three are enough.
    if (l.find("переподключение") != std::string::npos && after.size() < 3) after.push_back(l.substr(l.find("after=")));
  }
  EXPECT_EQ(after, (std::vector<std::string>{"after=5ms", "after=2ms", "after=2ms"}));
}

// ---- shutdown ----

TEST_F(TunnelTest, ShutdownWhileConnectedClosesAndReturnsWithoutReconnecting) {
  Start(BaseOptions());
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  // Without this wait the cancel could arrive before the session is established, and a different
  // path would be tested.
  ASSERT_TRUE(logs.Wait("туннель установлен"));
  EXPECT_LT(Stop(), 1s);
  EXPECT_TRUE(conn->Closed());
  // The cloud did not break this connection. The error is what FakeConn returns from Read after a
  // local Close, so the tunnel's own shutdown ended the session.
  EXPECT_EQ(logs.Count("warn  сессия туннеля завершена  err=read: use of closed network connection"), 1) << logs.Dump();
  EXPECT_EQ(logs.Count("переподключение"), 0) << logs.Dump();
  EXPECT_TRUE(selector->Exhausted({{kURL, "", 1}}));
  // "not connected" instead of the fake's closed-connection error shows that the tunnel no longer
  // holds the old connection once Run has returned.
  EXPECT_EQ(tunnel->Write(protocol::Ping{}).error().Message(), "not connected");
}

TEST_F(TunnelTest, ShutdownWhileDialingReturnsPromptly) {
  // The third field makes the dial block until its context is canceled and then return the
  // context's error. The dial is recorded before it blocks, so WaitDials below returns while it is
  // still in progress.
  dialer.Script({{true, {}, true}});
  Start(BaseOptions());
  ASSERT_TRUE(dialer.WaitDials(1));
  EXPECT_LT(Stop(), 1s);
  EXPECT_EQ(logs.Count("err=dial " + kURL + ": context canceled"), 1) << logs.Dump();
  EXPECT_EQ(logs.Count("переподключение"), 0);
}

TEST_F(TunnelTest, ShutdownWhilePausingReturnsPromptly) {
  dialer.FailAll({Error::New("refused"), 0});
  Options o = BaseOptions();
  // Nothing but the cancel can end an hour's pause within the second allowed below. The first
  // pause is not capped, so the small ReconnectMax of BaseOptions does not shorten it.
  o.ReconnectMin = 1h;
  Start(std::move(o));
  ASSERT_TRUE(logs.Wait("info  переподключение  after=1h0m0s"));
  EXPECT_LT(Stop(), 1s);
  EXPECT_EQ(dialer.Dials().size(), 1u);
}

// ---- frames from the cloud ----

RPCResult Echo(const Ctx&, const RPCRequest& r) {
  // Type and ID are left unset here, since the tunnel fills them in from the request.
  RPCResult res;
  res.Reply.Status = 200;
  res.Reply.BodyB64 = r.BodyB64;
  return res;
}

TEST_F(TunnelTest, BadAndUnexpectedFramesAreLoggedAndTheConnectionKept) {
  struct Case {
    std::string payload;
    std::string line;  // "" for no line at all
  } cases[] = {
      {"not json at all", "warn  некорректный фрейм  err=invalid JSON"},
      {R"({"no_type":1})", "warn  некорректный фрейм  err=frame has no string \"type\""},
      {R"({"type":"pong"})", ""},
      {R"({"type":"ping"})", "warn  неожиданный тип фрейма  type=ping"},
      {R"({"type":"error","code":"x","message":"y"})", "warn  неожиданный тип фрейма  type=error"},
      {R"({"type":"teleport"})", "warn  неожиданный тип фрейма  type=teleport"},
      {R"({"type":"doc_ack","docs":"WayBill"})", "warn  ошибка разбора doc_ack  err=cannot decode string"},
      {R"({"type":"rpc","id":5,"method":"GET","path":"/"})", "warn  ошибка разбора RPC  err=cannot decode number"},
  };
  std::vector<protocol::DocAckFrame> acks;
  Options o = BaseOptions();
  o.OnRPC = Echo;
  o.OnDocAck = [&](const protocol::DocAckFrame& a) { acks.push_back(a); };
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  // Keeps the line about the established tunnel from being counted as fresh output of the first
  // case.
  ASSERT_TRUE(logs.Wait("туннель установлен"));
  for (const auto& c : cases) {
    size_t before = logs.Lines().size();
    size_t answers = conn->Written().size();
    conn->Send(c.payload);
    // An rpc after each frame shows the loop went on; its answer is the marker.
    conn->Send(R"({"type":"rpc","id":"probe","method":"GET","path":"/"})");
    // Frames are read in order, so by the time the probe is answered the frame before it has been
    // dealt with and its log line, if it has one, is captured.
    ASSERT_TRUE(conn->WaitWritten(answers + 1)) << c.payload;
    auto lines = logs.Lines();
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(before), lines.end());
    if (c.line.empty()) {
      EXPECT_TRUE(fresh.empty()) << c.payload << "\n" << logs.Dump();
    } else {
      ASSERT_EQ(fresh.size(), 1u) << c.payload << "\n" << logs.Dump();
      // A prefix match: rfind with position 0 can only match at the start, and the text after the
      // expected part is left open.
      EXPECT_EQ(fresh[0].rfind(c.line, 0), 0u) << fresh[0];
    }
  }
  EXPECT_TRUE(acks.empty());
  EXPECT_EQ(dialer.Dials().size(), 1u);
  EXPECT_FALSE(conn->Closed());
}

TEST_F(TunnelTest, DocAcksReachTheHandlerInOrderOnTheReader) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> third;
  Options o = BaseOptions();
  o.OnDocAck = [&](const protocol::DocAckFrame& a) {
    std::lock_guard lk(mu);
    // Builds one string per frame: the number of docs, then type:id for each, with "!" when
    // delete_from_utm is set. The first frame gives "2 A:1! B:2"; a missing flag counts as false,
    // and null docs give "0" rather than a parse error.
    std::string s = std::to_string(a.Docs.size());
    for (const auto& d : a.Docs) s += " " + d.DocType + ":" + d.DocID + (d.DeleteFromUTM ? "!" : "");
    seen.push_back(s);
    // Equality matters: setting the promise a second time would throw.
    if (seen.size() == 3) third.set_value();
  };
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  conn->Send(R"({"type":"doc_ack","docs":[{"doc_type":"A","doc_id":"1","delete_from_utm":true},{"doc_type":"B","doc_id":"2"}]})");
  conn->Send(R"({"type":"doc_ack","docs":null})");
  conn->Send(R"({"type":"doc_ack","docs":[{"doc_type":"C","doc_id":"3"}]})");
  ASSERT_EQ(third.get_future().wait_for(kWait), std::future_status::ready);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"2 A:1! B:2", "0", "1 C:3"}));
}

TEST_F(TunnelTest, DocAckWithoutHandlerIsIgnored) {
  Start(BaseOptions());
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  conn->Send(R"({"type":"doc_ack","docs":"not even a list"})");
  conn->Send(R"({"type":"teleport"})");
  // The unknown type serves as a marker. It is read after the malformed doc_ack, so once its line
  // appears, the absence of a doc_ack warning is a real result: without a handler the docs are not
  // even parsed.
  ASSERT_TRUE(logs.Wait("неожиданный тип фрейма"));
  EXPECT_EQ(logs.Count("doc_ack"), 0);
}

// ---- RPC ----

TEST_F(TunnelTest, AnswersLeaveInCompletionOrderWithTheRequestID) {
  Gate gate;
  Options o = BaseOptions();
  o.OnRPC = [&](const Ctx& c, const RPCRequest& r) { return gate.Handle(c, r); };
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  // This request occupies a worker until the gate opens, so the two after it can be answered first
  // only if the default options allow more than one worker.
  conn->Send(Rpc("slow", "/wait/slow"));
  conn->Send(Rpc("fast", "/now"));
  conn->Send(Rpc("err", "/fail"));
  ASSERT_TRUE(conn->WaitWritten(2));
  gate.Open("/wait/slow");
  ASSERT_TRUE(conn->WaitWritten(3));
  auto w = conn->Written();
  std::sort(w.begin(), w.begin() + 2);  // the two quick answers may come in either order
  // After sorting, the error frame comes first because its type, "error", sorts before
  // "rpc_reply".
  EXPECT_EQ(w[0], R"({"type":"error","id":"err","code":"utm_unreachable","message":""})");
  // The gate returned the type "bogus" and the id "wrong-id"; neither may reach the cloud.
  EXPECT_EQ(w[1], R"({"type":"rpc_reply","id":"fast","status":200})");
  EXPECT_EQ(w[2], R"({"type":"rpc_reply","id":"slow","status":200})");
  EXPECT_EQ(logs.Count("warn"), 0) << logs.Dump();
}

TEST_F(TunnelTest, AnswerGoesOutOnTheConnectionCurrentWhenReady) {
  Gate gate;
  Options o = BaseOptions();
  o.OnRPC = [&](const Ctx& c, const RPCRequest& r) { return gate.Handle(c, r); };
  Start(std::move(o));
  auto first = dialer.Conn(0);
  ASSERT_TRUE(first);
  first->Send(Rpc("r1", "/wait/1"));
  // Queued behind the request, so the tunnel reads r1 before it loses the connection.
  first->Break();
  auto second = dialer.Conn(1);
  ASSERT_TRUE(second);
  // The second connection may exist before the tunnel can write to it. Opening the gate earlier
  // could lose the answer as "not connected".
  ASSERT_TRUE(logs.Wait("туннель установлен", 2));
  gate.Open("/wait/1");
  ASSERT_TRUE(second->WaitWritten(1));
  EXPECT_EQ(second->Written()[0], R"({"type":"rpc_reply","id":"r1","status":200})");
  EXPECT_TRUE(first->Written().empty());
}

TEST_F(TunnelTest, AnswerWithoutConnectionIsLostWithAWarning) {
  Gate gate;
  Options o = BaseOptions();
  o.OnRPC = [&](const Ctx& c, const RPCRequest& r) { return gate.Handle(c, r); };
  Start(std::move(o));
  auto first = dialer.Conn(0);
  ASSERT_TRUE(first);
  first->Send(Rpc("r1", "/wait/1"));
  // Must come before Break; otherwise the redial could succeed and the answer would find a
  // connection.
  dialer.FailAll({Error::New("refused"), 0});
  first->Break();
  // A failed dial proves that the old connection is gone and no new one has taken its place.
  ASSERT_TRUE(logs.Wait("err=dial"));
  gate.Open("/wait/1");
  ASSERT_TRUE(logs.Wait("warn  не удалось отправить ответ RPC  id=r1 err=not connected")) << logs.Dump();
}

TEST_F(TunnelTest, LostErrorFrameIsNotLogged) {
  Options o = BaseOptions();
  std::promise<void> started, done;
  o.OnRPC = [&](const Ctx& c, const RPCRequest& r) {
    started.set_value();
    // The stop cancels this context and ends the wait early. The 10s is a fallback that would make
    // the check on Stop below fail.
    c->WaitFor(10s);  // until the stop
    RPCResult res;
    res.Err = protocol::Error{"error", r.ID, "utm_unreachable", "stopped"};
    done.set_value();
    return res;
  };
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  conn->Send(Rpc("x", "/"));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_LT(Stop(), 1s);
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  // Unlike the lost reply in the test before, a lost error frame leaves no warning.
  EXPECT_EQ(logs.Count("не удалось отправить ответ RPC"), 0);
}

TEST_F(TunnelTest, RPCTaskOutlivesTheTunnel) {
  // The handler gets a shared_future by value because std::function needs a copyable callable,
  // which a plain future would prevent.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  Options o = BaseOptions();
  // Run waits this long for running requests and then returns without them, so Stop stays short
  // although the handler is still blocked.
  o.RPCDrainWait = 10ms;
  std::promise<void> started;
  o.OnRPC = [released, &started](const Ctx&, const RPCRequest&) {
    started.set_value();
    released.wait();  // ignores the stop on purpose
    return RPCResult{};
  };
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  conn->Send(Rpc("late", "/"));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_LT(Stop(), 1s);
  // Destroys the tunnel while its task is still running. The task must therefore own what it uses
  // afterwards, including the logger that reports the lost answer below.
  tunnel.reset();
  release->set_value();
  EXPECT_TRUE(logs.Wait("warn  не удалось отправить ответ RPC  id=late err=not connected"));
}

// ---- writing ----

TEST_F(TunnelTest, WriteNeedsAConnection) {
  Tunnel t(BaseOptions());
  auto r = t.Write(protocol::Ping{});
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(), "not connected");
  // Callers can test for this error by identity instead of comparing its text.
  EXPECT_TRUE(Is(r.error(), ErrNotConnected));
}

TEST_F(TunnelTest, OnConnectRunsOnceTheConnectionCanCarryFrames) {
  Options o = BaseOptions();
  std::atomic<int> connects{0};
  // Writing from inside the callback requires the connection to be in place already, and the
  // tunnel must not hold a lock here that Write also takes.
  o.OnConnect = [&] {
    protocol::DocPushFrame d;
    d.DocType = "T";
    d.DocID = std::to_string(++connects);
    EXPECT_FALSE(tunnel->Write(d).has_error());
  };
  Start(std::move(o));
  auto first = dialer.Conn(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitWritten(1));
  EXPECT_NE(first->Written()[0].find(R"("doc_id":"1")"), std::string::npos);
  first->Break();
  auto second = dialer.Conn(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->WaitWritten(1));
  EXPECT_NE(second->Written()[0].find(R"("doc_id":"2")"), std::string::npos);
}

TEST_F(TunnelTest, SetSessionTokenReconnectsWithTheNewToken) {
  Start(BaseOptions());
  auto first = dialer.Conn(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(logs.Wait("туннель установлен"));
  // Set before the token, because the token change ends the connection and the redial follows
  // after about 1ms.
  tunnel->SetPool({{"ws://other.example/x", "", 1}});  // used by the next attempt
  tunnel->SetSessionToken("tok-2");
  EXPECT_TRUE(first->WaitClosed());
  ASSERT_TRUE(dialer.WaitDials(2));
  auto dials = dialer.Dials();
  EXPECT_EQ(dials[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(dials[1].Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(dials[1].url, "ws://other.example/ws/egais");
  EXPECT_TRUE(logs.Wait("warn  сессия туннеля завершена  err=read: use of closed network connection"));
  EXPECT_TRUE(logs.Wait("info  переподключение  after=1ms"));
  // The entry of the old pool is reported as exhausted although the tunnel itself ended that
  // session.
  EXPECT_TRUE(selector->Exhausted({{kURL, "", 1}}));
}

TEST_F(TunnelTest, TokenReplacedDuringTheDialStillBringsAReconnect) {
  FakeDialer::Outcome slow;
  // Runs inside the dial, after the request with tok-1 has been recorded. There is no connection
  // to close yet, so the tunnel has to notice the change once the dial returns. It must not hold
  // its lock while dialing, or this call would hang.
  slow.during = [this] { tunnel->SetSessionToken("tok-2"); };
  dialer.Script({slow});
  Start(BaseOptions());
  auto first = dialer.Conn(0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->WaitClosed());
  ASSERT_TRUE(dialer.WaitDials(2));
  EXPECT_EQ(dialer.Dials()[1].Header("Authorization"), "Bearer tok-2");
}

// ---- heartbeat ----

TEST_F(TunnelTest, PingsFollowTheHeartbeatWithTheBuiltHealth) {
  Options o = BaseOptions();
  o.HeartbeatEvery = 30ms;
  std::atomic<int> built{0};
  o.BuildHealth = [&] {
    protocol::HealthSnapshot h;
    h.AgentVersion = "0.6.0";
    // Counts the snapshots, so the number in a ping tells whether health was built anew for it: 1
    // in the first, 3 in the third.
    h.OptOutQueueDepth = ++built;
    return h;
  };
  Clock::time_point connectedAt;
  o.OnConnect = [&] { connectedAt = Clock::now(); };
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WaitWritten(1));
  auto firstPing = Clock::now();
  // Fails if a ping goes out right on connecting; the first one is due after a full period.
  EXPECT_GE(firstPing - connectedAt, 30ms);
  ASSERT_TRUE(conn->WaitWritten(3));
  auto w = conn->Written();
  EXPECT_EQ(w[0], R"({"type":"ping","health":{"agent_version":"0.6.0","utm_reachable":false,"opt_out_queue_depth":1}})");
  EXPECT_NE(w[2].find(R"("opt_out_queue_depth":3)"), std::string::npos);
}

TEST_F(TunnelTest, NoPingOnAConnectionShorterThanThePeriod) {
  Options o = BaseOptions();
  o.HeartbeatEvery = 300ms;
  // Keeps a second connection from being dialed while the test waits.
  o.ReconnectMin = 1h;
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(50ms);
  conn->Break();
  ASSERT_TRUE(logs.Wait("переподключение"));
  // Together with the 50ms before the break this passes the 300ms mark, when a heartbeat left
  // running from the ended connection would have fired.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(conn->Written().empty());
}

// A connection that cannot carry a ping is ended, so that the loop dials again.
TEST_F(TunnelTest, FailedPingEndsTheConnection) {
  Options o = BaseOptions();
  o.HeartbeatEvery = 10ms;
  int disconnects = 0;
  o.OnDisconnect = [&] { ++disconnects; };
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  // Lets one ping through first, so that the failure hits a heartbeat that was working.
  ASSERT_TRUE(conn->WaitWritten(1));
  conn->FailWrites(true);
  ASSERT_TRUE(logs.Wait("warn  не удалось отправить heartbeat  err=broken pipe"));
  // The test never breaks this connection, so the close must come from the tunnel.
  EXPECT_TRUE(conn->WaitClosed());
  ASSERT_TRUE(dialer.Conn(1)) << logs.Dump();
  // The next FakeConn starts with working writes, so its pings succeed and add no second warning.
  EXPECT_EQ(logs.Count("не удалось отправить heartbeat"), 1);
  EXPECT_TRUE(logs.Wait("переподключение"));
  EXPECT_EQ(disconnects, 1);
}

// A cloud that stops reading holds a write only until the connection's deadline ends it; the
// tunnel's lock is not held meanwhile, so another writer gets "not connected" or its own answer
// at once rather than waiting behind the stuck write.
TEST_F(TunnelTest, AStuckWriteHoldsNoLockOfTheTunnel) {
  Options o = BaseOptions();
  Start(std::move(o));
  auto conn = dialer.Conn(0);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(logs.Wait("туннель установлен"));
  conn->StallWrites(true);
  std::thread stuck([&] { (void)tunnel->Write(protocol::Ping{}); });
  // Gives the other thread time to get into the blocked write before the lock is tried.
  std::this_thread::sleep_for(20ms);
  // SetSessionToken takes the tunnel's lock: it must not wait for the stuck write.
  auto t0 = Clock::now();
  tunnel->SetSessionToken("tok-2");
  EXPECT_LT(Clock::now() - t0, 500ms);
  stuck.join();  // the close ends the stuck write
  ASSERT_TRUE(dialer.Conn(1));
}

// ---- probe and URL helpers ----

TEST(NormalizeEgaisPath, KeepsSchemeHostPortQuery) {
  struct Case {
    // Input that has no scheme and host, or does not parse as a URL, comes back unchanged.
    // Otherwise only the path is replaced: user info, fragment and even a bare "?" survive.
    std::string in, out;
  } cases[] = {
      {"wss://cloud.example:8443/a/b?x=1", "wss://cloud.example:8443/ws/egais?x=1"},
      {"ws://cloud.example", "ws://cloud.example/ws/egais"},
      {"wss://user:pw@[::1]:9/p#frag", "wss://user:pw@[::1]:9/ws/egais#frag"},
      {"wss://h/?", "wss://h/ws/egais?"},
      {"cloud.example/ws", "cloud.example/ws"},
      {"localhost:8080", "localhost:8080"},
      {"", ""},
      {"wss://bad host/x", "wss://bad host/x"},
      {"wss://h:port/x", "wss://h:port/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeEgaisPath(c.in), c.out) << c.in;
}

TEST(Probe, ReportsSuccessOrTheStatusAndText) {
  FakeDialer d;
  d.Script({{}, {false, {Error::New("websocket: bad handshake"), 403}, false}});
  auto ok = Probe(Context::Background(), "wss://x/ws/egais", "t0", 2s, d.Dialer());
  EXPECT_TRUE(ok.ok);
  // A successful probe reports 0, not an HTTP status.
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.errText, "");
  auto conn = d.Conn(0);
  ASSERT_TRUE(conn);
  // Checked without waiting: the probe must have closed its connection by the time it returns.
  EXPECT_TRUE(conn->Closed());
  auto bad = Probe(Context::Background(), "wss://x/ws/egais", "t0", 2s, d.Dialer());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.errText, "websocket: bad handshake");
  auto dials = d.Dials();
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[0].Header("Authorization"), "Bearer t0");
  // A probe carries the token but no connection ID, and the caller's timeout becomes the handshake
  // timeout.
  EXPECT_EQ(dials[0].Header("X-Connection-Id"), "<absent>");
  EXPECT_EQ(dials[0].handshakeTimeout, 2s);
}

}  // namespace
}  // namespace vorta::transport
