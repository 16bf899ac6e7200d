/*
 * Checks how the answer about a marking code is chosen among an online check, a local module and a
 * degraded fallback. The first tests hand made-up answers straight to the functions that build
 * each tier's results. LadderTest then runs Server::runCodesLadder against two fakes whose delay,
 * hang, fail and enabled settings decide which source answers and when, and reads back the tier,
 * the reason and the time taken. MarkingRoutesTest puts the same fakes behind HTTP routes and
 * compares the JSON. The fakes are shared with the server by pointer, so a test sets them before
 * the call they should affect.
 */
#include "localapi/ladder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/std_regex.h"
#include "support.h"

namespace vorta::localapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeModule;
using testing::FakeOnline;
using testing::LogCapture;

// The GS1 group separator, byte 0x1D. The tests append it and a tail to a code to show that
// answers are matched on the part before it.
const std::string kGS = "\x1d";
// Reads as "01", a GTIN of 14 digits, "21" and the serial 5abcde.
const std::string kCode = "0104600000000017215abcde";  // GTIN 04600000000017

// A fully positive online answer, from which a test changes just the field it is about. The GTIN
// is empty by default, so a GTIN in the result can only have been taken from the code itself.
chz::CodeCheckResult sellableOnline(const std::string& cis, const std::string& gtin = "") {
  chz::CodeCheckResult r;
  r.CIS = cis;
  r.GTIN = gtin;
  r.Found = r.Valid = r.Verified = r.Realizable = r.Utilised = true;
  r.Sellable = true;
  r.ExpireDate = "2030-01-01";
  return r;
}

// The values are filled in by position, so their order has to follow the fields of OutCheckCode.
// An empty version makes the answer incomplete, which OfflineTier uses to show that such a code is
// not sellable.
lmchz::OutCheckCode moduleCode(const std::string& cis, bool sold = false, bool blocked = false,
                               std::string version = "v7") {
  return lmchz::OutCheckCode{cis, "", sold, blocked, false, "lm-req", "1712000000000", "inst-1", std::move(version)};
}

// ---- The tier builders ----------------------------------------------------------------------

TEST(LadderBuildersTest, GTINFromTheCode) {
  // The GTIN is characters 3 to 16, so 16 characters are the shortest code that yields one. With
  // one character less, or with a non-digit in that range, the result is an empty GTIN and not a
  // partial one.
  const std::pair<std::string, std::string> cases[] = {
      {"0104600000000017215abcde", "04600000000017"},
      {"0104600000000017", "04600000000017"},
      {"010460000000001", ""},                  // 15 characters
      {"0104600A00000017215abcde", ""},         // a letter among characters 3 to 16
      {"0204600000000017215abcde", ""},         // not "01"
      {"01046000000000" + kGS + "17215", ""},  // the separator is not a digit
  };
  for (const auto& [code, gtin] : cases) {
    // The degraded tier has no answer from any source to copy a GTIN from, so this isolates the
    // parsing of the code.
    auto r = degradeResponse({code});
    EXPECT_EQ(r[0].gtin, gtin) << code;
  }
}

TEST(LadderBuildersTest, OnlineAnswerMatchedByKeyInRequestOrder) {
  // The request carries the tail while the online answer below holds only kCode, so the two match
  // only if the part from the separator on is left out of the key.
  const std::string withTail = kCode + kGS + "93dGVzdA";
  std::vector<chz::CodeCheckResult> online = {sellableOnline(kCode, "")};
  // Neither a non-zero error code nor the grey-zone flag turns a sellable answer into a refusal:
  // the result below still has status 1, and the error code is passed on beside it.
  online[0].ErrorCode = 5;
  online[0].GrayZone = true;
  auto r = mapOnline({withTail, "unknown-code", withTail}, online, "req-1", "1712");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].cis, withTail) << "the code as sent";
  EXPECT_TRUE(r[0].sellable);
  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[0].gtin, "04600000000017") << "from the code when the answer has none";
  EXPECT_TRUE(r[0].found && r[0].valid && r[0].verified && r[0].realizable);
  EXPECT_EQ(r[0].expireDate, "2030-01-01");
  EXPECT_EQ(r[0].errorCode, 5);
  EXPECT_EQ(r[0].reqId, "req-1");
  EXPECT_EQ(r[0].reqTimestamp, "1712");
  EXPECT_EQ(r[2], r[0]) << "a code asked twice is answered twice";

  // A code the online answer does not mention keeps its place in the results and is refused with
  // status 41. It still carries the request id, which belongs to the whole answer and not to one
  // code.
  codeResult missing = r[1];
  EXPECT_FALSE(missing.sellable);
  EXPECT_EQ(missing.status, 41);
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.reqId, "req-1");
}

