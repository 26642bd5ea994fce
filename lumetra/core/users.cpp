/*
 * Keeps the machine's user table and the file "User.xml". Passwords become Argon2id strings
 * through libsodium; a stored value is checked either as such a hash or as an older installation's
 * plain text, and a matching text is hashed and written back into that one entry. ReadUserFile
 * fills the table with the defaults and then with the file's values, WriteUserFile writes the
 * table over the file, and WriteUserPassword changes a single password element. Login, Logout and
 * ChangeOwnPassword keep the current user's name, level and index in the table and write
 * change-log lines and login events. The user manager's edits change only the table in memory
 * until a save, and EnablingForLevel maps each level to the controls and menu items it enables.
 */
#include "users.h"

#include "productionrecord.h"

#include "numtext.h"
#include "vqxmlcontrol.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace lumetra {

namespace {

// Name of the root element that every read and write of the user file enters; RemoveElement and
// EnterRootFromTheTop look it up again from the document's start.
constexpr std::string_view kRoot = "UserInfo";

// Zero means libsodium's interactive limit. Only SetPasswordHashCostForTesting stores into these,
// and they are atomic so that a store and a load in HashPassword do not race.
std::atomic<unsigned long long> g_opsLimit{0};
std::atomic<std::size_t> g_memLimit{0};

// A stored 0 falls back to the interactive limit, which is how (0, 0) restores the default cost.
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

// sodium_init runs once, on first use, through the function-local static's thread-safe
// initialisation. A negative result is kept, so after a failed init every later hash and check
// fails as well.
bool SodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The element name of entry i, the prefix followed by FormatInt(i), such as strUserID3 for entry
// 3.
std::string Indexed(std::string_view prefix, int i)
{
    return std::string(prefix) + FormatInt(i);
}

// The daily "WaveChange" text log is opened, written and closed for each line, so it does not stay
// open between logins.
void WriteChangeLine(const LocalClock& clock, const std::string& line)
{
    CLog changeLog(clock);
    changeLog.OpenDailyText("WaveChange");
    changeLog.WriteLine(line);
    changeLog.Close();
}

} // namespace

// Both hashes are made before any slot is touched, so a failed hash returns false and leaves the
// table unchanged. The operator's empty password is hashed too, because an empty stored text would
// count as an older installation's password.
bool UserTable::SetDefaults()
{
    std::string admin = HashPassword(kDefaultAdminPassword);
    std::string operatorPassword = HashPassword("");
    if (admin.empty() || operatorPassword.empty())
        return false;
    users[0] = {kLevelAdmin, "管理员", std::move(admin), false};
    users[1] = {kLevelOperator, "操作员", std::move(operatorPassword), false};
    count = 2;
    return true;
}

// Only the value returned is clamped: a count of 250 read from a file gives 100, and -3 gives 0.
// The count field itself is not changed here.
int UserTable::Count() const
{
    return std::clamp(count, 0, kUserSlots);
}

// crypto_pwhash_str_alg uses a random salt, so two hashes of the same password differ. It writes a
// NUL-terminated string that fits in crypto_pwhash_STRBYTES. A nonzero result, for example when
// memory is short, returns the empty string.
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

// This tests only the prefix, so a truncated or edited hash still counts as a hash;
// IsDamagedPasswordHash relies on this to tell damage apart from older plain text.
bool IsPasswordHash(std::string_view stored)
{
    return stored.starts_with("$argon2id$") || stored.starts_with("$argon2i$");
}

