#include "users.h"

#include "productionrecord.h"

#include "numtext.h"
#include "vqxmlcontrol.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>

namespace lumetra {

namespace {

constexpr std::string_view kRoot = "UserInfo";

std::atomic<unsigned long long> g_opsLimit{0};
std::atomic<std::size_t> g_memLimit{0};

unsigned long long OpsLimit()
{
    const unsigned long long v = g_opsLimit.load();
    return v != 0 ? v : crypto_pwhash_OPSLIMIT_INTERACTIVE;
}

std::size_t MemLimit()
{
    const std::size_t v = g_memLimit.load();
    return v != 0 ? v : crypto_pwhash_MEMLIMIT_INTERACTIVE;
}

bool SodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string Indexed(std::string_view prefix, int i)
{
    return std::string(prefix) + FormatInt(i);
}

void WriteChangeLine(const LocalClock& clock, const std::string& line)
{
    CLog changeLog(clock);
    changeLog.OpenDailyText("WaveChange");
    changeLog.WriteLine(line);
    changeLog.Close();
}

} // namespace

void UserTable::SetDefaults(bool restore)
{
    users[0] = {kLevelAdmin, "管理员", HashPassword(kDefaultAdminPassword)};
    users[1] = {kLevelOperator, "操作员", HashPassword(restore ? " " : "")};
    count = 2;
}

int UserTable::Count() const
{
    return std::clamp(count, 0, kUserSlots);
}

std::string HashPassword(std::string_view password)
{
    if (!SodiumReady())
        return {};
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), OpsLimit(), MemLimit(),
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return {};
    return out;
}

bool IsPasswordHash(std::string_view stored)
{
    return stored.starts_with("$argon2id$") || stored.starts_with("$argon2i$");
}

bool CheckPassword(std::string_view stored, std::string_view entered, bool& migrate)
{
    migrate = false;
    if (IsPasswordHash(stored)) {
        if (!SodiumReady() || stored.size() >= crypto_pwhash_STRBYTES)
            return false;
        const std::string hash(stored);
        return crypto_pwhash_str_verify(hash.c_str(), entered.data(), entered.size()) == 0;
    }
    // An older installation's password: compared as it stands, then hashed.
    if (stored.size() != entered.size() || sodium_memcmp(stored.data(), entered.data(), stored.size()) != 0)
        return false;
    migrate = true;
    return true;
}

void SetPasswordHashCostForTesting(unsigned long long opsLimit, std::size_t memLimit)
{
    g_opsLimit = opsLimit;
    g_memLimit = memLimit;
}

std::filesystem::path UserFilePath(const std::filesystem::path& programFolder)
{
    return programFolder / "User.xml";
}

void ReadUserFile(const std::filesystem::path& programFolder, UserTable& table)
{
    // The defaults' passwords are hashed only where the file lacks them:
    // hashing is slow on purpose, and a start-up should not pay for it twice.
    table.users[0] = {kLevelAdmin, "管理员", std::string(kDefaultAdminPassword)};
    table.users[1] = {kLevelOperator, "操作员", ""};
    table.count = 2;
    ReadDataFile(UserFilePath(programFolder), kRoot, [&](CVQXmlControl& xml, XmlDocument& doc, bool& modified) {
        xml.GetInt(table.count, "iUserCounts", doc, modified);
        // The table has 100 slots whatever the file says.
        table.count = table.Count();
        for (int i = 0; i < table.count; ++i) {
            UserRecord& u = table.users[static_cast<size_t>(i)];
            xml.GetInt(u.level, Indexed("UserIndex", i), doc, modified);
            xml.GetString(u.userId, Indexed("strUserID", i), doc, modified);
            bool created = false;
            xml.GetString(u.password, Indexed("strUserPassWord", i), doc, created);
            if (created) {
                u.password = HashPassword(u.password);
                doc.SetData(u.password); // the element just added
                modified = true;
            }
        }
    });
}

bool WriteUserFile(const std::filesystem::path& programFolder, const UserTable& table)
{
    return WriteDataFile(UserFilePath(programFolder), kRoot, [&](CVQXmlControl& xml, XmlDocument& doc) {
        const int count = table.Count();
        xml.SetInt(count, "iUserCounts", doc);
        for (int i = 0; i < count; ++i) {
            const UserRecord& u = table.users[static_cast<size_t>(i)];
            xml.SetInt(u.level, Indexed("UserIndex", i), doc);
            xml.SetString(u.userId, Indexed("strUserID", i), doc);
            xml.SetString(u.password, Indexed("strUserPassWord", i), doc);
        }
    });
}

UserEdit AddUser(UserTable& table)
{
    const int count = table.Count();
    if (count > kUserSlots - 1)
        return UserEdit::TableFull;
    table.users[static_cast<size_t>(count)] = {kLevelOperator, "111", HashPassword("")};
    table.count = count + 1;
    return UserEdit::Done;
}

