#include "session.h"

#include "changerecord.h"
#include "fieldcheck.h"
#include "numtext.h"

namespace lumetra {

// Checks, reads and logs the automatic log-off minutes. A stored value that does not parse, or
// that falls outside 0 … kAutoLogoffMaxMinutes, reads as 0, which switches the log-off off.
bool AutoLogoffAccepted(int minutes)
{
    return minutes >= 0 && minutes <= kAutoLogoffMaxMinutes;
}

int ReadAutoLogoffMinutes(const CReadWriteOperate& ini)
{
    std::string text;
    ini.ReadValue(kAutoLogoffSection, kAutoLogoffKey, text);
    const auto minutes = ParseWholeFieldNumber(text);
    return minutes && AutoLogoffAccepted(*minutes) ? *minutes : 0;
}

std::vector<std::string> AutoLogoffRecord(const LocalTime& now, std::string_view user, int minutes, int unsavedWave)
{
    std::vector<std::string> record = {RevisionDateText(now), "用户=" + std::string(user),
                                       "自动注销: 无操作 " + FormatInt(minutes) + " 分钟"};
    // A fourth cell is added only when a waveform had unsaved edits; otherwise the row has three
    // cells.
    if (unsavedWave >= 0)
        record.push_back("波形 " + FormatInt(unsavedWave) + " 的未保存修改保留在窗口中，未保存、未下载");
    return record;
}

} // namespace lumetra
