/*
 * Runs the whole Configure dialogue in-process and captures its exit code and both output streams.
 * A test adjusts opts_, service_ or the queued cloud replies, calls configure with arguments and
 * typed answers, then inspects the Outcome, the recorded calls and activations, and the file at
 * path_. The servers answer through handlers on their own threads, so what the cloud handler
 * shares with the test is guarded by mu_. Each fixture gets its own directory, while the
 * activation address goes through an environment variable that the whole process shares.
 */
#pragma once
// The wizard against loopback stand-ins: a UTM (and a server that is not one), the vendor cloud
// (whose port also serves as the cloud check's TCP port), and a recording service control.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/test_http_server.h"
#include "common/test_env.h"
#include "config/config.h"
#include "platform/machine_identity.h"
#include "winservice/manager.h"
#include "winservice/status.h"
#include "wizard/format.h"
#include "wizard/wizard.h"

namespace vorta::wizard::testing {

using namespace std::chrono_literals;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

// The one code answerCloud accepts when no reply is queued.
inline constexpr const char* kGoodCode = "ACT-2024-GOOD";

// Install and Start note the call before returning the preset result, so a failing call is
// recorded too. The other operations return an error, which makes an unexpected use visible.
class FakeService : public winservice::Manager {
 public:
  Result<void> install = {};
  Result<void> start = {};
  // One list for both operations, so a test can check their order as well as the arguments.
  std::vector<std::string> calls;

