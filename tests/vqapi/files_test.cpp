/*
 * Checks the VQ_File functions. They cover the program folder path, the exact binary write and
 * read of .dat files and their failure results, and the opening of text files by name or by date.
 * They also cover the switch to a new dated file when the day changes. Each case starts with
 * VQ_DLLInit and works in its own TempFolder. Date-based cases fix the library's clock through
 * VQ_SetClockForTesting and build expected file names with the same local-time format.
 */
#include "test_support.h"

#include <vqapi/vqapi.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vqtest::ScopedEnv;
using vqtest::TempFolder;

// Temporary folders are ASCII, so a plain widening is their wide form.
std::wstring Wide(const fs::path& path)
{
    const std::string s = path.string();
    return std::wstring(s.begin(), s.end());
}

// A missing file yields an empty string.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Noon keeps the calendar day the same in every time zone within +-11 hours.
constexpr int64_t kDay1Noon = 1718884800; // 2024-06-20 12:00 UTC
// Exactly one day after kDay1Noon, so the two dates differ by one calendar day.
constexpr int64_t kDay2Noon = kDay1Noon + 24 * 3600;

// Expected name of a dated file: two-digit year, month and day in local time, followed by .txt.
std::string DateFileName(int64_t secondsSinceEpoch)
{
    const std::time_t t = secondsSinceEpoch;
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%y-%m-%d.txt", &tm);
    return text;
}

std::chrono::system_clock::time_point At(int64_t secondsSinceEpoch)
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(secondsSinceEpoch));
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { VQ_DLLInit(); }
    // The clock pointers passed in point at locals of a single case; clearing the clock after each
    // case stops later cases from running on one of them.
    void TearDown() override { VQ_SetClockForTesting(nullptr); }
    TempFolder folder;
};

TEST_F(FilesTest, CurrentPathIsTheProgramFolderAndStaysValid)
{
    wchar_t* path = nullptr;
    ASSERT_EQ(VQ_File_GetCurPath(&path), 0);
    ASSERT_NE(path, nullptr);
    // The expected value is the folder of the running binary with a trailing slash.
    const std::wstring expected = Wide(fs::read_symlink("/proc/self/exe").parent_path()) + L"/";
    EXPECT_EQ(std::wstring(path), expected);

    // Other calls of the library leave the text alone.
    std::vector<char> scratch(4096, 'x');
    // A 4096-byte write between the two checks shows that the returned text is not a buffer that
    // later calls reuse.
    EXPECT_EQ(VQ_File_WriteDatasToDat(Wide(folder.path() / "x.dat").c_str(), scratch.data(), 4096), 0);
    EXPECT_EQ(std::wstring(path), expected);

    EXPECT_EQ(VQ_File_GetCurPath(nullptr), -1);
}

