/*
 * Tests the program-folder helpers. ChooseProgramFolder picks the working folder, the defaults
 * folder and a required group from the executable's location and an optional --dir.
 * CheckProgramFolder says whether that folder exists, carries the group and can be written.
 * FillFromDefaults copies defaults into it along with a manifest that sha256sum can check, so
 * later fills replace only unedited copies. ShareNewFilesWithGroup adjusts the umask for setgid
 * folders. Checks that need another user run in RunUnprivileged, with permissions restored before
 * asserting.
 */
#include "sharedfolder.h"
#include "../support/otheruser.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Parent folders are created first, so a test can write a nested default in one call; binary mode
// keeps the content byte for byte.
void Write(const fs::path& file, const std::string& content)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

std::string Read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the setuid, setgid and sticky bits as well as rwx; if stat fails, st stays zeroed and the
// result is 0.
mode_t Mode(const fs::path& p)
{
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// An installed layout in a scratch folder: usr/bin, usr/share/NAME, var/lib.
struct Layout {
    TempDir root;
    // The three paths are, in order, the programs' folder, the shared data root and the state
    // root.
    lw::InstallPaths paths{root / "usr/bin", root / "usr/share", root / "var/lib"};
    Layout()
    {
        fs::create_directories(paths.bindir);
        fs::create_directories(paths.datadir / "lumetra/language");
        fs::create_directories(paths.statedir);
    }
};

TEST(ProgramFolderChoice, InstalledBuildTreeAndDirOption)
{
    Layout l;
    const fs::path elsewhere = l.root / "build/lumetra/ui";
    fs::create_directories(elsewhere);
    // The link root/bin points at usr/bin, so a case can check that an executable reached through
    // a link still counts as installed.
    fs::create_directory_symlink(l.paths.bindir, l.root / "bin");
    fs::create_directories(l.root / "work");
    const fs::path before = fs::current_path();
    // The working directory moves into work so the relative --dir case resolves under it; it is
    // put back at the end.
    fs::current_path(l.root / "work");

    struct Case {
        const char* what;
        fs::path exe;
        fs::path dir;
        fs::path folder;
        bool defaults;
        const char* group;
    } cases[] = {
        {"installed", l.paths.bindir, "", l.paths.statedir / "lumetra", true, "lumetra"},
        {"installed, reached through a link", l.root / "bin", "", l.paths.statedir / "lumetra", true, "lumetra"},
        {"installed with --dir", l.paths.bindir, "/srv/line2", "/srv/line2", true, ""},
        {"installed with a relative --dir", l.paths.bindir, "line2/../line3", l.root / "work/line3", true, ""},
        {"build tree", elsewhere, "", elsewhere, false, ""},
        {"build tree with --dir", elsewhere, "/srv/line2", "/srv/line2", false, ""},
    };
    for (const Case& c : cases) {
        // Installed copies use statedir/NAME with the named group and datadir/NAME as defaults.
        // --dir replaces the folder, resolved against the working directory, and clears the group.
        // A build tree uses its own folder with no defaults and no group.
        const lw::ProgramFolderChoice choice = lw::ChooseProgramFolder("lumetra", c.dir, c.exe, l.paths);
        EXPECT_EQ(choice.folder, c.folder) << c.what;
        EXPECT_EQ(choice.defaults, c.defaults ? l.paths.datadir / "lumetra" : fs::path()) << c.what;
        EXPECT_EQ(choice.group, c.group) << c.what;
    }
    // A copy in the programs' folder without its defaults is a portable one.
    const lw::ProgramFolderChoice kinetra = lw::ChooseProgramFolder("kinetra", "", l.paths.bindir, l.paths);
    EXPECT_EQ(kinetra.folder, l.paths.bindir);
    EXPECT_TRUE(kinetra.defaults.empty());
    fs::current_path(before);
}

TEST(ProgramFolderCheck, MissingOtherGroupAndWritable)
{
    TempDir dir;
    lw::ProgramFolderChoice choice{dir / "missing", {}, "lumetra"};
    EXPECT_EQ(lw::CheckProgramFolder(choice).result, lw::kFolderMissing);
    Write(dir / "file", "x");
    choice.folder = dir / "file";
    // A plain file at the path is reported as missing, like a path that does not exist.
    EXPECT_EQ(lw::CheckProgramFolder(choice).result, lw::kFolderMissing) << "a file is no folder";

    const std::string ours = lw::GroupName(::getegid());
    choice.folder = dir.path();
    // A group name made to differ from ours gives kFolderOtherGroup, and folderGroup names the
    // group the folder really has.
    choice.group = "lw-not-" + ours;
    lw::FolderCheckResult r = lw::CheckProgramFolder(choice);
    EXPECT_EQ(r.result, lw::kFolderOtherGroup);
    EXPECT_EQ(r.folderGroup, ours);

    choice.group = ours;
    r = lw::CheckProgramFolder(choice);
    EXPECT_EQ(r.result, lw::kFolderOk);
    EXPECT_TRUE(r.sessionHasGroup);
    EXPECT_EQ(r.user, lw::CurrentUserName());
    // Only the earlier file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "the probe file stays behind";

    // A folder of the operator's choosing has no group to meet.
    choice.group.clear();
    EXPECT_EQ(lw::CheckProgramFolder(choice).result, lw::kFolderOk);
}

TEST(ProgramFolderCheck, AFolderNobodyMayWriteIsNamedWithItsGroup)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path folder = dir / "shared";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0555);
    const lw::ProgramFolderChoice choice{folder, {}, ""};
    const std::optional<std::string> seen = testsupport::RunUnprivileged([&] {
        const lw::FolderCheckResult r = lw::CheckProgramFolder(choice);
        return std::to_string(r.result) + "|" + r.folderGroup + "|" + r.user + "|" + (r.sessionHasGroup ? "in" : "out");
    });
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(seen.has_value());
    const std::string group = lw::GroupName(::getegid());
    // As root, the child runs as nobody, outside our group; otherwise it keeps the current user,
    // who is in the group. Either way the folder cannot be written.
    if (testsupport::RunsAsRoot())
        EXPECT_EQ(*seen, std::to_string(lw::kFolderNotWritable) + "|" + group + "|nobody|out");
    else
        EXPECT_EQ(*seen, std::to_string(lw::kFolderNotWritable) + "|" + group + "|" + lw::CurrentUserName() + "|in");
}

