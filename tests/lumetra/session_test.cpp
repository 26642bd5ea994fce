// The automatic log-off: its setting and its watch over the input.
#include "session.h"

#include "inifile.h"
#include "programfolder.h"
#include "systemsettings.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

// Every case is read both alone and through ReadSystemSettings, and the two must agree. Only a
// whole number in range survives: " 1440 " gives 1440 after trimming, while "1441", "-5", "5abc",
// "2.5" and the empty string all read as 0, which means off.
TEST(AutoLogoff, TheSettingIsOffUnlessItIsAWholeNumberOfMinutesInRange)
{
    testsupport::TempDir dir;
    SetProgramFolder(dir.path());
    CReadWriteOperate ini;
    // The fresh folder holds no system.ini yet, so the key is absent and reads as off.
    EXPECT_EQ(ReadAutoLogoffMinutes(ini), 0) << "absent";
    const std::pair<const char*, int> cases[] = {{"15", 15},  {" 1440 ", 1440}, {"0", 0},   {"1441", 0},
                                                 {"-5", 0},   {"5abc", 0},      {"2.5", 0}, {"", 0}};
    for (const auto& [text, minutes] : cases) {
        WriteIniValue(dir.path() / "system.ini", "LOGIN", "AutoLogoffMinutes", text);
        EXPECT_EQ(ReadAutoLogoffMinutes(ini), minutes) << text;
        EXPECT_EQ(ReadSystemSettings(ini, 0, 0).autoLogoffMinutes, minutes) << text;
    }
    // The accept check has the same bounds as the read: 0 and kAutoLogoffMaxMinutes pass, and one
    // past either end fails.
    EXPECT_TRUE(AutoLogoffAccepted(0));
    EXPECT_TRUE(AutoLogoffAccepted(kAutoLogoffMaxMinutes));
    EXPECT_FALSE(AutoLogoffAccepted(-1));
    EXPECT_FALSE(AutoLogoffAccepted(kAutoLogoffMaxMinutes + 1));

    // The system settings' OK writes it with the other keys and hands it on;
    // the login switch beside it stays.
    WriteIniValue(dir.path() / "system.ini", "LOGIN", "Enable", "1");
    int told = -1;
    // The third hook receives the minutes that were stored. The power hook returns true so the
    // apply can report kSettingsStored.
    SystemSettingsHooks hooks{[](double) {}, [](double) { return true; }, [&](int m) { told = m; }};
    SystemSettingsValues v;
    v.autoLogoffMinutes = 30;
    ASSERT_EQ(ApplySystemSettings(ini, v, hooks), kSettingsStored);
    EXPECT_EQ(told, 30);
    EXPECT_EQ(ReadAutoLogoffMinutes(ini), 30);
    int enable = 0;
    ini.ReadValue("LOGIN", "Enable", enable);
    EXPECT_EQ(enable, 1);
    // Clears the program folder so later tests do not keep pointing at this test's folder.
    SetProgramFolder({});
}

TEST(AutoLogoff, IsDueAfterThePeriodWithoutInput)
{
    IdleWatch watch;
    // The clock's epoch serves as the start, since only the offsets from it matter.
    const IdleWatch::Clock::time_point t0{};
    watch.Input(t0);
    // No period has been set yet, so even 1000 hours without input is not due.
    EXPECT_FALSE(watch.Due(t0 + 1000h)) << "off";
    watch.SetPeriod(10min);
    // Due once the elapsed time reaches the period: 9:59 is not due, and exactly 10:00 is.
    EXPECT_FALSE(watch.Due(t0 + 9min + 59s));
    EXPECT_TRUE(watch.Due(t0 + 10min));
    // Input at 9 min moves the start, so 10 min is only 1 min idle. The watch is due again at 19
    // min.
    watch.Input(t0 + 9min);
    EXPECT_FALSE(watch.Due(t0 + 10min)) << "input starts the period again";
    EXPECT_TRUE(watch.Due(t0 + 19min));
}

TEST(AutoLogoff, TheRecordNamesTheUserThePeriodAndTheKeptEdit)
{
    LocalTime t;
    t.year = 2026;
    t.month = 6;
    t.day = 8;
    t.hour = 10;
    t.minute = 20;
    t.second = 30;
    // A last argument of -1 leaves out the kept-edit line, which gives three lines. The year is
    // printed with two digits, and month and day are zero-padded.
    const auto plain = AutoLogoffRecord(t, "张工", 15, -1);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0], "修订日期=26年06月08日 10:20:30");
    EXPECT_EQ(plain[1], "用户=张工");
    EXPECT_EQ(plain[2], "自动注销: 无操作 15 分钟");
    const auto kept = AutoLogoffRecord(t, "张工", 15, 7);
    ASSERT_EQ(kept.size(), 4u);
    // Only checks that the fourth line names waveform 7, not the rest of its wording.
    EXPECT_NE(kept[3].find("波形 7"), std::string::npos);
}

} // namespace
