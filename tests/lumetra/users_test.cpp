// Users, their file, the password check and migration, the login records
// and the level table, on a real program folder.
#include "users.h"

#include "programfolder.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include <sys/resource.h>
#include <unistd.h>

using namespace lumetra;
namespace fs = std::filesystem;

namespace {

// Builds a fixed local time at noon, so every login or logout record a test writes carries the
// same timestamp no matter when the suite runs.
LocalTime Noon()
{
    LocalTime t;
    t.year = 2026;
    t.month = 12;
    t.day = 13;
    t.hour = 12;
    return t;
}

class Users : public ::testing::Test {
protected:
    // Lowers the hash cost before pointing the program at the temporary folder, so the default
    // users any test creates are hashed cheaply.
    Users()
    {
        // Argon2id's smallest cost: the rules are the same, the suite fast.
        SetPasswordHashCostForTesting(1, 8192);
        SetProgramFolder(dir.path());
    }
    ~Users() override
    {
        // Undoes both settings so a later test starts with no program folder and the real hashing
        // cost; (0, 0) selects the real cost, as FirstStartShortOfMemory relies on.
        SetProgramFolder({});
        SetPasswordHashCostForTesting(0, 0);
    }

    // Returns the user file's whole text, read fresh on each call, so a test can compare the file
    // before and after an operation.
    std::string File() { return testsupport::ReadAll(UserFilePath(dir.path())); }

    // Every line of the change logs written so far.
    std::vector<std::string> ChangeLines()
    {
        // A test that never logged in or out has no change-log folder; that gives an empty list
        // instead of an iterator error.
        std::vector<std::string> lines;
        if (!fs::exists(dir / "WaveChange"))
            return lines;
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(dir / "WaveChange"))
            if (e.is_regular_file())
                files.push_back(e.path());
        // Directory iteration order is unspecified, so sorting the paths keeps the collected lines
        // in a repeatable order across runs.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f);
            for (std::string line; std::getline(in, line);) {
                // Strips a trailing carriage return so lines written with CRLF endings compare
                // equal to the expected strings.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                // Each record is matched on this marker; at - 6 then backs up over the two UTF-8
                // characters (three bytes each) of the action word before it, dropping whatever
                // precedes the action.
                const auto at = line.find("用户: ");
                if (at != std::string::npos)
                    lines.push_back(line.substr(at - 6));
            }
        }
        return lines;
    }

    // Temporary program folder that the constructor installs; every file the code under test
    // writes lands inside it.
    testsupport::TempDir dir;
    UserTable table;
    // Each test passes this clock to Login and Logout so the records use the fixed noon time.
    LocalClock clock = Noon;
};

TEST_F(Users, FirstStartWritesTheDefaultsWithoutAPlainPassword)
{
    // With no user file yet, reading creates the two default entries and writes them out.
    ReadUserFile(dir.path(), table);
    ASSERT_EQ(table.count, 2);
    const std::string file = File();
    for (const char* element :
         {"<iUserCounts>2</iUserCounts>", "<UserIndex0>0</UserIndex0>", "<strUserID0>管理员</strUserID0>",
          "<UserIndex1>4</UserIndex1>", "<strUserID1>操作员</strUserID1>", "<strUserPassWord0>$argon2id$",
          "<strUserPassWord1>$argon2id$"})
        EXPECT_NE(file.find(element), std::string::npos) << element << "\n" << file;
    // Neither default password may appear as plain text; both entries must be stored only as
    // Argon2id hashes.
    EXPECT_EQ(file.find("739"), std::string::npos) << file;
    // The count must come before the first entry, and within an entry the name must come before
    // the password.
    EXPECT_LT(file.find("<iUserCounts>"), file.find("<UserIndex0>"));
    EXPECT_LT(file.find("<strUserID0>"), file.find("<strUserPassWord0>"));

    // The operator's password is empty, and the level shuts the editing off.
    EXPECT_EQ(Login(table, 1, "", dir.path(), clock), LoginResult::LoggedIn);
    EXPECT_EQ(table.currentLevel, 4);
    EXPECT_EQ(table.currentUserName, "操作员");
    EXPECT_EQ(Login(table, 0, kDefaultAdminPassword, dir.path(), clock), LoginResult::LoggedIn);
    EXPECT_EQ(table.currentLevel, 0);
    // A second start reads what the first wrote and changes nothing.
    const std::string before = File();
    UserTable again;
    ReadUserFile(dir.path(), again);
    EXPECT_EQ(File(), before);
    // A fresh table that reads the same file accepts the default administrator password, which
    // proves the stored hash round-trips.
    EXPECT_EQ(Login(again, 0, "739", dir.path(), clock), LoginResult::LoggedIn);
}