TEST_F(FilesTest, BinaryRoundTripKeepsEveryByte)
{
    // Values 255 down to 0 cover every byte value, 0 included.
    std::vector<unsigned char> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(255 - i);
    const std::wstring path = Wide(folder.path() / "all.dat");
    ASSERT_EQ(VQ_File_WriteDatasToDat(path.c_str(), bytes.data(), static_cast<int>(bytes.size())), 0);

    // Prefilling 300 bytes with 0xAA makes a write past the 256-byte file length visible at index
    // 256.
    std::vector<unsigned char> back(300, 0xAA);
    uint64_t size = 0;
    ASSERT_EQ(VQ_File_ReadDatasFromDat(path.c_str(), back.data(), &size), 0);
    EXPECT_EQ(size, 256u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
    EXPECT_EQ(back[256], 0xAA) << "nothing written past the file's length";
}

TEST_F(FilesTest, ReadFillsAllEightBytesOfTheSizeField)
{
    const fs::path file = folder.path() / "five.dat";
    WriteFile(file, "12345");
    // Starting the size at all ones means a write of only its low 4 bytes would leave
    // 0xFFFFFFFF00000005 and fail.
    uint64_t size = ~uint64_t{0};
    char data[5] = {};
    ASSERT_EQ(VQ_File_ReadDatasFromDat(Wide(file).c_str(), data, &size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(data, 5), "12345");

    // Without a buffer only the length is asked for.
    size = 0;
    EXPECT_EQ(VQ_File_ReadDatasFromDat(Wide(file).c_str(), nullptr, &size), 0);
    EXPECT_EQ(size, 5u);
}

TEST_F(FilesTest, WriteTruncatesAnOlderLongerFile)
{
    const fs::path file = folder.path() / "t.dat";
    WriteFile(file, "0123456789");
    ASSERT_EQ(VQ_File_WriteDatasToDat(Wide(file).c_str(), "abc", 3), 0);
    EXPECT_EQ(ReadFile(file), "abc");
    // Null data is accepted with length 0 and empties the file; with length 1 it is refused below.
    ASSERT_EQ(VQ_File_WriteDatasToDat(Wide(file).c_str(), nullptr, 0), 0);
    EXPECT_EQ(ReadFile(file), "");
}

TEST_F(FilesTest, BinaryFileFailures)
{
    const fs::path dir = folder.path();
    WriteFile(dir / "present.dat", "x");
    const std::wstring missingFolder = Wide(dir / "no" / "such.dat");
    const std::wstring present = Wide(dir / "present.dat");
    const std::wstring directory = Wide(dir);
    uint64_t size = 0;
    char buffer[8];

    struct Case {
        const char* what;
        int result;
    };
    // Every call runs while the array is built, in order. The three write failures aimed at
    // present.dat therefore come before the final content check.
    const Case cases[] = {
        {"write, null path", VQ_File_WriteDatasToDat(nullptr, "x", 1)},
        {"write, negative length", VQ_File_WriteDatasToDat(present.c_str(), "x", -1)},
        {"write, null data", VQ_File_WriteDatasToDat(present.c_str(), nullptr, 1)},
        {"write, missing folder", VQ_File_WriteDatasToDat(missingFolder.c_str(), "x", 1)},
        {"write, a folder", VQ_File_WriteDatasToDat(directory.c_str(), "x", 1)},
        {"read, null path", VQ_File_ReadDatasFromDat(nullptr, buffer, &size)},
        {"read, null size", VQ_File_ReadDatasFromDat(present.c_str(), buffer, nullptr)},
        {"read, missing file", VQ_File_ReadDatasFromDat(missingFolder.c_str(), buffer, &size)},
        {"read, a folder", VQ_File_ReadDatasFromDat(directory.c_str(), buffer, &size)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, -1) << c.what;
    EXPECT_EQ(ReadFile(dir / "present.dat"), "x") << "failed writes leave the file alone";
}

TEST_F(FilesTest, WidePathsAreOpenedInTheSystemCodeSet)
{
    ScopedEnv lc("LC_ALL", "C.UTF-8");
    // Under UTF-8 the wide name must reach the disk as the UTF-8 bytes of the same two characters,
    // as the narrow path below expects.
    const std::wstring path = Wide(folder.path()) + L"/\u6570\u636E.dat";
    ASSERT_EQ(VQ_File_WriteDatasToDat(path.c_str(), "ok", 2), 0);
    EXPECT_EQ(ReadFile(folder.path() / "\xE6\x95\xB0\xE6\x8D\xAE.dat"), "ok");
}

TEST_F(FilesTest, TextFileNamesAndFolderCreation)
{
    const int64_t now = kDay1Noon;
    VQ_SetClockForTesting(&now);
    const fs::path logs = folder.path() / "logs";
    const std::wstring wlogs = Wide(logs);

    // Flag 0 names the file after the name given. Flag 1 also uses the name when there is one;
    // without a name it uses the clock's date.
    ASSERT_EQ(VQ_File_CreateTxtFile(wlogs.c_str(), L"plain", 0), 0);
    EXPECT_TRUE(fs::is_regular_file(logs / "plain.txt")) << "folder made, file opened";

    ASSERT_EQ(VQ_File_CreateTxtFile(wlogs.c_str(), L"named", 1), 0);
    EXPECT_TRUE(fs::is_regular_file(logs / "named.txt"));

    ASSERT_EQ(VQ_File_CreateTxtFile(wlogs.c_str(), nullptr, 1), 0);
    EXPECT_TRUE(fs::is_regular_file(logs / DateFileName(kDay1Noon)));

    EXPECT_EQ(VQ_File_CreateTxtFile(wlogs.c_str(), nullptr, 0), -1) << "a plain file needs a name";
    EXPECT_EQ(VQ_File_CreateTxtFile(nullptr, L"x", 0), -1);
    // Neither a nor a/b exists, and the call creates just one folder level.
    const std::wstring tooDeep = Wide(folder.path() / "a" / "b");
    EXPECT_EQ(VQ_File_CreateTxtFile(tooDeep.c_str(), L"x", 0), -1) << "only one level is created";
}

TEST_F(FilesTest, TextFileIsOpenedForAppending)
{
    WriteFile(folder.path() / "keep.txt", "earlier lines\n");
    // Opening keeps the earlier contents rather than truncating them.
    ASSERT_EQ(VQ_File_CreateTxtFile(Wide(folder.path()).c_str(), L"keep", 0), 0);
    EXPECT_EQ(ReadFile(folder.path() / "keep.txt"), "earlier lines\n");
    EXPECT_EQ(VQ_WriteTxtFile(L"text", 1), 0);
    EXPECT_EQ(ReadFile(folder.path() / "keep.txt"), "earlier lines\n") << "writes nothing";
}

TEST_F(FilesTest, DatedFileChangesWithTheDay)
{
    const std::wstring dir = Wide(folder.path());
    int64_t now = kDay1Noon;
    VQ_SetClockForTesting(&now);
    ASSERT_EQ(VQ_File_CreateTxtFile(dir.c_str(), nullptr, 1), 0);
    const fs::path day1 = folder.path() / DateFileName(kDay1Noon);
    ASSERT_TRUE(fs::exists(day1));

    // One hour later on the same day keeps the file, and the folder still holds only one entry.
    EXPECT_EQ(VQ_JudgeNewFile(At(kDay1Noon + 3600), dir.c_str()), 0) << "same calendar day";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // The clock is set again before the call so the dated file it opens is named after the second
    // day.
    now = kDay2Noon;
    VQ_SetClockForTesting(&now);
    EXPECT_EQ(VQ_JudgeNewFile(At(kDay2Noon), dir.c_str()), 1) << "next day";
    const fs::path day2 = folder.path() / DateFileName(kDay2Noon);
    EXPECT_TRUE(fs::exists(day2));
    EXPECT_NE(day1, day2);

    EXPECT_EQ(VQ_JudgeNewFile(At(kDay2Noon + 60), dir.c_str()), 0) << "the new file's day is remembered";
}

TEST_F(FilesTest, DayChangeReportsAFileThatCannotBeOpened)
{
    const int64_t now = kDay1Noon;
    VQ_SetClockForTesting(&now);
    WriteFile(folder.path() / "plain", "a file, not a folder");
    // The folder path is a regular file, so the day's file cannot be created inside it.
    const std::wstring blocked = Wide(folder.path() / "plain");
    // A day no other test uses, so it differs from any remembered one.
    EXPECT_EQ(VQ_JudgeNewFile(At(kDay1Noon + 10 * 24 * 3600), blocked.c_str()), -1);
}

} // namespace
