#include "cmd/scraper.h"

#include <mutex>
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

Result<utm::Response> get(const Ctx& ctx, const utm::Client& utm, const std::string& path,
                          Clock::duration timeout) {
  auto [fctx, cancel] = WithTimeout(ctx, timeout);
  auto r = utm.Do(fctx, "GET", path, {}, {});
  cancel();
  return r;
}

void wakePusher(const runState& st) {
  if (st.pusher) st.pusher->Wake();
}

}  // namespace

void fetchAndCache(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                   const std::string& docType, const std::string& docID, const ScrapeOptions& opts) {
  if (!st.store) return;
  const std::string path = docPath(docType, docID);
  auto r = get(ctx, utm, path, opts.fetchTimeout);
  if (!r || r->status != 200) {
    log.Warn("docqueue: не удалось получить тело документа", "path", path, "status", r ? r->status : 0,
             "err", r ? std::string("<nil>") : r.error().Message());
    return;
  }
  std::string b64 = Base64Encode(r->body);
  std::string digest = docqueue::SHA256OfBody(r->body);
  std::string fetchedAt = FormatRFC3339(nowOf(opts));
  if (b64.size() > opts.maxBodyB64) {
    // Nothing is recorded, so the document is tried again at every pass while it is listed.
    log.Warn("docqueue: тело документа превышает лимит 4МБ, пропускаем", "path", path);
    return;
  }
  if (auto put = st.store->Put(docType, docID, 200, r->headers, std::move(b64), std::move(digest),
                               std::move(fetchedAt));
      !put) {
    log.Warn("docqueue: не удалось записать в кэш", "path", path, "err", put.error());
    return;
  }
  log.Info("docqueue: документ сохранён в кэш", "doc_type", docType, "doc_id", docID);
  wakePusher(st);
}

void fetchAndMaybeOverwrite(const Ctx& ctx, runState& st, const utm::Client& utm,
                            const transport::Logger& log, const std::string& docType,
                            const std::string& docID, const std::string& knownHash,
                            const ScrapeOptions& opts) {
  if (!st.store) return;
  auto r = get(ctx, utm, docPath(docType, docID), opts.fetchTimeout);
  if (!r || r->status != 200) return;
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
    store->FlushMemRetry();
    if (complete) store->PruneDelivered(current);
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
