// The catalogue, balance and keg routes over real stores (memory only): what a cash desk sends and
// gets back, byte for byte.

#include <gtest/gtest.h>

#include "balance/store.h"
#include "catalog/store.h"
#include "kegs/store.h"
#include "support.h"

namespace vorta::localapi {
namespace {

using testing::call;
using testing::request;

// A shop with lots A (oldest, 3 units) and B (10 units); product "beer" is sold under [B, A],
// product "cider" under GTINs that have no lot, product "bare" under none.
class StoreRoutesTest : public ::testing::Test {
 protected:
  // Empty paths keep the stores in memory. The setup is here and not in a constructor because a
  // failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    auto cat = catalog::Store::New("");
    ASSERT_TRUE(cat);
    catalog_ = *cat;
    auto bal = balance::Store::New("", "", nullptr);
    ASSERT_TRUE(bal);
    balance_ = *bal;
    // Each keg is connected a second after the one before.
    auto reg = kegs::Store::New("", nullptr, {.now = [t = SysTime{}]() mutable { return t += std::chrono::seconds(1); }});
    ASSERT_TRUE(reg);
    kegs_ = *reg;

    // Beer lists B before A, the reverse of the stock's age. That lets the attribution test tell
    // an answer in catalogue order from one in age order.
    ASSERT_TRUE(catalog_->Set("v7", "2026-12-15T10:00:00Z",
                              {{.ProductGUID = "beer", .GTINs = {"B", "A"}, .ProductGroup = "beer", .Mode = "SCAN"},
                               {.ProductGUID = "cider", .GTINs = {"C1", "C2"}},
                               {.ProductGUID = "bare"}},
                              {}));
    // A is given first and counts as the older lot: the proposals below use up its 3 units before
    // touching B.
    balance_->Reconcile({{"A", 3}, {"B", 10}}, std::nullopt);

    // There is no online check and no module here; the routes under test need only the three
    // stores.
    auto deps = std::make_shared<MarkingDeps>();
    deps->Catalog = catalog_;
    deps->Balance = balance_;
    deps->Kegs = kegs_;
    server_ = std::make_unique<Server>(ServerConfig{.marking = deps});
  }

  Response post(const char* path, const std::string& body) { return call(*server_, request("POST", path, body)); }
  Response get(const char* path) { return call(*server_, request("GET", path)); }
  // Reads the store directly and not through a route, so a test can verify the effect of a request
  // independently of its answer.
  int64_t qty(const std::string& gtin) { return balance_->Quantities({gtin})[gtin]; }

  std::shared_ptr<catalog::Store> catalog_;
  std::shared_ptr<balance::Store> balance_;
  std::shared_ptr<kegs::Store> kegs_;
  std::unique_ptr<Server> server_;
};

TEST_F(StoreRoutesTest, CatalogIsServedAsStoredWithMarkupEscaped) {
  // Set replaces the whole catalogue: none of the products from SetUp appear in the answer. The
  // time is handed back as the text it was given, with its +03:00 offset and without conversion to
  // UTC.
  ASSERT_TRUE(catalog_->Set("v8", "2026-12-15T11:00:00+03:00",
                            {{.ProductGUID = "p<1>", .GTINs = {"04600000000011"}, .Mode = "SKIP", .Block = true,
                              .Kind = "beer&cider", .ContainerVolumeMl = 500}},
                            {{.DishGUID = "d1", .PortionMl = 500, .TapID = "t1", .KegCIS = "k1", .KegGTIN = "g1",
                              .KegVolumeL = 50, .PouredL = 12.5}}));
  Response w = get("/local/v1/catalog");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"version":"v8","fetchedAt":"2026-12-15T11:00:00+03:00","products":[)"
            R"({"productGuid":"p\u003c1\u003e","gtins":["04600000000011"],"productGroup":"","mode":"SKIP",)"
            R"("block":true,"kind":"beer\u0026cider","containerVolumeMl":500}],)"
            R"("draft":[{"dishGuid":"d1","portionMl":500,"tapId":"t1","kegCis":"k1","kegGtin":"g1",)"
            R"("kegVolumeL":50,"pouredL":12.5}]})"
            "\n");
  EXPECT_EQ(w.headers.at(0).value, "application/json");
}

