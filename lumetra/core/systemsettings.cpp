#include "systemsettings.h"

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
    return v;
}

bool PowerScaleAccepted(double k)
{
    return k >= 50.0 && k <= 150.0;
}

int ApplySystemSettings(const CReadWriteOperate& ini, const SystemSettingsValues& v, const SystemSettingsHooks& hooks)
{
    if (ini.WriteValue("WOBBLE", "EN", v.wobbleConnected) == 0)
        return kSettingsIniNotWritten;
    if (ini.WriteValue("SETTING", "K", v.k) == 0)
        return kSettingsIniNotWritten;
    hooks.setPowerScale(v.k);
    if (!hooks.storeMaxPower(static_cast<double>(v.maxPower)))
        return kSettingsDataNotWritten;
    if (ini.WriteValue("Language", "LanguageType", v.languageType) == 0)
        return kSettingsIniNotWritten;
    return ini.WriteValue("FOCUS", "F", v.focus) != 0 ? kSettingsStored : kSettingsIniNotWritten;
}

} // namespace lumetra
