#include "targets.h"

namespace fuzz {

// Readers still to come get their target here as they land: "RunDatas.xml"
// (beside DataFolder and UserFiles), the laser's "ROP"/"RPP" answers (beside
// CardAnswers) and the driver's control-code dispatch.
const std::vector<Target>& AllTargets()
{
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
    };
    return targets;
}

} // namespace fuzz
