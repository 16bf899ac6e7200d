#pragma once
// A balance store in a temporary directory, with the test's clock and captured log lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "balance/store.h"
#include "common/log_capture.h"
#include "common/store_fixture.h"

namespace vorta::balance::testing {

class BalanceTest : public vorta::testing::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    file_ = path("chz_balance.json");
  }

  StoreOptions options() { return {.now = clock(), .sync = false}; }

  std::shared_ptr<Store> open(const std::string& company = "company-1") {
    auto s = Store::New(file_, company, log_.logger(), options());
    EXPECT_FALSE(s.has_error()) << (s.has_error() ? s.error().Message() : "");
    return s.has_error() ? nullptr : *s;
  }

  // A store whose lots come from one reconciliation with these rows.
  std::shared_ptr<Store> seeded(const std::vector<Allocation>& rows) {
    auto s = open();
    if (s) s->Reconcile(rows, std::nullopt);
    return s;
  }

  int64_t qty(const Store& s, const std::string& gtin) { return s.Quantities({gtin}).at(gtin); }
  std::vector<DeductionRec> records(const Store& s, const std::string& gtin) {
    auto st = s.Current();
    auto it = st.Deductions.find(gtin);
    return it == st.Deductions.end() ? std::vector<DeductionRec>{} : it->second;
  }

  vorta::testing::LogCapture log_;
  std::string file_;
};

}  // namespace vorta::balance::testing
