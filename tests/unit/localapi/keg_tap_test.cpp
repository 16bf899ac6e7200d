// The keg routes with a real marking cloud client (its queue in a temporary directory, the cloud
// a scripted loopback server or a closed port), doubles of the two code checks and a real keg
// registry in memory. Every wait of the route is shortened to milliseconds.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "chzcloud/client.h"
#include "common/test_http_server.h"
#include "docqueue/store.h"
#include "kegs/pour_delivery.h"
#include "kegs/store.h"
#include "localapi/support.h"

namespace vorta::localapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

// A keg code as a scanner sends it: a GS byte and the symbology prefix "]C1" before the code,
// whose own GS byte separates the crypto tail.
const std::string kScanned = "\x1d]C1" "0104600000000011" "21kegA" "\x1d" "93tail";
const std::string kKegCode = "0104600000000011" "21kegA" "\x1d" "93tail";
const std::string kKegCodeJSON = R"(010460000000001121kegA\u001d93tail)";

// The request's JSON, the code's control characters escaped.
std::string tapBody(const std::string& code, const std::string& tap = "tap-1") {
  std::string escaped;
  for (char c : code) escaped += c == '\x1d' ? std::string(R"(\u001d)") : std::string(1, c);
  return R"({"code":")" + escaped + R"(","tapId":")" + tap + R"("})";
}

// The record sent to the cloud with its connection time (checked to be RFC 3339 in UTC)
// replaced by "T".
std::string withoutConnectDate(const std::string& body) {
  static const std::regex date(R"re("connectDate":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re");
  EXPECT_TRUE(std::regex_search(body, date)) << body;
  return std::regex_replace(body, date, R"("connectDate":"T")");
}

chz::CodesCheckResponse onlineAnswer(chz::CodeCheckResult r) {
  r.CIS = "0104600000000011" "21kegA";
  return {{r}, "req-online", "2026-12-17T10:00:00Z"};
}

lmchz::OutCheckResult moduleAnswer(lmchz::OutCheckCode c) {
  c.CIS = "0104600000000011" "21kegA";
  return {{c}};
}

// What a server is built without.
struct Without {
  bool cloud = false, marking = false, kegs = false;
};

class KegTapRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorta-kegtap-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto reg = kegs::Store::New("", nullptr, {.now = [t = SysTime{}]() mutable { return t += 1s; }});
    ASSERT_TRUE(reg);
    kegs_ = *reg;
    online_ = std::make_shared<testing::FakeOnline>();
    online_->answer = onlineAnswer({.Found = true, .Valid = true, .Sellable = true});
    module_ = std::make_shared<testing::FakeModule>();
    module_->enabled = false;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Server> server(const std::string& cloudURL, Without without = {}) {
    docqueue::StoreOptions so;
    so.sync = false;
    queue_ = *docqueue::NewStore((dir_ / "chz_push_queue").string(), so);
    ServerConfig sc;
    if (!without.cloud) {
      chzcloud::ClientOptions co;
      co.syncLimit = 3s;  // longer than any budget below: the budget must be what ends the wait
      co.queueTick = 1h;
      cloud_ = chzcloud::New(cloudURL, "s3cret", queue_, nullptr, nullptr, logs_.logger(), co);
      sc.cloud = cloud_;
    }
    sc.ctxProv = [] { return OrgIDs{"company-1", "7700000000", "030000000001"}; };
    sc.logger = logs_.logger();
    sc.tuning.vetoGrace = 20ms;
    // The production rule scaled down tenfold: at least 600 ms in all, 70 ms kept back.
    sc.tuning.kegTapBudget = {.beyondWait = 200ms, .atLeastTotal = 600ms, .reserve = 70ms, .floor = 50ms};
    if (!without.marking) {
      auto deps = std::make_shared<MarkingDeps>();
      deps->Codes = online_;
      deps->Offline = module_;
      if (!without.kegs) deps->Kegs = kegs_;
      deps->FiscalDriveNumber = "FN-1";
      deps->OnlineWait = 150ms;
      sc.marking = deps;
    }
    return std::make_unique<Server>(std::move(sc));
  }

  static std::string post(const Server& s, const char* path, const std::string& body) {
    Response w = testing::call(s, testing::request("POST", path, body));
    return std::to_string(w.status) + " " + w.body;
  }
  static std::string tap(const Server& s, const std::string& body) { return post(s, "/local/v1/keg-tap", body); }

  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& e : *queue_->ListUndelivered()) out.push_back(e.docType + "/" + e.docID);
    return out;
  }

  fs::path dir_;
  std::shared_ptr<kegs::Store> kegs_;
  std::shared_ptr<testing::FakeOnline> online_;
  std::shared_ptr<testing::FakeModule> module_;
  std::shared_ptr<docqueue::Store> queue_;
  std::shared_ptr<chzcloud::Client> cloud_;
  testing::LogCapture logs_;
};

