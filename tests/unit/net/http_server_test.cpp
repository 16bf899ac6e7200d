/*
 * Starts a real HttpServer on a loopback port and talks to it through RawClient, so that the tests
 * decide which bytes are sent and when. The fixture's route() sees a request's head and chooses
 * between an immediate answer, a handler on the I/O thread and a handler on a worker. The Gate
 * shared by the test and the /block handler holds a request in progress: a test waits until the
 * handler has entered, does what it wants to observe, then releases it or lets the request's
 * context end.
 */
#include "net/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/raw_client.h"

namespace vorta::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorta::testhttp::RawClient;

// A handler that waits until the test releases it or its request's context ends.
struct Gate {
  // Guards open and entered. The cancelled count is atomic instead, because tests read it without
  // the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  std::atomic<int> cancelled{0};

  void wait(const Ctx& ctx) {
    // The callback takes mu so that its notification cannot fall between the waiter's check of the
    // predicate and its sleep, where it would be lost. Registration comes before the lock below,
    // and lk, declared later, unlocks before reg is destroyed.
    auto reg = ctx->OnCancel([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    ++entered;
    // Wakes waitEntered, which sleeps on the same condition variable as the handlers; with both
    // kinds of waiter on it, notify_one could wake the wrong one.
    cv.notify_all();
    cv.wait(lk, [&] { return open || ctx->Done(); });
    // An ended context counts as cancelled even if the gate was opened as well.
    if (ctx->Done()) ++cancelled;
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Returns false if fewer than n handlers arrived within the limit. The entered count never goes
  // down, so n is a total for the test and not the number waiting now.
  bool waitEntered(int n, Clock::duration limit = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return entered >= n; });
  }
};

ServerResponse text(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions opts = {}) {
    opts.addr = "127.0.0.1:0";
    auto s = HttpServer::Start(std::move(opts), [this](const ServerRequest& head) { return route(head); });
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    port_ = std::stoi(server_->LocalAddr().substr(server_->LocalAddr().rfind(':') + 1));
  }

  Dispatch route(const ServerRequest& head) {
    if (head.path == "/fast") {
      return Dispatch::Run([](const ServerRequest&, ServerResponse& w) { w = text(200, "fast"); },
                           Dispatch::Where::IOThread);
    }
    if (head.path == "/echo") {
      return Dispatch::Run(
          [](const ServerRequest& r, ServerResponse& w) {
            // The handler runs even when the body went over the limit; the flag is how it learns
            // of that.
            w = text(200, r.bodyTooLarge ? "too large" : "got " + std::to_string(r.body.size()));
          },
          Dispatch::Where::Worker);
    }
    if (head.path == "/block") {
      // Has to be on a worker: waiting at the gate on an I/O thread would stop that thread from
      // serving its other connections.
      return Dispatch::Run(
          [this](const ServerRequest& r, ServerResponse& w) {
            gate_.wait(r.ctx);
            w = text(200, "released");
          },
          Dispatch::Where::Worker);
    }
    if (head.path == "/refuse") return Dispatch::Answer(text(401, "no"));
    return Dispatch::Answer(text(404, "none"));
  }

  std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  Gate gate_;
};