UserEdit DeleteUser(UserTable& table, int selected)
{
    const int count = table.Count();
    if (selected < 0)
        return UserEdit::NoSelection;
    if (count < 1)
        return UserEdit::TableEmpty;
    if (selected >= count)
        return UserEdit::NoSelection;
    for (int i = selected; i + 1 < count; ++i)
        table.users[static_cast<size_t>(i)] = table.users[static_cast<size_t>(i + 1)];
    table.users[static_cast<size_t>(count - 1)] = {};
    table.count = count - 1;
    return UserEdit::Done;
}

bool SetUserPassword(UserTable& table, int row, std::string_view password)
{
    if (row < 0 || row >= table.Count())
        return false;
    std::string hash = HashPassword(password);
    if (hash.empty())
        return false;
    table.users[static_cast<size_t>(row)].password = std::move(hash);
    return true;
}

void WriteLogInRecord(const LocalClock& clock, const std::string& userName)
{
    WriteChangeLine(clock, "登陆用户: " + userName);
}

LoginResult Login(UserTable& table, int selected, std::string_view password, const std::filesystem::path& programFolder,
                  const LocalClock& clock)
{
    if (!table.currentUserName.empty()) {
        WriteChangeLine(clock, "注销用户: " + table.currentUserName);
        RecordLoginEvent(outcome::kLoggedOff, table.currentUserName);
    }
    bool migrate = false;
    if (selected < 0 || selected >= table.Count() ||
        !CheckPassword(table.users[static_cast<size_t>(selected)].password, password, migrate)) {
        table.currentLevel = -1;
        // The name tried, never the password.
        RecordLoginEvent(outcome::kLoginFailed,
                         selected >= 0 && selected < table.Count() ? table.users[static_cast<size_t>(selected)].userId
                                                                   : std::string());
        return LoginResult::WrongPassword;
    }
    UserRecord& user = table.users[static_cast<size_t>(selected)];
    table.currentUserName = user.userId;
    WriteLogInRecord(clock, user.userId);
    RecordLoginEvent(outcome::kLoggedIn, user.userId);
    table.currentLevel = user.level;
    if (!migrate)
        return LoginResult::LoggedIn;
    const std::string hash = HashPassword(password);
    if (hash.empty())
        return LoginResult::NotStored;
    user.password = hash;
    return WriteUserFile(programFolder, table) ? LoginResult::LoggedIn : LoginResult::NotStored;
}

void Logout(UserTable& table, const LocalClock& clock)
{
    table.currentLevel = kLevelOperator;
    WriteChangeLine(clock, "注销用户: " + table.currentUserName);
    RecordLoginEvent(outcome::kLoggedOff, table.currentUserName);
}

std::string_view LevelNameKey(int level)
{
    static constexpr std::array<std::string_view, 5> kNames = {
        "LIST_USER_PERMISSIONS_ADMIN", "LIST_USER_PERMISSIONS_PE", "LIST_USER_PERMISSIONS_ME",
        "LIST_USER_PERMISSIONS_OPERATORTECH", "LIST_USER_PERMISSIONS_OPERATOR"};
    return level >= 0 && level < 5 ? kNames[static_cast<size_t>(level)] : std::string_view{};
}

std::string_view LevelTitleKey(int level)
{
    static constexpr std::array<std::string_view, 5> kTitles = {"DLG_TITLE_ALT1", "DLG_TITLE_ALT2", "DLG_TITLE_ALT3",
                                                                "DLG_TITLE_ALT4", "DLG_TITLE_ALT5"};
    return level >= 0 && level < 5 ? kTitles[static_cast<size_t>(level)] : std::string_view{};
}

LevelEnabling EnablingForLevel(int level)
{
    // Columns of the level table: max power, editing, correction and single
    // shot, then the four menu items.
    struct Row {
        bool maxPower, editing, correction, ports, userManager, systemSettings, notes;
    };
    static constexpr std::array<Row, 5> kLevels = {{
        {true, true, true, true, true, true, true},
        {true, true, false, true, false, true, true},
        {false, true, false, true, false, true, true},
        {false, false, false, false, false, false, false},
        {false, false, false, false, false, false, false},
    }};
    // Any other level is nobody's: nothing is enabled.
    const Row row = level >= 0 && level < 5 ? kLevels[static_cast<size_t>(level)] : Row{};
    LevelEnabling e;
    for (int id : {1040, 1042})
        e.controls.emplace_back(id, row.maxPower);
    for (int id : {1053, 1032, 1034, 1050, 1036, 1037, 1038, 1048, 1045, 1046, 1091})
        e.controls.emplace_back(id, row.editing);
    for (int id : {1059, 1147})
        e.controls.emplace_back(id, row.correction);
    e.menuItems = {{32792, row.ports},          {32785, row.userManager}, {32781, row.systemSettings},
                   {32775, row.notes},          {32789, row.systemSettings}, {32777, row.systemSettings},
                   {32780, row.systemSettings}, {32795, row.systemSettings}};
    return e;
}

} // namespace lumetra
