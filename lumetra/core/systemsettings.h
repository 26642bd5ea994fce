// The system settings: what the dialog shows when it opens and the order in
// which its OK writes "system.ini" and hands the power values to the main
// window.
#pragma once

#include "readwriteoperate.h"

#include <functional>
#include <string>

namespace lumetra {

struct SystemSettingsValues {
    int wobbleConnected = 0; // "WOBBLE"/"EN": 0 no, 1 yes
    double k = 100;          // "SETTING"/"K", as stored (no start-up clamp)
    int focus = 200;         // "FOCUS"/"F", mm
    int maxPower = 0;        // the waveform table's maximum power, whole watts
    int languageType = 0;    // "Language"/"LanguageType"; -1 when none chosen
};

// The values at opening: the three keys as read (an absent key reads 0), the
// maximum power truncated, the running language.
SystemSettingsValues ReadSystemSettings(const CReadWriteOperate& ini, double maxPower, int runningLanguage);

// What OK does to the main window, in order.
struct SystemSettingsHooks {
    std::function<void(double k)> setPowerScale;
    std::function<void(double maxPower)> setMaxPower;
    std::function<void()> saveWaveform;
};

// OK: "WOBBLE"/"EN", "SETTING"/"K", the power scale, the maximum power, the
// main window's save, "Language"/"LanguageType", "FOCUS"/"F". Stops at the
// first key that could not be written: false, and nothing after it runs.
bool ApplySystemSettings(const CReadWriteOperate& ini, const SystemSettingsValues& values,
                         const SystemSettingsHooks& hooks);

} // namespace lumetra