TEST(LadderBuildersTest, TheModuleVetoesCodesItKnowsSold) {
  // The first code has a tail and the module's record has none, so the veto has to use the same
  // key as the online match. The second code is known to the module as unsold, which must leave it
  // sellable.
  auto answer = mapOnline({kCode + kGS + "tail", "other"}, {sellableOnline(kCode), sellableOnline("other")}, "r", "t");
  // Works in place on the finished online answer: a sold record clears sellable, sets sold and
  // moves the status from 1 to 41.
  applySoldVeto(answer, {moduleCode(kCode, /*sold=*/true), moduleCode("other")});
  EXPECT_FALSE(answer[0].sellable);
  EXPECT_TRUE(answer[0].sold);
  EXPECT_EQ(answer[0].status, 41);
  EXPECT_TRUE(answer[0].found) << "the other fields stay";
  EXPECT_TRUE(answer[1].sellable);
}

TEST(LadderBuildersTest, OfflineTier) {
  struct Case {
    const char* name;
    lmchz::OutCheckCode module;
    bool sellable, sold, blocked;
  };
  // Sold takes precedence over blocked: with both flags set the result says sold and not blocked.
  // The last row is neither sold nor blocked, and is refused only because its version is empty.
  const Case cases[] = {
      {"complete answer", moduleCode(kCode), true, false, false},
      {"sold", moduleCode(kCode, true), false, true, false},
      {"sold and blocked", moduleCode(kCode, true, true), false, true, false},
      {"blocked", moduleCode(kCode, false, true), false, false, true},
      {"version missing", moduleCode(kCode, false, false, ""), false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = mapOfflineResult({kCode}, {tc.module});
    EXPECT_EQ(r[0].sellable, tc.sellable);
    EXPECT_EQ(r[0].status, tc.sellable ? 1 : 41);
    EXPECT_EQ(r[0].sold, tc.sold);
    EXPECT_EQ(r[0].isBlocked, tc.blocked);
    EXPECT_EQ(r[0].inst, "inst-1");
    EXPECT_EQ(r[0].reqId, "lm-req");
    // These flags stay false even for a sellable code, so a reader of an offline result cannot use
    // them to decide whether the code may be sold.
    EXPECT_FALSE(r[0].found || r[0].valid || r[0].verified || r[0].realizable);
  }
  // Offline results take the request id from the module's record for the code. A code without a
  // record therefore gets status 41 and an empty id, unlike a missing code in the online tier.
  auto unknown = mapOfflineResult({"not-in-module"}, {moduleCode(kCode)});
  EXPECT_EQ(unknown[0].status, 41);
  EXPECT_EQ(unknown[0].reqId, "");
}

// ---- The ladder's timing ----------------------------------------------------------------------

class LadderTest : public ::testing::Test {
 protected:
  // Both sources start with a positive answer for kCode, so each test states only how its case
  // departs from that.
  LadderTest() : online(std::make_shared<FakeOnline>()), module(std::make_shared<FakeModule>()) {
    online->answer.Results = {sellableOnline(kCode)};
    online->answer.ReqID = "online-req";
    module->answer.Codes = {moduleCode(kCode)};
  }

  // Runs the ladder once for kCode on a new server. The wait is the longest time the online check
  // may take, the W of the test names. Passing false for a source leaves its dependency null,
  // which is a different case from a module that is present but not enabled.
  codesCheckResponse run(Clock::duration wait = 1000ms, bool withOnline = true, bool withModule = true) {
    auto deps = std::make_shared<MarkingDeps>();
    if (withOnline) deps->Codes = online;
    if (withModule) deps->Offline = module;
    deps->OnlineWait = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
    // Differs from the "fdn-1" passed to the ladder below, so a test can tell which of the two
    // numbers reached the online check.
    deps->FiscalDriveNumber = "fdn-config";
    Server s(ServerConfig{.logger = logs.logger(), .marking = deps});
    const auto t0 = Clock::now();
    auto out = s.runCodesLadder(Context::Background(), {kCode}, "fdn-1");
    // Taken before the server is destroyed, so the time covers the ladder alone and not any
    // clean-up.
    took = Clock::now() - t0;
    return out;
  }

  std::shared_ptr<FakeOnline> online;
  std::shared_ptr<FakeModule> module;
  LogCapture logs;
  // Set by run(); it holds zero until then.
  Clock::duration took{};
};

TEST_F(LadderTest, WithoutMarkingEveryCodeDegradesAtOnce) {
  // No marking dependencies at all, so the fixture's fakes play no part. There is nothing to wait
  // for, hence the tight limit of 50 ms.
  Server s(ServerConfig{});
  const auto t0 = Clock::now();
  auto out = s.runCodesLadder(Context::Background(), {kCode, "x"}, "");
  EXPECT_LT(Clock::now() - t0, 50ms);
  EXPECT_EQ(out.tier, "degrade");
  EXPECT_EQ(out.reason, "");
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].status, 41);
}