TEST_F(Users, PasswordsMatchExactlyAndOlderTextPasswordsBecomeHashes)
{
    // Written by hand in the older form: a text password with an XML entity, another text
    // password, and a third entry past the declared count of 2.
    testsupport::WriteAll(UserFilePath(dir.path()),
                          "<UserInfo>\n\t<iUserCounts>2</iUserCounts>\n\t<UserIndex0>0</UserIndex0>\n"
                          "\t<strUserID0>Anna</strUserID0>\n\t<strUserPassWord0>Secret&amp;1</strUserPassWord0>\n"
                          "\t<UserIndex1>3</UserIndex1>\n\t<strUserID1>Ben</strUserID1>\n"
                          "\t<strUserPassWord1>b</strUserPassWord1>\n"
                          "\t<UserIndex2>0</UserIndex2>\n\t<strUserID2>Gone</strUserID2>\n"
                          "\t<strUserPassWord2>kept</strUserPassWord2>\n</UserInfo>\n");
    ReadUserFile(dir.path(), table);
    // Only the two counted entries are loaded; the third stays in the file but is not in the
    // table.
    ASSERT_EQ(table.count, 2);
    const std::string before = File();

    struct Case {
        const char* password;
        LoginResult result;
        int level;
    };
    // A change of case, a trailing space and an empty string must all fail; each failure leaves no
    // user logged in (level -1) and the file untouched.
    const Case wrong[] = {{"secret&1", LoginResult::WrongPassword, -1},
                          {"Secret&1 ", LoginResult::WrongPassword, -1},
                          {"", LoginResult::WrongPassword, -1}};
    for (const Case& c : wrong) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(Login(table, 0, c.password, dir.path(), clock), c.result);
        EXPECT_EQ(table.currentLevel, c.level);
        EXPECT_EQ(File(), before);
    }
    // The stored text holds an escaped ampersand; after reading, the unescaped "Secret&1" matches,
    // and the successful login also migrates that entry.
    EXPECT_EQ(Login(table, 0, "Secret&1", dir.path(), clock), LoginResult::LoggedIn);
    EXPECT_EQ(table.currentLevel, 0);
    const std::string after = File();
    // After migration the text password is gone from the file and entry 0 holds an Argon2id hash.
    EXPECT_EQ(after.find("Secret"), std::string::npos) << after;
    EXPECT_NE(after.find("<strUserPassWord0>$argon2id$"), std::string::npos) << after;
    // Nothing else changed: Ben's text password and the entry beyond the count stay.
    EXPECT_NE(after.find("<strUserPassWord1>b</strUserPassWord1>"), std::string::npos) << after;
    EXPECT_NE(after.find("<strUserPassWord2>kept</strUserPassWord2>"), std::string::npos) << after;
    // The hash opens the same door.
    UserTable again;
    ReadUserFile(dir.path(), again);
    EXPECT_EQ(Login(again, 0, "Secret&1", dir.path(), clock), LoginResult::LoggedIn);
    EXPECT_EQ(Login(again, 0, "Secret&2", dir.path(), clock), LoginResult::WrongPassword);
    // No user selected is no login.
    EXPECT_EQ(Login(again, -1, "", dir.path(), clock), LoginResult::WrongPassword);
    EXPECT_EQ(Login(again, 2, "kept", dir.path(), clock), LoginResult::WrongPassword);
}

