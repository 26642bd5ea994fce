// The program folder at start (its check, the messages that name folder and
// group, the fill from the installed defaults) and a serial device this user
// may not open.
#include "cardlink.h"
#include "languagetext.h"
#include "programfolder.h"
#include "serialport.h"
#include "../support/otheruser.h"
#include "../support/pty.h"
#include "../support/recordingmessages.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using lumetra::LanguageTable;

// Folder that LUMETRA_LANGUAGE_DIR names at build time. MakeDefaults copies every entry from it,
// and the fill test checks each of those entries in the program folder.
const fs::path kLanguages = LUMETRA_LANGUAGE_DIR;

// Language table key for a numbered dialog text. For example, Key(451) gives "DLG_TEXT_COM_451",
// the text expected for a folder that belongs to another group.
std::string Key(int n)
{
    return "DLG_TEXT_COM_" + std::to_string(n);
}

// The installed defaults: the eight language files and a WaveData folder.
fs::path MakeDefaults(const fs::path& share)
{
    // Both subfolders are created first because fs::copy_file throws when the target's parent
    // folder does not exist.
    fs::create_directories(share / "language");
    fs::create_directories(share / "WaveData");
    for (const auto& entry : fs::directory_iterator(kLanguages))
        fs::copy_file(entry.path(), share / "language" / entry.path().filename());
    return share;
}

// Each test gets its own temporary folder, a recorder of shown messages and the problem text that
// PrepareProgramFolder writes into.
class ProgramFolderStart : public ::testing::Test {
protected:
    // LanguageTable is one table for the whole process. Loading an empty buffer on teardown keeps
    // a language that one test loaded from reaching the next test.
    ~ProgramFolderStart() override { LanguageTable::Instance().LoadFromBuffer(""); }

    testsupport::TempDir dir;
    testsupport::RecordingMessages messages;
    std::string problem;
};

TEST_F(ProgramFolderStart, AMissingFolderIsNamedEvenWithoutLanguageFiles)
{
    // With the table empty, the text for a missing folder can only come from the built-in texts.
    LanguageTable::Instance().LoadFromBuffer("");
    const fs::path folder = dir / "nowhere";
    // The share path and group are left empty, and the result is still kFolderMissing.
    EXPECT_EQ(lumetra::PrepareProgramFolder({folder, {}, ""}, messages, problem), lw::kFolderMissing);
    ASSERT_EQ(messages.shown.size(), 1u);
    // The shown message and the problem out-parameter carry the same text.
    EXPECT_EQ(messages.shown[0], problem);
    // rfind with position 0 is a starts-with test. It returns 0 only when the text begins with
    // this sentence.
    EXPECT_EQ(problem.rfind("The program folder " + folder.string() + " does not exist.", 0), 0u) << problem;
    EXPECT_FALSE(fs::exists(folder)) << "nothing is created in its place";
}

TEST_F(ProgramFolderStart, AFolderOfAnotherGroupIsToldInTheInstalledLanguage)
{
    const fs::path share = MakeDefaults(dir / "share");
    const fs::path folder = dir / "var";
    fs::create_directories(folder);
    // The wanted group is the effective group's name with a prefix, so it can never equal the
    // group of the folder this process just created.
    const std::string ours = lw::GroupName(::getegid());
    const std::string shared = "lw-not-" + ours;
    EXPECT_EQ(lumetra::PrepareProgramFolder({folder, share, shared}, messages, problem), lw::kFolderOtherGroup);
    // Chinese, the folder's language when system.ini says nothing, from the
    // defaults: the folder has no language files yet and gets none.
    EXPECT_EQ(problem, lumetra::FillText(LanguageTable::Instance().Text(Key(451)), {folder.string(), ours, shared}));
    // The Chinese wording names the folder, which shows the text was taken from the copied
    // defaults and not from the built-in texts.
    EXPECT_NE(problem.find("程序文件夹 " + folder.string()), std::string::npos) << problem;
    // The message carries the exact chgrp command with the wanted group and the folder, ready for
    // an administrator to run.
    EXPECT_NE(problem.find("chgrp -R " + shared + " " + folder.string()), std::string::npos) << problem;
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ProgramFolderStart, AUsableFolderIsFilledAndBecomesTheProgramFolder)
{
    const fs::path share = MakeDefaults(dir / "share");
    const fs::path folder = dir / "var";
    fs::create_directories(folder);
    // The wanted group is the process's own effective group, so the check passes and 0 comes back.
    EXPECT_EQ(lumetra::PrepareProgramFolder({folder, share, lw::GroupName(::getegid())}, messages, problem), 0);
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_TRUE(problem.empty());
    // On success the prepared folder becomes the folder that ProgramFolder() reports.
    EXPECT_EQ(lumetra::ProgramFolder(), folder);
    EXPECT_TRUE(fs::is_directory(folder / "WaveData"));
    for (const auto& entry : fs::directory_iterator(kLanguages))
        EXPECT_TRUE(fs::exists(folder / "language" / entry.path().filename())) << entry.path();
}

