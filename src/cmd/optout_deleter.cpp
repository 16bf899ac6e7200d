/*
 * Builds the callback that sends one DELETE to the UTM and translates the reply into a result the
 * pusher can act on.
 */
#include "cmd/optout_deleter.h"

#include "docqueue/segment.h"

namespace vorta::cmd {

docqueue::Pusher::DeleteFn NewOptOutDeleter(Ctx rootCtx, std::shared_ptr<const utm::Client> utm,
                                            Clock::duration timeout) {
  // The closure owns its copies of the context and the client pointer, so it stays usable after
  // this function returns.
  return [rootCtx = std::move(rootCtx), utm = std::move(utm), timeout](
             const std::string& docType, const std::string& docID) -> Result<void> {
    if (!docqueue::ValidateSegment(docType) || !docqueue::ValidateSegment(docID)) {
      return Error::New("utm opt/out delete: invalid document type or identifier");
    }
    // Each call gets its own deadline under the root context, so ending the run also ends a
    // pending request.
    auto [ctx, cancel] = WithTimeout(rootCtx, timeout);
    auto r = utm->Do(ctx, "DELETE", "/opt/out/" + docType + "/" + docID, {}, {});
    cancel();
    if (!r) return r.error();
    if (r->status == 200 || r->status == 204) return {};
    std::string msg = "utm opt/out delete " + docType + "/" + docID + ": status " + std::to_string(r->status);
    // Already gone from the UTM: the pusher then has nothing left to retry.
    if (r->status == 404) return Error::Wrapped(std::move(msg), docqueue::ErrNotInUTM);
    // Other statuses come without ErrNotInUTM, which lets the caller tell them from a document
    // already gone.
    return Error::New(std::move(msg));
  };
}

}  // namespace vorta::cmd