TEST_F(LadderTest, OnlineAnswerWithTheModuleVetoWithinTheGrace) {
  // The online answer arrives at 30 ms and the module's at 90 ms. Returning as soon as the online
  // answer is in would miss the sold flag, so the ladder has to hold that answer back for the
  // grace.
  online->delay = 30ms;
  module->delay = 90ms;
  module->answer.Codes = {moduleCode(kCode, /*sold=*/true)};
  auto out = run();
  EXPECT_EQ(out.tier, "online");
  EXPECT_FALSE(out.results[0].sellable);
  EXPECT_TRUE(out.results[0].sold);
  EXPECT_EQ(out.results[0].status, 41);
  EXPECT_EQ(online->lastFDN(), "fdn-1") << "the fiscal drive number as given";
}

TEST_F(LadderTest, ModuleLaterThanTheGraceIsNotWaitedFor) {
  // The module never answers, so the whole grace passes before the online answer is given out
  // without a veto. The lower limit of 140 ms proves the wait took place; the upper limit of 700
  // ms stays below the W of 1000 ms.
  module->hang = true;
  auto out = run();
  EXPECT_EQ(out.tier, "online");
  EXPECT_TRUE(out.results[0].sellable);
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 700ms) << "the grace ends the wait, not W";
}

TEST_F(LadderTest, OnlineAnswerWithoutAModuleIsNotDelayed) {
  // A module that is not enabled must be neither called nor waited for. The limit of 100 ms is
  // below the shortest grace accepted in the test above, so a needless wait would show.
  module->enabled = false;
  auto out = run();
  EXPECT_EQ(out.tier, "online");
  EXPECT_LT(took, 100ms);
  EXPECT_EQ(module->calls, 0);
}

TEST_F(LadderTest, EmergencyFallsToTheModuleWithTheReason) {
  // The emergency error is wrapped in another one, so the reason is found only if the ladder looks
  // through the chain of causes instead of comparing the outer error.
  online->fail = Error::Wrap("wrapped", chz::ErrEmergency);
  module->delay = 30ms;
  auto out = run();
  EXPECT_EQ(out.tier, "offline");
  EXPECT_EQ(out.reason, "emergency");
  EXPECT_TRUE(out.results[0].sellable);
  EXPECT_EQ(logs.count("localapi: online codes/check недоступен — решение по офлайн-уровню"), 1);
}

