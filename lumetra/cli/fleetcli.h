#pragma once

#include "messages.h"
#include "productionrecord.h"
#include "stationreporter.h"

#include <filesystem>
#include <memory>
#include <ostream>

namespace lumetracli {

// Reporting of the folder's open record when "FLEET"/"Report" is on;
// nullptr when off or when it cannot start (said through `messages`).
std::unique_ptr<fleet::StationReporter> StartFleetReporting(const std::filesystem::path& folder,
                                                             lumetra::ProductionRecord& record,
                                                             lumetra::MessageSink& messages);

// Prints the link's state when it changed since `said`.
void SayFleetState(const fleet::StationReporter* reporter, fleet::LinkStatus& said, std::ostream& out);

} // namespace lumetracli
