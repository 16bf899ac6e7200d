#include "cmd/scraper.h"

#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "base/base64.h"
#include "cmd/optout_listing.h"
#include "docqueue/entry.h"
#include "docqueue/pusher.h"
#include "docqueue/segment.h"
#include "docqueue/store.h"

namespace vorta::cmd {

namespace {

constexpr auto kDefaultScrapeInterval = std::chrono::seconds(10);

std::string docPath(const std::string& docType, const std::string& docID) {
  return "/opt/out/" + docType + "/" + docID;
}

SysTime nowOf(const ScrapeOptions& opts) {
  return opts.now ? opts.now() : std::chrono::system_clock::now();
}

Clock::time_point clockOf(const ScrapeOptions& opts) { return opts.clock ? opts.clock() : Clock::now(); }

// The largest body whose base64 form stays within the limit.
std::size_t maxBodyBytes(const ScrapeOptions& opts) { return opts.maxBodyB64 / 4 * 3; }

Result<utm::Response> get(const Ctx& ctx, const utm::Client& utm, const std::string& path,
                          Clock::duration timeout, std::optional<std::size_t> bodyLimit = std::nullopt) {
  auto [fctx, cancel] = WithTimeout(ctx, timeout);
  auto r = utm.Do(fctx, "GET", path, {}, {}, utm::DoOptions{.bodyLimit = bodyLimit});
  cancel();
  return r;
}

// A document read up to the limit: one byte more than the largest allowed body tells that it
// is larger, without reading the rest.
Result<utm::Response> getDocument(const Ctx& ctx, const utm::Client& utm, const std::string& path,
                                  const ScrapeOptions& opts) {
  return get(ctx, utm, path, opts.fetchTimeout, maxBodyBytes(opts) + 1);
}

bool tooLarge(const utm::Response& r, const ScrapeOptions& opts) {
  return r.truncated || r.body.size() > maxBodyBytes(opts);
}

// Counts the documents still failing, once per summary period while there are any.
void reportFailures(runState& st, const transport::Logger& log, const ScrapeOptions& opts) {
  const auto c = st.fetchFailures.Count();
  const Clock::time_point now = clockOf(opts);
  if (c.Total() == 0) {
    st.failuresReportedAt = {};
    return;
  }
  // Each document was reported when it started failing; the count comes a period later.
  if (st.failuresReportedAt == Clock::time_point{}) {
    st.failuresReportedAt = now;
    return;
  }
  if (now - st.failuresReportedAt < opts.failureSummaryEvery) return;
  st.failuresReportedAt = now;
  log.Warn("docqueue: документы из УТМ по-прежнему не попадают в кэш", "failing", c.Total(), "fetch", c.fetch,
           "too_large", c.tooLarge, "cache", c.cache);
}

void wakePusher(const runState& st) {
  if (st.pusher) st.pusher->Wake();
}

}  // namespace

void fetchAndCache(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                   const std::string& docType, const std::string& docID, const ScrapeOptions& opts) {
  if (!st.store) return;
  const std::string key = docqueue::Key(docType, docID);
  if (!st.fetchFailures.Due(key, clockOf(opts))) return;
  using Kind = FetchFailures::Kind;
  const std::string path = docPath(docType, docID);
  auto r = getDocument(ctx, utm, path, opts);
  if (!r || r->status != 200) {
    if (ctx->Done()) return;  // cut short by the stop: no failure of the document
    if (st.fetchFailures.Failed(key, Kind::Fetch, clockOf(opts), opts.retry) && st.fetchFailures.Report()) {
      log.Warn("docqueue: не удалось получить тело документа", "path", path, "status", r ? r->status : 0, "err",
               r ? std::string("<nil>") : r.error().Message());
    }
    return;
  }
  if (tooLarge(*r, opts)) {
    // Not read past the limit, and not asked for again while it stays listed.
    if (st.fetchFailures.Failed(key, Kind::TooLarge, clockOf(opts), opts.retry) && st.fetchFailures.Report()) {
      log.Warn("docqueue: тело документа превышает лимит 4МБ, пропускаем", "path", path);
    }
    return;
  }
  std::string b64 = Base64Encode(r->body);
  std::string digest = docqueue::SHA256OfBody(r->body);
  r->body = std::string();
  if (auto put = st.store->Put(docType, docID, 200, r->headers, std::move(b64), std::move(digest),
                               FormatRFC3339(nowOf(opts)));
      !put) {
    // The store holds it in memory for a later write (and so knows it); when even that is full,
    // the document waits for its pause.
    if (st.fetchFailures.Failed(key, Kind::Cache, clockOf(opts), opts.retry) && st.fetchFailures.Report()) {
      log.Warn("docqueue: не удалось записать в кэш", "path", path, "err", put.error());
    }
    return;
  }
  st.fetchFailures.Succeeded(key);
  log.Info("docqueue: документ сохранён в кэш", "doc_type", docType, "doc_id", docID);
  wakePusher(st);
}

void fetchAndMaybeOverwrite(const Ctx& ctx, runState& st, const utm::Client& utm,
                            const transport::Logger& log, const std::string& docType,
                            const std::string& docID, const std::string& knownHash,
                            const ScrapeOptions& opts) {
  if (!st.store) return;
  const std::string key = docqueue::Key(docType, docID);
  if (!st.fetchFailures.Due(key, clockOf(opts))) return;
  const std::string path = docPath(docType, docID);
  auto r = getDocument(ctx, utm, path, opts);
  if (!r || r->status != 200) return;
  if (tooLarge(*r, opts)) {
    // The cached copy stays; the larger body could be neither pushed nor held whole.
    if (st.fetchFailures.Failed(key, FetchFailures::Kind::TooLarge, clockOf(opts), opts.retry) &&
        st.fetchFailures.Report()) {
      log.Warn("docqueue: тело документа превышает лимит 4МБ, пропускаем", "path", path);
    }
    return;
  }
  std::string digest = docqueue::SHA256OfBody(r->body);
  if (digest == knownHash) return;
  log.Warn("docqueue: обнаружен повтор doc_id с другим телом (сброс БД УТМ?)", "doc_type", docType,
           "doc_id", docID);
  if (auto put = st.store->Put(docType, docID, 200, r->headers, Base64Encode(r->body), std::move(digest),
                               FormatRFC3339(nowOf(opts)));
      !put) {
    log.Warn("docqueue: не удалось перезаписать кэш", "err", put.error());
    return;
  }
  wakePusher(st);
}

void scrapeOptOutOnce(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                      const ScrapeOptions& opts) {
  auto listed = get(ctx, utm, "/opt/out", opts.listTimeout);
  if (ctx->Done()) return;  // cut short by the stop: nothing to say about the UTM
  if (!listed) {
    log.Debug("opt/out scrape failed", "err", listed.error());
    return;
  }
  if (listed->status != 200) {
    log.Debug("opt/out scrape non-200", "status", listed->status);
    return;
  }

  std::string fault;
  std::vector<protocol::OptOutEntry> entries = parseOptOutListing(listed->body, &fault);
  // A listing that breaks off is not the UTM's whole folder: the documents it did name are
  // fetched, but it neither removes tombstones nor replaces what was published, or a garbled
  // answer would make every delivered document count as new (and be delivered again) once the
  // UTM lists it properly.
  const bool complete = fault.empty();
  if (!complete) log.Debug("opt/out scrape failed", "err", "malformed listing: " + fault);
  std::set<std::string> current;
  for (const auto& e : entries) {
    if (docqueue::ValidateSegment(e.DocType) && docqueue::ValidateSegment(e.DocID)) {
      current.insert(docqueue::Key(e.DocType, e.DocID));
    }
  }

  const auto& store = st.store;
  if (store) {
    st.fetchFailures.StartPass(opts.failureLinesPerPass);
    std::set<std::string> prev;
    {
      std::shared_lock lk(st.mu);
      prev = st.prevOptOutKeys;
    }
    for (const auto& e : entries) {
      if (ctx->Done()) return;
      if (!docqueue::ValidateSegment(e.DocType) || !docqueue::ValidateSegment(e.DocID)) continue;
      if (store->IsDelivered(e.DocType, e.DocID)) continue;
      std::string known = store->KnownHash(e.DocType, e.DocID);
      if (known.empty()) {
        fetchAndCache(ctx, st, utm, log, e.DocType, e.DocID, opts);
      } else if (!prev.contains(docqueue::Key(e.DocType, e.DocID))) {
        // Absent from the last listing (or the first listing since start): the UTM may have
        // been reset and reused the identifier for another document.
        fetchAndMaybeOverwrite(ctx, st, utm, log, e.DocType, e.DocID, known, opts);
      }
    }
    if (const auto more = st.fetchFailures.Unreported(); more > 0) {
      log.Warn("docqueue: ещё документы из УТМ не попали в кэш", "more", more);
    }
    store->FlushMemRetry();
    if (complete) {
      store->PruneDelivered(current);
      st.fetchFailures.KeepOnly(current);
    }
    reportFailures(st, log, opts);
  }
  if (!complete) return;

  // Published: the listing as parsed, then what the cache still holds undelivered that the UTM
  // no longer lists (the cloud can still fetch those through the cached copies).
  std::vector<protocol::OptOutEntry> published = entries;
  if (store) {
    if (auto undelivered = store->ListUndeliveredRefs()) {
      for (const auto& c : *undelivered) {
        if (current.contains(c.Key())) continue;
        published.push_back(protocol::OptOutEntry{c.docID, c.docType, docPath(c.docType, c.docID)});
      }
    }
  }

  std::unique_lock lk(st.mu);
  st.optOut = std::move(published);
  st.prevOptOutKeys = std::move(current);
}

void optOutScrapeLoop(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                      const ScrapeOptions& opts) {
  const Clock::duration interval =
      st.scrapeInterval > Clock::duration::zero() ? st.scrapeInterval : Clock::duration(kDefaultScrapeInterval);
  scrapeOptOutOnce(ctx, st, utm, log, opts);
  Clock::time_point next = Clock::now() + interval;
  for (;;) {
    auto left = next - Clock::now();
    if (left > Clock::duration::zero() && ctx->WaitFor(left)) return;
    if (ctx->Done()) return;
    scrapeOptOutOnce(ctx, st, utm, log, opts);
    // Ticks missed during a long pass collapse into one, which is due at once.
    next += interval;
    const auto now = Clock::now();
    while (next + interval <= now) next += interval;
  }
}

}  // namespace vorta::cmd
