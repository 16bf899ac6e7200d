/*
 * Follows a report of an opening from the till's JSON to the marking cloud or the disk queue. The
 * first two tests call vskrytieFromRequest directly, with tables of stamps, serials, keys and
 * kinds. The route tests build a Server around a marking cloud client and hand requests to its
 * handler, comparing status and body as one string. The cloud end is a scripted loopback server or
 * a closed port, so a report ends up either delivered at once or waiting in the queue. In the
 * fixture server() must run before queuedKeys(), because it opens the store that queuedKeys()
 * reads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "chzcloud/client.h"
#include "common/test_http_server.h"
#include "docqueue/store.h"
#include "localapi/support.h"
#include "localapi/vskrytie_capture.h"
#include "secrets/secrets.h"

namespace vorta::localapi {
namespace {

namespace fs = std::filesystem;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

const std::string kStamp68 = "22N00002NU5DBKYDOT17ID980726019019D8AF5E3E6C2B59E5F2A4A6C4E1B00A7DQZ";
// 148 letters and two symbols make 150; the plus and the slash put the two base64 characters that
// are neither letters nor digits into the accepted case.
const std::string kStamp150 = std::string(148, 'A') + "+/";

TEST(VskrytieCapture, StampAndSerialChecks) {
  // Several cases are cut from or added to this stamp, so a miscounted literal would make them
  // fail for the wrong reason.
  ASSERT_EQ(kStamp68.size(), 68u);
  struct Case {
    const char* name;
    std::string stamp, serial;
    std::string err;        // empty: accepted
    std::string sentSerial;  // when accepted
  } cases[] = {
      {"68 capitals", kStamp68, "", "", ""},
      {"68 with a small letter", kStamp68.substr(0, 67) + "d", "", "invalid excise stamp format", ""},
      {"150 of base64", kStamp150, "", "", ""},
      {"149 of base64", kStamp150.substr(1), "", "invalid excise stamp format", ""},
      {"69 capitals", kStamp68 + "A", "", "invalid excise stamp format", ""},
      {"a valid stamp wins over a bad serial", kStamp68, "bad serial", "", ""},
      {"a bad stamp is not saved by a good serial", "short", "123 45678901", "invalid excise stamp format", ""},
      {"neither", "", "", "exciseStamp or printedSerial is required", ""},
      {"serial of 11 digits", "", "12345678901", "", "123 45678901"},
      {"serial with its space", "", "123 45678901", "", "123 45678901"},
      {"serial with two spaces", "", "123  45678901", "invalid printed serial format", ""},
      {"serial with a letter", "", "12a 45678901", "invalid printed serial format", ""},
      {"serial too long", "", "123 456789012", "invalid printed serial format", ""},
      {"serial with a line break", "", "123 45678901\n", "invalid printed serial format", ""},
  };
  for (const auto& tc : cases) {
    vskrytieRequest req;
    req.exciseStamp = tc.stamp;
    req.printedSerial = tc.serial;
    auto v = vskrytieFromRequest(req);
    if (!tc.err.empty()) {
      ASSERT_TRUE(v.has_error()) << tc.name;
      // The text is compared whole because the route puts it into the error field of its 400
      // answer.
      EXPECT_EQ(v.error().Message(), tc.err) << tc.name;
      continue;
    }
    ASSERT_FALSE(v.has_error()) << tc.name << ": " << v.error().Message();
    EXPECT_EQ(v->exciseStamp, tc.stamp) << tc.name;
    // Eleven bare digits gain a space after the third, 12345678901 becoming 123 45678901. Beside a
    // valid stamp a malformed serial is dropped, not reported.
    EXPECT_EQ(v->printedSerial, tc.sentSerial) << tc.name;
  }
}

TEST(VskrytieCapture, KeyAndKind) {
  struct Case {
    const char* name;
    std::string stamp, serial, key, kind;
    std::string wantKey, wantKind;
  } cases[] = {
      {"the till's key", kStamp68, "", "till-key", "", "till-key", ""},
      {"the stamp as key", kStamp68, "", "", "", kStamp68, ""},
      {"the normalised serial as key", "", "12345678901", "", "", "123 45678901", ""},
      {"keg is sent", kStamp68, "", "k", "keg", "k", "keg"},
      {"bottle is left out", kStamp68, "", "k", "bottle", "k", ""},
      {"empty is left out", kStamp68, "", "k", "", "k", ""},
  };
  for (const auto& tc : cases) {
    vskrytieRequest req{.exciseStamp = tc.stamp, .printedSerial = tc.serial, .idempotencyKey = tc.key, .kind = tc.kind};
    auto v = vskrytieFromRequest(req);
    ASSERT_FALSE(v.has_error()) << tc.name;
    // A key from the till wins; otherwise the stamp or the serial stands in. The serial is taken
    // after normalisation, so the key has the same form as the serial that is sent.
    EXPECT_EQ(v->idempotencyKey, tc.wantKey) << tc.name;
    // Of the kinds tried here only keg is kept; bottle comes out like a kind that was never given.
    EXPECT_EQ(v->kind, tc.wantKind) << tc.name;
  }
}

// The route with a real marking cloud client: its queue in a temporary directory, the cloud a
// scripted loopback server (or a closed port).
class CaptureRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // queue.
    dir_ = fs::temp_directory_path() / ("vorta-capture-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, and entries left under the same name would show up in queuedKeys().
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A second call in the same test opens a new store on the same directory and replaces queue_, so
  // queuedKeys() looks at the store of the latest server.
  std::unique_ptr<Server> server(const std::string& cloudURL, bool withClient = true) {
    docqueue::StoreOptions so;
    so.sync = false;
    queue_ = *docqueue::NewStore((dir_ / "chz_push_queue").string(), so);
    ServerConfig sc;
    // The requests do not use this address: testing::call asks for the handler of its own default
    // bind.
    sc.addr = "127.0.0.1:0";
    if (withClient) sc.cloud = chzcloud::New(cloudURL, "s3cret", queue_, nullptr, nullptr, logs_.logger());
    // The shop's identifiers come from the server's side, not from the till; they reappear in the
    // body sent to the cloud as companyId, inn and fsrarId.
    sc.ctxProv = [] { return OrgIDs{"company-1", "7700000000", "030000000001"}; };
    sc.logger = logs_.logger();
    return std::make_unique<Server>(std::move(sc));
  }

  // Status and body are joined by a space so that one comparison covers both; the body keeps its
  // closing newline.
  static std::string capture(const Server& s, const std::string& body) {
    Response w = testing::call(s, testing::request("POST", "/local/v1/vskrytie-capture", body));
    return std::to_string(w.status) + " " + w.body;
  }

  std::vector<std::string> queuedKeys() {
    std::vector<std::string> out;
    for (const auto& e : *queue_->ListUndelivered()) out.push_back(e.docID);
    return out;
  }

  fs::path dir_;
  std::shared_ptr<docqueue::Store> queue_;
  testing::LogCapture logs_;
};

TEST_F(CaptureRouteTest, AnOpeningGoesToTheCloudAtOnceWithTheShopsIdentifiers) {
  TestHttpServer cloud([](const TestRequest&) { return Script::Reply(200, R"({"ingested":true,"markId":"m-1"})"); });
  auto s = server(cloud.URL());

  EXPECT_EQ(capture(*s, R"({"printedSerial":"12345678901","productId":"p","ean":"46","tareVolumeMl":700,)"
                        R"("station":"bar","user":"Анна","openedAtUtc":"2026-01-02T10:00:00Z","kind":null})"),
            "200 {\"accepted\":true,\"verdict\":\"opened\",\"source\":\"cloud\"}\n");
  // Asserted before the index below, which would be out of range if nothing had arrived.
  ASSERT_EQ(cloud.Requests().size(), 1u);
  // The exact string fixes the order of the fields as well as their values. An unused stamp is
  // still sent as an empty field, while a null kind leaves no field at all, and the key is the
  // normalised serial.
  EXPECT_EQ(cloud.Requests()[0].body,
            R"({"companyId":"company-1","inn":"7700000000","fsrarId":"030000000001","exciseStamp":"",)"
            R"("printedSerial":"123 45678901","productId":"p","ean":"46","tareVolumeMl":700,"station":"bar",)"
            R"("user":"Анна","openedAtUtc":"2026-01-02T10:00:00Z","idempotencyKey":"123 45678901"})");
  EXPECT_TRUE(queuedKeys().empty());
}

TEST_F(CaptureRouteTest, WhenTheCloudFailsTheOpeningIsQueued) {
  // Zero stands for a cloud that cannot be reached; the other two are answers with an error
  // status. A refusal such as 422 is queued just like an outage.
  for (int status : {0, 503, 422}) {
    SCOPED_TRACE(status);
    std::unique_ptr<TestHttpServer> cloud;
    std::string url = "http://127.0.0.1:" + std::to_string(testhttp::ClosedPort());
    if (status != 0) {
      cloud = std::make_unique<TestHttpServer>([status](const TestRequest&) { return Script::Reply(status, ""); });
      url = cloud->URL();
    }
    auto s = server(url);
    EXPECT_EQ(capture(*s, R"({"exciseStamp":")" + kStamp68 + R"(","idempotencyKey":"k/1"})"),
              "200 {\"accepted\":true,\"verdict\":\"queued\",\"source\":\"queue\"}\n");
    // The key k/1 becomes the document id k-1, with the slash replaced.
    EXPECT_EQ(queuedKeys(), std::vector<std::string>{"k-1"});
    // Without this the next pass could find the k-1 of the previous one and prove nothing about
    // its own.
    fs::remove_all(dir_ / "chz_push_queue");
  }
  // The log capture outlives the servers of the loop, so the three passes add up to three
  // warnings.
  EXPECT_EQ(logs_.count("warn  localapi: синхронная отправка вскрытия не удалась — ставим в очередь  err="), 3);
}

TEST_F(CaptureRouteTest, WhenTheQueueFailsTooTheTillIsTold) {
  auto s = server("http://127.0.0.1:" + std::to_string(testhttp::ClosedPort()));
  // A plain file takes a name the queue needs, so the enqueue fails. The closed port makes the
  // cloud fail first, which is what leads to the queue.
  ASSERT_TRUE(WriteFileAtomic((dir_ / "chz_push_queue" / "chz_push").string(), "in the way").has_value());

  EXPECT_EQ(capture(*s, R"({"exciseStamp":")" + kStamp68 + R"("})"), "400 {\"error\":\"could not queue capture\"}\n");
  EXPECT_EQ(logs_.count("warn  localapi: не удалось поставить вскрытие в очередь  err=chzcloud: enqueue: "), 1);
}

TEST_F(CaptureRouteTest, RefusalsBeforeAnythingIsSent) {
  TestHttpServer cloud([](const TestRequest&) { return Script::Reply(200, "{}"); });
  auto s = server(cloud.URL());
  // Broken syntax and a field of the wrong type, as in the next check, get the same answer.
  EXPECT_EQ(capture(*s, "{"), "400 {\"error\":\"invalid json\"}\n");
  EXPECT_EQ(capture(*s, R"({"tareVolumeMl":"big"})"), "400 {\"error\":\"invalid json\"}\n");
  // A bare null is valid JSON and reads as a request with no fields, so it is refused by the stamp
  // check, not the parser.
  EXPECT_EQ(capture(*s, "null"), "400 {\"error\":\"exciseStamp or printedSerial is required\"}\n");
  EXPECT_EQ(capture(*s, R"({"exciseStamp":"x"})"), "400 {\"error\":\"invalid excise stamp format\"}\n");
  EXPECT_EQ(capture(*s, R"({"printedSerial":"1"})"), "400 {\"error\":\"invalid printed serial format\"}\n");
  // The cloud would have answered 200, so the refusals above came from the local checks.
  EXPECT_TRUE(cloud.Requests().empty());

  // The stamp sent here is valid, which leaves the absent client as the reason for the 503.
  auto without = server(cloud.URL(), /*withClient=*/false);
  EXPECT_EQ(capture(*without, R"({"exciseStamp":")" + kStamp68 + R"("})"),
            "503 {\"error\":\"vskrytie unavailable\"}\n");
}

}  // namespace
}  // namespace vorta::localapi
