// Both listeners on real sockets: what a till meets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/raw_client.h"
#include "localapi/cert.h"
#include "platform/machine_identity.h"
#include "support.h"

namespace vorta::localapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeOnline;
using testing::LogCapture;

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// The fingerprint is computed from the certificate the server presented in the handshake, so it
// can be compared with the one EnsureCert reported.
struct TLSAnswer {
  std::string body;
  std::string peerFingerprint;
};

// GET over TLS without verifying the chain, as a till that pins the fingerprint instead does.
Result<TLSAnswer> getTLS(int port, const std::string& target, int maxVersion = 0) {
  // The Boost calls used here throw on failure. Turning that into an error result lets a test
  // treat a refused handshake as an expected outcome.
  try {
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    // A non-zero value sets both ends of the range, so the client offers exactly that version;
    // with 0 the library's defaults apply.
    if (maxVersion != 0) {
      // At higher security levels OpenSSL can rule out TLS 1.1 in the client itself. The handshake
      // would then fail without the server having refused anything.
      SSL_CTX_set_security_level(ctx.native_handle(), 0);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), maxVersion);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
    }
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    beast::get_lowest_layer(stream).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.handshake(asio::ssl::stream_base::client);
    // The get1 form returns a reference the caller owns, which is why X509_free follows.
    X509* peer = SSL_get1_peer_certificate(stream.native_handle());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length. The
    // buffer has to be released with OPENSSL_free.
    const int n = i2d_X509(peer, &der);
    std::string fp = certFingerprint(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    X509_free(peer);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return TLSAnswer{res.body(), fp};
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

class ServerListenTest : public ::testing::Test {
 protected:
  ServerListenTest() {
    // The process id and the test name keep test processes that run side by side out of each
    // other's certificate directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("vorta-localapi-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // The listeners must be stopped before the members go. A future from std::async waits in its
  // destructor for its task, so without the cancel the fixture would hang there.
  ~ServerListenTest() override {
    stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts both listeners on free ports; gives their addresses.
  void startBoth(ServerConfig cfg) {
    // The promises are shared because the callback that fulfils them is stored in the server's
    // configuration and outlives this function.
    auto bound = std::make_shared<std::promise<std::string>>();
    auto boundTLS = std::make_shared<std::promise<std::string>>();
    // Port 0 lets the system choose a free port; the real address is known only from onListening.
    cfg.addr = "127.0.0.1:0";
    cfg.logger = logs.logger();
    // The callback gets an address but not which listener it belongs to, so the count of calls
    // decides: the first fulfils the plain promise, the second the TLS one.
    cfg.tuning.onListening = [bound, boundTLS, n = std::make_shared<std::atomic<int>>(0)](const std::string& a) {
      // The plain listener is started first and reports first.
      (*n)++ == 0 ? bound->set_value(a) : boundTLS->set_value(a);
    };
    server_ = std::make_unique<Server>(std::move(cfg));
    auto made = WithCancel(Context::Background());
    const Ctx ctx = made.first;
    cancel_ = made.second;
    // Serve does not return until its context is cancelled, so each listener runs on a thread of
    // its own.
    plainDone_ = std::async(std::launch::async, [this, ctx] { return server_->Serve(ctx); });
    // Waiting here, before ServeTLS is started, is what guarantees the order of reports the
    // callback relies on. Started together, the two addresses could be swapped.
    plainAddr = bound->get_future().get();
    auto cert = EnsureCert(dir_.string(), nullptr);
    ASSERT_TRUE(cert);
    fingerprint = cert->fingerprint;
    tlsDone_ = std::async(std::launch::async,
                          [this, ctx, c = cert->cert] { return server_->ServeTLS(ctx, "127.0.0.1:0", c); });
    tlsAddr = boundTLS->get_future().get();
  }

  void stop() {
    // Runs again from the destructor after a test has called it. The cleared cancel_ marks the
    // work as done, which matters because get() may be called only once on a future.
    if (!cancel_) return;
    cancel_();
    cancel_ = nullptr;
    // Being cancelled is the normal way to stop, so both listeners must report success.
    EXPECT_TRUE(plainDone_.get());
    EXPECT_TRUE(tlsDone_.get());
  }

  // Declared first, so the identity is in place before the other members are built and is released
  // after they are gone.
  platform::ScopedMachineIdentityForTesting here_{"this-computer"};
  std::filesystem::path dir_;
  LogCapture logs;
  std::unique_ptr<Server> server_;
  CancelFn cancel_;
  std::future<Result<void>> plainDone_, tlsDone_;
  std::string plainAddr, tlsAddr, fingerprint;
};

Entitlements egaisOnly() { return Entitlements{"full", {true, true}, {false, false}}; }

TEST_F(ServerListenTest, BothListenersServeTheSameRoutesAndLogTheirStop) {
  startBoth(ServerConfig{.entProv = egaisOnly});
  testhttp::RawClient plain(portOf(plainAddr));
  ASSERT_TRUE(plain.Send("GET /local/v1/entitlements HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = plain.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(*r, HasSubstr(R"({"mode":"full","egais":{"enabled":true,"utmReachable":true},)"));

  auto t = getTLS(portOf(tlsAddr), "/local/v1/entitlements");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_THAT(t->body, HasSubstr(R"("chz":{"enabled":false,"cloudAuth":false})"));
  EXPECT_EQ(t->peerFingerprint, fingerprint);

  // The plain client object is still in scope, so this also checks that stopping does not wait for
  // a client to go away.
  const auto t0 = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(logs.count("localapi: слушатель запущен"), 1);
  EXPECT_EQ(logs.count("localapi: TLS-слушатель запущен"), 1);
  EXPECT_EQ(logs.count("localapi: слушатель остановлен"), 1);
  EXPECT_EQ(logs.count("localapi: TLS-слушатель остановлен"), 1);
  // The start line names the configured address, port 0 included, not the port the system chose.
  // The plain listener starts first, so its line is the first in the log.
  EXPECT_THAT(logs.lines()[0], HasSubstr("addr=127.0.0.1:0 allow_lan=false"));
}

TEST_F(ServerListenTest, TLSBelowVersion1_2IsRefused) {
  startBoth(ServerConfig{.entProv = egaisOnly});
  EXPECT_FALSE(getTLS(portOf(tlsAddr), "/local/v1/entitlements", TLS1_1_VERSION));
  // The counterpart with the same client settings: since 1.2 succeeds, the failure above comes
  // from the version and not from the forced range.
  EXPECT_TRUE(getTLS(portOf(tlsAddr), "/local/v1/entitlements", TLS1_2_VERSION));
}

TEST_F(ServerListenTest, ATillThatHangsUpCancelsItsChecks) {
  auto online = std::make_shared<FakeOnline>();
  online->hang = true;
  auto deps = std::make_shared<MarkingDeps>();
  deps->Codes = online;
  // Far longer than the 2 seconds the test polls for, so a cancel seen in time cannot come from
  // this wait running out.
  deps->OnlineWait = 30s;
  startBoth(ServerConfig{.marking = deps});
  {
    // The client lives only in this block; leaving the block closes its connection, and that is
    // the hang-up under test.
    testhttp::RawClient c(portOf(plainAddr));
    const std::string body = R"({"codes":["abc"]})";
    ASSERT_TRUE(c.Send("POST /local/v1/codes-check HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body));
    // The check must have begun before the client leaves, otherwise there would be nothing to
    // cancel. Waits for up to a second.
    for (int i = 0; i < 200 && online->calls == 0; ++i) std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 200 && !online->sawCancel; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(online->sawCancel);
}

TEST_F(ServerListenTest, APortInUseIsTheListenersError) {
  startBoth(ServerConfig{});
  Server second(ServerConfig{.addr = plainAddr});
  // The context is never cancelled, so Serve can return only because binding failed, and the error
  // names the address it could not take.
  auto r = second.Serve(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "listen tcp " + plainAddr + ": bind: address already in use");
}

}  // namespace
}  // namespace vorta::localapi
