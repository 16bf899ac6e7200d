/*
 * Checks the search for a running UTM. probeOne asks one port and turns the outcome into a found
 * flag, a version and a Russian note; Detect probes a list of ports side by side and returns the
 * results in list order; Verify checks one given URL and reports trouble as an error instead of a
 * note. Loopback servers play the ports by answering, staying silent or breaking off. Notes are
 * compared word for word, so a new wording in the code has to be repeated here.
 */
#include "utm/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/test_http_server.h"

namespace vorta::utm {
namespace {

using namespace std::chrono_literals;
using vorta::testhttp::ClosedPort;
using vorta::testhttp::Script;
using vorta::testhttp::TestHttpServer;
using vorta::testhttp::TestRequest;

// The handler holds its own copies of status and body, so it stays valid after this call returns.
TestHttpServer::Handler reply(int status, std::string body) {
  return [=](const TestRequest&) { return Script::Reply(status, body); };
}

// What a probe of one port says about different servers.
TEST(UtmProbeOne, Notes) {
  // Silence, a reset and a reply that is not HTTP share one note, while another HTTP status is
  // named by its number. The version reply that is too long has 5 + 252 + 1 = 258 bytes; its final
  // x keeps the blanks from being trimmed away. In the small page the first closing bracket is
  // that of the html tag, so the version keeps its own tags.
  struct Case {
    const char* name;
    TestHttpServer::Handler handler;
    bool found;
    std::string version;
    std::string note;
  } cases[] = {
      {"plain version", reply(200, "4.2.0\n"), true, "4.2.0", "УТМ найден"},
      {"version element", reply(200, "<version>4.3.1</version>"), true, "4.3.1", "УТМ найден"},
      {"HTML page", reply(200, "<!DOCTYPE html><html><body>It works</body></html>"), false, "",
       "ответ не похож на УТМ"},
      {"small page with a version element", reply(200, "<html><version>1.0</version></html>"),
       true, "<version>1.0</version>", "УТМ найден"},
      {"version reply over 256 bytes", reply(200, "4.2.0" + std::string(252, ' ') + "x"), false,
       "", "ответ не похож на УТМ"},
      {"10 MB body", reply(200, std::string(10u << 20, '1')), false, "", "ответ не похож на УТМ"},
      {"not found", reply(404, "no"), false, "", "HTTP 404"},
      {"silent", [](const TestRequest&) { return Script::Silent(); }, false, "",
       "не отвечает по HTTP"},
      {"reset", [](const TestRequest&) { return Script::ResetNow(); }, false, "",
       "не отвечает по HTTP"},
      {"not HTTP",
       [](const TestRequest&) {
         // These bytes go out without a status line, so the port is open but does not speak HTTP.
         Script s;
         s.raw = "220 smtp ready\r\n";
         return s;
       },
       false, "", "не отвечает по HTTP"},
      {"body broken off after the version",
       [](const TestRequest&) {
         // The 105-byte body breaks off after the version has arrived. The probe judges what it
         // received, where Do in the client reports such a break as an error.
         Script s = Script::Reply(200, "4.2.0" + std::string(100, ' '));
         s.cutAt = 60;
         s.then = Script::Then::Reset;
         return s;
       },
       true, "4.2.0", "УТМ найден"},
  };
  // The budget only has to cover a loopback answer on a machine busy with other work (a
  // sanitizer build beside the tests); the silent server costs it once.
  constexpr auto kBudget = 1s;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer srv(tc.handler);
    auto t0 = Clock::now();
    ProbeResult r = probeOne(Context::Background(), srv.Port(), kBudget);
    // The budget covers the whole probe, the reading of the 10 MB body included; the extra second
    // absorbs scheduling delays.
    EXPECT_LT(Clock::now() - t0, kBudget + 1s);
    EXPECT_EQ(r.Port, srv.Port());
    // The result names localhost, which is also the form shown to the user by FormatProbeLine.
    EXPECT_EQ(r.URL, "http://localhost:" + std::to_string(srv.Port()));
    EXPECT_EQ(r.Found, tc.found);
    EXPECT_EQ(r.Version, tc.version);
    EXPECT_EQ(r.Note, tc.note);
  }
}

TEST(UtmProbeOne, ClosedAndUnacceptedPorts) {
  // A refused connection has its own note, apart from a port that accepts and then says nothing.
  ProbeResult closed = probeOne(Context::Background(), ClosedPort(), 300ms);
  EXPECT_FALSE(closed.Found);
  EXPECT_EQ(closed.Note, "порт закрыт");

  // The kernel completes the connection but nobody ever reads the request.
  TestHttpServer listener(reply(200, "4.2.0"), /*accept=*/false);
  auto t0 = Clock::now();
  ProbeResult silent = probeOne(Context::Background(), listener.Port(), 300ms);
  EXPECT_LT(Clock::now() - t0, 1s);
  // The connection itself succeeded, so this counts as silence and not as a closed port.
  EXPECT_EQ(silent.Note, "не отвечает по HTTP");
}

TEST(UtmDetect, OrderExtraPortsAndParallelProbes) {
  TestHttpServer utmSrv(reply(200, "4.2.0"));
  TestHttpServer silent1([](const TestRequest&) { return Script::Silent(); });
  TestHttpServer silent2([](const TestRequest&) { return Script::Silent(); });
  TestHttpServer silent3([](const TestRequest&) { return Script::Silent(); });
  TestHttpServer web(reply(200, "<html></html>"));
  int closed = ClosedPort();
  // Three of the five ports are silent. One after the other they would take 3 x 300 = 900 ms,
  // which is over the 700 ms allowed below.
  std::vector<int> standard = {silent1.Port(), closed, web.Port(), silent2.Port(), silent3.Port()};

  auto t0 = Clock::now();
  auto results = Detect(Context::Background(),
                        {web.Port(), utmSrv.Port(), utmSrv.Port()},  // one already standard
                        300ms, standard);
  auto took = Clock::now() - t0;
  // The silent ports wait out their timeout side by side, not one after the other.
  EXPECT_LT(took, 700ms);

  // Extra ports follow the standard ones, and repeats are dropped: web is already listed and
  // utmSrv is given twice, so 5 + 1 = 6 results remain.
  ASSERT_EQ(results.size(), 6u);
  std::vector<int> ports;
  for (const auto& r : results) ports.push_back(r.Port);
  EXPECT_THAT(ports, ::testing::ElementsAre(silent1.Port(), closed, web.Port(), silent2.Port(),
                                            silent3.Port(), utmSrv.Port()));
  EXPECT_EQ(results[0].Note, "не отвечает по HTTP");
  EXPECT_EQ(results[1].Note, "порт закрыт");
  EXPECT_EQ(results[2].Note, "ответ не похож на УТМ");
  EXPECT_EQ(results[4].Note, "не отвечает по HTTP");
  EXPECT_TRUE(results[5].Found);
  EXPECT_EQ(results[5].Version, "4.2.0");
}

TEST(UtmDetect, StandardPortList) {
  // ElementsAre checks the order as well, and the order of this list is the order of the results.
  EXPECT_THAT(StandardPorts(), ::testing::ElementsAre(8080, 8081, 8082, 8090, 8083, 9000, 80));
}

TEST(UtmDetect, CancelledContextEndsEveryProbe) {
  TestHttpServer silent([](const TestRequest&) { return Script::Silent(); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread gets its own copy of cancel and is joined when it goes out of scope, at the end of
  // the test.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto t0 = Clock::now();
  // With 10 s allowed per probe, nothing but the cancel after 100 ms can bring Detect back within
  // a second.
  auto results = Detect(ctx, {silent.Port()} /* already in the list */, 10s, {silent.Port()});
  EXPECT_LT(Clock::now() - t0, 1s);
  // A cancelled probe still delivers its result, with the note of a silent port.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Note, "не отвечает по HTTP");
}

TEST(UtmVerify, Answers) {
  // The limit is 256 bytes inclusive: 5 + 250 + 1 passes, one blank more does not. A reply that
  // does not look like a version gives ErrNotUTM, while a status such as 503 gives an error of its
  // own.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string version;  // empty: an error is expected
    bool notUTM;
    std::string error;
  } cases[] = {
      {"version element", 200, "<version>4.2.0</version>", "4.2.0", false, ""},
      {"plain", 200, " 4.2.0 ", "4.2.0", false, ""},
      {"exactly 256 bytes", 200, "4.2.0" + std::string(250, ' ') + "x", "4.2.0" +
           std::string(250, ' ') + "x", false, ""},
      {"257 bytes", 200, "4.2.0" + std::string(251, ' ') + "x", "", true, ""},
      {"HTML", 200, "<html>hi</html>", "", true, ""},
      {"status", 503, "busy", "", false, "HTTP 503"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer srv(reply(tc.status, tc.body));
    // The trailing slashes have to go before the path is added, or the target checked below would
    // begin with several.
    auto r = Verify(Context::Background(), srv.URL() + "///", 500ms);
    EXPECT_EQ(srv.Requests().at(0).target, "/info/version");
    if (!tc.version.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, tc.version);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(Is(r.error(), ErrNotUTM), tc.notUTM);
    if (tc.notUTM) {
      EXPECT_EQ(r.error().Message(), "URL responded but doesn't look like УТМ");
    }
    if (!tc.error.empty()) {
      EXPECT_EQ(r.error().Message(), tc.error);
    }
  }
}

TEST(UtmVerify, TransportFailureAsItIs) {
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto r = Verify(Context::Background(), url, 500ms);
  ASSERT_FALSE(r);
  // Nothing answered, so there is no verdict on what the URL serves. The text starts with the
  // request itself, without the "utm http" prefix that Do puts before it.
  EXPECT_FALSE(Is(r.error(), ErrNotUTM));
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("GET " + url + "/info/version: "));
}

// The mark and its blanks take the same four columns as the indent of a port that was not found.
// The address is padded to 26 columns, 21 + 5 and 19 + 7 here, so the notes line up, and the
// version follows for a UTM that was found.
TEST(UtmDetectOutput, Lines) {
  EXPECT_EQ(FormatProbeLine({8080, "http://localhost:8080", true, "4.2.0", "УТМ найден"}),
            "  ✓ http://localhost:8080     УТМ найден  v4.2.0\n");
  EXPECT_EQ(FormatProbeLine({80, "http://localhost:80", false, "", "порт закрыт"}),
            "    http://localhost:80       порт закрыт\n");
}

}  // namespace
}  // namespace vorta::utm