TEST_F(LadderTest, HangingOnlineCheckGivesTheOfflineTierAtW) {
  // The module's answer is ready at 30 ms but is held until W, because an online answer could
  // still come and would take precedence. With W at 400 ms the result is due at about 400 ms, not
  // at 30 ms.
  online->hang = true;
  module->delay = 30ms;
  auto out = run(400ms);
  EXPECT_EQ(out.tier, "offline");
  EXPECT_EQ(out.reason, "") << "no online answer, no reason";
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(logs.count("online codes/check"), 0);
  // The fake notices the cancel on another thread, possibly after run() has returned, so the test
  // polls for up to a second.
  for (int i = 0; i < 100 && !online->sawCancel; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(online->sawCancel) << "the online check is cancelled when the ladder returns";
}

TEST_F(LadderTest, FailingOnlineCheckWithoutAModuleDegradesAndLogs) {
  // With the online check failed and no module there is nothing left to wait for, so the ladder
  // returns long before W. An error that is not the emergency one leaves the reason empty and
  // shows up only in the log.
  online->fail = Error::New("codes/check: нет CDN-хостов");
  auto out = run(1000ms, true, false);
  EXPECT_EQ(out.tier, "degrade");
  EXPECT_EQ(out.reason, "");
  EXPECT_LT(took, 100ms);
  EXPECT_EQ(logs.count("err=codes/check: нет CDN-хостов"), 1);
}

TEST_F(LadderTest, FailingModuleLeavesTheOnlineAnswerUnvetoed) {
  // The module fails before the online answer arrives at 30 ms. That early failure must not end
  // the wait or decide the tier; it only means there is no veto.
  module->fail = Error::New("lmchz: outCheck status 500");
  online->delay = 30ms;
  auto out = run();
  EXPECT_EQ(out.tier, "online");
  EXPECT_TRUE(out.results[0].sellable);
}

TEST_F(LadderTest, BothSilentDegradesAtW) {
  // With neither source answering, W is the only thing that ends the wait, and the codes are then
  // answered by the degraded tier.
  online->hang = true;
  module->hang = true;
  auto out = run(300ms);
  EXPECT_EQ(out.tier, "degrade");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
}

// ---- The routes that use the ladder and the module -----------------------------------------

class MarkingRoutesTest : public LadderTest {
 protected:
  // The server shares the fakes with the fixture, so a test can change them between two requests
  // to the same server. The shorter wait of 300 ms bounds a request whose online check does not
  // answer.
  Server server() {
    auto deps = std::make_shared<MarkingDeps>();
    deps->Codes = online;
    deps->Offline = module;
    deps->OnlineWait = 300ms;
    return Server(ServerConfig{.logger = logs.logger(), .marking = deps});
  }
};

TEST_F(MarkingRoutesTest, CodesCheckAnswer) {
  // Rules out a veto and the grace, so the body depends on the online answer alone.
  module->enabled = false;
  online->answer.Results[0].ErrorCode = 7;
  online->answer.ReqTimestamp = "1712000000";
  Server s = server();
  Response w = testing::call(s, testing::request("POST", "/local/v1/codes-check", R"({"codes":[")" + kCode + R"("]})"));
  EXPECT_EQ(w.status, 200);
  // The GTIN comes from the code, as the online answer has none. An empty reason is left out of
  // the JSON altogether, while a false flag such as sold is written.
  EXPECT_EQ(w.body, R"({"tier":"online","results":[{"cis":")" + kCode +
                        R"(","sellable":true,"status":1,"gtin":"04600000000017","found":true,"valid":true,)"
                        R"("verified":true,"realizable":true,"sold":false,"isBlocked":false,"reqId":"online-req",)"
                        R"("reqTimestamp":"1712000000","expireDate":"2030-01-01","errorCode":7}]})"
                        "\n");

  w = testing::call(s, testing::request("POST", "/local/v1/codes-check", R"({"codes":[]})"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"codes required\"}\n");

  // The module is still disabled, so an emergency cannot fall to the offline tier. The degraded
  // answer keeps the reason all the same.
  online->fail = chz::ErrEmergency;
  w = testing::call(s, testing::request("POST", "/local/v1/codes-check", R"({"codes":["a"]})"));
  EXPECT_THAT(w.body, HasSubstr(R"({"tier":"degrade","reason":"emergency","results":[)"));
}

