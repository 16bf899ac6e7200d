/*
 * Starts the cloud client through startVskrytieCloud with a real configuration file and a local
 * HTTP server, and checks how the secret is obtained and stored, what a blocked queue directory
 * leads to and where the organisation identifiers come from. A test adjusts cfg_, writes it with
 * save() and calls start(), which passes on both the path and the copy in memory. The server's
 * request list and the collected log then show what was done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "base/atomic_file.h"
#include "cmd/vskrytie_cloud.h"
#include "common/test_http_server.h"
#include "config/config.h"
#include "transport/logger.h"

namespace vorta::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

class VskrytieCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart.
    dir_ = fs::temp_directory_path() / ("vorta-vskrytie-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "vorta-egais.yaml").string();
    cfg_.session = {"session-token", "conn-1", "company-1", "030000000001", "2027-01-01T00:00:00Z"};
    cfg_.chestnyznak.inn = "7700000000";
    // The address ends in a slash, yet the server compares whole targets such as
    // /api/agent/chz/bootstrap, so joining the two must not double the slash.
    cfg_.cloud_chz.base_url = server_.URL() + "/";
  }
  void TearDown() override {
    // Stop is requested from all tasks before clear() joins them. The join has to happen here: mu_
    // and log_ are declared after tasks_ and so destroyed first, and a task still running then
    // could log into them.
    for (auto& t : tasks_) t.request_stop();
    cancel_();
    tasks_.clear();
    fs::remove_all(dir_);
  }

  // A failed ASSERT returns from save() only; the calling test carries on.
  void save() { ASSERT_TRUE(config::Save(path_, cfg_).has_value()); }

  VskrytieCloud start() {
    auto logger = std::make_shared<transport::Logger>("debug", [this](std::string_view l) {
      std::lock_guard lk(mu_);
      log_ += l;
    });
    return startVskrytieCloud(ctx_, path_, cfg_, logger, tasks_, {.bootstrapLimit = 2s});
  }

  int bootstraps() {
    // Counts over all starts within the test, so a second start that asked again would give 2.
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.target == "/api/agent/chz/bootstrap" ? 1 : 0;
    return n;
  }
  std::string logText() {
    std::lock_guard lk(mu_);
    return log_;
  }

  // Bootstrap yields the secret only for the right session token. Other requests need that secret
  // in X-Agent-Secret; a bootstrap with a wrong token falls through to the same check and gets
  // 401.
  TestHttpServer server_{[](const TestRequest& r) {
    if (r.target == "/api/agent/chz/bootstrap" && r.Header("Authorization") == "Bearer session-token") {
      return Script::Reply(200, R"({"ok":true,"secret":"from-cloud"})");
    }
    return Script::Reply(r.Header("X-Agent-Secret") == "from-cloud" ? 200 : 401, R"({"ingested":true})");
  }};
  fs::path dir_;
  std::string path_;
  config::Config cfg_;
  std::pair<Ctx, CancelFn> ctxCancel_ = WithCancel(Context::Background());
  Ctx ctx_ = ctxCancel_.first;
  CancelFn cancel_ = ctxCancel_.second;
  std::vector<std::jthread> tasks_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(VskrytieCloudTest, TheSecretIsFetchedOnceStoredWrappedAndUsedAtOnce) {
  save();
  VskrytieCloud first = start();
  ASSERT_TRUE(first.client);
  EXPECT_EQ(bootstraps(), 1);
  EXPECT_NE(logText().find("info  chzcloud: auth_secret self-provisioned и сохранён"), std::string::npos);
  auto stored = config::Load(path_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->cloud_chz.auth_secret, "from-cloud");
  auto raw = ReadFile(path_);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->find("from-cloud"), std::string::npos) << "the secret is in the file in the clear";
  // The server accepts only "from-cloud" here, so a verdict shows that the client got the secret
  // without a restart.
  auto verdict = first.client->SendNow(ctx_, chzcloud::Vskrytie{.idempotencyKey = "k"});
  EXPECT_TRUE(verdict.has_value()) << "the fresh secret was not used";

  // The next start finds the secret in the file and does not ask again.
  cfg_ = *stored;
  VskrytieCloud second = start();
  ASSERT_TRUE(second.client);
  EXPECT_EQ(bootstraps(), 1);
}

// A refused bootstrap is just a warning: the client still exists, and the stored secret stays
// empty.
TEST_F(VskrytieCloudTest, AFailedBootstrapLeavesTheAgentRunningWithoutASecret) {
  cfg_.session.token = "unknown-token";
  save();
  VskrytieCloud vc = start();
  ASSERT_TRUE(vc.client);
  EXPECT_EQ(bootstraps(), 1);
  EXPECT_NE(logText().find("warn  chzcloud: bootstrap auth_secret не удался (повтор при следующем старте)  "
                           "err=chzcloud bootstrap: status 401"),
            std::string::npos);
  EXPECT_EQ(config::Load(path_)->cloud_chz.auth_secret, "");
}

TEST_F(VskrytieCloudTest, NoBaseURLMeansNoBootstrapButAClientAndItsQueue) {
  cfg_.cloud_chz.base_url = "";
  cfg_.advanced.activation_url = "https://control.example";  // no "license" in it: no marking base
  save();
  VskrytieCloud vc = start();
  ASSERT_TRUE(vc.client);
  EXPECT_EQ(vc.client->BaseURL(), "");
  EXPECT_EQ(bootstraps(), 0);
  // With no queue directory configured, both directories are created beside the configuration
  // file.
  EXPECT_TRUE(fs::is_directory(dir_ / "chz_push_queue"));
  EXPECT_TRUE(fs::is_directory(dir_ / "chz_push_deadletter"));
}

TEST_F(VskrytieCloudTest, AQueueThatCannotBeOpenedGivesNoClient) {
  // A regular file at this path blocks the directory even for root, which permission bits would
  // not.
  ASSERT_TRUE(WriteFileAtomic((dir_ / "chz_push_queue").string(), "a file where the queue belongs").has_value());
  save();
  VskrytieCloud vc = start();
  EXPECT_FALSE(vc.client);
  EXPECT_FALSE(vc.ctxProv);
  EXPECT_NE(logText().find("warn  chzcloud: не удалось инициализировать очередь push  dir=" +
                           (dir_ / "chz_push_queue").string()),
            std::string::npos);
  // The secret is empty and the server would answer, but the queue failure ends the start before
  // anything is asked.
  EXPECT_EQ(bootstraps(), 0);
}

TEST_F(VskrytieCloudTest, DeadLettersSitBesideAConfiguredQueueAndTheirFailureIsOnlyAWarning) {
  cfg_.cloud_chz.auth_secret = "configured";
  // With the trailing slash, parent_path() of this value is spool/queue itself, not spool. Dead
  // letters must still go to spool/chz_push_deadletter, beside the queue and not inside it.
  cfg_.cloud_chz.push_queue_dir = (dir_ / "spool" / "queue").string() + "/";
  fs::create_directories(dir_ / "spool");
  ASSERT_TRUE(WriteFileAtomic((dir_ / "spool" / "chz_push_deadletter").string(), "in the way").has_value());
  save();
  VskrytieCloud vc = start();
  ASSERT_TRUE(vc.client);
  EXPECT_TRUE(fs::is_directory(dir_ / "spool" / "queue"));
  EXPECT_NE(logText().find("warn  chzcloud: не удалось инициализировать dead-letter хранилище — отклонённые вскрытия "
                           "будут УДАЛЯТЬСЯ  dir=" +
                           (dir_ / "spool" / "chz_push_deadletter").string()),
            std::string::npos);
  EXPECT_EQ(bootstraps(), 0);
}

TEST_F(VskrytieCloudTest, TheProviderReadsTheFileAtEveryCallAndFallsBackToTheStart) {
  cfg_.cloud_chz.auth_secret = "configured";
  save();
  VskrytieCloud vc = start();
  ASSERT_TRUE(vc.ctxProv);
  auto ids = [&] {
    localapi::OrgIDs o = vc.ctxProv();
    return std::vector<std::string>{o.companyID, o.inn, o.fsrarID};
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"company-1", "7700000000", "030000000001"}));

  config::Config changed = cfg_;
  changed.chestnyznak.inn = "7800000000";
  changed.session.company_id = "company-2";
  // cfg_ stays as it was and nothing is restarted, so the new identifiers can come only from the
  // file.
  ASSERT_TRUE(config::Save(path_, changed).has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{"company-2", "7800000000", "030000000001"}));

  ASSERT_TRUE(WriteFileAtomic(path_, ":\n- not: [yaml").has_value());
  // With a broken file the provider returns the values given at the start, company-1, and not
  // company-2 from the last good read.
  EXPECT_EQ(ids(), (std::vector<std::string>{"company-1", "7700000000", "030000000001"}));
}

}  // namespace
}  // namespace vorta::cmd
