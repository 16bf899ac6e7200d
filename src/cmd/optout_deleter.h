#pragma once
// The opt-out deleter: removes a document that the cloud acknowledged with delete_from_utm from
// the UTM's outgoing folder (DELETE /opt/out/{type}/{id}). Handed to the document pusher.

#include <chrono>
#include <memory>

#include "base/context.h"
#include "docqueue/pusher.h"
#include "utm/client.h"

namespace vorta::cmd {

// Deadline of one DELETE.
inline constexpr std::chrono::seconds kOptOutDeleteTimeout{15};

// The deleter bound to the run's root context and the UTM client. A failure of the request is
// returned as it is; 200 and 204 are success; any other status gives
// "utm opt/out delete {type}/{id}: status {code}" (for 404 carrying docqueue::ErrNotInUTM). A
// type or identifier that fails the segment rule is refused without a request, since it would
// change the path that is deleted.
docqueue::Pusher::DeleteFn NewOptOutDeleter(Ctx rootCtx, std::shared_ptr<const utm::Client> utm,
                                            Clock::duration timeout = kOptOutDeleteTimeout);

}  // namespace vorta::cmd
