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
};

struct UserTable {
    std::array<UserRecord, kUserSlots> users{};
    int count = 0;
    std::string currentUserName; // kept by a logout
    int currentLevel = -1;       // -1 after a failed login

    // "管理员" (level 0, kDefaultAdminPassword) and "操作员" (level 4, empty
    // password), count 2; `restore` gives the operator one blank, as the
    // user manager's restore does.
    void SetDefaults(bool restore = false);
    // Entries 0 … count − 1, never outside the slots whatever a file said.
    int Count() const;
};

// An Argon2id hash string of `password`; empty when hashing failed.
std::string HashPassword(std::string_view password);
bool IsPasswordHash(std::string_view stored);
// True when `entered` is the password `stored` stands for (exact, case-
// sensitive). `migrate` is set when `stored` was text that matched.
bool CheckPassword(std::string_view stored, std::string_view entered, bool& migrate);
// The cost of hashing: libsodium's interactive limits unless a test lowered
// them with this (opsLimit, memLimit; 0, 0 restores them).
void SetPasswordHashCostForTesting(unsigned long long opsLimit, std::size_t memLimit);

std::filesystem::path UserFilePath(const std::filesystem::path& programFolder);
// Defaults, then the file (created with the defaults when missing); a count
// outside 0 … 100 is held inside the table.
void ReadUserFile(const std::filesystem::path& programFolder, UserTable& table);
// The first `count` entries over the existing file (entries beyond stay);
// false when the file could not be written.
bool WriteUserFile(const std::filesystem::path& programFolder, const UserTable& table);

enum class LoginResult {
    LoggedIn,
    WrongPassword, // or no user selected
    NotStored,     // logged in, but a migrated password could not be written
};

// The login dialog's OK: the log-off line of a current user, the check of
// user `selected` and, on success, the log-in line, the name and the level.
// A wrong password sets the level to -1. A matching older password is hashed
// and "User.xml" rewritten at once.
LoginResult Login(UserTable& table, int selected, std::string_view password, const std::filesystem::path& programFolder,
                  const LocalClock& clock);
// Level 4 and the log-off line; the name stays.
void Logout(UserTable& table, const LocalClock& clock);

// The user manager's edits, on the table at once.
enum class UserEdit { Done, TableFull, TableEmpty, NoSelection };
// A user "111" at level 4 with an empty password; TableFull at 100 users.
UserEdit AddUser(UserTable& table);
// Later users move up one place.
UserEdit DeleteUser(UserTable& table, int selected);
// A new password, stored as its hash; false when hashing failed (the old
// one stays).
bool SetUserPassword(UserTable& table, int row, std::string_view password);
// What the user manager's password column shows for every user.
inline constexpr std::string_view kPasswordMask = "******";

// "登陆用户: " / "注销用户: " and the name, in the change log.
void WriteLogInRecord(const LocalClock& clock, const std::string& userName);

// The language keys of a level's name and of its title; empty outside 0 … 4.
std::string_view LevelNameKey(int level);
std::string_view LevelTitleKey(int level);

// Controls (by number) and menu commands a level enables, in the order they
// are applied: first the controls, then the menu items 32792, 32785, 32781
// and 32775, then the machine set-up commands 32789 (peak power limits),
// 32777 (laser power monitor) and 32780 (wobble programs), which go with the
// system settings, as does 32795 (the production record). A level outside 0 … 4 enables nothing.
struct LevelEnabling {
    std::vector<std::pair<int, bool>> controls;
    std::vector<std::pair<int, bool>> menuItems;
};
LevelEnabling EnablingForLevel(int level);

} // namespace lumetra
