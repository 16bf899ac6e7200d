/*
 * Covers the code that joins the cloud client to the local services when the agent starts.
 * Conversion functions carry certificate tokens in both directions, and callbacks take what was
 * pulled from the cloud into the stores: the catalogue goes to its own store and its draught kegs
 * on to the registry, stock rows go to the balance store. The callbacks are called directly, with
 * real stores on temporary files. The rest covers a start that must leave nothing behind when the
 * queue cannot be opened, and paces read from the environment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "balance/store.h"
#include "common/test_env.h"
#include "base/timefmt.h"
#include "catalog/store.h"
#include "chz/service.h"
#include "cmd/chz_startup.h"
#include "cmd/env_paces.h"
#include "common/log_capture.h"
#include "common/store_fixture.h"
#include "kegs/store.h"

namespace vorta::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dereferences the parsed result unchecked, so the text must be a valid RFC 3339 time.
SysTime at(const char* text) { return *ParseRFC3339(text); }

// A zero time means that no expiry is held and has to become an empty string, not a date in 1970.
// Others are shifted to UTC: 06:30 at +03:00 is sent as 03:30Z.
TEST(ChzStartupPieces, CertTKUploadCarriesTimesInUTCOrEmpty) {
  struct Case {
    const char* name;
    chz::CertTKSnapshot in;
    chzcloud::CertTKUpload want;
  };
  const Case cases[] = {
      {"both times",
       {"7701234567", "tk", at("2027-01-02T06:30:00+03:00"), "bearer", at("2027-01-01T23:00:00Z")},
       {"7701234567", "tk", "2027-01-02T03:30:00Z", "bearer", "2027-01-01T23:00:00Z"}},
      {"no expiry held for either", {"7701234567", "tk", SysTime{}, "", SysTime{}}, {"7701234567", "tk", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chzcloud::CertTKUpload got = certTKUploadFrom(c.in);
    EXPECT_EQ(got.inn, c.want.inn);
    EXPECT_EQ(got.accessToken, c.want.accessToken);
    EXPECT_EQ(got.expiresAt, c.want.expiresAt);
    EXPECT_EQ(got.readBearer, c.want.readBearer);
    EXPECT_EQ(got.bearerExpiresAt, c.want.bearerExpiresAt);
  }
}

// The way back from the cloud. Text that cannot be parsed gives a zero time and no error, and the
// token is kept all the same.
TEST(ChzStartupPieces, CloudCertTKExpiryParsedOrZero) {
  struct Case {
    const char* name;
    chzcloud::CertTKResult in;
    SysTime expiry;
  };
  const Case cases[] = {
      {"with an offset", {"tk", "2027-01-02T06:30:00+03:00", "", "", false}, at("2027-01-02T03:30:00Z")},
      {"empty", {"tk", "", "", "", false}, SysTime{}},
      {"unreadable", {"tk", "tomorrow", "", "", true}, SysTime{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chz::CloudCertTK got = cloudCertTKFrom(c.in);
    EXPECT_EQ(got.Token, "tk");
    EXPECT_EQ(got.Expiry, c.expiry);
    // The cloud's flag is passed on as it came and not worked out from the expiry: the case with
    // the unreadable time still reports true.
    EXPECT_EQ(got.Expired, c.in.expired);
  }
}

class ChzStartupStores : public vorta::testing::StoreFileTest {
 protected:
  // ASSERT_ cannot be used in a function with a return value, so a failure is recorded and a null
  // pointer returned.
  std::shared_ptr<kegs::Store> kegStore() {
    auto k = kegs::Store::New(path("chz_kegs.json"), log_.logger(), {.sync = false});
    EXPECT_TRUE(k);
    return k ? *k : nullptr;
  }

  // The second dish leaves its name, request id and time empty and has poured nothing, so the
  // tests see both a full and a sparse entry.
  static chzcloud::CatalogSnapshot pulled() {
    chzcloud::CatalogSnapshot s;
    s.version = "v7";
    s.fetchedAt = "2027-01-01T10:00:00Z";
    s.products = {{"p-vodka", {"04600000000011", "04600000000028"}, "alcohol", "SCAN", true, "bottle", 500},
                  {"p-beer", {"04600000000035"}, "beer", "SKIP", false, "", 0}};
    s.draft = {{"d-lager", 500, "tap-1", "Lager", "keg-1", "04600000000035", 30, 1.25, "req-1", "2027-01-01T09:00:00Z"},
               {"d-stout", 400, "tap-2", "", "keg-2", "04600000000042", 20.5, 0, "", ""}};
    return s;
  }

  vorta::testing::LogCapture log_;
};

TEST_F(ChzStartupStores, PulledCatalogueReachesTheStoreAndItsKegsTheRegistry) {
  auto cat = catalog::Store::New(path("chz_catalog.json"));
  ASSERT_TRUE(cat);
  auto k = kegStore();
  catalogCallback(*cat, k, log_.logger())(pulled());

  catalog::Snapshot got = (*cat)->Get();
  EXPECT_EQ(got.Version, "v7");
  EXPECT_EQ(got.FetchedAt, "2027-01-01T10:00:00Z");
  EXPECT_THAT(*got.Products,
              ElementsAre(catalog::Product{"p-vodka", {"04600000000011", "04600000000028"}, "alcohol", "SCAN", true,
                                           "bottle", 500},
                          catalog::Product{"p-beer", {"04600000000035"}, "beer", "SKIP", false, "", 0}));
  EXPECT_THAT(*got.Draft, ElementsAre(catalog::DraftDish{"d-lager", 500, "tap-1", "Lager", "keg-1", "04600000000035",
                                                         30, 1.25, "req-1", "2027-01-01T09:00:00Z"},
                                      catalog::DraftDish{"d-stout", 400, "tap-2", "", "keg-2", "04600000000042", 20.5,
                                                         0, "", ""}));

  // The kegs behind the draught dishes, with the cloud's litres exactly.
  auto kegsNow = k->Snapshot();
  ASSERT_EQ(kegsNow.size(), 2u);
  // Indexed by CIS so that the checks do not depend on the order in which the registry lists its
  // kegs.
  std::map<std::string, kegs::Keg> byCIS;
  for (const auto& keg : kegsNow) byCIS[keg.CIS] = keg;
  // Litres are held as whole millionths, so 1.25 becomes 1'250'000 with no rounding. The on-tap
  // state is not in the pulled data; it is given to the keg on the way into the registry.
  EXPECT_EQ(byCIS["keg-1"], (kegs::Keg{"keg-1", "04600000000035", "tap-1", kegs::Litres::FromMicro(30'000'000),
                                       kegs::Litres::FromMicro(1'250'000), std::string(kegs::kOnTap), "req-1",
                                       "2027-01-01T09:00:00Z"}));
  EXPECT_EQ(byCIS["keg-2"].VolumeL, kegs::Litres::FromMicro(20'500'000));

  // The file is what a restart serves.
  auto reopened = catalog::Store::New(path("chz_catalog.json"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Get().Version, "v7");
}

// Saving the catalogue and reconciling the kegs must not depend on each other: a failed write is
// logged, yet the new snapshot is served from memory and both kegs still reach the registry.
TEST_F(ChzStartupStores, KegsAreReconciledEvenWhenTheCatalogueCannotBeSaved) {
  auto cat = catalog::Store::New(path("chz_catalog.json"));
  ASSERT_TRUE(cat);
  // A directory where the write puts its temporary file: every write fails.
  fs::create_directories(path("chz_catalog.json.tmp/occupied"));
  auto k = kegStore();
  catalogCallback(*cat, k, log_.logger())(pulled());
  EXPECT_EQ(log_.count("catalog: не удалось сохранить снимок"), 1);
  EXPECT_EQ((*cat)->Get().Version, "v7") << "in effect although not written";
  EXPECT_EQ(k->Snapshot().size(), 2u);

  // Without either store the callback does nothing and does not fail.
  catalogCallback(nullptr, nullptr, log_.logger())(pulled());
  // The directory still blocks the write, so this call also takes the failure path without a
  // logger.
  catalogCallback(*cat, nullptr, nullptr)(pulled());
}

TEST_F(ChzStartupStores, StockRowsReconcileInOrderAndAnOldSnapshotOnlyMarksStale) {
  auto bal = balance::Store::New("", "company-1", log_.logger());
  ASSERT_TRUE(bal);
  std::vector<bool> stale;
  // Records each mark in turn, so the check at the end sees one per call and in order.
  auto apply = stockCallback(*bal, [&](bool v) { stale.push_back(v); }, log_.logger());

  // Age is measured against the system clock, so the times are made relative to now. One hour
  // counts as fresh, six hours and one minute as stale.
  const std::string fresh = FormatRFC3339(std::chrono::system_clock::now() - 1h);
  // The two rows for A are not added up: 5 and then 7 leaves 7, not 12.
  apply(fresh, {{"A", 5}, {"B", 2}, {"A", 7}});
  EXPECT_EQ((*bal)->Quantities({"A", "B"}), (std::map<std::string, int64_t>{{"A", 7}, {"B", 2}}))
      << "rows in order: the later figure of a GTIN wins";

  const std::string old = FormatRFC3339(std::chrono::system_clock::now() - 6h - 1min);
  apply(old, {{"A", 1}});
  EXPECT_EQ((*bal)->Quantities({"A"}).at("A"), 7) << "a stale snapshot is not reconciled";
  EXPECT_EQ(log_.count("balance: снимок остатков устарел — сверка пропущена"), 1);

  apply("", {{"A", 3}});
  EXPECT_EQ((*bal)->Quantities({"A"}).at("A"), 3) << "a snapshot without a time is reconciled";
  // The mark is set on each call, cleared ones included, so a fresh snapshot after a stale one
  // takes the warning back.
  EXPECT_THAT(stale, ElementsAre(false, true, false));

  // Without a stale mark to set the rule still holds.
  stockCallback(*bal, nullptr, nullptr)(old, {{"A", 9}});
  // The old snapshot's 9 is ignored and the 3 from the snapshot without a time stands, even with
  // no mark or logger given.
  EXPECT_EQ((*bal)->Quantities({"A"}).at("A"), 3);
}

TEST_F(ChzStartupStores, NothingStartsWhenTheCloudClientCannotStart) {
  // A plain file where the queue's parent directory should be makes opening the queue fail, while
  // the settings below enable everything else.
  writeRaw(path("not-a-dir"), "x");
  config::Config cfg;
  cfg.session.token = "t";
  cfg.chestnyznak.enabled = true;
  cfg.cloud_chz.push_queue_dir = path("not-a-dir/queue");
  auto svc = std::make_shared<chz::Service>(nullptr, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::jthread> tasks;
  SigningTasks signing;
  LocalAPITasks localAPI;
  startChzMarking(ctx, path("vorta-egais.yaml"), cfg, svc, false, log_.logger(), {tasks, signing, localAPI});
  cancel();
  EXPECT_THAT(tasks, IsEmpty());
  // The failure is logged once, and the line that announces the subsystem does not follow it.
  EXPECT_EQ(log_.count("chzcloud: не удалось инициализировать очередь push"), 1);
  EXPECT_EQ(log_.count("ЧЗ marking подсистема включена"), 0);
  // Hooks left on the service would lead to a cloud client that was never started.
  EXPECT_FALSE(svc->PushCertTKFn || svc->CloudPullCertTK || svc->MarkingPersistFn);
  // Neither file exists, so the queue has to be opened before the catalogue store or the local
  // certificate is created.
  EXPECT_FALSE(fs::exists(path("chz_catalog.json")) || fs::exists(path("localapi-cert.pem")));
}

// The value is a plain count of milliseconds, at least 10. Anything else, be it 9, a unit suffix,
// a negative or an overflowing number, falls back to the built-in pace and is not raised to the
// minimum.
TEST(ChzStartupPieces, PacesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<Clock::duration> want;  // none: the built-in paces
  };
  const Case cases[] = {
      {nullptr, std::nullopt}, {"250", 250ms},          {"10", 10ms},         {"9", std::nullopt},
      {"", std::nullopt},      {"1s", std::nullopt},    {"-5", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  const char* names[] = {"VORTA_EGAIS_CHZ_REFRESH_TICK_MS", "VORTA_EGAIS_CHZ_CDN_FIRST_DELAY_MS",
                         "VORTA_EGAIS_CHZ_QUEUE_TICK_MS"};
  // The expected defaults come from default-constructed options, so the test holds when a built-in
  // pace is changed.
  const chz::ServiceOptions builtin;
  const VskrytieCloudOptions builtinCloud;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    for (const char* name : names) {
      if (c.value) {
        testutil::SetEnv(name, c.value);
      } else {
        // The variable still has the value of the case before, so leaving it alone would not test
        // the unset state.
        testutil::UnsetEnv(name);
      }
    }
    chz::ServiceOptions got = chzServiceOptionsFromEnv();
    EXPECT_EQ(got.refreshTick, c.want.value_or(builtin.refreshTick));
    EXPECT_EQ(got.cdnFirstDelay, c.want.value_or(builtin.cdnFirstDelay));
    EXPECT_EQ(got.certTKMinWait, builtin.certTKMinWait) << "other paces stay";
    EXPECT_EQ(vskrytieCloudOptionsFromEnv().client.queueTick, c.want.value_or(builtinCloud.client.queueTick));
  }
  // The environment belongs to the whole process, and tests that run later would otherwise read
  // the last case's value.
  for (const char* name : names) testutil::UnsetEnv(name);
}

}  // namespace
}  // namespace vorta::cmd