namespace {

// The text must have exactly `length` characters from the standard Base64 alphabet, with no '='
// padding. 22 such characters carry the 16 salt bytes, and 43 carry the 32 hash bytes.
bool IsBase64Text(std::string_view text, size_t length)
{
    if (text.size() != length)
        return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return false;
    return true;
}

// At most 10 digits and no sign: "65536" passes, while "", "-1" and "12345678901" fail.
bool IsDecimal(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

bool IsIntactPasswordHash(std::string_view stored)
{
    // "$argon2id$v=19$m=<kib>,t=<passes>,p=<lanes>$<salt>$<hash>", as
    // libsodium writes it: 16 bytes of salt (22 characters), 32 of hash (43).
    std::string_view rest = stored;
    // After the prefix, rest starts at the version field; for
    // "$argon2id$v=19$m=65536,t=2,p=1$S$H", rest is "v=19$m=65536,t=2,p=1$S$H".
    if (rest.starts_with("$argon2id$"))
        rest.remove_prefix(10);
    else if (rest.starts_with("$argon2i$"))
        rest.remove_prefix(9);
    else
        return false;
    // HashPassword's buffer needs room for the terminating NUL, so a string of
    // crypto_pwhash_STRBYTES characters or more cannot have come from it.
    if (stored.size() >= crypto_pwhash_STRBYTES)
        return false;
    // Splits at every '$', and the last piece runs to the end of the text. A trailing '$'
    // therefore makes an empty fifth piece and fails the count of four below.
    std::vector<std::string_view> parts;
    while (true) {
        const size_t at = rest.find('$');
        parts.push_back(rest.substr(0, at));
        if (at == std::string_view::npos)
            break;
        rest.remove_prefix(at + 1);
    }
    if (parts.size() != 4 || parts[0] != "v=19")
        return false;
    std::string_view params = parts[1];
    // The keys must come in the order m, t, p, each with a decimal value. m and t must be followed
    // by a comma, and nothing may follow p. "m=65536,t=2" fails at t, because no comma follows it.
    // "m=1,t=2,p=1,x" leaves "x" in params, which fails the empty test below.
    for (std::string_view key : {"m=", "t=", "p="}) {
        if (!params.starts_with(key))
            return false;
        // All three keys are two characters long, so removing 2 strips whichever key matched.
        params.remove_prefix(2);
        const size_t comma = params.find(',');
        if (!IsDecimal(params.substr(0, comma)))
            return false;
        params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
        if (key != "p=" && comma == std::string_view::npos)
            return false;
    }
    if (!params.empty() || !IsBase64Text(parts[2], 22) || !IsBase64Text(parts[3], 43))
        return false;
    // libsodium's own reading of the parameters as the last word.
    if (!SodiumReady())
        return false;
    // The libsodium calls need a NUL-terminated string, which a string_view does not promise.
    // crypto_pwhash_str_needs_rehash returns -1 only when it cannot parse the string.
    const std::string text(stored);
    // (Fixed limits: only whether it can read the string at all matters.)
    return crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

// Damaged means the text claims to be a hash but fails the intact test, so an older installation's
// plain text is never damaged.
bool IsDamagedPasswordHash(std::string_view stored)
{
    return IsPasswordHash(stored) && !IsIntactPasswordHash(stored);
}

// A hash is verified by libsodium, which recomputes it with the salt and parameters stored in the
// string. Any other value is compared byte by byte with sodium_memcmp, whose running time does not
// depend on where the bytes first differ. The size test comes first because sodium_memcmp compares
// a fixed length. migrate is reset at the top, so a failed check never asks for a rewrite.
bool CheckPassword(std::string_view stored, std::string_view entered, bool& migrate)
{
    migrate = false;
    if (IsPasswordHash(stored)) {
        if (!SodiumReady() || !IsIntactPasswordHash(stored))
            return false;
        // A copy, so that the hash passed on is NUL-terminated.
        const std::string hash(stored);
        return crypto_pwhash_str_verify(hash.c_str(), entered.data(), entered.size()) == 0;
    }
    // An older installation's password: compared as it stands, then hashed.
    if (stored.size() != entered.size() || sodium_memcmp(stored.data(), entered.data(), stored.size()) != 0)
        return false;
    // The plain text matched, so the caller should now hash `entered` and store the hash; Login
    // does this at once.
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

// The table first gets the defaults, with the administrator's password still as text, and
// ReadDataFile's callback then overwrites them with what the file holds. A password element that
// the file lacks is added holding the slot's present text; that text is hashed at once and written
// into the element, and the document is marked modified.
bool ReadUserFile(const std::filesystem::path& programFolder, UserTable& table)
{
    // The defaults' passwords are hashed only where the file lacks them:
    // hashing is slow on purpose, and a start-up should not pay for it twice.
    table.users[0] = {kLevelAdmin, "管理员", std::string(kDefaultAdminPassword), false};
    // The operator starts with empty text; if the file lacks its password element, that empty
    // password is hashed below.
    table.users[1] = {kLevelOperator, "操作员", "", false};
    table.count = 2;
    // Stays true unless some missing password could not be hashed. It is the return value, and it
    // also clears `modified` below.
    bool hashed = true;
    ReadDataFile(UserFilePath(programFolder), kRoot, [&](CVQXmlControl& xml, XmlDocument& doc, bool& modified) {
        // When iUserCounts is missing, it is added with the present count, 2, and the loop below
        // then adds the two default entries.
        xml.GetInt(table.count, "iUserCounts", doc, modified);
        // The table has 100 slots whatever the file says.
        table.count = table.Count();
        for (int i = 0; i < table.count; ++i) {
            UserRecord& u = table.users[static_cast<size_t>(i)];
            // Cleared because the slot may still hold a mark from an earlier read into the same
            // table.
            u.noPassword = false;
            xml.GetInt(u.level, Indexed("UserIndex", i), doc, modified);
            xml.GetString(u.userId, Indexed("strUserID", i), doc, modified);
            // A separate flag, because `modified` may already be true from an earlier element and
            // could not show that this password was just added.
            bool created = false;
            xml.GetString(u.password, Indexed("strUserPassWord", i), doc, created);
            if (created) {
                u.password = HashPassword(u.password);
                // An empty u.password would read as an older installation's empty password;
                // noPassword makes Login refuse this user instead.
                if (u.password.empty()) {
                    u.noPassword = true;
                    hashed = false;
                }
                doc.SetData(u.password); // the element just added
                modified = true;
            }
        }
        // A password that could not be hashed is stored neither as text nor
        // as the empty text an older installation's empty password is.
        if (!hashed)
            modified = false;
    });
    return hashed;
}

namespace {

// Removes element `name` of the entered root when it is there.
void RemoveElement(XmlDocument& doc, std::string_view name)
{
    doc.ResetPos();
    if (!doc.FindElem(kRoot) || !doc.IntoElem())
        return;
    if (doc.FindElem(name))
        doc.RemoveElem();
}

// Positions the document inside the root and back at its beginning.
bool EnterRootFromTheTop(XmlDocument& doc)
{
    doc.ResetPos();
    return doc.FindElem(kRoot) && doc.IntoElem();
}

} // namespace

// The old count is read before the new one overwrites it. The callback then writes every entry,
// and afterwards removes the password elements of noPassword users and all three elements of the
// slots from the new count up to the old one. Example: old count 5, new count 3 means entries 3
// and 4 are removed, and an entry 7 beyond the old count is left as it is.
bool WriteUserFile(const std::filesystem::path& programFolder, const UserTable& table)
{
    return WriteDataFile(UserFilePath(programFolder), kRoot, [&](CVQXmlControl& xml, XmlDocument& doc) {
        // The users the file held before this save: those beyond the new
        // count were deleted since, and take their hashes with them.
        int oldCount = 0;
        if (doc.FindElem("iUserCounts"))
            oldCount = std::clamp(ParseLeadingInt(doc.GetData()), 0, kUserSlots);
        // The search for iUserCounts moved the position; the sets below start again from the
        // beginning of the root.
        EnterRootFromTheTop(doc);
        const int count = table.Count();
        xml.SetInt(count, "iUserCounts", doc);
        for (int i = 0; i < count; ++i) {
            const UserRecord& u = table.users[static_cast<size_t>(i)];
            xml.SetInt(u.level, Indexed("UserIndex", i), doc);
            xml.SetString(u.userId, Indexed("strUserID", i), doc);
            // A noPassword user's element is not written; the loop below removes one left by an
            // earlier save, so the file holds neither text nor empty text for that user.
            if (!u.noPassword)
                xml.SetString(u.password, Indexed("strUserPassWord", i), doc);
        }
        // The removals run after all the sets, because each RemoveElement moves the position back
        // to the start of the root.
        for (int i = 0; i < count; ++i)
            if (table.users[static_cast<size_t>(i)].noPassword)
                RemoveElement(doc, Indexed("strUserPassWord", i));
        for (int i = count; i < oldCount; ++i)
            for (std::string_view prefix : {"UserIndex", "strUserID", "strUserPassWord"})
                RemoveElement(doc, Indexed(prefix, i));
        EnterRootFromTheTop(doc);
    });
}

// The file is loaded directly, so a missing or unreadable file returns false without creating or
// moving anything. An entry is matched on both its name and its old stored value, so an entry
// whose password changed since, or a duplicate name with another password, is left alone. Every
// matching entry is rewritten, not only the first.
bool WriteUserPassword(const std::filesystem::path& programFolder, std::string_view userId,
                       std::string_view oldStored, std::string_view newStored)
{
    const std::filesystem::path file = UserFilePath(programFolder);
    XmlDocument doc;
    if (!doc.LoadFile(file) || !EnterRootFromTheTop(doc))
        return false;
    int count = 0;
    if (doc.FindElem("iUserCounts"))
        count = std::clamp(ParseLeadingInt(doc.GetData()), 0, kUserSlots);
    bool found = false;
    for (int i = 0; i < count; ++i) {
        // The position goes back to the start of the root before each lookup, so one search does
        // not begin where the previous one stopped.
        EnterRootFromTheTop(doc);
        if (!doc.FindElem(Indexed("strUserID", i)) || doc.GetData() != userId)
            continue;
        EnterRootFromTheTop(doc);
        if (!doc.FindElem(Indexed("strUserPassWord", i)) || doc.GetData() != oldStored)
            continue;
        doc.SetData(newStored);
        found = true;
    }
    // Nothing is saved when no entry matched.
    return found && doc.SaveFile(file);
}

namespace {

// Only spaces and tabs at both ends are removed: " ab\t" becomes "ab", and blanks inside the name
// stay.
std::string_view Blankless(std::string_view name)
{
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
        name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    return name;
}

} // namespace

// `row` is the row being edited and is skipped in the comparison; -1 compares the name with every
// row. Both sides are trimmed, so "111 " and "111" collide. takenBy receives the first other row
// that has the name.
UserNameCheck CheckUserName(const UserTable& table, int row, std::string_view name, int* takenBy)
{
    name = Blankless(name);
    if (name.empty())
        return UserNameCheck::Empty;
    for (int i = 0; i < table.Count(); ++i) {
        if (i != row && Blankless(table.users[static_cast<size_t>(i)].userId) == name) {
            if (takenBy != nullptr)
                *takenBy = i;
            return UserNameCheck::Taken;
        }
    }
    return UserNameCheck::Ok;
}

// A duplicate is reported at its later row only. With rows 2 and 5 both named "a", row 2's other
// row is 5, which is not earlier, so 5 is returned.
int FirstBadUserName(const UserTable& table)
{
    for (int i = 0; i < table.Count(); ++i) {
        int other = -1;
        const UserNameCheck check = CheckUserName(table, i, table.users[static_cast<size_t>(i)].userId, &other);
        if (check == UserNameCheck::Empty || (check == UserNameCheck::Taken && other < i))
            return i;
    }
    return -1;
}

// A count above 99 means all 100 slots are in use. The hash is made before the name search and
// before any slot changes, so NotHashed leaves the table as it was.
UserEdit AddUser(UserTable& table)
{
    const int count = table.Count();
    if (count > kUserSlots - 1)
        return UserEdit::TableFull;
    std::string password = HashPassword("");
    if (password.empty())
        return UserEdit::NotHashed;
    // "111", or the next number no one has: two new users are never twins.
    std::string name;
    // At most 100 rows hold names, so among 101 consecutive numbers one is free and the loop ends.
    // With "111" and "112" taken, the new user is "113".
    for (int n = 111;; ++n) {
        name = FormatInt(n);
        if (CheckUserName(table, -1, name) == UserNameCheck::Ok)
            break;
    }
    table.users[static_cast<size_t>(count)] = {kLevelOperator, name, std::move(password), false};
    table.count = count + 1;
    return UserEdit::Done;
}

// A negative selection is checked before the empty table, so -1 on an empty table still gives
// NoSelection. Example: count 4, selected 1 moves slots 2 and 3 to 1 and 2, resets slot 3 to a
// default record, and sets the count to 3.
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

// noPassword is cleared because the row now has a hash; the change stays in memory until
// WriteUserFile.
bool SetUserPassword(UserTable& table, int row, std::string_view password)
{
    if (row < 0 || row >= table.Count())
        return false;
    std::string hash = HashPassword(password);
    if (hash.empty())
        return false;
    UserRecord& user = table.users[static_cast<size_t>(row)];
    user.password = std::move(hash);
    user.noPassword = false;
    return true;
}

void WriteLogInRecord(const LocalClock& clock, const std::string& userName)
{
    WriteChangeLine(clock, "登陆用户: " + userName);
}

// Any current user is logged off first, even when the new login then fails. A failure sets the
// level to -1 but keeps currentUserName. A noPassword or damaged entry is refused before any
// check, so no password, not even an empty one, logs in as that user.
LoginResult Login(UserTable& table, int selected, std::string_view password, const std::filesystem::path& programFolder,
                  const LocalClock& clock)
{
    if (!table.currentUserName.empty()) {
        WriteChangeLine(clock, "注销用户: " + table.currentUserName);
        RecordLoginEvent(outcome::kLoggedOff, table.currentUserName);
    }
    table.mustChooseNewPassword = false;
    auto fail = [&](LoginResult result) {
        table.currentLevel = -1;
        // The name tried, never the password.
        RecordLoginEvent(outcome::kLoginFailed, selected >= 0 && selected < table.Count()
                                                    ? table.users[static_cast<size_t>(selected)].userId
                                                    : std::string());
        return result;
    };
    // An out-of-range selection reports WrongPassword, and the failure event carries an empty
    // name.
    if (selected < 0 || selected >= table.Count())
        return fail(LoginResult::WrongPassword);
    UserRecord& user = table.users[static_cast<size_t>(selected)];
    if (user.noPassword)
        return fail(LoginResult::NoPassword);
    if (IsDamagedPasswordHash(user.password))
        return fail(LoginResult::DamagedPassword);
    bool migrate = false;
    if (!CheckPassword(user.password, password, migrate))
        return fail(LoginResult::WrongPassword);
    table.currentUserName = user.userId;
    WriteLogInRecord(clock, user.userId);
    RecordLoginEvent(outcome::kLoggedIn, user.userId);
    table.currentLevel = user.level;
    table.currentIndex = selected;
    // Compared with the password as typed, so this holds whether the stored value was a hash or
    // text.
    table.mustChooseNewPassword = user.level == kLevelAdmin && password == kDefaultAdminPassword;
    // A verified hash needs no rewrite; only a matched plain text goes on to be hashed.
    if (!migrate)
        return LoginResult::LoggedIn;
    // The login has already succeeded. NotHashed and NotStored only report that the text could not
    // be replaced, and on NotHashed the table keeps the text.
    std::string hash = HashPassword(password);
    if (hash.empty())
        return LoginResult::NotHashed;
    // `old` is the value the file holds for this entry, which WriteUserPassword matches on. The
    // table keeps the new hash even when the write fails.
    const std::string old = user.password;
    user.password = std::move(hash);
    // Only this entry: unsaved edits of the user manager stay unsaved.
    return WriteUserPassword(programFolder, user.userId, old, user.password) ? LoginResult::LoggedIn
                                                                             : LoginResult::NotStored;
}

// For a non-administrator only the two entries are compared, so an empty password is accepted.
NewPasswordCheck CheckNewPassword(std::string_view first, std::string_view second, bool administrator)
{
    if (first != second)
        return NewPasswordCheck::Differs;
    if (administrator && (first.empty() || first == kDefaultAdminPassword))
        return NewPasswordCheck::EmptyOrDefault;
    return NewPasswordCheck::Ok;
}

// Works on the entry of the last successful login; a failed hash changes nothing. Only that entry
// is rewritten, matched on its old stored value. If the rewrite fails and no file exists yet, the
// whole table is written instead.
PasswordChange ChangeOwnPassword(UserTable& table, std::string_view password,
                                 const std::filesystem::path& programFolder)
{
    const int index = table.currentIndex;
    if (index < 0 || index >= table.Count())
        return PasswordChange::NotWritten;
    UserRecord& user = table.users[static_cast<size_t>(index)];
    std::string hash = HashPassword(password);
    if (hash.empty())
        return PasswordChange::NotHashed;
    const std::string old = user.password;
    user.password = std::move(hash);
    user.noPassword = false;
    table.mustChooseNewPassword = false;
    // A first start may have no file to hold the entry yet.
    const bool written = WriteUserPassword(programFolder, user.userId, old, user.password) ||
                         (!std::filesystem::exists(UserFilePath(programFolder)) && WriteUserFile(programFolder, table));
    return written ? PasswordChange::Stored : PasswordChange::NotWritten;
}

// currentUserName and currentIndex stay, so the next Login writes a log-off line for this name
// again.
void Logout(UserTable& table, const LocalClock& clock)
{
    table.currentLevel = kLevelOperator;
    WriteChangeLine(clock, "注销用户: " + table.currentUserName);
    RecordLoginEvent(outcome::kLoggedOff, table.currentUserName);
}

// Levels 0, 1 and 2 only.
bool MayEditWaveforms(int level)
{
    return level >= kLevelAdmin && level <= 2;
}

// Indexed directly by level; any level outside 0 … 4 gives an empty key.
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

// Following the rows of kLevels: level 0 enables everything; level 1 everything except correction
// and the user manager; level 2 also loses max power; levels 3 and 4 enable nothing.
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
    // Controls are appended group by group, and the order of the appends is the order in which the
    // caller applies them.
    LevelEnabling e;
    for (int id : {1040, 1042})
        e.controls.emplace_back(id, row.maxPower);
    // The ramps, the CW frequency and duty and the single shot's time are
    // the waveform's too: a level that may not edit must not leave them
    // changed for the next save of someone who may.
    for (int id : {1053, 1032, 1034, 1050, 1036, 1037, 1038, 1048, 1045, 1046, 1091, 1051, 1052, 1049, 1054, 1055,
                   1097, 1098, 1060})
        e.controls.emplace_back(id, row.editing);
    for (int id : {1059, 1147})
        e.controls.emplace_back(id, row.correction);
    e.menuItems = {{32792, row.ports},          {32785, row.userManager}, {32781, row.systemSettings},
                   {32775, row.notes},          {32789, row.systemSettings}, {32777, row.systemSettings},
                   {32780, row.systemSettings}, {32795, row.systemSettings}};
    return e;
}

} // namespace lumetra
