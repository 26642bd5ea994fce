// The operators of the machine: the user table with its five permission
// levels, the file "User.xml", the password check, the login and logout
// records, and which controls each level may use.
//
// Passwords never lie in the file or in memory as text: "strUserPassWord"i
// holds an Argon2id hash string. A value that is not one is a password from
// an older installation; a login that matches it migrates it to a hash.
#pragma once

#include "log.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetra {

inline constexpr int kUserSlots = 100;
inline constexpr int kLevelAdmin = 0;
inline constexpr int kLevelOperator = 4;

// The default administrator's password. Installations rely on it; an
// administrator changes it in the user manager, which stores its hash.
inline constexpr std::string_view kDefaultAdminPassword = "739";

struct UserRecord {
    int level = 0;
    std::string userId;
    std::string password; // a hash string, or an older installation's text
    // No hash could be made for this user's password: nothing is stored for
    // it, and no password logs the user in.
    bool noPassword = false;
};

struct UserTable {
    std::array<UserRecord, kUserSlots> users{};
    int count = 0;
    std::string currentUserName; // kept by a logout
    int currentLevel = -1;       // -1 after a failed login
    int currentIndex = -1;       // the entry of the last successful login
    // The last login was an administrator's with the default password, which
    // is published: a new one is chosen before the program goes on.
    bool mustChooseNewPassword = false;

    // "管理员" (level 0, kDefaultAdminPassword) and "操作员" (level 4, empty
    // password, as the README documents), count 2. False, leaving the table
    // as it was, when a password could not be hashed.
    bool SetDefaults();
    // Entries 0 … count − 1, never outside the slots whatever a file said.
    int Count() const;
};

// An Argon2id hash string of `password`; empty when hashing failed (memory
// short, libsodium unusable). A caller never stores the empty text: that
// would read as an older installation's empty password.
std::string HashPassword(std::string_view password);
// A text that begins as a hash does ("$argon2id$", "$argon2i$").
bool IsPasswordHash(std::string_view stored);
// A hash as libsodium writes it, whole: parameters, a 16-byte salt and a
// 32-byte hash in Base64. A truncated or edited one is damaged.
bool IsIntactPasswordHash(std::string_view stored);
bool IsDamagedPasswordHash(std::string_view stored);
// True when `entered` is the password `stored` stands for (exact, case-
// sensitive). `migrate` is set when `stored` was text that matched. A damaged
// hash matches nothing.
bool CheckPassword(std::string_view stored, std::string_view entered, bool& migrate);
// The cost of hashing: libsodium's interactive limits unless a test lowered
// them with this (opsLimit, memLimit; 0, 0 restores them).
void SetPasswordHashCostForTesting(unsigned long long opsLimit, std::size_t memLimit);

std::filesystem::path UserFilePath(const std::filesystem::path& programFolder);
// Defaults, then the file (created with the defaults when missing); a count
// outside 0 … 100 is held inside the table. False when a password the file
// lacks could not be hashed: that user is marked `noPassword` and the file is
// left as it was (a first start then writes no file).
bool ReadUserFile(const std::filesystem::path& programFolder, UserTable& table);
// The first `count` entries over the existing file. Entries between the new
// count and the file's old one (users deleted since) are removed with their
// hashes; entries beyond the file's own count stay as they are. False when
// the file could not be written.
bool WriteUserFile(const std::filesystem::path& programFolder, const UserTable& table);
// Rewrites only the password of the file's entries that name `userId` with
// `oldStored` as their password; every other entry, and every unsaved edit
// of the user table, stays as it is. False when no such entry was found or
// the file could not be written.
bool WriteUserPassword(const std::filesystem::path& programFolder, std::string_view userId,
                       std::string_view oldStored, std::string_view newStored);

enum class LoginResult {
    LoggedIn,
    WrongPassword,   // or no user selected
    NotStored,       // logged in, but a migrated password could not be written
    NotHashed,       // logged in with an older text password that could not be hashed; it stays as it was
    DamagedPassword, // the stored hash is damaged: nobody logs in as this user
    NoPassword,      // no hash could be made for this user's password at start-up
};

// The login dialog's OK: the log-off line of a current user, the check of
// user `selected` and, on success, the log-in line, the name, the level and
// whether a new password must be chosen. A failed login sets the level to
// -1. A matching older password is hashed and its entry of "User.xml"
// rewritten at once.
LoginResult Login(UserTable& table, int selected, std::string_view password, const std::filesystem::path& programFolder,
                  const LocalClock& clock);

// The new password an administrator chooses after logging in with the
// default: typed twice, not empty, not the default.
enum class NewPasswordCheck { Ok, Differs, EmptyOrDefault };
NewPasswordCheck CheckNewPassword(std::string_view first, std::string_view second, bool administrator);

enum class PasswordChange { Stored, NotHashed, NotWritten };
// The logged-in user's new password: hashed, set in the table and written to
// that user's entry of "User.xml" alone. NotHashed changes nothing;
// NotWritten keeps it for this run.
PasswordChange ChangeOwnPassword(UserTable& table, std::string_view password,
                                 const std::filesystem::path& programFolder);
// Level 4 and the log-off line; the name stays.
void Logout(UserTable& table, const LocalClock& clock);

// The user manager's edits, on the table at once.
enum class UserEdit { Done, TableFull, TableEmpty, NoSelection, NotHashed };
// A user at level 4 with an empty password, named "111" (or the next number
// no user has); TableFull at 100 users, NotHashed when the empty password
// could not be hashed (nothing added).
UserEdit AddUser(UserTable& table);
// Later users move up one place.
UserEdit DeleteUser(UserTable& table, int selected);
// A new password, stored as its hash; false when hashing failed (the old
// one stays).
bool SetUserPassword(UserTable& table, int row, std::string_view password);
// A name the login list can tell apart: not empty (nor only blanks) and not
// the name of another row (blanks around a name do not make it another).
enum class UserNameCheck { Ok, Empty, Taken };
UserNameCheck CheckUserName(const UserTable& table, int row, std::string_view name, int* takenBy = nullptr);
// The first row whose name is empty or taken by an earlier row, or -1.
int FirstBadUserName(const UserTable& table);
// What the user manager's password column shows for every user.
inline constexpr std::string_view kPasswordMask = "******";

// "登陆用户: " / "注销用户: " and the name, in the change log.
void WriteLogInRecord(const LocalClock& clock, const std::string& userName);

// Levels 0 … 2 edit waveforms; so only they change what the laser gets
// through the power mapping, the corrections and the ramps.
bool MayEditWaveforms(int level);

// The language keys of a level's name and of its title; empty outside 0 … 4.
std::string_view LevelNameKey(int level);
std::string_view LevelTitleKey(int level);

// Controls (by number) and menu commands a level enables, in the order they
// are applied: first the controls (the editing ones include the ramp radios
// and times, the CW frequency and duty and the single shot's time), then the
// menu items 32792, 32785, 32781 and 32775, then the machine set-up commands
// 32789 (peak power limits), 32777 (laser power monitor) and 32780 (wobble
// programs), which go with the system settings, as does 32795 (the
// production record). A level outside 0 … 4 enables nothing.
struct LevelEnabling {
    std::vector<std::pair<int, bool>> controls;
    std::vector<std::pair<int, bool>> menuItems;
};
LevelEnabling EnablingForLevel(int level);

} // namespace lumetra
