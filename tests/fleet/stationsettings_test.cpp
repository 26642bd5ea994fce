// A station's FLEET section of system.ini: off unless switched on, every
// value whole or refused with the key named, and never a password.
#include "stationsettings.h"

#include "languagetext.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "tempdir.h"

#include <gtest/gtest.h>

namespace {

// The program folder points at a temporary folder so system.ini is read and written there;
// TearDown clears it so later tests do not use a removed folder.
class FleetSection : public ::testing::Test {
protected:
    void SetUp() override
    {
        lumetra::LanguageTable::Instance().Load(std::filesystem::path(LUMETRA_LANGUAGE_DIR) / "language_en.ini");
        lumetra::SetProgramFolder(dir_.path());
    }
    void TearDown() override { lumetra::SetProgramFolder({}); }

    int Read(std::initializer_list<std::pair<const char*, const char*>> keys)
    {
        // Keys persist between calls within one test; problem_ is cleared so each call reports
        // only its own problem, and "host-7" is the fallback station name.
        for (const auto& [key, value] : keys)
            ini_.WriteValue("FLEET", key, value);
        problem_.clear();
        return fleet::ReadStationSettings(ini_, dir_.path(), "host-7", s_, problem_);
    }

    testsupport::TempDir dir_;
    lumetra::CReadWriteOperate ini_;
    fleet::StationSettings s_;
    std::string problem_;
};

TEST_F(FleetSection, OffByDefaultAndReadWhenOn)
{
    // An empty FLEET section is valid and leaves reporting off.
    EXPECT_EQ(Read({}), fleet::kStationSettingsOk);
    EXPECT_FALSE(s_.report);
    ASSERT_EQ(Read({{"Report", "on"}, {"Host", "mqtt.plant"}, {"Tls", "on"}, {"CaFile", "ca.crt"},
                    {"User", "ST-01"}, {"PasswordFile", "fleet.pass"}, {"Prefix", "plant-2/lumetra"}}),
              fleet::kStationSettingsOk)
        << problem_;
    EXPECT_TRUE(s_.report);
    // With Tls on and no Port given, the port defaults to 8883.
    EXPECT_EQ(s_.Where(), "mqtt.plant:8883");
    EXPECT_EQ(s_.station, "host-7"); // the record's station when FLEET names none
    EXPECT_EQ(s_.Target(), "plant-2/lumetra/host-7");
    // Relative file names are resolved against the program folder.
    EXPECT_EQ(s_.caFile, (dir_.path() / "ca.crt").string());
    EXPECT_EQ(s_.passwordFile, (dir_.path() / "fleet.pass").string());
}

TEST_F(FleetSection, ValuesThatAreNotWhollyRightAreRefusedNamingTheKey)
{
    struct Case {
        const char* key;
        const char* value;
    };
    // Each value is wrong in one way: letters or separators in a port, a port above 65535, MQTT
    // topic characters in a name, or a space in a host.
    const Case cases[] = {
        {"Report", "maybe"}, {"Port", "2OOOO"},      {"Port", "1,5"},     {"Port", "70000"},
        {"Port", "18 83"},   {"Station", "a/b"},     {"Station", "#"},    {"Prefix", "lumetra/+"},
        {"Prefix", "$SYS"},  {"MaxRate", "0"},       {"Tls", "yes please"}, {"Host", "mqtt plant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Report and Host are set valid each round, so only the case's key can be the fault;
        // writing "" afterwards clears it for the next case.
        ini_.WriteValue("FLEET", "Report", "on");
        ini_.WriteValue("FLEET", "Host", "mqtt.plant");
        EXPECT_EQ(Read({{c.key, c.value}}), fleet::kStationSettingsBad);
        EXPECT_NE(problem_.find(std::string("\"") + c.key + "\" in the FLEET section"), std::string::npos)
            << problem_;
        EXPECT_NE(problem_.find(std::string("\"") + c.value + "\""), std::string::npos) << problem_;
        ini_.WriteValue("FLEET", c.key, "");
    }
    // With reporting on, an empty Host is refused too.
    EXPECT_EQ(Read({{"Report", "on"}, {"Host", ""}}), fleet::kStationSettingsBad);
}

TEST_F(FleetSection, APasswordInSystemIniTurnsReportingOffWithoutShowingIt)
{
    // A password in system.ini gets its own result code, separate from other bad values.
    EXPECT_EQ(Read({{"Report", "on"}, {"Host", "mqtt.plant"}, {"Password", "hunter2"}}),
              fleet::kStationSettingsPassword);
    EXPECT_NE(problem_.find("never goes into system.ini"), std::string::npos) << problem_;
    EXPECT_EQ(problem_.find("hunter2"), std::string::npos);
}

} // namespace
