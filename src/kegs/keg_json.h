#pragma once
// The JSON form of the registry's records, in the local API's answers, in the pour batches sent
// to the cloud and in the registry's file. Include only in .cpp files (it pulls in the JSON
// library).

#include "base/json.h"
#include "kegs/keg.h"

namespace vorta::kegs {

// A volume as a JSON number: an integer for whole litres ("50"), else the shortest decimal
// ("0.33").
void WriteLitres(JsonWriter& w, Litres l);
// {"cis","gtin","tapId","volumeL","pouredL","status","permissiveReqId","permissiveReqTimestamp"};
// leaveOpen leaves the object open for the file's own fields.
void WriteKeg(JsonWriter& w, const Keg& k, bool leaveOpen = false);
// {"warn","exceeded","remainingL"}
void WritePourResult(JsonWriter& w, const PourResult& r);
// {"cis","pouredL"}
void WritePourRow(JsonWriter& w, const PourRow& r);

}  // namespace vorta::kegs
