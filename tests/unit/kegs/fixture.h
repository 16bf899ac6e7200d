#pragma once
// A keg registry in a temporary directory, with the test's clock and captured log lines.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/log_capture.h"
#include "common/store_fixture.h"
#include "kegs/store.h"

namespace vorta::kegs::testing {

inline Litres L(double litres) { return *Litres::FromNumber(litres); }

class KegsTest : public vorta::testing::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    file_ = path("chz_kegs.json");
  }

  StoreOptions options() { return {.now = clock(), .sync = false}; }

  std::shared_ptr<Store> open() {
    auto s = Store::New(file_, log_.logger(), options());
    EXPECT_FALSE(s.has_error()) << (s.has_error() ? s.error().Message() : "");
    return s.has_error() ? nullptr : *s;
  }

  // Connects a keg the way keg-tap does; the clock moves a second on, so kegs tapped one after
  // another have distinct times.
  Keg tap(Store& s, const std::string& cis, const std::string& tapID, double volume = 0) {
    now_ += std::chrono::seconds(1);
    return s.Upsert({.CIS = cis, .TapID = tapID, .VolumeL = L(volume), .Status = std::string(kOnTap)});
  }

  std::optional<Keg> find(const Store& s, const std::string& cis) {
    for (const auto& k : s.Snapshot()) {
      if (k.CIS == cis) return k;
    }
    return std::nullopt;
  }

  vorta::testing::LogCapture log_;
  std::string file_;
};

}  // namespace vorta::kegs::testing
