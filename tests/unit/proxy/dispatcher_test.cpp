/*
 * Runs proxy::Dispatcher against a real HTTP server on this machine and a document store in a
 * temporary directory. A request goes through Handle to the scripted UTM, and the result is either
 * a Reply or an Err frame. The store matters after the UTM has answered: a stored copy can take
 * the place of a 404, but not of a 200 or of a failed connection. Several tests also read back the
 * requests the server recorded, to see what was really sent or that nothing was.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "common/test_http_server.h"
#include "docqueue/store.h"
#include "proxy/dispatcher.h"
#include "utm/client.h"

namespace vorta::proxy {
namespace {

namespace fs = std::filesystem;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

// A UTM that answers 404 for documents it no longer holds and 200 for /opt/out/Keep/k1.
Script utmAnswer(const TestRequest& r) {
  // rfind with position 0 is a prefix test, so k1 followed by a query string is answered too.
  if (r.target.rfind("/opt/out/Keep/k1", 0) == 0) {
    return Script::Reply(200, "<live/>", {{"Content-Type", "application/xml"}});
  }
  if (r.target == "/echo") return Script::Reply(201, r.method + ":" + r.body, {{"x-thing", "v"}});
  if (r.target == "/big") return Script::Reply(200, std::string(5000, 'b'));
  return Script::Reply(404, "not found");
}

// Gives each test its own store holding two documents, d1 of type WayBill_v4 and k1 of type Keep,
// and a client pointed at the scripted server. The UTM answers 404 for d1 and 200 for k1, so the
// pair covers both sides of the cache decision.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's directories;
    // the removal below clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("vorta-dispatch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    docqueue::StoreOptions opts;
    opts.sync = false;
    auto s = docqueue::NewStore(dir_.string(), opts);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = *s;
    for (const char* id : {"d1", "k1"}) {
      // The string_view makes this a comparison of text; == on two const char* would compare
      // addresses.
      const char* type = std::string_view(id) == "k1" ? "Keep" : "WayBill_v4";
      // The body goes in already base64-encoded, the same form in which Reply.BodyB64 later hands
      // it out.
      ASSERT_TRUE(store_->Put(type, id, 200, {{"Content-Type", "application/xml"}}, Base64Encode("<cached/>"), "",
                              "2026-12-14T02:20:00Z")
                      .has_value());
    }
    utm_ = std::make_shared<utm::Client>(utm::NewClient(server_.URL()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sends one request with the fixed ID "r1". The body must already be base64, because it goes
  // into BodyB64 unchanged; this is what lets ErrorFrames pass an invalid one.
  protocol::RPCResult call(std::string method, std::string path, std::string service = "utm",
                           std::string body = "", protocol::HeaderMap headers = {}) {
    protocol::RPCRequest req;
    req.ID = "r1";
    req.Service = std::move(service);
    req.Method = std::move(method);
    req.Path = std::move(path);
    req.BodyB64 = std::move(body);
    req.Headers = std::move(headers);
    // A new Dispatcher serves each call, so whatever carries over between calls lives in store_ or
    // server_.
    Dispatcher d(utm_, store_);
    return d.Handle(Context::Background(), req);
  }

  // Constructed with the fixture, before SetUp asks for its URL, and destroyed last because it is
  // declared first.
  TestHttpServer server_{utmAnswer};
  fs::path dir_;
  std::shared_ptr<docqueue::Store> store_;
  std::shared_ptr<utm::Client> utm_;
};

// A stored copy is served when the UTM says 404, the method is exactly "GET" and the path names a
// stored type and id. A query string does not prevent the match, but a trailing slash, an extra
// segment or a lowercase "get" does, and then the UTM's own 404 comes back.
TEST_F(DispatcherTest, CachedCopyServedOnlyForAQualifyingRequest) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    bool fromCache;
  } cases[] = {
      {"GET", "/opt/out/WayBill_v4/d1", 200, true},
      {"GET", "/opt/out/WayBill_v4/d1?refresh=1", 200, true},
      {"GET", "/opt/out/WayBill_v4/d1/", 404, false},
      {"GET", "/opt/out/WayBill_v4/d1/extra", 404, false},
      {"POST", "/opt/out/WayBill_v4/d1", 404, false},
      {"get", "/opt/out/WayBill_v4/d1", 404, false},
      {"GET", "/opt/out/WayBill_v4/unknown", 404, false},
      {"GET", "/opt/out/Keep/k1", 200, false},  // a UTM 200 is never replaced
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path);
    ASSERT_FALSE(r.Err.has_value()) << c.path;
    EXPECT_EQ(r.Reply.ID, "r1");
    EXPECT_EQ(r.Reply.Status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.Reply.Headers.count("X-Served-From-Cache"), c.fromCache ? 1u : 0u) << c.path;
    if (c.fromCache) {
      EXPECT_EQ(r.Reply.BodyB64, Base64Encode("<cached/>"));
      EXPECT_EQ(r.Reply.Headers.at("Content-Type"), "application/xml");
    }
  }
  // k1 has a stored copy as well, so the status alone would not tell the two apart; the body shows
  // that the live answer won.
  EXPECT_EQ(*Base64Decode(call("GET", "/opt/out/Keep/k1").Reply.BodyB64), "<live/>");
}

TEST_F(DispatcherTest, AcknowledgedDocumentIsNotServed) {
  // Once d1 is marked delivered its copy no longer stands in, and the UTM's 404 passes through
  // with its own body.
  ASSERT_TRUE(store_->MarkDelivered("WayBill_v4", "d1").has_value());
  auto r = call("GET", "/opt/out/WayBill_v4/d1");
  EXPECT_EQ(r.Reply.Status, 404);
  EXPECT_EQ(*Base64Decode(r.Reply.BodyB64), "not found");
}

TEST_F(DispatcherTest, PassesMethodBodyAndHeadersAndReturnsTheAnswer) {
  // The empty service name is routed to the UTM, just like "utm". The Host value given here must
  // be replaced by the client's own.
  auto r = call("PUT", "/echo", "", Base64Encode("payload"), {{"X-Req", "1"}, {"Host", "evil.example"}});
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Reply.Status, 201);
  EXPECT_EQ(*Base64Decode(r.Reply.BodyB64), "PUT:payload");
  // The server sent this header as "x-thing", so the lookup also shows that the case of the name
  // does not matter.
  EXPECT_EQ(r.Reply.Headers.at("X-Thing"), "v");
  auto seen = server_.Requests().back();
  EXPECT_EQ(seen.Header("X-Req"), "1");
  EXPECT_NE(seen.Header("Host"), "evil.example");
}

// The cloud's framing headers never reach the UTM: the client frames the request from its body,
// so a body that holds more requests is one body of one request. Other headers pass.
TEST_F(DispatcherTest, FramingHeadersFromTheCloudAreDropped) {
  // With the "content-length: 0" passed below taken at its word, the server would see an empty
  // POST followed by two GETs. The recorded count must therefore grow by exactly one, and the
  // whole text must arrive as the body of that one request.
  const std::string twoMore = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  const size_t before = server_.Requests().size();
  auto r = call("POST", "/echo", "", Base64Encode(twoMore),
                {{"content-length", "0"}, {"Transfer-Encoding", "chunked"}, {"CONNECTION", "close"},
                 {"Keep-Alive", "1"}, {"Upgrade", "h2c"}, {"te", "trailers"}, {"Trailer", "X"}, {"X-Kept", "1"}});
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message;
  ASSERT_EQ(server_.Requests().size(), before + 1);
  const auto seen = server_.Requests().back();
  EXPECT_EQ(seen.target, "/echo");
  EXPECT_EQ(seen.body, twoMore);
  EXPECT_EQ(seen.Header("Content-Length"), std::to_string(twoMore.size()));
  EXPECT_EQ(seen.Header("X-Kept"), "1");
  for (const char* name : {"Transfer-Encoding", "Keep-Alive", "Upgrade", "TE", "Trailer"}) {
    EXPECT_FALSE(seen.Header(name).has_value()) << name;
  }
  // The helper edits the map in place and matches names in any case: "Connection" and "trailer"
  // go, X-A stays.
  protocol::HeaderMap h{{"Connection", "x"}, {"X-A", "1"}, {"trailer", "y"}};
  DropFramingHeaders(h);
  EXPECT_EQ(h, (protocol::HeaderMap{{"X-A", "1"}}));
}

// An answer larger than the limit is not read whole nor passed on.
TEST_F(DispatcherTest, AnAnswerPastTheLimitIsRefusedBusy) {
  // The fourth argument is the largest answer body in bytes. /big returns 5000, which is over 4096
  // here but equal to the limit of the second dispatcher below, so the limit itself is still
  // allowed.
  Dispatcher d(utm_, store_, nullptr, 4096);
  protocol::RPCRequest req;
  req.ID = "big";
  req.Method = "GET";
  req.Path = "/big";
  auto r = d.Handle(Context::Background(), req);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Code, "agent_busy");
  EXPECT_EQ(r.Err->Message, "агент перегружен: ответ УТМ больше 4096 байт и не передаётся через туннель");
  Dispatcher roomy(utm_, store_, nullptr, 5000);
  auto ok = roomy.Handle(Context::Background(), req);
  ASSERT_FALSE(ok.Err.has_value());
  EXPECT_EQ(Base64Decode(ok.Reply.BodyB64)->size(), 5000u);
}

// Each case must end in an error frame that carries the request's ID. Service names are
// case-sensitive, and "chz" fails here because call() installs no handler for it. Line breaks in
// the method, path, header name or header value are refused before sending, yet share the code
// utm_unreachable with real connection failures.
TEST_F(DispatcherTest, ErrorFrames) {
  struct Case {
    std::string service, method, path, body;
    protocol::HeaderMap headers;
    std::string code, messagePart;
  } cases[] = {
      {"UTM", "GET", "/x", "", {}, "unknown_service", "неизвестная служба: UTM"},
      {"egais", "GET", "/x", "", {}, "unknown_service", "неизвестная служба: egais"},
      {"chz", "POST", "/x", "", {}, "chz_unavailable", "not available"},
      {"utm", "GET", "/x", "!!notbase64", {}, "bad_body_b64", "illegal base64 data at input byte 0"},
      {"utm", "GET /x HTTP/1.1\r\nX:", "/x", "", {}, "utm_unreachable", "method"},
      {"utm", "GET", "/x HTTP/1.1\r\nHost: a\r\n\r\nGET /y", "", {}, "utm_unreachable", "path"},
      {"utm", "GET", "/x", "", {{"X-A", "v\r\nX-Injected: 1"}}, "utm_unreachable", "header X-A"},
      {"utm", "GET", "/x", "", {{"X-A\nB", "v"}}, "utm_unreachable", "header"},
  };
  // Taken before the loop, so the comparison at the end covers all the cases together.
  size_t before = server_.Requests().size();
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.service, c.body, c.headers);
    ASSERT_TRUE(r.Err.has_value()) << c.code;
    EXPECT_EQ(r.Err->Type, "error");
    EXPECT_EQ(r.Err->ID, "r1");
    EXPECT_EQ(r.Err->Code, c.code);
    EXPECT_NE(r.Err->Message.find(c.messagePart), std::string::npos) << r.Err->Message;
  }
  EXPECT_EQ(server_.Requests().size(), before);  // none of them reached the UTM
}

// Nothing is expected to listen on port 1, so the connection fails. d1 is in the store, yet the
// result is an error: a stored copy replaces a 404 answer, not a missing one.
TEST_F(DispatcherTest, UnreachableUTM) {
  auto down = std::make_shared<utm::Client>(utm::NewClient("http://127.0.0.1:1"));
  Dispatcher d(down, store_);
  protocol::RPCRequest req;
  req.ID = "r9";
  req.Method = "GET";
  req.Path = "/opt/out/WayBill_v4/d1";
  auto r = d.Handle(Context::Background(), req);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Code, "utm_unreachable");
  EXPECT_FALSE(r.Err->Message.empty());
}

TEST_F(DispatcherTest, WithoutStoreOrWithChzHandler) {
  // The null store leaves the UTM's 404 for d1 in place. The handler's status 299 is one the
  // scripted UTM never gives, so seeing it proves that "chz" went to the handler.
  Dispatcher noStore(utm_, nullptr, [](const Ctx&, const protocol::RPCRequest& req) {
    protocol::RPCResult r;
    r.Reply.ID = req.ID;
    r.Reply.Status = 299;
    return r;
  });
  protocol::RPCRequest req;
  req.ID = "r2";
  req.Method = "GET";
  req.Path = "/opt/out/WayBill_v4/d1";
  EXPECT_EQ(noStore.Handle(Context::Background(), req).Reply.Status, 404);
  req.Service = "chz";
  EXPECT_EQ(noStore.Handle(Context::Background(), req).Reply.Status, 299);
}

}  // namespace
}  // namespace vorta::proxy
