#pragma once
// The scraper's memory of the listed documents it could not bring into the cache: how each one
// fails, and when it is due for another try. A document is tried again after a pause that
// doubles with every failure (an oversize document is not tried again at all while it stays
// listed), so a UTM that lists thousands of documents it cannot serve is not asked for them
// every pass. Each document is reported once when it starts failing or fails another way, not
// at every attempt, and only the first few of a pass get a line of their own (the rest one line
// together); the scraper adds a periodic count of those still failing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/context.h"

namespace vorta::cmd {

class FetchFailures {
 public:
  enum class Kind { Fetch, TooLarge, Cache };

  struct Counts {
    std::size_t fetch = 0, tooLarge = 0, cache = 0;
    std::size_t Total() const { return fetch + tooLarge + cache; }
  };

  // The pause after the first failure of a document; it doubles with every further one, up to
  // max.
  struct Backoff {
    Clock::duration first = std::chrono::seconds(30);
    Clock::duration max = std::chrono::minutes(10);
  };

  // Whether the document may be tried now.
  bool Due(const std::string& key, Clock::time_point now) const;
  // Records a failure; true when it is news (the first failure, or a different kind) to report.
  bool Failed(const std::string& key, Kind kind, Clock::time_point now, const Backoff& backoff);
  // The document is cached now; true when it had been failing.
  bool Succeeded(const std::string& key);
  // Forgets the documents that are not in listed: a document that comes back is new.
  void KeepOnly(const std::set<std::string>& listed);

  Counts Count() const;

  // A pass begins: up to lines documents may be reported one by one in it.
  void StartPass(std::size_t lines) {
    linesLeft_ = lines;
    unreported_ = 0;
  }
  // Whether news of a document gets a line of its own; if not, it is counted for Unreported.
  bool Report() {
    if (linesLeft_ == 0) {
      ++unreported_;
      return false;
    }
    --linesLeft_;
    return true;
  }
  // The news of this pass that got no line of its own.
  std::size_t Unreported() const { return unreported_; }

 private:
  struct State {
    Kind kind;
    Clock::duration pause;
    Clock::time_point due;
  };
  std::map<std::string, State> docs_;
  std::size_t linesLeft_ = SIZE_MAX;
  std::size_t unreported_ = 0;
};

}  // namespace vorta::cmd
