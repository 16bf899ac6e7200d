#pragma once
// The handler of the cloud's catalogue poll: the catalogue store takes the new catalogue, and the
// keg registry the kegs behind its draught dishes.

#include <string>
#include <vector>

#include "catalog/snapshot.h"
#include "kegs/keg.h"

namespace vorta::transport {
class Logger;
}
namespace vorta::catalog {
class Store;
}

namespace vorta::kegs {

class Store;

// One cloud keg per draught dish, in order.
std::vector<CloudKeg> CloudKegsFromDraft(const std::vector<catalog::DraftDish>& draft);

// Stores the catalogue (a failed write is logged and does not stop the rest), then hands the
// draught dishes' kegs to the registry. Either store may be null.
void ApplyCatalogPull(catalog::Store* cat, Store* kegs, const transport::Logger* log, std::string version,
                      std::string fetchedAt, std::vector<catalog::Product> products,
                      std::vector<catalog::DraftDish> draft);

}  // namespace vorta::kegs