class FillTest : public ::testing::Test {
protected:
    // The defaults are two language files, comports.ini and an empty WaveData folder.
    FillTest()
    {
        fs::create_directories(folder);
        Write(defaults / "language/language_en.ini", "english 1");
        Write(defaults / "language/language_chs.ini", "chinese 1");
        Write(defaults / "comports.ini", "; ports\n");
        fs::create_directories(defaults / "WaveData");
    }

    // Returns the paths the fill could not write; an empty list means everything was written.
    std::vector<fs::path> Fill() { return lw::FillFromDefaults(folder, defaults); }

    // The manifest as sha256sum reads it, which the purge relies on.
    int Sha256sumCheck()
    {
        // Single quotes keep a folder path with spaces intact. --strict fails on malformed lines
        // and --quiet drops per-file OK lines. The return is the shell's status, 0 only when every
        // listed file matches.
        const std::string command = "cd '" + folder.string() + "' && sha256sum --quiet --strict -c " +
                                    lw::kDefaultsManifest + " >/dev/null 2>&1";
        return std::system(command.c_str());
    }

    TempDir dir;
    fs::path defaults = dir / "share";
    fs::path folder = dir / "var";
};

TEST_F(FillTest, AnEmptyFolderGetsEveryDefaultAndTheirRecord)
{
    EXPECT_TRUE(Fill().empty());
    EXPECT_EQ(Read(folder / "language/language_en.ini"), "english 1");
    EXPECT_EQ(Read(folder / "language/language_chs.ini"), "chinese 1");
    EXPECT_EQ(Read(folder / "comports.ini"), "; ports\n");
    EXPECT_TRUE(fs::is_directory(folder / "WaveData"));
    EXPECT_EQ(Sha256sumCheck(), 0);
    const std::string manifest = Read(folder / lw::kDefaultsManifest);
    EXPECT_NE(manifest.find("  language/language_en.ini\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("  comports.ini\n"), std::string::npos) << manifest;
    // Three lines, one for each copied file; the WaveData folder gets no entry.
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 3);
}

TEST_F(FillTest, ANewerDefaultReplacesOnlyCopiesNobodyEdited)
{
    ASSERT_TRUE(Fill().empty());
    // Before the second fill: one copy edited, one removed, an extra file added, and both language
    // defaults renewed.
    Write(folder / "language/language_chs.ini", "chinese, edited here");
    fs::remove(folder / "comports.ini");
    Write(folder / "Datas.xml", "<Datas/>");
    Write(defaults / "language/language_en.ini", "english 2");
    Write(defaults / "language/language_chs.ini", "chinese 2");

    EXPECT_TRUE(Fill().empty());
    EXPECT_EQ(Read(folder / "language/language_en.ini"), "english 2") << "an untouched copy follows";
    EXPECT_EQ(Read(folder / "language/language_chs.ini"), "chinese, edited here") << "an edited copy stays";
    EXPECT_EQ(Read(folder / "comports.ini"), "; ports\n") << "a missing default comes back";
    EXPECT_EQ(Read(folder / "Datas.xml"), "<Datas/>");
    // The edited copy no longer matches its record, so a purge keeps it.
    EXPECT_NE(Sha256sumCheck(), 0);
    const std::string manifest = Read(folder / lw::kDefaultsManifest);
    // Files that did not come from the defaults are never recorded.
    EXPECT_EQ(manifest.find("Datas.xml"), std::string::npos);

    // Once the edit equals the default again, it is a default again.
    Write(folder / "language/language_chs.ini", "chinese 2");
    EXPECT_TRUE(Fill().empty());
    EXPECT_EQ(Sha256sumCheck(), 0);
    // Now the copy matches its record again, so the next default change replaces it.
    Write(defaults / "language/language_chs.ini", "chinese 3");
    EXPECT_TRUE(Fill().empty());
    EXPECT_EQ(Read(folder / "language/language_chs.ini"), "chinese 3");
}

TEST_F(FillTest, WhatIsNotAPlainFileIsLeftAlone)
{
    fs::create_directories(folder / "language");
    // A symlink and a folder stand where default files would go. The fill neither follows nor
    // replaces them, yet still writes the other defaults.
    fs::create_symlink("/etc/hostname", folder / "comports.ini");
    fs::create_directory(folder / "language/language_en.ini");
    EXPECT_TRUE(Fill().empty());
    EXPECT_TRUE(fs::is_symlink(folder / "comports.ini"));
    EXPECT_TRUE(fs::is_directory(folder / "language/language_en.ini"));
    EXPECT_EQ(Read(folder / "language/language_chs.ini"), "chinese 1");

    // No defaults (a build tree): nothing happens.
    TempDir other;
    // An empty defaults path writes nothing, not even a manifest.
    EXPECT_TRUE(lw::FillFromDefaults(other.path(), {}).empty());
    EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST_F(FillTest, AFolderThatCannotBeWrittenIsReported)
{
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    const std::optional<std::string> seen = testsupport::RunUnprivileged([&] {
        std::string names;
        // Paths are made relative with forward slashes so the search does not depend on where the
        // temporary folder lives.
        for (const fs::path& p : Fill())
            names += p.lexically_relative(folder).generic_string() + ";";
        return names;
    });
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(seen.has_value());
    // Both the top-level file and the language folder the fill would have to create are reported
    // as failures.
    EXPECT_NE(seen->find("comports.ini;"), std::string::npos) << *seen;
    EXPECT_NE(seen->find("language;"), std::string::npos) << *seen;
}

TEST_F(FillTest, StartsAtTheSameMomentFillOnce)
{
    // A 1 MiB default keeps each copy busy long enough for the four children to overlap.
    Write(defaults / "big.bin", std::string(1 << 20, 'b'));
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(Fill().empty() ? 0 : 1);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Read(folder / "big.bin").size(), size_t{1} << 20);
    EXPECT_EQ(Sha256sumCheck(), 0);
    // However the four fills interleaved, no temporary file may remain anywhere in the folder.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST(SharedFolder, ASetgidFolderGetsGroupWritableFiles)
{
    TempDir dir;
    // umask returns the previous mask, so setting 022 again reveals what ShareNewFilesWithGroup
    // left: still 022 for a folder without setgid.
    const mode_t old = ::umask(022);
    lw::ShareNewFilesWithGroup(dir.path());
    EXPECT_EQ(::umask(022), 022) << "a folder without setgid is no shared one";

    ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
    lw::ShareNewFilesWithGroup(dir.path());
    // After chmod 02775 the mask becomes 002; this call restores the old mask and returns the
    // shared one.
    const mode_t shared = ::umask(old);
    EXPECT_EQ(shared, 002);

    // What the fill copies into it follows.
    TempDir share;
    Write(share / "comports.ini", "; ports\n");
    ::umask(shared);
    EXPECT_TRUE(lw::FillFromDefaults(dir.path(), share.path()).empty());
    ::umask(old);
    // 0666 & ~002 gives 0664 for both the copied file and the manifest.
    EXPECT_EQ(Mode(dir / "comports.ini"), 0664);
    EXPECT_EQ(Mode(dir / lw::kDefaultsManifest), 0664);
}

} // namespace
