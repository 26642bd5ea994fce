#include "atomicfile.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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

} // namespace
