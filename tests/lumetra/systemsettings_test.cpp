// The system settings' reads at opening and the order of OK's writes.
#include "systemsettings.h"

#include "fieldcheck.h"
#include "inifile.h"
#include "programfolder.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

using namespace lumetra;
namespace fs = std::filesystem;

namespace {

// Each test points the program folder at its own temp dir and clears it afterwards, so `ini` reads
// and writes dir/system.ini.
class SystemSettings : public ::testing::Test {
protected:
    SystemSettings() { SetProgramFolder(dir.path()); }
    ~SystemSettings() override { SetProgramFolder({}); }

    testsupport::TempDir dir;
    CReadWriteOperate ini;
};

TEST_F(SystemSettings, OpeningShowsTheStoredKeysAndTheScaleTheStartUpUses)
{
    // No file: the keys read 0, the scale is the start-up's 100; the
    // maximum power is truncated.
    SystemSettingsValues v = ReadSystemSettings(ini, 987.6, 4);
    EXPECT_EQ(v.wobbleConnected, 0);
    EXPECT_EQ(v.k, 100);
    EXPECT_EQ(v.focus, 0);
    EXPECT_EQ(v.maxPower, 987);
    EXPECT_EQ(v.languageType, 4);
    // K is shown only within 50 to 150 inclusive, and anything else falls back to 100. So 49.9 and
    // 150.5 show 100, as do "0" and "abc", while 95.5 keeps its fraction.
    const std::pair<const char*, double> scales[] = {{"49.9", 100}, {"50", 50}, {"150", 150}, {"150.5", 100},
                                                     {"0", 100},    {"abc", 100}, {"95.5", 95.5}};
    for (const auto& [text, shown] : scales) {
        WriteIniValue(dir / "system.ini", "SETTING", "K", text);
        EXPECT_DOUBLE_EQ(ReadSystemSettings(ini, 0, 0).k, shown) << text;
    }
    // A power far beyond what an int holds reads as 0 rather than as a wrapped value.
    EXPECT_EQ(ReadSystemSettings(ini, 1e300, 0).maxPower, 0);
}

TEST_F(SystemSettings, OkTakesOnlyTheScalesTheStartUpAccepts)
{
    // These are the same bounds as the read: 50 and 150 pass, and 49.99, 150.01 and 0 fail.
    const std::pair<double, bool> cases[] = {{49.99, false}, {50, true}, {100, true}, {150, true}, {150.01, false},
                                             {0, false}};
    for (const auto& [k, accepted] : cases)
        EXPECT_EQ(PowerScaleAccepted(k), accepted) << k;
}

TEST_F(SystemSettings, OkWritesTheFourKeysInOneReplaceAndStopsAtAFailedWrite)
{
    // `steps` records the order of the hook calls. `stored` decides what the power hook reports
    // back.
    std::vector<std::string> steps;
    bool stored = true;
    // K is recorded as an int, so 95.5 shows as "K 95".
    SystemSettingsHooks hooks{[&](double k) { steps.push_back("K " + std::to_string(static_cast<int>(k))); },
                              [&](double p) {
                                  // The four keys are one change: all of them are there before the power.
                                  const std::string file = testsupport::ReadAll(dir / "system.ini");
                                  // F=160 is the last of the four keys in the order they are
                                  // listed, so finding it in the file already proves the keys
                                  // landed before the power. "early" would mean they had not.
                                  steps.push_back(file.find("F=160") != std::string::npos ? "keys" : "early");
                                  steps.push_back("P " + std::to_string(static_cast<int>(p)));
                                  return stored;
                              }};
    SystemSettingsValues v;
    v.wobbleConnected = 1;
    v.k = 95.5;
    v.focus = 160;
    v.maxPower = 987;
    v.languageType = 1;
    ASSERT_EQ(ApplySystemSettings(ini, v, hooks), kSettingsStored);
    EXPECT_EQ(steps, (std::vector<std::string>{"K 95", "keys", "P 987"}));
    const std::string file = testsupport::ReadAll(dir / "system.ini");
    // K is written with six decimals, so 95.5 appears as 95.500000.
    for (const char* line : {"[WOBBLE]", "EN=1", "[SETTING]", "K=95.500000", "[Language]", "LanguageType=1",
                             "[FOCUS]", "F=160"})
        EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;

    // A maximum power that could not be stored is told apart; the keys
    // were one change and stay whole.
    fs::remove(dir / "system.ini");
    stored = false;
    v.languageType = 2;
    // When the power hook returns false, the result is kSettingsDataNotWritten. The ini keys, such
    // as the new LanguageType=2, are still written.
    EXPECT_EQ(ApplySystemSettings(ini, v, hooks), kSettingsDataNotWritten);
    EXPECT_NE(testsupport::ReadAll(dir / "system.ini").find("LanguageType=2"), std::string::npos);

    // A settings file that cannot be replaced: nothing after the failure.
    fs::remove(dir / "system.ini");
    // A directory at the file's path makes replacing system.ini fail.
    fs::create_directory(dir / "system.ini");
    steps.clear();
    EXPECT_EQ(ApplySystemSettings(ini, v, hooks), kSettingsIniNotWritten);
    // Empty steps shows that even the K hook is skipped when the ini write fails.
    EXPECT_TRUE(steps.empty());
}

} // namespace

namespace {

// A field must hold a non-negative whole number that fits an int, with spaces trimmed. "1e2"
// passes as 100 because it is whole. "987.6", "-1", the empty string, "3e9" (too large) and "1,5"
// all give nullopt.
TEST(FieldNumbers, WholeNumberFieldsTakeOnlyWholeNumbersAnIntHolds)
{
    struct Case {
        const char* text;
        std::optional<int> expected;
    };
    const Case cases[] = {{"987", 987},   {" 200 ", 200},       {"987.6", std::nullopt}, {"-1", std::nullopt},
                          {"", std::nullopt}, {"3e9", std::nullopt}, {"1e2", 100},         {"1,5", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(ParseWholeFieldNumber(c.text), c.expected) << c.text;
}

} // namespace
