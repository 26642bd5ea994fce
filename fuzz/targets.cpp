/*
 * Builds the table of fuzz targets once, on the first call, as a function-local static vector that
 * pairs each lower-case name with its entry function. Every later call returns a reference to the
 * same vector.
 */
#include "targets.h"

namespace fuzz {

// Readers still to come get their target here as they land.
const std::vector<Target>& AllTargets()
{
    // Built on the first call only; callers walk the targets in this order. A new target needs its
    // declaration in targets.h and a pair here.
    static const std::vector<Target> targets = {
        {"ini", Ini},
        {"settings", Settings},
        {"language", Language},
        {"xml", Xml},
        {"datafiles", DataFiles},
        {"datafolder", DataFolder},
        {"userfiles", UserFiles},
        {"cardanswers", CardAnswers},
        {"simframes", SimFrames},
        {"recordencoder", RecordEncoder},
        {"preview", Preview},
        {"cellcommits", CellCommits},
        {"conversions", Conversions},
        {"portmap", PortMap},
        {"boardreplies", BoardReplies},
        {"kv5120descriptors", Kv5120Descriptors},
        {"kv5120ioctls", Kv5120Ioctls},
        {"kv5120transfers", Kv5120Transfers},
        {"kv5120wmi", Kv5120Wmi},
        {"powermonitor", PowerMonitor},
        {"cardlink", CardLink},
        {"rundata", RunData},
    };
    return targets;
}

} // namespace fuzz
