/*
 * Reads loop paces from environment variables and lays the usable ones over default-constructed
 * option structures, so an unset or refused variable leaves its default in place.
 */
#include "cmd/env_paces.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace vorta::cmd {

namespace {

// A shorter pace would only spin the loop.
constexpr std::chrono::milliseconds kShortestPace{10};

}  // namespace

std::optional<Clock::duration> envPace(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  long long ms = 0;
  // from_chars stops at the first character that is not part of the number, so the end check
  // refuses "500ms". Empty text and overflow set ec, and "5" fails the lower bound.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < kShortestPace.count()) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

chz::ServiceOptions chzServiceOptionsFromEnv() {
  chz::ServiceOptions o;
  if (auto d = envPace("VORTA_EGAIS_CHZ_REFRESH_TICK_MS")) o.refreshTick = *d;
  if (auto d = envPace("VORTA_EGAIS_CHZ_CDN_FIRST_DELAY_MS")) o.cdnFirstDelay = *d;
  return o;
}

VskrytieCloudOptions vskrytieCloudOptionsFromEnv() {
  VskrytieCloudOptions o;
  if (auto d = envPace("VORTA_EGAIS_CHZ_QUEUE_TICK_MS")) o.client.queueTick = *d;
  return o;
}

}  // namespace vorta::cmd