TEST_F(Users, LoginsAndLogoutsAreRecorded)
{
    ReadUserFile(dir.path(), table);
    // The first login writes one login record. The second login by an already logged-in user first
    // records a logout, then a new login.
    Login(table, 0, "739", dir.path(), clock);
    Login(table, 0, "739", dir.path(), clock);
    Logout(table, clock);
    // Logout drops the level to 4 but keeps the last user's name, so the failed login below is
    // recorded as that name logging out.
    EXPECT_EQ(table.currentLevel, 4);
    EXPECT_EQ(table.currentUserName, "管理员");
    Login(table, 1, "wrong", dir.path(), clock);
    // Expected order, traced: login; logout and login from the repeated login; logout from Logout;
    // logout from the failed login with a wrong password.
    EXPECT_EQ(ChangeLines(), (std::vector<std::string>{"登陆用户: 管理员", "注销用户: 管理员", "登陆用户: 管理员",
                                                       "注销用户: 管理员", "注销用户: 管理员"}));
}

TEST_F(Users, CountsOutsideTheTableAndOddEntries)
{
    struct Case {
        const char* count;
        int expected;
    };
    // The count is clamped to the table's range: -5 becomes 0, 150 becomes 100, and text that is
    // not a number reads as 0.
    const Case cases[] = {{"-5", 0}, {"150", 100}, {"1", 1}, {"abc", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        testsupport::WriteAll(UserFilePath(dir.path()),
                              std::string("<UserInfo><iUserCounts>") + c.count + "</iUserCounts></UserInfo>");
        ReadUserFile(dir.path(), table);
        EXPECT_EQ(table.count, c.expected);
        // Count() must agree with the raw field in every case, including after clamping.
        EXPECT_EQ(table.Count(), c.expected);
    }
    // Names and passwords with XML's special characters, and a very long one.
    ReadUserFile(dir.path(), table);
    // Widens the table by hand to add a third row, with a level no table defines and a
    // 10000-character password, to test XML escaping and long input.
    table.count = 3;
    table.users[2] = {7, "<Eve & \"Co\">", HashPassword(std::string(10000, 'x')), false};
    ASSERT_TRUE(WriteUserFile(dir.path(), table));
    UserTable again;
    ReadUserFile(dir.path(), again);
    // The name with angle brackets, an ampersand and quotes reads back unchanged, so writing
    // escapes it and reading unescapes it.
    EXPECT_EQ(again.users[2].userId, "<Eve & \"Co\">");
    EXPECT_EQ(Login(again, 2, std::string(10000, 'x'), dir.path(), clock), LoginResult::LoggedIn);
    // A level no table knows enables nothing.
    EXPECT_EQ(again.currentLevel, 7);
    // Level 7 has no column in the enabling table, so every control comes back disabled and the
    // level has no title key.
    for (const auto& [id, on] : EnablingForLevel(7).controls)
        EXPECT_FALSE(on) << id;
    EXPECT_TRUE(LevelTitleKey(7).empty());
}

TEST(UserLevels, EachLevelEnablesItsColumnsOfTheTable)
{
    // Control ids come in three groups; EnablingForLevel must list them in exactly this order,
    // each group switched as one.
    const std::vector<int> maxPower = {1040, 1042};
    const std::vector<int> editing = {1053, 1032, 1034, 1050, 1036, 1037, 1038, 1048, 1045, 1046,
                                      1091, 1051, 1052, 1049, 1054, 1055, 1097, 1098, 1060};
    const std::vector<int> correction = {1059, 1147};
    struct Case {
        int level;
        bool maxPower, editing, correction, ports, users, settings, notes;
    };
    // Read across: level 0 enables everything. Level 1 loses the correction and user-manager
    // items. Level 2 also loses max power. Levels 3, 4 and -1 enable nothing.
    const Case cases[] = {
        {0, true, true, true, true, true, true, true},       {1, true, true, false, true, false, true, true},
        {2, false, true, false, true, false, true, true},    {3, false, false, false, false, false, false, false},
        {4, false, false, false, false, false, false, false}, {-1, false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const LevelEnabling e = EnablingForLevel(c.level);
        std::vector<std::pair<int, bool>> controls;
        for (int id : maxPower)
            controls.emplace_back(id, c.maxPower);
        for (int id : editing)
            controls.emplace_back(id, c.editing);
        for (int id : correction)
            controls.emplace_back(id, c.correction);
        EXPECT_EQ(e.controls, controls);
        // The settings flag governs five menu entries together; the ports, users and notes entries
        // each have their own flag.
        EXPECT_EQ(e.menuItems, (std::vector<std::pair<int, bool>>{{32792, c.ports},
                                                                  {32785, c.users},
                                                                  {32781, c.settings},
                                                                  {32775, c.notes},
                                                                  {32789, c.settings},
                                                                  {32777, c.settings},
                                                                  {32780, c.settings},
                                                                  {32795, c.settings}}));
    }
    EXPECT_EQ(LevelTitleKey(0), "DLG_TITLE_ALT1");
    EXPECT_EQ(LevelNameKey(4), "LIST_USER_PERMISSIONS_OPERATOR");
}

TEST(UserDefaults, RestoreGivesTheOperatorTheEmptyPasswordOfTheReadme)
{
    // This test has no fixture, so it sets and later resets the cheap hash cost itself.
    SetPasswordHashCostForTesting(1, 8192);
    UserTable table;
    ASSERT_TRUE(table.SetDefaults());
    bool migrate = false;
    // After a restore, the operator's stored hash matches the empty string but not a single space.
    // Because the stored value is already a hash, migrate stays false.
    EXPECT_TRUE(CheckPassword(table.users[1].password, "", migrate));
    EXPECT_FALSE(CheckPassword(table.users[1].password, " ", migrate));
    EXPECT_FALSE(migrate);
    // A value that starts like an Argon2id hash but cannot be parsed never matches, whatever
    // password is given.
    EXPECT_FALSE(CheckPassword("$argon2id$v=19$m=8,t=1,p=1$broken", "x", migrate));
    SetPasswordHashCostForTesting(0, 0);
}

} // namespace

namespace {

TEST_F(Users, ManagerEditsTheTableInPlace)
{
    ReadUserFile(dir.path(), table);
    // Up to 100 users; the 101st is refused.
    for (int i = 2; i < 100; ++i)
        ASSERT_EQ(AddUser(table), UserEdit::Done) << i;
    EXPECT_EQ(table.count, 100);
    // New users are never twins: "111", "112", …
    EXPECT_EQ(table.users[2].userId, "111");
    EXPECT_EQ(table.users[3].userId, "112");
    EXPECT_EQ(table.users[99].userId, "208");
    EXPECT_EQ(table.users[99].level, 4);
    EXPECT_EQ(AddUser(table), UserEdit::TableFull);
    EXPECT_EQ(table.count, 100);

    // Delete moves the later users up.
    table.users[1].userId = "second";
    table.users[2].userId = "third";
    // Deleting row 1 shifts every later row up by one, so the row that was at 2 is now at 1 and
    // the count drops to 99.
    EXPECT_EQ(DeleteUser(table, 1), UserEdit::Done);
    EXPECT_EQ(table.users[1].userId, "third");
    EXPECT_EQ(table.count, 99);
    EXPECT_EQ(DeleteUser(table, -1), UserEdit::NoSelection);
    // With the count forced to 0, any deletion reports an empty table before the row index is
    // checked.
    table.count = 0;
    EXPECT_EQ(DeleteUser(table, 0), UserEdit::TableEmpty);

    // A new password replaces the old one, as a hash.
    ASSERT_TRUE(table.SetDefaults());
    // The new password contains XML special characters; it is stored only as a hash, and the old
    // default no longer matches.
    ASSERT_TRUE(SetUserPassword(table, 0, "n3w<&>"));
    EXPECT_TRUE(IsPasswordHash(table.users[0].password));
    EXPECT_EQ(Login(table, 0, "739", dir.path(), clock), LoginResult::WrongPassword);
    EXPECT_EQ(Login(table, 0, "n3w<&>", dir.path(), clock), LoginResult::LoggedIn);
    // After a restore the operator's password is empty.
    EXPECT_EQ(Login(table, 1, " ", dir.path(), clock), LoginResult::WrongPassword);
    EXPECT_EQ(Login(table, 1, "", dir.path(), clock), LoginResult::LoggedIn);
    // Row 5 lies beyond the count of 2 after the restore, so the change is refused.
    EXPECT_FALSE(SetUserPassword(table, 5, "x"));
}

TEST_F(Users, SavingOverAFileWithMoreEntriesThanItsCountKeepsTheRest)
{
    // The file declares one user but holds three entries.
    testsupport::WriteAll(UserFilePath(dir.path()),
                          "<UserInfo><iUserCounts>1</iUserCounts>"
                          "<UserIndex0>0</UserIndex0><strUserID0>A</strUserID0><strUserPassWord0>a</strUserPassWord0>"
                          "<UserIndex1>1</UserIndex1><strUserID1>B</strUserID1><strUserPassWord1>b</strUserPassWord1>"
                          "<UserIndex2>2</UserIndex2><strUserID2>C</strUserID2><strUserPassWord2>c</strUserPassWord2>"
                          "</UserInfo>");
    ReadUserFile(dir.path(), table);
    ASSERT_EQ(table.count, 1);
    ASSERT_EQ(AddUser(table), UserEdit::Done);
    ASSERT_TRUE(WriteUserFile(dir.path(), table));
    const std::string file = File();
    EXPECT_NE(file.find("<iUserCounts>2</iUserCounts>"), std::string::npos) << file;
    // The added user fills row 1 and raises the count to 2. Entry 2, which the read never loaded,
    // is written back with its text password intact.
    EXPECT_NE(file.find("<strUserID1>111</strUserID1>"), std::string::npos) << file;
    EXPECT_NE(file.find("<strUserID2>C</strUserID2>"), std::string::npos) << file;
    EXPECT_NE(file.find("<strUserPassWord2>c</strUserPassWord2>"), std::string::npos) << file;
}

} // namespace

namespace {

// Makes every hash fail as libsodium fails it when memory is short (a
// memory limit it refuses), for the length of a test.
class HashingFails {
public:
    // A memory limit of SIZE_MAX is one the hashing call refuses, so every hash fails. The
    // destructor returns to the cheap test cost, not to 0, because the fixture's destructor
    // restores the real cost itself.
    HashingFails() { SetPasswordHashCostForTesting(1, std::numeric_limits<std::size_t>::max()); }
    ~HashingFails() { SetPasswordHashCostForTesting(1, 8192); }
};

TEST_F(Users, APasswordThatCannotBeHashedIsNeverStoredNorOpensADoor)
{
    {
        HashingFails failing;
        EXPECT_TRUE(HashPassword("739").empty());
        // A first start: nothing is written, and nobody logs in.
        EXPECT_FALSE(ReadUserFile(dir.path(), table));
        EXPECT_FALSE(fs::exists(UserFilePath(dir.path())));
        EXPECT_EQ(Login(table, 0, "739", dir.path(), clock), LoginResult::NoPassword);
        EXPECT_EQ(Login(table, 1, "", dir.path(), clock), LoginResult::NoPassword);
        EXPECT_EQ(table.currentLevel, -1);
    }
    // With hashing working again, the same first start succeeds and writes the defaults.
    ASSERT_TRUE(ReadUserFile(dir.path(), table));
    const std::string file = File();
    {
        HashingFails failing;
        // The user manager's edits leave the table and the file as they were.
        const UserTable before = table;
        EXPECT_FALSE(table.SetDefaults());
        EXPECT_EQ(AddUser(table), UserEdit::NotHashed);
        EXPECT_FALSE(SetUserPassword(table, 0, "neu"));
        EXPECT_EQ(table.count, before.count);
        EXPECT_EQ(table.users[0].password, before.users[0].password);
        EXPECT_EQ(File(), file);
    }
    EXPECT_EQ(Login(table, 0, "739", dir.path(), clock), LoginResult::LoggedIn);
}

// In a process limited to a little more memory than it uses, as under
// "ulimit -v": the defaults read from a first start with Argon2id's real
// cost. 0 when nothing was stored and no password opened a door.
int FirstStartShortOfMemory(const fs::path& folder, const LocalClock& clock)
{
    // Switches back to the real cost so that Argon2id must allocate its full memory, which is more
    // than the limit below allows.
    SetPasswordHashCostForTesting(0, 0); // Argon2id's real 64 MiB
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    // The first field of statm is the process's total virtual size in pages.
    statm >> pages;
    // Sets the limit to the current size plus 24 MiB (24 << 20 = 25165824 bytes), which is enough
    // to keep running but less than the 64 MiB a real hash needs.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (24u << 20);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0)
        return 2;
    UserTable t;
    const bool hashed = ReadUserFile(folder, t);
    const bool stored = fs::exists(UserFilePath(folder));
    // Both default passwords are tried, so a default stored in any form that accepts them would be
    // caught.
    const bool opens = Login(t, 0, "739", folder, clock) == LoginResult::LoggedIn ||
                       Login(t, 0, "", folder, clock) == LoginResult::LoggedIn;
    return !hashed && !stored && !opens ? 0 : 1;
}

// The fault as it shows on a machine short of memory: libsodium's own
// hashing fails, and nothing takes its place.
TEST_F(Users, ShortOfMemoryTheDefaultsAreNotStoredWithoutAPassword)
{
    // EXPECT_EXIT runs the function in a child process, so the address-space limit never reaches
    // the test runner. _Exit passes the result on as the exit code without running destructors.
    EXPECT_EXIT(std::_Exit(FirstStartShortOfMemory(dir.path(), clock)), ::testing::ExitedWithCode(0), "");
}

TEST_F(Users, ADamagedHashIsToldApartFromAWrongPassword)
{
    ReadUserFile(dir.path(), table);
    const std::string good = table.users[0].password;
    // Starts from a real stored hash; each case below alters it in one way.
    ASSERT_TRUE(IsIntactPasswordHash(good));
    struct Case {
        std::string stored;
        bool damaged;
    };
    // Truncations, an appended character, unparsable parameters and a changed version count as
    // damaged. The version case works because "$argon2id$v=19" is 14 characters, so substr(14)
    // keeps the rest of the hash after the new "v=18". Text passwords and the empty string are not
    // hashes, so a wrong guess against them is simply WrongPassword.
    const Case cases[] = {
        {good, false},
        {good.substr(0, good.size() - 1), true},
        {good.substr(0, good.size() / 2), true},
        {good.substr(0, 10), true},
        {good + "A", true},
        {"$argon2id$v=19$m=8,t=1,p=1$broken", true},
        {"$argon2id$v=18" + good.substr(14), true},
        {"739", false}, // an older installation's text
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(IsDamagedPasswordHash(c.stored), c.damaged);
        table.users[0].password = c.stored;
        const LoginResult r = Login(table, 0, "anything", dir.path(), clock);
        EXPECT_EQ(r, c.damaged ? LoginResult::DamagedPassword : LoginResult::WrongPassword);
        EXPECT_EQ(table.currentLevel, -1);
    }
}

// A login that migrates an older text password rewrites that one entry: the
// user manager's unsaved edits stay unsaved.
TEST_F(Users, MigrationRewritesOnlyTheEntryItMigrates)
{
    // Three entries in the file, all with text passwords; C has level 4 and is entry 2.
    testsupport::WriteAll(UserFilePath(dir.path()),
                          "<UserInfo><iUserCounts>3</iUserCounts>"
                          "<UserIndex0>0</UserIndex0><strUserID0>A</strUserID0><strUserPassWord0>a</strUserPassWord0>"
                          "<UserIndex1>1</UserIndex1><strUserID1>B</strUserID1><strUserPassWord1>b</strUserPassWord1>"
                          "<UserIndex2>4</UserIndex2><strUserID2>C</strUserID2><strUserPassWord2>c</strUserPassWord2>"
                          "</UserInfo>");
    ReadUserFile(dir.path(), table);
    // Unsaved: B deleted (C moves up to row 1), a user added, A's level changed.
    ASSERT_EQ(DeleteUser(table, 1), UserEdit::Done);
    ASSERT_EQ(AddUser(table), UserEdit::Done);
    table.users[0].level = 3;
    // After the unsaved delete, C sits at row 1 of the table but is still entry 2 in the file.
    // Logging in as C migrates its password.
    EXPECT_EQ(Login(table, 1, "c", dir.path(), clock), LoginResult::LoggedIn);
    const std::string file = File();
    // The file still shows B, the count of 3 and A's text password. Only entry 2 now holds a hash,
    // and the added user "111" was never written.
    for (const char* kept : {"<iUserCounts>3</iUserCounts>", "<UserIndex0>0</UserIndex0>", "<strUserID1>B</strUserID1>",
                             "<strUserPassWord1>b</strUserPassWord1>", "<strUserPassWord0>a</strUserPassWord0>",
                             "<strUserPassWord2>$argon2id$"})
        EXPECT_NE(file.find(kept), std::string::npos) << kept << "\n" << file;
    EXPECT_EQ(file.find("111"), std::string::npos) << file;
    EXPECT_TRUE(IsPasswordHash(table.users[1].password));
    // The next start opens C's door with the same password.
    UserTable again;
    ReadUserFile(dir.path(), again);
    EXPECT_EQ(Login(again, 2, "c", dir.path(), clock), LoginResult::LoggedIn);
}

TEST_F(Users, DeletedUsersTakeTheirHashesWithThem)
{
    ReadUserFile(dir.path(), table);
    ASSERT_EQ(AddUser(table), UserEdit::Done);
    // The added user is row 2; giving it a hash and saving creates entry 2 in the file.
    ASSERT_TRUE(SetUserPassword(table, 2, "geheim"));
    ASSERT_TRUE(WriteUserFile(dir.path(), table));
    ASSERT_NE(File().find("<strUserPassWord2>"), std::string::npos);
    // After the delete and the next save, every tag of entry 2 is gone and the count reads 2.
    // Unlike entries beyond the file's own count, this deleted entry's hash is not kept.
    ASSERT_EQ(DeleteUser(table, 2), UserEdit::Done);
    ASSERT_TRUE(WriteUserFile(dir.path(), table));
    const std::string file = File();
    for (const char* gone : {"UserIndex2", "strUserID2", "strUserPassWord2"})
        EXPECT_EQ(file.find(gone), std::string::npos) << gone << "\n" << file;
    EXPECT_NE(file.find("<iUserCounts>2</iUserCounts>"), std::string::npos) << file;
    UserTable again;
    ReadUserFile(dir.path(), again);
    EXPECT_EQ(Login(again, 0, "739", dir.path(), clock), LoginResult::LoggedIn);
}

TEST_F(Users, NamesTheLoginListCannotTellApartAreRefused)
{
    ReadUserFile(dir.path(), table);
    // Passing the row being edited lets a user keep its own name without it counting as taken.
    EXPECT_EQ(CheckUserName(table, 1, "Eva"), UserNameCheck::Ok);
    EXPECT_EQ(CheckUserName(table, 1, "操作员"), UserNameCheck::Ok); // its own name
    EXPECT_EQ(CheckUserName(table, 1, ""), UserNameCheck::Empty);
    // Names are trimmed before checking, so blanks count as empty, and a padded copy of the row 0
    // name is taken, with that row returned through the out parameter.
    EXPECT_EQ(CheckUserName(table, 1, "  "), UserNameCheck::Empty);
    int other = -1;
    EXPECT_EQ(CheckUserName(table, 1, " 管理员 ", &other), UserNameCheck::Taken);
    EXPECT_EQ(other, 0);
    // FirstBadUserName returns the first row whose name is empty or repeats another row's, or -1
    // when none does.
    EXPECT_EQ(FirstBadUserName(table), -1);
    table.users[1].userId = "管理员";
    EXPECT_EQ(FirstBadUserName(table), 1);
    table.users[1].userId = "";
    EXPECT_EQ(FirstBadUserName(table), 1);
}

TEST_F(Users, TheDefaultAdministratorPasswordIsReplacedInItsEntryAlone)
{
    ReadUserFile(dir.path(), table);
    // The operator's empty default does not force a change. Only an administrator login with the
    // default password sets mustChooseNewPassword.
    EXPECT_EQ(Login(table, 1, "", dir.path(), clock), LoginResult::LoggedIn);
    EXPECT_FALSE(table.mustChooseNewPassword);
    EXPECT_EQ(Login(table, 0, "739", dir.path(), clock), LoginResult::LoggedIn);
    EXPECT_TRUE(table.mustChooseNewPassword);

    struct Case {
        const char* first;
        const char* second;
        bool administrator;
        NewPasswordCheck check;
    };
    // Both entries must match exactly, case included. An administrator may choose neither empty
    // nor the default, while a non-administrator may choose an empty password.
    const Case cases[] = {
        {"neu", "neu", true, NewPasswordCheck::Ok},      {"neu", "Neu", true, NewPasswordCheck::Differs},
        {"", "", true, NewPasswordCheck::EmptyOrDefault}, {"739", "739", true, NewPasswordCheck::EmptyOrDefault},
        {"", "", false, NewPasswordCheck::Ok},           {"a", "", false, NewPasswordCheck::Differs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckNewPassword(c.first, c.second, c.administrator), c.check) << c.first << "/" << c.second;

    // An unsaved edit of the user manager stays unsaved.
    table.users[1].level = 2;
    ASSERT_EQ(ChangeOwnPassword(table, "Neu#1", dir.path()), PasswordChange::Stored);
    EXPECT_FALSE(table.mustChooseNewPassword);
    EXPECT_NE(File().find("<UserIndex1>4</UserIndex1>"), std::string::npos);
    UserTable again;
    ReadUserFile(dir.path(), again);
    EXPECT_EQ(Login(again, 0, "739", dir.path(), clock), LoginResult::WrongPassword);
    EXPECT_EQ(Login(again, 0, "Neu#1", dir.path(), clock), LoginResult::LoggedIn);
    EXPECT_FALSE(again.mustChooseNewPassword);
    {
        HashingFails failing;
        // When hashing fails, nothing is stored and the password saved before keeps working.
        EXPECT_EQ(ChangeOwnPassword(again, "x", dir.path()), PasswordChange::NotHashed);
    }
    EXPECT_EQ(Login(again, 0, "Neu#1", dir.path(), clock), LoginResult::LoggedIn);
}

} // namespace
