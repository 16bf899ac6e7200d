#pragma once
// The marking start-up of a running agent, when the configuration says that marking is set up:
// the marking cloud client, the local API with its marking routes and stores, the CertTK and CDN
// settings and loops of the marking service with its persistence and cloud functions, the
// catalogue and stock polls and the offline checker. Also the small pieces that join them
// (callbacks and record conversions), public so that they can be tested on their own.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "chz/service.h"
#include "chzcloud/client.h"
#include "cmd/chz_run.h"
#include "cmd/localapi_start.h"
#include "cmd/vskrytie_cloud.h"
#include "config/config.h"

namespace vorta::balance {
class Store;
}
namespace vorta::catalog {
class Store;
struct Product;
struct DraftDish;
}
namespace vorta::kegs {
class Store;
}
namespace vorta::transport {
class Logger;
}

namespace vorta::cmd {

// Where the run command keeps what the marking start-up starts: plain tasks, the tasks that may
// be running a signing tool at the stop, and the local API's listeners.
struct RunTasks {
  std::vector<std::jthread>& tasks;
  SigningTasks& signing;
  LocalAPITasks& localAPI;
};

// Limits of the start-up with their production values; tests shorten them.
struct ChzMarkingOptions {
  VskrytieCloudOptions cloud;
  // One upload of a freshly minted CertTK to the marking cloud.
  Clock::duration certTKPushLimit = std::chrono::seconds(30);
  // The first contact with the local marking module.
  Clock::duration lmchzInitLimit = std::chrono::seconds(5);
};

// Builds and starts everything marking needs; returns at once, the pieces run until root ends.
// Without a marking cloud client (its queue directory cannot be prepared) nothing else starts.
void startChzMarking(const Ctx& root, const std::string& configPath, const config::Config& cfg,
                     std::shared_ptr<chz::Service> svc, bool utmReachable,
                     std::shared_ptr<const transport::Logger> log, RunTasks run,
                     const ChzMarkingOptions& opts = {});

// ---- the pieces that join the parts ---------------------------------------------------------

// The record uploaded after a local mint: times in UTC as RFC 3339, "" for a zero time.
chzcloud::CertTKUpload certTKUploadFrom(const chz::CertTKSnapshot& s);

// The cloud's CertTK for the service: an empty or unreadable expiry gives the zero time.
chz::CloudCertTK cloudCertTKFrom(const chzcloud::CertTKResult& r);

// The pulled catalogue in the catalogue store's records, field for field and in order.
std::vector<catalog::Product> catalogProductsFrom(const std::vector<chzcloud::Product>& products);
std::vector<catalog::DraftDish> draftDishesFrom(const std::vector<chzcloud::DraftDish>& draft);

// The catalogue poll's callback: the snapshot into the catalogue store, then (even when that
// failed) its draught dishes' kegs into the keg registry. Either store may be null.
chzcloud::CatalogApplyFn catalogCallback(std::shared_ptr<catalog::Store> cat, std::shared_ptr<kegs::Store> kegStore,
                                         std::shared_ptr<const transport::Logger> log);

// The stock poll's callback: a snapshot more than 6 hours old sets the stale mark and is not
// reconciled; any other clears the mark and reconciles the balance, one allocation per row.
// setStale may be empty.
chzcloud::OstatkiApplyFn stockCallback(std::shared_ptr<balance::Store> bal, std::function<void(bool)> setStale,
                                       std::shared_ptr<const transport::Logger> log);

}  // namespace vorta::cmd
