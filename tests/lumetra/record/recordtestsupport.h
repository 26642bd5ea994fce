// A scratch production record with an injected clock and English messages,
// so the tests read what the operator would.
#pragma once

#include "languagetext.h"
#include "productionrecord.h"
#include "../../support/recordingmessages.h"
#include "../../support/tempdir.h"

#include <string>

namespace recordtest {

inline void LoadEnglish()
{
    lumetra::LanguageTable::Instance().Load(LUMETRA_LANGUAGE_DIR "/language_en.ini");
}

// A clock the test moves by hand.
struct ManualClock {
    lumetra::LocalTime now{2026, 12, 1, 14, 0, 0, 0};
    void Advance(int ms)
    {
        now = lumetra::FromLocalMs(lumetra::LocalMs(now) + ms);
    }
    lumetra::LocalClock Fn()
    {
        return [this] { return now; };
    }
};

inline bool Mentions(const std::vector<std::string>& shown, const std::string& text)
{
    for (const std::string& s : shown)
        if (s.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace recordtest