TEST_F(KegTapRouteTest, ACheckedKegIsRegisteredWithTheCloudAtOnceAndStoredAsTheCloudKnowsIt) {
  TestHttpServer cloud([](const TestRequest&) {
    return Script::Reply(200, R"({"keg":{"cis":"other","gtin":"04600000000099","tapId":"elsewhere","volumeL":50,)"
                              R"("pouredL":2.5,"permissiveReqId":"","permissiveReqTimestamp":"2026-12-17T10:00:01Z"}})");
  });
  auto s = server(cloud.URL());

  EXPECT_EQ(tap(*s, tapBody(kScanned)),
            R"(200 {"ok":true,"keg":{"cis":")" + kKegCodeJSON +
                R"(","gtin":"04600000000099","tapId":"tap-1","volumeL":50,"pouredL":2.5,"status":"on_tap",)"
                R"("permissiveReqId":"req-online","permissiveReqTimestamp":"2026-12-17T10:00:01Z"},"degraded":false})"
                "\n");
  ASSERT_EQ(cloud.Requests().size(), 1u);
  const TestRequest sent = cloud.Requests()[0];
  EXPECT_EQ(sent.target, "/api/agent/chz/keg-tap");
  EXPECT_EQ(withoutConnectDate(sent.body),
            R"({"inn":"7700000000","cis":")" + kKegCodeJSON +
                R"(","ki":"010460000000001121kegA","tapId":"tap-1","connectDate":"T",)"
                R"("verdict":{"sellable":true,"degraded":false,"reqId":"req-online",)"
                R"("reqTimestamp":"2026-12-17T10:00:00Z"}})");
  EXPECT_EQ(online_->lastFDN(), "FN-1");
  EXPECT_TRUE(queued().empty());
  ASSERT_EQ(kegs_->Snapshot().size(), 1u);
  EXPECT_EQ(kegs_->Snapshot()[0].CIS, kKegCode);
  EXPECT_EQ(kegs_->Snapshot()[0].VolumeL, kegs::Litres::FromMicro(50'000'000));
}