TEST_F(MarkingRoutesTest, LmchzCheck) {
  Server s = server();
  // A fixed time lets the body be compared exactly and shows that checkedAt is written in UTC with
  // whole seconds.
  const auto checkedAt = std::chrono::system_clock::from_time_t(1712000000);
  module->byKI = lmchz::CheckResult{"sold", true, checkedAt};
  Response w = testing::call(s, testing::request("POST", "/local/v1/lmchz-check", R"({"ki":"abc"})"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"verdict":"sold","offlineFact":true,"checkedAt":"2024-04-01T19:33:20Z"})"
                    "\n");
  EXPECT_EQ(module->lastKI, "abc");

  // A failing module is not an HTTP error for the caller: the status stays 200 and the verdict
  // becomes unknown. The time is then no longer the fixed one, so only its format is checked.
  module->fail = Error::New("lmchz: outCheck status 500");
  w = testing::call(s, testing::request("POST", "/local/v1/lmchz-check", R"({"ki":"abc"})"));
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(w.body, HasSubstr(R"({"verdict":"unknown","offlineFact":false,"checkedAt":")"));
  EXPECT_THAT(w.body, testutil::ContainsStdRegex(R"("checkedAt":"[0-9-]+T[0-9:]+Z"})"));

  module->enabled = false;
  // Counted from here because the earlier requests did reach the module; a disabled one must not
  // be called again.
  const int before = module->calls;
  w = testing::call(s, testing::request("POST", "/local/v1/lmchz-check", R"({"ki":"abc"})"));
  EXPECT_THAT(w.body, HasSubstr(R"("verdict":"unknown")"));
  EXPECT_EQ(module->calls, before);
}

TEST_F(MarkingRoutesTest, SoldAndReturnedGoToTheModuleRegister) {
  Server s = server();
  Response w = testing::call(s, testing::request("POST", "/local/v1/chz-sold", R"({"cisList":["a","b"]})"));
  EXPECT_EQ(w.body, "{\"ok\":true,\"relayed\":true}\n");
  w = testing::call(s, testing::request("POST", "/local/v1/chz-returned", R"({"cisList":["a"]})"));
  EXPECT_EQ(w.body, "{\"ok\":true,\"relayed\":true}\n");
  w = testing::call(s, testing::request("POST", "/local/v1/chz-sold", R"({"cisList":[]})"));
  EXPECT_EQ(w.body, "{\"ok\":true,\"relayed\":false}\n");
  auto seen = module->registered();
  ASSERT_EQ(seen.size(), 2u) << "an empty list is not sent";
  // The two routes differ in the operation handed to the register: chz-sold gives "sell" and
  // chz-returned gives "return", with the codes in the order they were sent.
  EXPECT_EQ(seen[0], (std::pair<std::string, std::vector<std::string>>{"sell", {"a", "b"}}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::vector<std::string>>{"return", {"a"}}));

  // A register that cannot be reached does not fail the request. The caller still gets ok, and
  // only relayed:false and one log line tell that the codes did not arrive.
  module->soldFail = Error::New("lmchz: /api/v2/cis/sell status 503");
  w = testing::call(s, testing::request("POST", "/local/v1/chz-sold", R"({"cisList":["c"]})"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true,\"relayed\":false}\n");
  EXPECT_EQ(logs.count("localapi: реестр проданных ЛМ ЧЗ недоступен"), 1);
}

TEST_F(MarkingRoutesTest, ModuleWithoutASoldRegisterIsNotRelayedTo) {
  auto deps = std::make_shared<MarkingDeps>();
  // This module can check codes but has no sold register. The route has to notice that and answer
  // relayed:false instead of treating each module as one that can record sales.
  deps->Offline = std::make_shared<testing::CheckOnlyModule>();
  Server s(ServerConfig{.marking = deps});
  Response w = testing::call(s, testing::request("POST", "/local/v1/chz-sold", R"({"cisList":["a"]})"));
  EXPECT_EQ(w.body, "{\"ok\":true,\"relayed\":false}\n");
}

}  // namespace
}  // namespace vorta::localapi