TEST_F(HttpServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.Send(get("/fast")));
  auto first = c.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(*first, HasSubstr("\r\n\r\nfast"));

  // Three requests leave in one write. The second needs a worker while the third can be answered
  // from its head alone, so the order of the answers shows that the server holds a quick one back
  // behind a slower one.
  ASSERT_TRUE(c.Send(get("/fast") + "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + get("/nothing")));
  auto a = c.ReadResponse(), b = c.ReadResponse(), d = c.ReadResponse();
  ASSERT_TRUE(a && b && d);
  EXPECT_THAT(*a, HasSubstr("fast"));
  EXPECT_THAT(*b, HasSubstr("got 3"));
  EXPECT_THAT(*d, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(server_->Connections(), 1u);
}

TEST_F(HttpServerTest, RefusalIsSentWithoutWaitingForTheBodyAndEndsTheConnection) {
  start();
  RawClient c(port_);
  // Announces 100000 bytes and sends 7. With the rest of the body unread, the server could not
  // tell where a next request begins, hence the expected close.
  ASSERT_TRUE(c.Send("POST /refuse HTTP/1.1\r\nContent-Length: 100000\r\n\r\npartial"));
  auto r = c.ReadResponse(2000ms);
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(*r, HasSubstr("Connection: close"));
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

TEST_F(HttpServerTest, BodiesOverTheLimitAreNotReadWhole) {
  HttpServerOptions opts;
  opts.bodyLimit = 1000;
  start(opts);
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  };
  // With a limit of 1000, exactly 1000 bytes still pass. The second case sends just 100 of its
  // 2000000 bytes, so an answer proves the server did not wait for them. In the third the chunk
  // size 400 is hexadecimal, 1024 bytes.
  const Case cases[] = {
      {"at the limit", "POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'), "got 1000"},
      {"announced length over the limit",
       "POST /echo HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(100, 'x'), "too large"},
      {"chunked over the limit",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') + "\r\n0\r\n\r\n",
       "too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_THAT(*r, HasSubstr(tc.want));
  }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start();
  RawClient c(port_);
  // Sends the head alone; a server that waited for the two body bytes first would leave both sides
  // waiting.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.ReadResponse(2000ms);
  ASSERT_TRUE(cont);
  EXPECT_THAT(*cont, StartsWith("HTTP/1.1 100 Continue"));
  ASSERT_TRUE(c.Send("ok"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, HasSubstr("got 2"));
}

TEST_F(HttpServerTest, MalformedAndOversizedHeadsAreRefused) {
  HttpServerOptions opts;
  opts.headerLimit = 1024;
  start(opts);
  RawClient bad(port_);
  ASSERT_TRUE(bad.Send("NOT A REQUEST\r\n\r\n"));
  auto r = bad.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, StartsWith("HTTP/1.1 400"));

  RawClient big(port_);
  // The value alone is 2048 bytes, twice the header limit, so the head is refused for its size
  // though its syntax is valid.
  ASSERT_TRUE(big.Send("GET /fast HTTP/1.1\r\nX-Long: " + std::string(2048, 'a') + "\r\n\r\n"));
  r = big.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, StartsWith("HTTP/1.1 431"));
}

TEST_F(HttpServerTest, SlowHeadIsCutAtTheHeaderTimeoutWhileOthersAreServed) {
  HttpServerOptions opts;
  opts.readHeaderTimeout = 400ms;
  start(opts);
  RawClient slow(port_);
  const auto t0 = Clock::now();
  std::atomic<bool> stop{false};
  // One byte every 40ms keeps the connection active. A timeout restarted by each byte would not
  // fire at 400ms, so the close shows that the limit covers the whole head.
  std::thread dripper([&] {
    for (char ch : std::string("GET /fast HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")) {
      if (stop || !slow.Send(std::string(1, ch))) return;
      std::this_thread::sleep_for(40ms);
    }
  });
  RawClient quick(port_);
  ASSERT_TRUE(quick.Send(get("/fast")));
  EXPECT_TRUE(quick.ReadResponse(1000ms));
  EXPECT_TRUE(slow.ClosedWithin(3000ms));
  const auto took = Clock::now() - t0;
  stop = true;
  dripper.join();
  // The lower bound is under 400ms because t0 is taken after the connection was opened, when the
  // server's own timer may already be running.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2500ms);
}

TEST_F(HttpServerTest, SilentConnectionsAreClosedAtTheirTimeouts) {
  HttpServerOptions opts;
  opts.readHeaderTimeout = 200ms;
  opts.idleTimeout = 400ms;
  start(opts);
  RawClient silent(port_);
  auto t0 = Clock::now();
  EXPECT_TRUE(silent.ClosedWithin(3000ms)) << "a new connection must send its head in time";
  EXPECT_GE(Clock::now() - t0, 150ms);

  RawClient kept(port_);
  ASSERT_TRUE(kept.Send(get("/fast")));
  ASSERT_TRUE(kept.ReadResponse());
  t0 = Clock::now();
  EXPECT_TRUE(kept.ClosedWithin(3000ms)) << "a kept-alive one may idle longer";
  // Staying open for 350ms exceeds the 200ms header timeout, which shows that the idle timeout
  // took over after the first answer.
  EXPECT_GE(Clock::now() - t0, 350ms);
}

TEST_F(HttpServerTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  HttpServerOptions opts;
  opts.maxConnections = 3;
  start(opts);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawClient>(port_));
  while (server_->Connections() < 3) std::this_thread::sleep_for(5ms);

  // The wait above makes sure the server has counted all three, so this connection is the one that
  // goes over the cap.
  RawClient fresh(port_);
  ASSERT_TRUE(fresh.Send(get("/fast")));
  EXPECT_TRUE(fresh.ReadResponse(2000ms));
  EXPECT_TRUE(idle[0]->ClosedWithin(2000ms)) << "the oldest idle connection is closed";
  EXPECT_FALSE(idle[2]->ClosedWithin(100ms));
}

TEST_F(HttpServerTest, AtTheCapWithEveryConnectionBusyANewOneIsRefused) {
  HttpServerOptions opts;
  opts.maxConnections = 2;
  start(opts);
  RawClient a(port_), b(port_);
  ASSERT_TRUE(a.Send(get("/block")));
  ASSERT_TRUE(b.Send(get("/block")));
  // Both handlers must be inside the gate before c connects; otherwise a connection could still be
  // idle and be closed to make room.
  ASSERT_TRUE(gate_.waitEntered(2));
  RawClient c(port_);
  EXPECT_TRUE(c.ClosedWithin(2000ms));
  EXPECT_EQ(c.Received(), "");
  gate_.release();
  EXPECT_TRUE(a.ReadResponse());
  EXPECT_TRUE(b.ReadResponse());
}

TEST_F(HttpServerTest, BlockedWorkersDoNotHoldUpQuickRoutes) {
  HttpServerOptions opts;
  opts.workers = 2;
  opts.ioThreads = 1;
  start(opts);
  RawClient a(port_), b(port_), c(port_);
  ASSERT_TRUE(a.Send(get("/block")));
  ASSERT_TRUE(b.Send(get("/block")));
  ASSERT_TRUE(gate_.waitEntered(2));
  // Both workers are held at the gate, so this answer can come only from the single I/O thread,
  // where /fast runs.
  ASSERT_TRUE(c.Send(get("/fast")));
  EXPECT_TRUE(c.ReadResponse(1000ms));
  gate_.release();
  EXPECT_TRUE(a.ReadResponse());
}

TEST_F(HttpServerTest, ClientThatGoesAwayEndsItsRequestContext) {
  start();
  {
    RawClient c(port_);
    ASSERT_TRUE(c.Send(get("/block")));
    ASSERT_TRUE(gate_.waitEntered(1));
  }
  // The count rises on a worker thread some time after the client's socket closes, so it is polled
  // for up to 2 seconds.
  for (int i = 0; i < 200 && gate_.cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gate_.cancelled, 1);
}

TEST_F(HttpServerTest, HandlerPastTheWriteTimeoutGetsNoAnswerAndItsContextEnds) {
  HttpServerOptions opts;
  opts.writeTimeout = 300ms;
  start(opts);
  RawClient c(port_);
  ASSERT_TRUE(c.Send(get("/block")));
  // The gate is never released here, so the end of the context is the handler's one way out.
  EXPECT_TRUE(c.ClosedWithin(3000ms));
  EXPECT_EQ(c.Received(), "");
  for (int i = 0; i < 200 && gate_.cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gate_.cancelled, 1);
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndLetsRequestsFinish) {
  start();
  RawClient idle(port_), busy(port_);
  ASSERT_TRUE(busy.Send(get("/block")));
  ASSERT_TRUE(gate_.waitEntered(1));
  // Shutdown blocks this thread, so the gate is opened from another one, 200ms into a grace of 5
  // seconds.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    gate_.release();
  });
  server_->Shutdown(5s);
  releaser.join();
  auto r = busy.ReadResponse(1000ms);
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, HasSubstr("released"));
  EXPECT_THAT(*r, HasSubstr("Connection: close"));
  EXPECT_TRUE(idle.ClosedWithin(1000ms));
  EXPECT_EQ(gate_.cancelled, 0);
}

TEST_F(HttpServerTest, ShutdownEndsRequestsThatOutlastTheGrace) {
  start();
  RawClient busy(port_);
  ASSERT_TRUE(busy.Send(get("/block")));
  ASSERT_TRUE(gate_.waitEntered(1));
  const auto t0 = Clock::now();
  server_->Shutdown(300ms);
  EXPECT_LT(Clock::now() - t0, 3s);
  // Read without polling: by the time Shutdown returns, the handler must already have seen its
  // context end.
  EXPECT_EQ(gate_.cancelled, 1);
  EXPECT_TRUE(busy.ClosedWithin(1000ms));
}

TEST_F(HttpServerTest, AddressInUseIsReported) {
  start();
  HttpServerOptions opts;
  // Calls HttpServer::Start directly, since start() would overwrite this address with port 0 and
  // nothing would collide.
  opts.addr = server_->LocalAddr();
  auto second = HttpServer::Start(opts, [](const ServerRequest&) { return Dispatch::Answer({}); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen tcp " + opts.addr + ": bind: address already in use");
}

}  // namespace
}  // namespace vorta::net