TEST_F(ProgramFolderStart, TheBuiltInTextsAreTheEnglishFile)
{
    // Nothing is created at this path. The test only compares the texts built for it.
    const fs::path folder = "/srv/line2";
    lw::FolderCheckResult check;
    check.folderGroup = "staff";
    check.user = "anna";
    std::vector<std::string> builtIn;
    // An empty table makes FolderProblemText use its built-in texts.
    LanguageTable::Instance().LoadFromBuffer("");
    // Three results times two session memberships give six texts, stored in this order.
    for (int result : {lw::kFolderMissing, lw::kFolderOtherGroup, lw::kFolderNotWritable}) {
        check.result = result;
        for (bool member : {false, true}) {
            check.sessionHasGroup = member;
            builtIn.push_back(lumetra::FolderProblemText(folder, check, "lumetra"));
        }
    }
    // After the English file is loaded, the same six cases are replayed in the same order, so
    // builtIn[i] pairs with the matching case.
    ASSERT_EQ(LanguageTable::Instance().Load(kLanguages / "language_en.ini"), 0);
    size_t i = 0;
    for (int result : {lw::kFolderMissing, lw::kFolderOtherGroup, lw::kFolderNotWritable}) {
        check.result = result;
        for (bool member : {false, true}) {
            check.sessionHasGroup = member;
            EXPECT_EQ(builtIn[i++], lumetra::FolderProblemText(folder, check, "lumetra")) << result << member;
        }
    }
    // The advice depends on membership. Without the group in the session it suggests adduser for
    // the user and group; with it, chmod on the folder.
    check.result = lw::kFolderNotWritable;
    check.sessionHasGroup = false;
    EXPECT_NE(lumetra::FolderProblemText(folder, check, "lumetra").find("adduser anna staff"), std::string::npos);
    check.sessionHasGroup = true;
    EXPECT_NE(lumetra::FolderProblemText(folder, check, "lumetra").find("chmod -R g+rwX /srv/line2"),
              std::string::npos);
}

TEST(CardLinkPermission, ADeviceThisUserMayNotOpenIsNamedWithItsGroup)
{
    // The expected message below is the Chinese text from this file.
    ASSERT_EQ(LanguageTable::Instance().Load(kLanguages / "language_chs.ini"), 0);
    testsupport::Pty pty;
    // The original mode is kept so the device can be restored after the run.
    struct stat st{};
    ASSERT_EQ(::stat(pty.SlavePath().c_str(), &st), 0);
    // Mode 0 clears every permission bit, so a process without privileges cannot open the slave
    // device.
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0), 0);
    // The lambda packs its results into newline-separated lines (result, first shown message,
    // NotOpenText, user name), which are parsed back below.
    const std::optional<std::string> seen = testsupport::RunUnprivileged([&] {
        CPortMap map;
        map.SetDevicePath(1, pty.SlavePath());
        CSerialPort port(map);
        testsupport::RecordingMessages messages;
        // The callback that receives durations does nothing, so the link spends no real time
        // waiting.
        lumetra::CardLink link(port, messages, [](std::chrono::milliseconds) {});
        const int r = link.OpenPort(1);
        return std::to_string(r) + "\n" + (messages.shown.empty() ? "" : messages.shown[0]) + "\n" +
               link.NotOpenText() + "\n" + lw::CurrentUserName();
    });
    ::chmod(pty.SlavePath().c_str(), st.st_mode & 07777);
    LanguageTable::Instance().LoadFromBuffer("");
    ASSERT_TRUE(seen.has_value());
    std::istringstream lines(*seen);
    // Five lines are read for four packed values, so NotOpenText must itself hold two lines: the
    // short not-open text, then the reason.
    std::string result, shown, notOpen, reason, user;
    std::getline(lines, result);
    std::getline(lines, shown);
    std::getline(lines, notOpen);
    std::getline(lines, reason);
    std::getline(lines, user);
    EXPECT_EQ(result, "4");
    // The group comes from the saved stat, that is, the group of the pty slave device.
    const std::string group = lw::GroupName(st.st_gid);
    // The user name is the one read inside the unprivileged run, so the message must name that
    // account and not the test's own.
    EXPECT_EQ(shown, "串口 COM1（设备 " + pty.SlavePath() + "）：没有打开该设备的权限：设备属于组“" + group +
                         "”，用户“" + user + "”当前的登录会话不在该组中。请管理员执行“adduser " + user + " " +
                         group + "”，该用户注销并重新登录后生效。");
    EXPECT_EQ(notOpen, "串口未打开!");
    EXPECT_EQ(reason, shown) << "later exchanges repeat why the port is not open";
}

} // namespace
