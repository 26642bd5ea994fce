#include "atomicfile.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(lumetra::WriteFileAtomically(dir / "WaveData/WaveData_0.xml", "x"));
    EXPECT_FALSE(std::filesystem::exists(dir / "WaveData"));
}

TEST(AtomicFile, KeepsPermissionsAndFollowsLinks)
{
    testsupport::TempDir dir;
    auto target = dir / "VQ.xml";
    ASSERT_TRUE(lumetra::WriteFileAtomically(target, "a"));
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
    ASSERT_TRUE(lumetra::WriteFileAtomically(target, "b"));
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    auto link = dir / "link.xml";
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(lumetra::WriteFileAtomically(link, "c"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadAll(target), "c");
}

} // namespace
