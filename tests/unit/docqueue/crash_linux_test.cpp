// Linux only: a writer process is forked and killed in the middle of its writes, and Windows
// has no fork.
#include <gtest/gtest.h>

#include <iostream>

#include "base/base64.h"
#include "common/kill_during_writes.h"
#include "docqueue/fixture.h"

namespace vorta::docqueue {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;

constexpr int kKeys = 5;

// The n-th body a writer puts: its own key and number first, then n-dependent filler, from 1 KiB
// to 128 KiB.
std::string bodyFor(const std::string& id, uint64_t n) {
  std::string body = id + "|" + std::to_string(n) + "|";
  const size_t size = ((n * 7919) % 128 + 1) * 1024;
  body.reserve(size);
  for (size_t i = body.size(); i < size; ++i) body.push_back(static_cast<char>('a' + (n + i) % 26));
  return body;
}

struct Round {
  std::string id, b64, digest, fetched;
};

// The writer's rounds, made once before the first fork so that the writer spends its time in
// the store.
std::vector<Round> makeRounds() {
  std::vector<Round> rounds;
  for (uint64_t n = 0; n < 4 * kKeys; ++n) {
    Round r;
    r.id = "doc" + std::to_string(n % kKeys);
    const std::string body = bodyFor(r.id, n);
    r.b64 = Base64Encode(body);
    r.digest = SHA256OfBody(body);
    char fetched[32];
    std::snprintf(fetched, sizeof fetched, "%020llu", static_cast<unsigned long long>(n));
    r.fetched = fetched;
    rounds.push_back(std::move(r));
  }
  return rounds;
}

// Runs in the child until it is killed: puts the rounds over and over, replacing each file.
[[noreturn]] void writeForever(const std::string& dir, const std::vector<Round>& rounds,
                               const std::function<void()>& ready) {
  StoreOptions opts;
  opts.reportLine = [](std::string_view) {};
  auto s = NewStore(dir, opts);
  if (s.has_error()) ::_exit(3);
  for (uint64_t n = 0;; ++n) {
    const Round& r = rounds[n % rounds.size()];
    (void)(*s)->Put("T", r.id, 200, {{"Content-Type", "text/xml"}}, r.b64, r.digest, r.fetched);
    ready();
  }
}

// A complete entry of one of the writer's rounds: every field as that round wrote it.
::testing::AssertionResult complete(const CacheEntry& e, const std::vector<Round>& rounds) {
  const uint64_t n = std::stoull(e.fetchedAt);
  if (n >= rounds.size()) return ::testing::AssertionFailure() << "no round " << e.fetchedAt;
  const Round& r = rounds[n];
  if (e.docType != "T" || e.docID != r.id || e.utmStatus != 200 ||
      e.utmHeaders != Headers{{"Content-Type", "text/xml"}}) {
    return ::testing::AssertionFailure() << "fields of " << e.Key() << " round " << n;
  }
  if (e.bodyB64 != r.b64 || e.bodySHA256 != r.digest) {
    return ::testing::AssertionFailure() << "body of " << e.Key() << " round " << n;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(StoreTest, KillingAWriterAtAnyMomentNeverLeavesABadEntry) {
  const std::vector<Round> rounds = makeRounds();
  int orphans = 0;
  vorta::testing::KillDuringWrites(
      30, [&](const std::function<void()>& ready) { writeForever(dir_, rounds, ready); },
      [&](int) {
        // The next start finds nothing corrupt; every entry file is a complete round.
        reports_.clear();
        now_ = std::chrono::system_clock::now();
        auto s = open();
        ASSERT_TRUE(s);
        EXPECT_TRUE(reports_.empty()) << reports_.front();
        size_t files = 0;
        for (const auto& f : fs::directory_iterator(path("T"))) {
          const std::string name = f.path().filename().string();
          if (name.ends_with(".json.tmp")) {
            ++orphans;
            continue;
          }
          ASSERT_TRUE(name.ends_with(".json")) << name;
          ++files;
        }
        auto list = s->ListUndelivered();
        ASSERT_FALSE(list.has_error());
        ASSERT_EQ(list->size(), files) << "an entry file did not read";
        EXPECT_GE(files, 1u);
        for (const auto& e : *list) EXPECT_TRUE(complete(e, rounds));

        // Two minutes later a left-over temporary file is gone and the entries stay.
        now_ = std::chrono::system_clock::now() + 2min;
        s = open();
        ASSERT_TRUE(s);
        for (const auto& f : fs::directory_iterator(path("T"))) {
          EXPECT_TRUE(f.path().filename().string().ends_with(".json")) << f.path();
        }
        EXPECT_EQ(s->Stats().undelivered, static_cast<int64_t>(files));
      });
  std::cout << "[          ] " << orphans << " of 30 kills left a temporary file\n";
}

}  // namespace
}  // namespace vorta::docqueue
