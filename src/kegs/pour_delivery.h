#pragma once
// The registry as the push queue's pour source: the totals the cloud has not confirmed, in the
// wire form of the marking cloud client, and their acknowledgement once delivered.

#include <vector>

#include "chzcloud/records.h"

namespace vorta::kegs {

class Store;

// PendingPours as wire rows (litres as JSON numbers).
std::vector<chzcloud::PourRow> PendingPourRows(const Store& store);
// MarkPoursSynced for delivered wire rows.
void MarkPourRowsSynced(Store& store, const std::vector<chzcloud::PourRow>& rows);

}  // namespace vorta::kegs
