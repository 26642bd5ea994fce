#include "systemsettings.h"

#include "inifile.h"
#include "session.h"

#include <cmath>
#include <limits>

namespace lumetra {

SystemSettingsValues ReadSystemSettings(const CReadWriteOperate& ini, double maxPower, int runningLanguage)
{
    SystemSettingsValues v;
    ini.ReadValue("WOBBLE", "EN", v.wobbleConnected);
    ini.ReadValue("SETTING", "K", v.k);
    // What the downloads use, not a key's raw text that the start-up replaces.
    v.k = ClampPowerScale(v.k);
    ini.ReadValue("FOCUS", "F", v.focus);
    // Truncated toward zero; a value no int holds shows as 0.
    const double whole = std::trunc(maxPower);
    v.maxPower = std::isfinite(whole) && std::fabs(whole) <= std::numeric_limits<int>::max()
                     ? static_cast<int>(whole)
                     : 0;
    v.languageType = runningLanguage;
    v.autoLogoffMinutes = ReadAutoLogoffMinutes(ini);
    return v;
}

bool PowerScaleAccepted(double k)
{
    return k >= 50.0 && k <= 150.0;
}

int ApplySystemSettings(const CReadWriteOperate& ini, const SystemSettingsValues& v, const SystemSettingsHooks& hooks)
{
    // The keys as one change, in one replace of the file: a crash never
    // leaves some of them new and the others old.
    IniChanges change;
    change.SetInt("WOBBLE", "EN", v.wobbleConnected);
    change.SetDouble("SETTING", "K", v.k);
    change.SetInt("Language", "LanguageType", v.languageType);
    change.SetInt("FOCUS", "F", v.focus);
    change.SetInt(kAutoLogoffSection, kAutoLogoffKey, v.autoLogoffMinutes);
    if (ini.WriteValues(change) == 0)
        return kSettingsIniNotWritten;
    if (hooks.setAutoLogoff)
        hooks.setAutoLogoff(v.autoLogoffMinutes);
    hooks.setPowerScale(v.k);
    return hooks.storeMaxPower(static_cast<double>(v.maxPower)) ? kSettingsStored : kSettingsDataNotWritten;
}

} // namespace lumetra