TEST_F(StoreRoutesTest, AttributionProposesOldestStockFirst) {
  struct Case {
    const char* name;
    std::string body;
    const char* answer;
  };
  // Allocations follow the age of the stock, remainders the product's own GTIN order. For 5 units,
  // A gives 3 and B gives 2, leaving B 8 and A 0. For 20, the stock of 13 leaves 7 short. The
  // largest int64 less 13 ends in 5794, which comes out right only if the number never passes
  // through a double. A product that is unknown or has no GTINs gets no remainders key at all.
  const Case cases[] = {
      {"covered by the older lot, then the newer", R"({"productGuid":"beer","qty":5})",
       R"({"allocations":[{"gtin":"A","qty":3},{"gtin":"B","qty":2}],"shortfall":0,)"
       R"("remainders":[{"gtin":"B","qty":8},{"gtin":"A","qty":0}]})"},
      {"more than the stock", R"({"productGuid":"beer","qty":20})",
       R"({"allocations":[{"gtin":"A","qty":3},{"gtin":"B","qty":10}],"shortfall":7,)"
       R"("remainders":[{"gtin":"B","qty":0},{"gtin":"A","qty":0}]})"},
      {"the largest quantity a request can say", R"({"productGuid":"beer","qty":9223372036854775807})",
       R"({"allocations":[{"gtin":"A","qty":3},{"gtin":"B","qty":10}],"shortfall":9223372036854775794,)"
       R"("remainders":[{"gtin":"B","qty":0},{"gtin":"A","qty":0}]})"},
      {"GTINs without lots", R"({"productGuid":"cider","qty":4})",
       R"({"allocations":[],"shortfall":4,"remainders":[{"gtin":"C1","qty":0},{"gtin":"C2","qty":0}]})"},
      {"a product without GTINs", R"({"productGuid":"bare","qty":4})", R"({"allocations":[],"shortfall":4})"},
      {"an unknown product", R"({"productGuid":"nope","qty":2})", R"({"allocations":[],"shortfall":2})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Response w = post("/local/v1/gtin-attribution", tc.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, std::string(tc.answer) + "\n");
  }
  EXPECT_EQ(qty("A"), 3) << "a proposal changes nothing";
  EXPECT_EQ(qty("B"), 10);
}

TEST_F(StoreRoutesTest, BadAttributionRequestsAreRefused) {
  struct Case {
    std::string body;
    const char* answer;
  };
  // The first four bodies decode but break the rule, and a missing productGuid counts as an empty
  // one. The others do not fit the field types: 9223372036854775808 is one above the largest int64
  // and is refused rather than wrapped to a negative number.
  const Case cases[] = {
      {R"({"productGuid":"beer","qty":0})", R"({"error":"productGuid and positive qty required"})"},
      {R"({"productGuid":"beer","qty":-3})", R"({"error":"productGuid and positive qty required"})"},
      {R"({"productGuid":"","qty":3})", R"({"error":"productGuid and positive qty required"})"},
      {R"({"qty":3})", R"({"error":"productGuid and positive qty required"})"},
      {R"({"productGuid":"beer","qty":1.5})", R"({"error":"invalid json"})"},
      {R"({"productGuid":"beer","qty":"3"})", R"({"error":"invalid json"})"},
      {R"({"productGuid":"beer","qty":9223372036854775808})", R"({"error":"invalid json"})"},
      {R"({"productGuid":7,"qty":3})", R"({"error":"invalid json"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    Response w = post("/local/v1/gtin-attribution", tc.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, std::string(tc.answer) + "\n");
  }
}

TEST_F(StoreRoutesTest, DeductionIsAppliedOncePerOrderAndCheque) {
  // The steps share one store and run in order, so each expected pair builds on the one before and
  // a step cannot be moved or dropped alone.
  struct Step {
    const char* name;
    std::string body;
    bool replay;
    int64_t a, b;  // the quantities afterwards
  };
  // The key is the order together with the cheque, so c2 of order o1 is new and takes B from 10 to
  // 9. When positions are present the allocations are ignored, not added: A stays at 1. Taking 9
  // from a stock of 5 stops at 0. The last step reuses the key o6 and c1, yet is no replay,
  // because an empty list is settled without regard to the key.
  const Step steps[] = {
      {"first notification", R"({"orderId":"o1","chequeId":"c1","positions":[{"gtin":"A","qty":2}]})", false, 1, 10},
      {"the same again", R"({"orderId":"o1","chequeId":"c1","positions":[{"gtin":"A","qty":2}]})", true, 1, 10},
      {"another cheque of the order", R"({"orderId":"o1","chequeId":"c2","positions":[{"gtin":"B","qty":1}]})",
       false, 1, 9},
      {"positions win over allocations",
       R"({"orderId":"o2","chequeId":"c1","positions":[{"gtin":"B","qty":2}],"allocations":[{"gtin":"A","qty":1}]})",
       false, 1, 7},
      {"allocations when there are no positions", R"({"orderId":"o3","chequeId":"c1","allocations":[{"gtin":"A","qty":1}]})",
       false, 0, 7},
      {"no cheque: no key, applied each time", R"({"orderId":"o4","positions":[{"gtin":"B","qty":1}]})", false, 0, 6},
      {"no cheque again", R"({"orderId":"o4","positions":[{"gtin":"B","qty":1}]})", false, 0, 5},
      {"empty GTINs and quantities of 0 or less are skipped",
       R"({"orderId":"o5","chequeId":"c1","positions":[{"gtin":"","qty":3},{"gtin":"B","qty":0},{"gtin":"B","qty":-4}]})",
       false, 0, 5},
      {"more than the stock goes down to 0", R"({"orderId":"o6","chequeId":"c1","positions":[{"gtin":"B","qty":9}]})",
       false, 0, 0},
      {"an empty list changes nothing and is no replay", R"({"orderId":"o6","chequeId":"c1","positions":[]})", false,
       0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Response w = post("/local/v1/deduction-notify", s.body);
    EXPECT_EQ(w.status, 200);
    // A replay is still a success with status 200, so a till that repeats a notification after
    // losing the answer has no error to handle.
    EXPECT_EQ(w.body, std::string(R"({"ok":true,"replay":)") + (s.replay ? "true" : "false") + "}\n");
    EXPECT_EQ(qty("A"), s.a);
    EXPECT_EQ(qty("B"), s.b);
  }
}

TEST_F(StoreRoutesTest, MalformedDeductionsChangeNothing) {
  // In turn a quantity as text, a fraction, an entry that is not an object, and an object where a
  // list is expected. Bodies that decode badly are refused as a whole, not read as zero.
  for (const std::string body : {R"({"positions":[{"gtin":"A","qty":"2"}]})", R"({"positions":[{"gtin":"A","qty":0.5}]})",
                                 R"({"positions":[5]})", R"({"allocations":{"gtin":"A","qty":1}})"}) {
    SCOPED_TRACE(body);
    Response w = post("/local/v1/deduction-notify", body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"error\":\"invalid json\"}\n");
  }
  EXPECT_EQ(qty("A"), 3);
  EXPECT_EQ(qty("B"), 10);
}

TEST_F(StoreRoutesTest, PoursAreCountedOnceAndReportedPerRow) {
  // The volume is given in millionths of a litre, so this keg holds 50 litres.
  kegs_->Upsert({.CIS = "K50", .TapID = "t1", .VolumeL = kegs::Litres::FromMicro(50'000'000)});
  struct Step {
    const char* name;
    std::string body;
    const char* rows;
  };
  // The steps add up on one keg. 45 of 50 litres is 90 %, which already warns. The replay adds
  // nothing; the two rows of 1.5 bring it to 46.5 and then 48, each row reporting the state just
  // after it. Another 10 makes 58, and the remainder stops at 0 instead of going to -8. A keg of
  // unknown volume neither warns nor counts as exceeded, whatever was poured. A row that finds no
  // keg still gets a result, so results line up with the rows sent.
  const Step steps[] = {
      {"45 of 50 litres: nearly empty", R"({"orderId":"o1","chequeId":"c1","rows":[{"cis":"K50","liters":45}]})",
       R"([{"warn":true,"exceeded":false,"remainingL":5}])"},
      {"the same notification again adds nothing",
       R"({"orderId":"o1","chequeId":"c1","rows":[{"cis":"K50","liters":45}]})",
       R"([{"warn":true,"exceeded":false,"remainingL":5}])"},
      {"by tap, two rows of a notification without a cheque",
       R"({"orderId":"o2","rows":[{"tapId":"t1","liters":1.5},{"tapId":"t1","liters":1.5}]})",
       R"([{"warn":true,"exceeded":false,"remainingL":3.5},{"warn":true,"exceeded":false,"remainingL":2}])"},
      {"beyond the volume", R"({"chequeId":"c9","rows":[{"cis":"K50","liters":10}]})",
       R"([{"warn":true,"exceeded":true,"remainingL":0}])"},
      {"an unknown code makes a keg of unknown volume; an unknown tap loses the pour",
       R"({"rows":[{"cis":"K-new","tapId":"t2","liters":0.5},{"tapId":"t9","liters":1}]})",
       R"([{"warn":false,"exceeded":false,"remainingL":0},{"warn":false,"exceeded":false,"remainingL":0}])"},
      {"zero and negative litres add nothing", R"({"rows":[{"cis":"K-new","liters":0},{"cis":"K-new","liters":-2}]})",
       R"([{"warn":false,"exceeded":false,"remainingL":0},{"warn":false,"exceeded":false,"remainingL":0}])"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Response w = post("/local/v1/keg-pour-notify", s.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, std::string(R"({"rows":)") + s.rows + "}\n");
  }
  // The total of 58 is 45 + 1.5 + 1.5 + 10, so the replay left no trace and the volume does not
  // cap what was poured. The litre sent for the unknown tap t9 appears nowhere. The keg created by
  // a pour took its tap from that row.
  Response w = get("/local/v1/kegs");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"kegs":[{"cis":"K50","gtin":"","tapId":"t1","volumeL":50,"pouredL":58,"status":"on_tap",)"
            R"("permissiveReqId":"","permissiveReqTimestamp":""},)"
            R"({"cis":"K-new","gtin":"","tapId":"t2","volumeL":0,"pouredL":0.5,"status":"on_tap",)"
            R"("permissiveReqId":"","permissiveReqTimestamp":""}]})"
            "\n");
}

TEST_F(StoreRoutesTest, SmallPoursAddUpExactly) {
  // Three litres puts the 90 % mark at 2.7, which nine pours of 0.3 reach exactly.
  kegs_->Upsert({.CIS = "K", .VolumeL = kegs::Litres::FromMicro(3'000'000)});
  Response w;
  // Without an order or a cheque there is no key, so the identical body counts each time. Summed
  // as doubles, nine times 0.3 ends slightly under 2.7 and would miss the warning; in millionths
  // it is 9 x 300000 = 2700000.
  for (int i = 0; i < 9; ++i) w = post("/local/v1/keg-pour-notify", R"({"rows":[{"cis":"K","liters":0.3}]})");
  EXPECT_EQ(w.body, R"({"rows":[{"warn":true,"exceeded":false,"remainingL":0.3}]})" "\n")
      << "2.7 of 3 litres is exactly 90 %";
}

TEST_F(StoreRoutesTest, MalformedPoursAddNothing) {
  kegs_->Upsert({.CIS = "K", .VolumeL = kegs::Litres::FromMicro(50'000'000)});
  // 1e300 is well-formed JSON but far too large for a volume. In the third body the first row is
  // good and the second is not, so it shows that the whole list is decoded before any pour is
  // added.
  for (const std::string body : {R"({"rows":[{"cis":"K","liters":"1"}]})", R"({"rows":[{"cis":"K","liters":1e300}]})",
                                 R"({"rows":[{"cis":"K","liters":1},{"cis":5,"liters":1}]})", R"({"rows":[true]})"}) {
    SCOPED_TRACE(body);
    Response w = post("/local/v1/keg-pour-notify", body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"error\":\"invalid json\"}\n");
  }
  // A default Litres is zero, so this compares with a keg from which nothing was poured, including
  // the valid first row of the third body.
  EXPECT_EQ(kegs_->Snapshot().at(0).PouredL, kegs::Litres());
}

}  // namespace
}  // namespace vorta::localapi
