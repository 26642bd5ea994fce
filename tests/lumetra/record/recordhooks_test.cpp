// What the program's own operations put into the active production record:
// logins, log-offs and failed logins, settings written to "system.ini", and
// a save's revision with the values it changed beside it.
#include "productionrecord.h"

#include "inifile.h"

#include "programfolder.h"
#include "readwriteoperate.h"
#include "recordquery.h"
#include "recordtestsupport.h"
#include "users.h"
#include "wavesave.h"
#include "../../support/examplewave.h"
#include "../../support/files.h"

#include <gtest/gtest.h>

using namespace lumetra;
namespace fs = std::filesystem;

namespace {

// Opens a fresh production record in a temporary program folder and makes it the active record, so
// the program's own login, settings and save code writes into it. Each test then reads the events
// back by kind.
class RecordHooks : public ::testing::Test {
protected:
    // The language table is loaded from a buffer with no keys. The record must open as kOpened
    // before SetActiveRecord, or the hooks would have nothing to write into.
    void SetUp() override
    {
        LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
        SetProgramFolder(dir.path());
        record.SetStation("ws");
        ASSERT_EQ(record.Open(RecordFilePath(dir.path())), ProductionRecord::kOpened);
        SetActiveRecord(&record);
        SetPasswordHashCostForTesting(1, 8192);
    }
    void TearDown() override
    {
        // The active record is cleared before the record member is destroyed, so no global pointer
        // outlives it. The folder and the password hash cost are reset for the next test.
        SetActiveRecord(nullptr);
        SetProgramFolder({});
        SetPasswordHashCostForTesting(0, 0);
    }

    // Collects every event of one kind in the reader's order; the callback returns true to go on
    // through all matching rows.
    std::vector<RecordEvent> Events(RecordKind kind)
    {
        std::vector<RecordEvent> all;
        RecordFilter f;
        f.kind = kind;
        RecordReader(record.Db()).ForEach(f, [&](const RecordEvent& e) {
            all.push_back(e);
            return true;
        });
        return all;
    }

    testsupport::TempDir dir;
    testsupport::RecordingMessages messages;
    // Members are initialised in declaration order, so messages and clock exist by the time record
    // is built from them.
    recordtest::ManualClock clock;
    ProductionRecord record{&messages, clock.Fn()};
};

TEST_F(RecordHooks, LoginsLogOffsAndFailedLoginsNameTheUserNeverThePassword)
{
    UserTable users;
    ReadUserFile(dir.path(), users);
    // User 0 logs in, user 1 then fails with a wrong password, and Logout ends the session. These
    // steps produce the four Login events checked below.
    ASSERT_EQ(Login(users, 0, "739", dir.path(), clock.Fn()), LoginResult::LoggedIn);
    EXPECT_EQ(Login(users, 1, "secret-typo", dir.path(), clock.Fn()), LoginResult::WrongPassword);
    Logout(users, clock.Fn());

    std::vector<RecordEvent> logins = Events(RecordKind::Login);
    ASSERT_EQ(logins.size(), 4u);
    EXPECT_EQ(logins[0].outcome, "logged-in");
    EXPECT_EQ(logins[0].user, "管理员");
    EXPECT_EQ(logins[1].outcome, "logged-off"); // the login from the menu logs the previous user off
    EXPECT_EQ(logins[2].outcome, "failed");
    EXPECT_EQ(logins[2].user, "操作员");
    // This fourth event comes from Logout; afterwards the record still names the user who last
    // logged in.
    EXPECT_EQ(logins[3].outcome, "logged-off");
    EXPECT_EQ(record.User(), "管理员");
    // The password typed goes nowhere near the record.
    std::string all = testsupport::ReadAll(RecordFilePath(dir.path()));
    // The database may hold recent writes in a write-ahead file beside it, so that file is
    // searched too when it exists.
    if (fs::exists(dir / "ProductionRecord.db-wal"))
        all += testsupport::ReadAll(dir / "ProductionRecord.db-wal");
    EXPECT_EQ(all.find("secret-typo"), std::string::npos);
}

TEST_F(RecordHooks, SettingsChangesKeepTheOldAndTheNewValue)
{
    CReadWriteOperate ini;
    // The first write of a key records an empty old value, and numbers are written with six
    // decimals.
    ini.WriteValue("SETTING", "K", 100.0);
    ini.WriteValue("SETTING", "K", 100.0); // unchanged: nothing recorded
    ini.WriteValue("SETTING", "K", 95.5);
    ini.WriteValue("PowerLimit", "H7", 250);
    std::vector<RecordEvent> changes = Events(RecordKind::Settings);
    // Three events, because the repeated 100.0 write added none.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].subject, "system.ini SETTING/K");
    EXPECT_EQ(changes[0].oldValue, "");
    EXPECT_EQ(changes[0].newValue, "100.000000");
    EXPECT_EQ(changes[1].oldValue, "100.000000");
    EXPECT_EQ(changes[1].newValue, "95.500000");
    EXPECT_EQ(changes[2].subject, "system.ini PowerLimit/H7");

    // A change of several keys in one replace is recorded key by key: the
    // value before it, the last value in it, an unchanged key not at all.
    IniChanges change;
    change.Set("DRAW", "IP", "10.0.0.1");
    change.SetInt("PowerLimit", "H7", 250);
    change.Set("DRAW", "IP", "10.0.0.2");
    // Of the three sets, H7 already holds 250 and is skipped. DRAW/IP is recorded once, with the
    // last value it was given; the empty old value shows it did not exist before.
    ASSERT_EQ(ini.WriteValues(change), 1);
    changes = Events(RecordKind::Settings);
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[3].subject, "system.ini DRAW/IP");
    EXPECT_EQ(changes[3].oldValue, "");
    EXPECT_EQ(changes[3].newValue, "10.0.0.2");
}

TEST_F(RecordHooks, ASaveRecordsItsRevisionAndTheMaximumPowerAndCorrectionItChanged)
{
    fs::create_directory(dir / "WaveData");
    ProgramData data;
    LoadProgramData(dir.path(), data);
    // Wave 2 gets SPT and STOP rows so that it can be saved.
    testsupport::EnterSptStop(data.waves, 2);
    WindowFields fields = FieldsFromWave(data, 2);
    EditGate gate;
    CLog modLog;
    SaveContext context{data, gate, messages, modLog};
    // The first save makes revision 1. The second, with the correction at 90, makes revision 2 and
    // records the correction as a setting. The third repeats the same fields and stays at revision
    // 2.
    ASSERT_EQ(SaveCurrentWaveform(context, fields), SaveOutcome::Saved);
    fields.correction = 90;
    ASSERT_EQ(SaveCurrentWaveform(context, fields), SaveOutcome::Saved);
    ASSERT_EQ(SaveCurrentWaveform(context, fields), SaveOutcome::Saved);

    std::vector<RecordEvent> saves = Events(RecordKind::Save);
    ASSERT_EQ(saves.size(), 3u);
    EXPECT_EQ(saves[0].revision, 1);
    EXPECT_EQ(saves[1].revision, 2); // the correction belongs to the revision
    EXPECT_EQ(saves[2].revision, 2);
    std::vector<RecordEvent> changes = Events(RecordKind::Settings);
    // Only the correction change is a settings event; the unchanged third save adds none.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].subject, "PowerCorrect.xml CorrectNumber2");
    EXPECT_EQ(changes[0].newValue, "90.000000");
}

} // namespace