// Which keg the gate lets on a tap, by what the two checks said; a refused keg is neither sent
// nor stored, an accepted one is sent with the verdict shown.
TEST_F(KegTapRouteTest, TheGateDecidesByTierAndCode) {
  const Error down = Error::New("operator unreachable");
  struct Case {
    const char* name;
    std::function<void(testing::FakeOnline&, testing::FakeModule&)> script;
    std::string answer;   // the answer without its keg
    std::string verdict;  // the verdict sent to the cloud; empty when nothing is sent
  };
  const std::string complete = R"("reqId":"req-m","reqTimestamp":"2026-12-17T09:00:00Z","inst":"i-1","version":"v-9")";
  const Case cases[] = {
      {"online, not found", [](auto& on, auto&) { on.answer.Results.clear(); },
       R"({"ok":false,"degraded":false,"reason":"mark_not_found"})", ""},
      {"online, sold", [](auto& on, auto&) { on.answer = onlineAnswer({.Found = true, .Sold = true}); },
       R"({"ok":false,"degraded":false,"reason":"mark_sold"})", ""},
      {"online, blocked", [](auto& on, auto&) { on.answer = onlineAnswer({.Found = true, .IsBlocked = true}); },
       R"({"ok":false,"degraded":false,"reason":"mark_blocked"})", ""},
      {"online, found but not sellable", [](auto& on, auto&) { on.answer = onlineAnswer({.Found = true}); },
       R"({"ok":false,"degraded":false,"reason":"mark_not_sellable"})", ""},
      {"online sellable, the module knows it sold",
       [](auto&, auto& m) {
         m.enabled = true;
         m.answer = moduleAnswer({.Sold = true});
       },
       R"({"ok":false,"degraded":false,"reason":"mark_sold"})", ""},
      {"offline, sold",
       [&](auto& on, auto& m) {
         on.fail = down;
         m.enabled = true;
         m.answer = moduleAnswer({.Sold = true});
       },
       R"({"ok":false,"degraded":false,"reason":"mark_sold"})", ""},
      {"offline, blocked",
       [&](auto& on, auto& m) {
         on.fail = down;
         m.enabled = true;
         m.answer = moduleAnswer({.IsBlocked = true});
       },
       R"({"ok":false,"degraded":false,"reason":"mark_blocked"})", ""},
      {"offline, a complete answer",
       [&](auto& on, auto& m) {
         on.fail = down;
         m.enabled = true;
         m.answer = moduleAnswer(
             {.ReqID = "req-m", .ReqTimestamp = "2026-12-17T09:00:00Z", .Inst = "i-1", .Version = "v-9"});
       },
       R"({"ok":true,"degraded":false})", R"({"sellable":true,"degraded":false,)" + complete + "}"},
      {"offline, an answer without its version",
       [&](auto& on, auto& m) {
         on.fail = down;
         m.enabled = true;
         m.answer = moduleAnswer({.ReqID = "req-m", .ReqTimestamp = "2026-12-17T09:00:00Z", .Inst = "i-1"});
       },
       R"({"ok":true,"degraded":true})",
       R"({"sellable":false,"degraded":true,"reqId":"req-m","reqTimestamp":"2026-12-17T09:00:00Z","inst":"i-1"})"},
      {"neither check answers", [&](auto& on, auto&) { on.fail = down; }, R"({"ok":true,"degraded":true})",
       R"({"sellable":false,"degraded":true,"reqId":"","reqTimestamp":""})"},
      {"the online check outlasts its wait", [](auto& on, auto&) { on.hang = true; },
       R"({"ok":true,"degraded":true})", R"({"sellable":false,"degraded":true,"reqId":"","reqTimestamp":""})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer cloud([](const TestRequest&) { return Script::Reply(200, "{}"); });
    online_ = std::make_shared<testing::FakeOnline>();
    online_->answer = onlineAnswer({.Found = true, .Valid = true, .Sellable = true});
    module_ = std::make_shared<testing::FakeModule>();
    module_->enabled = false;
    tc.script(*online_, *module_);
    auto reg = kegs::Store::New("", nullptr);
    ASSERT_TRUE(reg);
    kegs_ = *reg;
    auto s = server(cloud.URL());

    Response w = testing::call(*s, testing::request("POST", "/local/v1/keg-tap", tapBody(kKegCode)));
    EXPECT_EQ(w.status, 200);
    auto answer = nlohmann::ordered_json::parse(w.body);
    answer.erase("keg");
    EXPECT_EQ(answer.dump(), tc.answer);
    if (tc.verdict.empty()) {
      EXPECT_TRUE(cloud.Requests().empty());
      EXPECT_TRUE(kegs_->Snapshot().empty());
      continue;
    }
    ASSERT_EQ(cloud.Requests().size(), 1u);
    const std::string body = cloud.Requests()[0].body;
    EXPECT_EQ(body.substr(body.find("\"verdict\":") + 10), tc.verdict + "}");
    ASSERT_EQ(kegs_->Snapshot().size(), 1u);
    EXPECT_EQ(kegs_->Snapshot()[0].GTIN, "04600000000011") << "from the code when the cloud gives none";
  }
}

TEST_F(KegTapRouteTest, RefusedBeforeTheCheck) {
  TestHttpServer cloud([](const TestRequest&) { return Script::Reply(200, "{}"); });
  struct Case {
    const char* name;
    Without without;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"no cloud client", {.cloud = true}, tapBody(kKegCode), R"(503 {"error":"kegs unavailable"})"},
      {"EGAIS-only setup", {.marking = true}, tapBody(kKegCode), R"(503 {"error":"kegs unavailable"})"},
      {"no keg registry", {.kegs = true}, tapBody(kKegCode), R"(503 {"error":"kegs unavailable"})"},
      {"unavailable comes before the body is read", {.kegs = true}, "{", R"(503 {"error":"kegs unavailable"})"},
      {"not JSON", {}, "{", R"(400 {"error":"invalid json"})"},
      {"code of the wrong type", {}, R"({"code":5})", R"(400 {"error":"invalid json"})"},
      {"no code", {}, R"({"tapId":"t"})", R"(400 {"error":"code required"})"},
      {"only what a scanner puts before a code", {}, R"({"code":"\u001d]C1\r"})", R"(400 {"error":"code required"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = server(cloud.URL(), tc.without);
    EXPECT_EQ(tap(*s, tc.body), tc.answer + "\n");
  }
  EXPECT_EQ(online_->calls, 0);
  EXPECT_TRUE(cloud.Requests().empty());
  EXPECT_TRUE(kegs_->Snapshot().empty());
}

