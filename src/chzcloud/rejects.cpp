// Rejection state of queued items (memory only, lost at restart): how often in a row the cloud
// has refused an item, and until when it rests before the next try.

#include <algorithm>

#include "chzcloud/client.h"

namespace vorta::chzcloud {

bool Client::parked(const std::string& docID) {
  std::lock_guard lk(rejMu_);
  auto it = rejects_.find(docID);
  return it != rejects_.end() && steadyNow() < it->second.nextRetry;
}

int Client::bumpReject(const std::string& docID) {
  std::lock_guard lk(rejMu_);
  rejectState& st = rejects_[docID];
  st.backoff = st.backoff == Clock::duration::zero() ? opts_.firstRejectPause
                                                     : std::min(st.backoff * 2, opts_.maxRejectPause);
  st.nextRetry = steadyNow() + st.backoff;
  return ++st.attempts;
}

void Client::clearReject(const std::string& docID) {
  std::lock_guard lk(rejMu_);
  rejects_.erase(docID);
}

}  // namespace vorta::chzcloud
