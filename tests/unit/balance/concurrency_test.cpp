// Cash desks call the balance at the same time. Whatever the interleaving, the balance must end
// where the same notifications applied one after another would leave it: write-offs commute,
// and a notification sent again (by any desk) is applied once.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "balance/fixture.h"

namespace vorta::balance {
namespace {

using testing::BalanceTest;

struct Op {
  bool deduction = false;
  std::string key;                     // deductions: empty, or one of a pool (a replay)
  std::vector<Allocation> allocations;  // deductions
  std::vector<std::string> gtins;       // attributions
  int64_t qty = 0;                      // attributions
};

const std::vector<std::string> kGTINs = {"g0", "g1", "g2", "g3", "g4", "g5"};

// A random sequence; every use of a key carries the same allocations, as a replay does.
// At most 400 distinct keys: fewer than the store remembers, so no key is forgotten and applied
// again in one order and not in another.
std::vector<Op> randomOps(std::mt19937& rng, size_t n) {
  std::map<std::string, std::vector<Allocation>> byKey;
  std::uniform_int_distribution<int> pct(0, 99), gtin(0, static_cast<int>(kGTINs.size()) - 1), units(-1, 7),
      keyNo(0, 399);
  auto allocations = [&] {
    std::vector<Allocation> a;
    for (int i = 0, m = 1 + pct(rng) % 3; i < m; ++i) a.push_back({kGTINs[gtin(rng)], units(rng)});
    return a;
  };
  std::vector<Op> ops;
  for (size_t i = 0; i < n; ++i) {
    Op op;
    if (pct(rng) < 65) {
      op.deduction = true;
      if (pct(rng) < 80) {
        op.key = "order-" + std::to_string(keyNo(rng)) + "/cheque";
        auto [it, fresh] = byKey.try_emplace(op.key);
        if (fresh) it->second = allocations();
        op.allocations = it->second;
      } else {
        op.allocations = allocations();
      }
    } else {
      for (int g = 0, m = 1 + pct(rng) % 4; g < m; ++g) op.gtins.push_back(kGTINs[gtin(rng)]);
      op.qty = units(rng) * 3;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

struct Outcome {
  std::map<std::string, int64_t> qty;
  std::map<std::string, int64_t> written;  // units in the deduction records
  std::set<std::string> keys;
};

Outcome outcomeOf(const Store& s) {
  Outcome o;
  o.qty = s.Quantities(kGTINs);
  const State st = s.Current();
  for (const auto& [gtin, recs] : st.Deductions) {
    for (const auto& r : recs) o.written[gtin] += r.Qty;
  }
  o.keys.insert(st.DedupKeys.Keys().begin(), st.DedupKeys.Keys().end());
  return o;
}

// An attribution made while others write: internally consistent whatever it raced with.
::testing::AssertionResult consistent(const Op& op, const Attribution& a) {
  if (op.qty < 1) {
    if (a.Allocations.empty() && a.Shortfall == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a quantity below 1 got an answer";
  }
  int64_t sum = a.Shortfall;
  for (const auto& al : a.Allocations) {
    if (al.Qty <= 0) return ::testing::AssertionFailure() << "empty allocation of " << al.GTIN;
    if (std::find(op.gtins.begin(), op.gtins.end(), al.GTIN) == op.gtins.end()) {
      return ::testing::AssertionFailure() << "allocation of a GTIN not asked for: " << al.GTIN;
    }
    sum += al.Qty;
  }
  if (sum != op.qty) return ::testing::AssertionFailure() << "allocations and shortfall give " << sum;
  return ::testing::AssertionSuccess();
}

// Runs ops on eight threads (desk d takes every eighth op from d) and compares the end with the
// same ops one after another on a store in memory. The caller's store has had the snapshot.
void runAndCompare(Store& conc, const std::vector<Allocation>& snapshot, const std::vector<Op>& ops,
                   const StoreOptions& opts) {
  auto seq = Store::New("", "c", nullptr, opts);
  ASSERT_FALSE(seq.has_error());
  (*seq)->Reconcile(snapshot, std::nullopt);
  std::map<std::string, int> appliedSeq;
  for (const auto& op : ops) {
    if (op.deduction && (*seq)->ApplyDeduction(op.key, op.allocations) && !op.key.empty()) ++appliedSeq[op.key];
  }

  std::mutex mu;
  std::map<std::string, int> appliedConc;
  std::atomic<int> inconsistent{0};
  std::vector<std::thread> desks;
  for (int d = 0; d < 8; ++d) {
    desks.emplace_back([&, d] {
      for (size_t i = static_cast<size_t>(d); i < ops.size(); i += 8) {
        const Op& op = ops[i];
        if (op.deduction) {
          if (conc.ApplyDeduction(op.key, op.allocations) && !op.key.empty()) {
            std::lock_guard lock(mu);
            ++appliedConc[op.key];
          }
        } else if (!consistent(op, conc.AttributeFIFO(op.gtins, op.qty))) {
          ++inconsistent;
        }
      }
    });
  }
  for (auto& t : desks) t.join();

  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_EQ(appliedConc, appliedSeq) << "every key applied exactly once";
  const Outcome want = outcomeOf(**seq);
  const Outcome got = outcomeOf(conc);
  EXPECT_EQ(got.qty, want.qty);
  EXPECT_EQ(got.written, want.written);
  EXPECT_EQ(got.keys, want.keys);
}

TEST_F(BalanceTest, EightConcurrentClientsEndWhereOneAfterAnotherWould) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> stock(0, 60);
  auto snapshot = [&] {
    std::vector<Allocation> rows;
    for (const auto& g : kGTINs) rows.push_back({g, stock(rng)});
    return rows;
  };

  // In memory: nothing slows the desks down, so they meet inside the store as often as can be.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("memory round " + std::to_string(round));
    const auto rows = snapshot();
    auto conc = Store::New("", "c", nullptr, options());
    ASSERT_FALSE(conc.has_error());
    (*conc)->Reconcile(rows, std::nullopt);
    runAndCompare(**conc, rows, randomOps(rng, 30000), options());
  }
  // On the file: the end state is also what the next start reads.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("file round " + std::to_string(round));
    std::filesystem::remove(file_);
    const auto rows = snapshot();
    auto conc = open("c");
    ASSERT_TRUE(conc);
    conc->Reconcile(rows, std::nullopt);
    runAndCompare(*conc, rows, randomOps(rng, 300), options());
    EXPECT_EQ(outcomeOf(*open("c")).qty, outcomeOf(*conc).qty);
    EXPECT_EQ(outcomeOf(*open("c")).written, outcomeOf(*conc).written);
    EXPECT_EQ(outcomeOf(*open("c")).keys, outcomeOf(*conc).keys);
  }
}

}  // namespace
}  // namespace vorta::balance