TEST_F(KegTapRouteTest, WhenTheCloudCannotTakeItTheConnectionIsQueued) {
  // A refused connection, a server error and a refusal of the record all end in the queue; the
  // queue loop tells them apart later.
  for (int status : {0, 503, 422}) {
    SCOPED_TRACE(status);
    std::unique_ptr<TestHttpServer> cloud;
    std::string url = "http://127.0.0.1:" + std::to_string(testhttp::ClosedPort());
    if (status != 0) {
      cloud = std::make_unique<TestHttpServer>([status](const TestRequest&) { return Script::Reply(status, ""); });
      url = cloud->URL();
    }
    auto s = server(url);
    EXPECT_EQ(tap(*s, tapBody(kKegCode)),
              R"(200 {"ok":true,"keg":{"cis":")" + kKegCodeJSON +
                  R"(","gtin":"04600000000011","tapId":"tap-1","volumeL":0,"pouredL":0,"status":"on_tap",)"
                  R"("permissiveReqId":"req-online","permissiveReqTimestamp":"2026-12-17T10:00:00Z"},)"
                  R"("degraded":false,"queued":true})"
                  "\n");
    EXPECT_EQ(queued(), std::vector<std::string>{"chz_keg_tap/010460000000001121kegA-93tail"});
    fs::remove_all(dir_ / "chz_push_queue");
  }
  EXPECT_EQ(logs_.count("warn  localapi: синхронная регистрация кеги не удалась — ставим в очередь  err="), 3);
  ASSERT_EQ(kegs_->Snapshot().size(), 1u);
}

TEST_F(KegTapRouteTest, WhenTheQueueFailsTooNothingIsStored) {
  auto s = server("http://127.0.0.1:" + std::to_string(testhttp::ClosedPort()));
  ASSERT_TRUE(WriteFileAtomic((dir_ / "chz_push_queue" / "chz_keg_tap").string(), "in the way").has_value());

  EXPECT_EQ(tap(*s, tapBody(kKegCode)), "400 {\"error\":\"could not queue registration\"}\n");
  EXPECT_EQ(logs_.count("warn  localapi: не удалось поставить регистрацию кеги в очередь  err=chzcloud: enqueue keg-tap: "),
            1);
  EXPECT_TRUE(kegs_->Snapshot().empty());
}

TEST_F(KegTapRouteTest, ASilentCloudIsGivenUpOnWithinTheBudget) {
  TestHttpServer cloud([](const TestRequest&) { return Script::Silent(); });
  auto s = server(cloud.URL());
  // The online check takes 100 ms of the 600 ms; 70 ms are kept for the answer, so the cloud
  // gets about 430 ms, far less than the client's own 3 s limit.
  online_->delay = 100ms;
  const auto start = Clock::now();
  const std::string answer = tap(*s, tapBody(kKegCode));
  const auto took = Clock::now() - start;
  EXPECT_NE(answer.find(R"("queued":true)"), std::string::npos) << answer;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1500ms) << "the cloud's wait ends with the budget, not with the client's limit";
  EXPECT_EQ(queued().size(), 1u);
}

// After pours are recorded the push queue is woken, so the totals reach the cloud long before
// its next tick (an hour here).
TEST_F(KegTapRouteTest, RecordedPoursWakeThePushQueue) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pours;
  TestHttpServer cloud([&](const TestRequest& r) {
    if (r.target == "/api/agent/chz/keg-pours") {
      std::lock_guard lk(mu);
      pours.push_back(r.body);
      cv.notify_all();
    }
    return Script::Reply(200, "{}");
  });
  auto s = server(cloud.URL());
  std::atomic<int> asked{0};
  cloud_->SetKegPourSource(
      [&] {
        ++asked;
        return std::vector<chzcloud::PourRow>{};  // replaced below once the first flush is over
      },
      nullptr);
  auto [ctx, stop] = WithCancel(Context::Background());
  std::jthread loop([&, c = ctx] { cloud_->Run(c); });
  for (auto deadline = Clock::now() + 5s; asked == 0 && Clock::now() < deadline;) std::this_thread::sleep_for(2ms);
  ASSERT_GT(asked.load(), 0) << "the loop's first flush";
  cloud_->SetKegPourSource([this] { return kegs::PendingPourRows(*kegs_); },
                           [this](const std::vector<chzcloud::PourRow>& rows) { kegs::MarkPourRowsSynced(*kegs_, rows); });
  kegs_->Upsert({.CIS = "K1", .TapID = "t1", .VolumeL = kegs::Litres::FromMicro(30'000'000)});

  EXPECT_EQ(post(*s, "/local/v1/keg-pour-notify", R"({"orderId":"o1","rows":[{"tapId":"t1","liters":0.5}]})"),
            R"(200 {"rows":[{"warn":false,"exceeded":false,"remainingL":29.5}]})" "\n");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !pours.empty(); }));
    EXPECT_EQ(pours[0], R"({"rows":[{"cis":"K1","pouredL":0.5}]})");
  }
  stop();
}

}  // namespace
}  // namespace vorta::localapi
