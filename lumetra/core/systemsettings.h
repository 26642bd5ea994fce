// The system settings: what the dialog shows when it opens and the order in
// which its OK writes "system.ini" and hands the power values to the main
// window. A settings change saves only settings: the waveform on the screen,
// with whatever the operator has not saved yet, is left as it is.
#pragma once

#include "readwriteoperate.h"

#include <functional>
#include <string>

namespace lumetra {

struct SystemSettingsValues {
    int wobbleConnected = 0; // "WOBBLE"/"EN": 0 no, 1 yes
    double k = 100;          // "SETTING"/"K" as the start-up takes it
    int focus = 200;         // "FOCUS"/"F", mm
    int maxPower = 0;        // the waveform table's maximum power, whole watts
    int languageType = 0;    // "Language"/"LanguageType"; -1 when none chosen
    int autoLogoffMinutes = 0; // "LOGIN"/"AutoLogoffMinutes" (session.h); 0 is off
};

// The values at opening: the keys as read (an absent key reads 0), the power
// scale as the start-up takes it (100 for an absent key or one outside 50 …
// 150), the stored maximum power truncated, the running language, the
// automatic log-off as the start-up takes it.
SystemSettingsValues ReadSystemSettings(const CReadWriteOperate& ini, double maxPower, int runningLanguage);

// A power scale OK may store: the range the start-up accepts, 50 … 150 %.
bool PowerScaleAccepted(double k);

// What OK does to the main window, in order.
struct SystemSettingsHooks {
    std::function<void(double k)> setPowerScale;
    // Stores the maximum power with the waveform data; false when that file
    // could not be written.
    std::function<bool(double maxPower)> storeMaxPower;
    // The automatic log-off's minutes, in effect at once (none: not told).
    std::function<void(int minutes)> setAutoLogoff = {};
};

enum SystemSettingsResult : int {
    kSettingsStored = 0,
    kSettingsIniNotWritten = 1,  // "system.ini"
    kSettingsDataNotWritten = 2, // the waveform data's settings file
};

// OK: "WOBBLE"/"EN", "SETTING"/"K", "Language"/"LanguageType", "FOCUS"/"F"
// and "LOGIN"/"AutoLogoffMinutes" in one replace of the file, then the
// automatic log-off, the power scale and the maximum power.
// When "system.ini" could not be written no key changed and no hook runs.
int ApplySystemSettings(const CReadWriteOperate& ini, const SystemSettingsValues& values,
                        const SystemSettingsHooks& hooks);

} // namespace lumetra
