/*
 * Checks lumetra's atomic file replacement and the cleanup after it. WriteFileAtomically must
 * replace content in place and keep permissions and symlinks. IsTemporaryFileName decides which
 * names count as its leftovers, and RemoveStaleTemporaryFiles deletes only those leftovers that no
 * running writer holds locked. The last two tests drive the same cleanup through LoadProgramData,
 * both in the program folder and beside the target of a linked data file. Each test works in its
 * own TempDir, and the final test resets the program folder with SetProgramFolder when it ends.
 */
#include "atomicfile.h"
#include "programdata.h"
#include "programfolder.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using testsupport::ReadAll;

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporary)
{
    testsupport::TempDir dir;
    auto target = dir / "Datas.xml";
    ASSERT_TRUE(lumetra::WriteFileAtomically(target, "old"));
    ASSERT_TRUE(lumetra::WriteFileAtomically(target, "new content"));
    EXPECT_EQ(ReadAll(target), "new content");
    // Counts every entry in the folder after two writes. Exactly one entry means the second write
    // left no temporary file behind.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST(AtomicFile, MissingFolderFailsWithoutCreatingIt)
{
    testsupport::TempDir dir;
    // The parent folder does not exist, so the write must report failure, and the folder must
    // still be absent afterwards.
    EXPECT_FALSE(lumetra::WriteFileAtomically(dir / "WaveData/WaveData_0.xml", "x"));
    EXPECT_FALSE(std::filesystem::exists(dir / "WaveData"));
}

TEST(AtomicFile, KeepsPermissionsAndFollowsLinks)
{
    testsupport::TempDir dir;
    auto target = dir / "VQ.xml";
    ASSERT_TRUE(lumetra::WriteFileAtomically(target, "a"));
    // Sets the permissions to 0640 after the first write. The second write must carry them over to
    // the replacement file instead of giving it default permissions.
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
    ASSERT_TRUE(lumetra::WriteFileAtomically(target, "b"));
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    auto link = dir / "link.xml";
    std::filesystem::create_symlink(target, link);
    // A write through a link must update the target and leave the link a link, not turn it into a
    // regular file.
    ASSERT_TRUE(lumetra::WriteFileAtomically(link, "c"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadAll(target), "c");

    // A link whose file is not there yet (relative, through a second link):
    // the write creates the file and the links stay links.
    std::filesystem::create_directory(dir / "shared");
    // Builds a relative chain, WaveTips.xml to middle.xml to shared/notes.xml, resolved from dir.
    // notes.xml does not exist until the write creates it.
    std::filesystem::create_symlink("shared/notes.xml", dir / "middle.xml");
    std::filesystem::create_symlink("middle.xml", dir / "WaveTips.xml");
    ASSERT_TRUE(lumetra::WriteFileAtomically(dir / "WaveTips.xml", "d"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "WaveTips.xml"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "middle.xml"));
    EXPECT_EQ(ReadAll(dir / "shared/notes.xml"), "d");
}

TEST(AtomicFile, TemporaryNames)
{
    struct Case {
        const char* name;
        bool temporary;
    };
    // The cases give the rule. A temporary name is a non-empty name, then ".tmp-", then exactly
    // six letters or digits, then nothing more. The ".lumetra-write-probe-" prefix followed by six
    // such characters also counts. So "tmp-abcde" fails at five characters, "tmp-abc.ef" fails on
    // the dot, and "tmp-abcdef.bak" fails because text follows.
    const Case cases[] = {
        {"Datas.xml.tmp-a1B2c3", true},
        {"WaveData_31.xml.tmp-XXXXXX", true},
        {"system.ini.tmp-000000", true},
        {".lumetra-write-probe-Zz09aB", true},
        {"Datas.xml", false},
        {".tmp-abcdef", false},                 // no name before it
        {"Datas.xml.tmp-abcde", false},         // five characters
        {"Datas.xml.tmp-abcdefg", false},       // seven
        {"Datas.xml.tmp-abc.ef", false},
        {"Datas.xml.tmp-abcdef.bak", false},
        {"Datas.xml.unreadable-20260403-090507", false},
        {".lumetra-write-probe-abc", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lumetra::IsTemporaryFileName(c.name), c.temporary) << c.name;
}

TEST(AtomicFile, CleanUpRemovesOnlyStaleTemporaryFiles)
{
    testsupport::TempDir dir;
    testsupport::WriteAll(dir / "Datas.xml", "<Datas/>");
    testsupport::WriteAll(dir / "Datas.xml.tmp-a1B2c3", "<Da");          // a writer killed mid-replace
    testsupport::WriteAll(dir / "Datas.xml.tmp-abcdefg", "not ours");     // another name
    testsupport::WriteAll(dir / "notes.txt", "the operator's");
    // Gives a folder and a link temporary names. Only regular files are removed, so both must
    // survive.
    std::filesystem::create_directory(dir / "folder.tmp-abcdef");
    std::filesystem::create_symlink(dir / "notes.txt", dir / "link.tmp-abcdef");
    // A replace still running holds its temporary file locked.
    testsupport::WriteAll(dir / "VQ.xml.tmp-live00", "<Pow");
    // An exclusive flock marks VQ.xml.tmp-live00 as belonging to a running replace, so cleanup
    // skips it. The count of 1 is Datas.xml.tmp-a1B2c3 alone.
    int held = ::open((dir / "VQ.xml.tmp-live00").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_EQ(lumetra::RemoveStaleTemporaryFiles(dir.path()), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "Datas.xml.tmp-a1B2c3"));
    for (const char* stays : {"Datas.xml", "Datas.xml.tmp-abcdefg", "notes.txt", "folder.tmp-abcdef", "VQ.xml.tmp-live00"})
        EXPECT_TRUE(std::filesystem::exists(dir / stays)) << stays;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.tmp-abcdef"));

    // Once its writer is gone, the file is stale too.
    ::close(held);
    EXPECT_EQ(lumetra::RemoveStaleTemporaryFiles(dir.path()), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "VQ.xml.tmp-live00"));
    // A folder that does not exist yields 0 removals.
    EXPECT_EQ(lumetra::RemoveStaleTemporaryFiles(dir / "missing"), 0);
}

// A data file that is a link is replaced beside its target; a replace cut
// short there is cleaned by the next load too, and nothing else of that
// folder is touched.
TEST(AtomicFile, LoadingCleansBesideTheTargetOfALinkedDataFile)
{
    testsupport::TempDir dir;
    const auto program = dir / "program", shared = dir / "shared";
    std::filesystem::create_directories(program / "WaveData");
    std::filesystem::create_directories(shared);
    testsupport::WriteAll(shared / "VQ-line3.xml", "<PowerCur/>");
    // VQ.xml in the program folder links into shared, so its replace writes its temporary file
    // there. Cleanup in shared must take only temporary names built on VQ-line3.xml.
    std::filesystem::create_symlink(shared / "VQ-line3.xml", program / "VQ.xml");
    testsupport::WriteAll(shared / "VQ-line3.xml.tmp-Ab12Cd", "<Pow");   // a kill inside the replace
    testsupport::WriteAll(shared / "other.xml.tmp-Ab12Cd", "not ours"); // another file's, left alone
    testsupport::WriteAll(shared / "VQ-line3.xml.tmp-abcdefg", "no temporary name");

    lumetra::ProgramData data;
    // Loading must clean beside the link target and leave VQ.xml itself a link.
    lumetra::LoadProgramData(program, data);
    EXPECT_FALSE(std::filesystem::exists(shared / "VQ-line3.xml.tmp-Ab12Cd"));
    EXPECT_TRUE(std::filesystem::exists(shared / "other.xml.tmp-Ab12Cd"));
    EXPECT_TRUE(std::filesystem::exists(shared / "VQ-line3.xml.tmp-abcdefg"));
    EXPECT_TRUE(std::filesystem::is_symlink(program / "VQ.xml"));
}

TEST(AtomicFile, LoadingTheProgramFolderRemovesLeftoverTemporaryFiles)
{
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "WaveData");
    std::filesystem::create_directory(dir / "WaveLog");
    // Leftovers at the top level, inside WaveData and WaveLog, and a write probe. All must be
    // removed, while the .orig file, which has no temporary name, keeps its content.
    const char* stale[] = {"Datas.xml.tmp-Ab12Cd", "system.ini.tmp-000001", "WaveData/WaveData_7.xml.tmp-q9W8e7",
                           "WaveLog/Wave7.csv.tmp-zzzzzz", ".lumetra-write-probe-a1b2c3"};
    for (const char* name : stale)
        testsupport::WriteAll(dir / name, "half");
    testsupport::WriteAll(dir / "WaveData/WaveData_7.xml.orig", "kept");

    lumetra::ProgramData data;
    lumetra::LoadProgramData(dir.path(), data);
    for (const char* name : stale)
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    EXPECT_EQ(testsupport::ReadAll(dir / "WaveData/WaveData_7.xml.orig"), "kept");
    // The test never writes WaveData_7.xml, so its presence shows that loading creates it.
    EXPECT_TRUE(std::filesystem::exists(dir / "WaveData/WaveData_7.xml"));
    // Resets the program folder to empty so later tests do not point at this TempDir once it is
    // deleted.
    lumetra::SetProgramFolder({});
}

} // namespace
