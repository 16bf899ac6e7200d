#pragma once
// The JSON form of the registry's records in the local API's answers and in the pour batches
// sent to the cloud. Include only in .cpp files (it pulls in the JSON library).

#include "base/json.h"
#include "kegs/keg.h"

namespace vorta::kegs {

// A JSON number for a volume: an integer for whole litres, else the shortest decimal.
Json LitresJSON(Litres l);
// {"cis","gtin","tapId","volumeL","pouredL","status","permissiveReqId","permissiveReqTimestamp"}
Json KegJSON(const Keg& k);
// {"warn","exceeded","remainingL"}
Json PourResultJSON(const PourResult& r);
// {"cis","pouredL"}
Json PourRowJSON(const PourRow& r);

}  // namespace vorta::kegs
