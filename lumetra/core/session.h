// The operator's session: the automatic log-off after a time without input.
// Off unless "LOGIN"/"AutoLogoffMinutes" of "system.ini" names a whole number
// of minutes from 1 to kAutoLogoffMaxMinutes.
#pragma once

#include "log.h"
#include "readwriteoperate.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

inline constexpr std::string_view kAutoLogoffSection = "LOGIN";
inline constexpr std::string_view kAutoLogoffKey = "AutoLogoffMinutes";
inline constexpr int kAutoLogoffMaxMinutes = 1440;

// 0 … kAutoLogoffMaxMinutes; 0 is off.
bool AutoLogoffAccepted(int minutes);
// The key as the start-up takes it: 0 when absent, not wholly a whole
// number, or outside the range.
int ReadAutoLogoffMinutes(const CReadWriteOperate& ini);

// When the last input was and whether the session has been idle too long.
class IdleWatch {
public:
    using Clock = std::chrono::steady_clock;

    // 0 switches the watch off.
    void SetPeriod(std::chrono::milliseconds period) { period_ = period; }
    std::chrono::milliseconds Period() const { return period_; }
    void Input(Clock::time_point now) { last_ = now; }
    bool Due(Clock::time_point now) const { return period_.count() > 0 && now - last_ >= period_; }

private:
    std::chrono::milliseconds period_{0};
    Clock::time_point last_{};
};

// The modification log's row of an automatic log-off: the date, the user,
// the idle minutes and, when the waveform on the screen had unsaved edits
// (`unsavedWave` ≥ 0), that they were kept in the window.
std::vector<std::string> AutoLogoffRecord(const LocalTime& now, std::string_view user, int minutes, int unsavedWave);

} // namespace lumetra