  Result<void> Install(const std::string& binary, const std::string& logDir) override {
    calls.push_back("install(" + binary + "," + logDir + ")");
    return install;
  }
  Result<void> Uninstall() override { return Error::New("not used"); }
  Result<void> Start() override {
    calls.push_back("start");
    return start;
  }
  Result<void> Stop() override { return Error::New("not used"); }
  Result<winservice::Status> CurrentStatus() override { return Error::New("not used"); }
  std::string LogPath() override { return "C:\\vorta\\agent.log"; }
};

inline Script utmVersion(const TestRequest& req) {
  if (req.target == "/info/version") return Script::Reply(200, "4.2.0\n");
  return Script::Reply(404, "");
}

// A port on which nothing listens.
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel for a free one at bind; getsockname then tells
  // which it was, and closing the socket leaves it without a listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The adjacent raw literals join into a single JSON object. Tests look for values from it, such as
// "tok-new", in the saved file.
inline std::string sessionReply() {
  return R"({"valid":true,"token":"tok-new","connection_id":"conn-42","company_id":"comp-7",)"
         R"("fsrar_id":"030000000042","expires_at":"2030-01-01T00:00:00Z",)"
         R"("tunnel_pool":[{"url":"wss://t1.example/ws/egais","kind":"primary","weight":2}]})";
}

struct Outcome {
  // Starts at -1 so that an Outcome never filled in does not look like success.
  int code = -1;
  std::string out;
  std::string err;
};

// Hands out the script, then plays a person who does not answer until the stop request, which
// it makes itself (as Ctrl+C would) when onWait is set.
class ScriptedInput : public Input {
 public:
  ScriptedInput(std::string script, std::function<void()> onWait)
      : script_(std::move(script)), onWait_(std::move(onWait)) {}
  // Gives at most one line per call, as a terminal does: "ab\n\nn\n" comes out as 3, 1 and 2
  // bytes. If n is smaller than the line, pos_ moves by n only and the next call continues from
  // there.
  Result<std::size_t> Read(const Ctx& ctx, char* buf, std::size_t n) override {
    if (ctx->Done()) return ErrInterrupted;
    if (pos_ < script_.size()) {
      std::size_t end = script_.find('\n', pos_);
      end = end == std::string::npos ? script_.size() : end + 1;
      std::size_t k = std::min(n, end - pos_);
      std::copy_n(script_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    // Without onWait the script's end is the end of input, reported as zero bytes.
    if (!onWait_) return std::size_t{0};
    // Has to end this same ctx, because the wait on the next line relies on it.
    onWait_();
    ctx->Wait();
    return ErrInterrupted;
  }

 private:
  std::string script_;
  std::size_t pos_ = 0;
  std::function<void()> onWait_;
};

class WizardFixture : public ::testing::Test {
 protected:
  WizardFixture()
      : identity_("wizard-test-computer"),
        utm_(utmVersion),
        cloud_([this](const TestRequest& req) { return answerCloud(req); }) {
    // The process id separates test programs running at once, the counter separates fixtures
    // within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("wizard-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "vorta-egais.yaml").string();
    // Set only now because the URL contains the port, which is known once cloud_ has been
    // constructed.
    testutil::SetEnv("VORTA_EGAIS_ACTIVATION_URL", cloud_.URL().c_str());
    opts_.agentVersion = "0.6.0";
    opts_.utmPorts = {utm_.Port()};
    opts_.probeTimeout = 2s;
    opts_.verifyTimeout = 2s;
    opts_.utmHTTPTimeout = 5s;
    opts_.cloudPort = cloud_.Port();
    opts_.cloudTimeout = 2s;
    opts_.activationTimeout = 5s;
    opts_.service = &service_;
    opts_.exeName = "vorta-egais.exe";
  }
  ~WizardFixture() override {
    testutil::UnsetEnv("VORTA_EGAIS_ACTIVATION_URL");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  // Runs on a server thread. Queued replies are used up first, in order, whatever the code; after
  // that the code decides.
  Script answerCloud(const TestRequest& req) {
    std::lock_guard lk(mu_);
    if (req.target != "/activate-egais-agent") return Script::Reply(404, "");
    // With exceptions turned off, a malformed body becomes a discarded value. It is still
    // recorded, so activations_ counts every request to this path, refused ones included.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    activations_.push_back(body);
    if (!cloudReplies_.empty()) {
      Script s = cloudReplies_.front();
      cloudReplies_.erase(cloudReplies_.begin());
      return s;
    }
    // The is_object check must come first, as value() throws on anything else.
    if (body.is_object() && body.value("code", "") == kGoodCode) {
      return Script::Reply(200, sessionReply(), {{"Content-Type", "application/json"}});
    }
    // A refusal is also a 200; only the "valid" field tells it from a success.
    return Script::Reply(200, R"({"valid":false,"error":"invalid_code"})", {{"Content-Type", "application/json"}});
  }

  // Returns a copy made under the lock, so the caller can look through it while the server goes
  // on.
  std::vector<nlohmann::json> activations() {
    std::lock_guard lk(mu_);
    return activations_;
  }
  void queueCloudReply(Script s) {
    std::lock_guard lk(mu_);
    cloudReplies_.push_back(std::move(s));
  }

  Outcome configure(std::vector<std::string> args, const std::string& script,
                    std::function<void()> onWait = nullptr, const Ctx& ctx = Context::Background()) {
    // path_ is read at call time, so a test may point it elsewhere before calling.
    args.insert(args.begin(), {"--config", path_});
    ScriptedInput input(script, std::move(onWait));
    std::ostringstream out;
    std::ostringstream err;
    Console con(input, out);
    Outcome o;
    o.code = Configure(ctx, args, con, err, opts_);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // A failed load marks the test as failed and yields a default Config, so the caller can go on
  // comparing without dereferencing an error.
  config::Config saved() {
    auto c = config::Load(path_);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : config::Config{};
  }
  bool fileExists() const { return std::filesystem::exists(path_); }
  std::string fileText() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void writeConfig(const config::Config& c) { ASSERT_TRUE(config::Save(path_, c)); }

  std::string localUTM() const { return "http://localhost:" + std::to_string(utm_.Port()); }

  // The cloud's handler state comes first, so it outlives the servers' threads.
  std::mutex mu_;
  std::vector<nlohmann::json> activations_;
  std::vector<Script> cloudReplies_;
  platform::ScopedMachineIdentityForTesting identity_;
  TestHttpServer utm_;
  TestHttpServer cloud_;
  FakeService service_;
  Options opts_;
  std::filesystem::path dir_;
  std::string path_;
};

// Expected console pieces.
inline std::string hdr(const std::string& title) {
  std::ostringstream o;
  header(o, title);
  return o.str();
}
inline std::string chk(bool ok, const std::string& label, const std::string& detail) {
  std::ostringstream o;
  printCheck(o, ok, label, detail);
  return o.str();
}

}  // namespace vorta::wizard::testing
