/*
 * Tests the loading and saving of the waveform data files: a settings file Datas.xml in the
 * program folder and one XML file per waveform under WaveData. Each test starts from a fresh
 * temporary folder that SetUp gives an empty WaveData folder. The file contents are checked
 * through two pugixml helpers that read the children of the root element Datas. LoadAllWaveData
 * creates whatever files are missing. WriteWaveform and ReadWaveform return 0 on success, -1 when
 * there is nothing to write and -2 when a file holds no usable rows.
 */
#include "wavedatafiles.h"
#include "xmldocument.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace lumetra;
namespace fs = std::filesystem;

namespace {

using testsupport::ReadAll;

// Names of the root's children, in order.
std::vector<std::string> Children(const fs::path& file)
{
    // A file that fails to load leaves doc empty, so the result is an empty list rather than an
    // error; comparing it against an expected list still catches a missing or broken file.
    pugi::xml_document doc;
    doc.load_file(file.c_str());
    std::vector<std::string> names;
    for (pugi::xml_node n : doc.child("Datas").children())
        names.push_back(n.name());
    return names;
}

std::string Child(const fs::path& file, const char* name)
{
    pugi::xml_document doc;
    doc.load_file(file.c_str());
    // pugixml gives an empty string for a missing element, so an absent value and an empty one
    // look alike here.
    return doc.child("Datas").child(name).text().get();
}

class WaveDataFiles : public ::testing::Test {
protected:
    // Runs before each test, so every test sees the WaveData folder; the test that needs it absent
    // removes it first.
    void SetUp() override { fs::create_directory(dir.path() / "WaveData"); }
    testsupport::TempDir dir;
    WaveTable table;
};

TEST_F(WaveDataFiles, FirstStartCreatesEveryFileAndTheSecondChangesNone)
{
    // The first start happens in a folder with no data files at all.
    LoadAllWaveData(dir.path(), table);
    // The settings file holds exactly these three values, in this order.
    EXPECT_EQ(Children(dir / "Datas.xml"),
              (std::vector<std::string>{"iNewWaveNumber", "dMaxPower", "iMarkPointShootTime"}));
    EXPECT_EQ(Child(dir / "Datas.xml", "dMaxPower"), "0.000000");
    EXPECT_EQ(Child(dir / "Datas.xml", "iMarkPointShootTime"), "10");
    // These are the entries of a one-row waveform file: the row count, six fields named with the
    // row index (so strCommand10Group is row 0's strCommand1), then twelve waveform-level values.
    // That gives 1 + 6 + 12 = 19 entries.
    const std::vector<std::string> expected = {
        "iCommandCountsGroup", "iNumber0Group",     "strMode0Group",      "strCommand0Group",
        "dParameterOne0Group", "strCommand10Group", "dParameterTwo0Group", "iPulseorLevelGroup",
        "iCWorQCWGroup",       "iWaveFormNumberGroup", "dForeQunecyGroup", "dUpTimeGroup",
        "dStableTimeGroup",    "dDownTimeGroup",    "iEnableCwFreqGroup", "dCwCycleGroup",
        "dCwDutyGroup",        "iEnableWobbleGroup", "iWobbleNoGroup"};
    // The content and the modification time of every file are kept, so the second load can be
    // shown to write nothing, not even identical bytes.
    std::map<fs::path, std::pair<std::string, fs::file_time_type>> before;
    for (int n = 0; n < kWaveCount; ++n) {
        auto file = WaveFilePath(dir.path(), n);
        ASSERT_EQ(Children(file), expected) << n;
        before[file] = {ReadAll(file), fs::last_write_time(file)};
    }
    before[dir / "Datas.xml"] = {ReadAll(dir / "Datas.xml"), fs::last_write_time(dir / "Datas.xml")};
    EXPECT_EQ(Child(WaveFilePath(dir.path(), 0), "dParameterOne0Group"), "1.000000");
    // The table holds the value from the file just written, 0, and not the 1 that Reset gives.
    EXPECT_EQ(table.dMaxPower, 0);
    EXPECT_EQ(table.programs[5].iCommandCounts, 1);

    // A second start loads into a fresh table from the files the first one left.
    WaveTable again;
    LoadAllWaveData(dir.path(), again);
    for (auto& [file, state] : before) {
        EXPECT_EQ(ReadAll(file), state.first) << file;
        EXPECT_EQ(fs::last_write_time(file), state.second) << file;
    }
}

TEST_F(WaveDataFiles, WithoutTheWaveFolderTheProgramRunsOnDefaults)
{
    // With the folder removed, the load must not recreate it, yet it still fills the table with
    // defaults and creates Datas.xml.
    fs::remove(dir.path() / "WaveData");
    LoadAllWaveData(dir.path(), table);
    EXPECT_FALSE(fs::exists(dir.path() / "WaveData"));
    EXPECT_EQ(table.programs[0].iCommandCounts, 1);
    EXPECT_TRUE(fs::exists(dir / "Datas.xml"));
}

TEST_F(WaveDataFiles, SaveWritesExactlyTheRowsInUse)
{
    // Reset gives program 7 its default rows before it is changed.
    table.Reset();
    WaveProgram& w = table.programs[7];
    w.iCommandCounts = 10;
    ASSERT_EQ(WriteWaveform(dir.path(), table, 7), 0);
    // Ten rows give 1 + 10 * 6 + 12 = 73 entries.
    EXPECT_EQ(Children(WaveFilePath(dir.path(), 7)).size(), 1u + 10 * 6 + 12);
    // Shrinking to four rows must leave no entries for the old rows 4 to 9 in the file.
    w.iCommandCounts = 4;
    w.rows[3].strCommand = "STOP";
    w.rows[0].strCommand = "SPT";
    w.rows[0].dParameterTwo = 123.25;
    // The ampersand must survive XML escaping on the round trip.
    w.rows[0].strCommand1 = "a & b";
    w.dForeQunecy = 12.5;
    ASSERT_EQ(WriteWaveform(dir.path(), table, 7), 0);
    auto file = WaveFilePath(dir.path(), 7);
    EXPECT_EQ(Children(file).size(), 1u + 4 * 6 + 12);
    // Doubles are written with six decimals.
    EXPECT_EQ(Child(file, "dParameterTwo0Group"), "123.250000");

    // The waveform is read into a separate table, so every value checked below has come from the
    // file.
    WaveTable back;
    back.Reset();
    ASSERT_EQ(ReadWaveform(dir.path(), back, 7), 0);
    const WaveProgram& r = back.programs[7];
    EXPECT_EQ(r.iCommandCounts, 4);
    EXPECT_EQ(r.rows[0].strCommand, "SPT");
    EXPECT_EQ(r.rows[0].strCommand1, "a & b");
    EXPECT_EQ(r.rows[0].dParameterTwo, 123.25);
    EXPECT_EQ(r.rows[3].strCommand, "STOP");
    EXPECT_EQ(r.dForeQunecy, 12.5);
}

TEST_F(WaveDataFiles, WaveformWithoutRowsIsNotWrittenAndTheOldFileStays)
{
    table.Reset();
    // The first write creates waveform 2's file from the default single row.
    ASSERT_EQ(WriteWaveform(dir.path(), table, 2), 0);
    std::string old = ReadAll(WaveFilePath(dir.path(), 2));
    table.programs[2].iCommandCounts = 0;
    // With zero rows the write is refused with -1, and the earlier file is left byte for byte.
    EXPECT_EQ(WriteWaveform(dir.path(), table, 2), -1);
    EXPECT_EQ(ReadAll(WaveFilePath(dir.path(), 2)), old);
}

TEST_F(WaveDataFiles, MissingRowIsCompletedWithDefaults)
{
    // The file claims three rows but holds only rows 0 and 1.
    auto file = WaveFilePath(dir.path(), 3);
    testsupport::WriteAll(file, "<Datas><iCommandCountsGroup>3</iCommandCountsGroup>"
                    "<iNumber0Group>0</iNumber0Group><strMode0Group>NULL</strMode0Group>"
                    "<strCommand0Group>SPT</strCommand0Group><dParameterOne0Group>5</dParameterOne0Group>"
                    "<strCommand10Group></strCommand10Group><dParameterTwo0Group>50</dParameterTwo0Group>"
                    "<iNumber1Group>1</iNumber1Group><strMode1Group>NULL</strMode1Group>"
                    "<strCommand1Group>STOP</strCommand1Group><dParameterOne1Group>0</dParameterOne1Group>"
                    "<strCommand11Group></strCommand11Group><dParameterTwo1Group>0</dParameterTwo1Group>"
                    "</Datas>");
    table.Reset();
    ASSERT_EQ(ReadWaveform(dir.path(), table, 3), 0);
    const WaveProgram& w = table.programs[3];
    EXPECT_EQ(w.iCommandCounts, 3);
    // The missing row 2 is read as a fresh default row.
    EXPECT_EQ(FormatRow(w.rows[2]), (RowCells{"2", "", "1.00(ms)", "1.00(w)"}));
    EXPECT_EQ(w.rows[2].strMode, "NULL");
    // The read also rewrites the file with the completed row: 1 + 3 * 6 + 12 entries.
    EXPECT_EQ(Children(file).size(), 1u + 3 * 6 + 12);
    EXPECT_EQ(Child(file, "strMode2Group"), "NULL");
    EXPECT_EQ(Child(file, "dParameterTwo2Group"), "1.000000");
}

TEST_F(WaveDataFiles, RowCountsOutsideTheEditorsRange)
{
    struct Case {
        const char* count;
        int expectedCounts;
        int result;
    };
    // Counts below 1 or not numeric give 0 rows and -2. Counts above the 32 slots are clamped to
    // 32 and return 0. This includes 99999999999, which overflows an int.
    const Case cases[] = {{"0", 0, -2}, {"-7", 0, -2}, {"40", 32, 0}, {"abc", 0, -2}, {"99999999999", 32, 0}};
    for (const Case& c : cases) {
        auto file = WaveFilePath(dir.path(), 4);
        testsupport::WriteAll(file, std::string("<Datas><iCommandCountsGroup>") + c.count + "</iCommandCountsGroup></Datas>");
        std::string before = ReadAll(file);
        table.Reset();
        EXPECT_EQ(ReadWaveform(dir.path(), table, 4), c.result) << c.count;
        EXPECT_EQ(table.programs[4].iCommandCounts, c.expectedCounts) << c.count;
        EXPECT_EQ(table.programs[4].RowCount(), c.expectedCounts);
        // Only refused reads are bound to leave the file alone; a clamped read may rewrite it.
        if (c.result == -2) {
            EXPECT_EQ(ReadAll(file), before) << "a file without rows is not rewritten";
        }
    }
}

TEST_F(WaveDataFiles, SettingsOutOfRangeAndUnreadable)
{
    // An iNewWaveNumber of 45 lies outside the waveform range and falls back to 0, while the other
    // two values are taken as written.
    testsupport::WriteAll(dir / "Datas.xml", "<Datas><iNewWaveNumber>45</iNewWaveNumber><dMaxPower>300.5</dMaxPower>"
                                 "<iMarkPointShootTime>25</iMarkPointShootTime></Datas>");
    table.Reset();
    ReadSettings(dir.path(), table);
    EXPECT_EQ(table.iNewWaveNumber, 0);
    EXPECT_EQ(table.dMaxPower, 300.5);
    EXPECT_EQ(table.iMarkPointShootTime, 25);

    // The root is never closed, so the file is unreadable. Reading keeps the defaults, moves the
    // file aside under a name starting with Datas.xml.unreadable-, and writes a new file with the
    // three values.
    testsupport::WriteAll(dir / "Datas.xml", "<Datas><iNewWaveNumber>5</iNewWaveNumber>");
    table.Reset();
    ReadSettings(dir.path(), table);
    EXPECT_EQ(table.iNewWaveNumber, 0);
    EXPECT_EQ(Children(dir / "Datas.xml").size(), 3u);
    int aside = 0;
    for (auto& e : fs::directory_iterator(dir.path()))
        aside += e.path().filename().string().rfind("Datas.xml.unreadable-", 0) == 0;
    EXPECT_EQ(aside, 1);
}

TEST_F(WaveDataFiles, WriteSettingsUpdatesInPlace)
{
    testsupport::WriteAll(dir / "Datas.xml", "<Datas><iNewWaveNumber>1</iNewWaveNumber><dMaxPower>2</dMaxPower>"
                                 "<iMarkPointShootTime>3</iMarkPointShootTime><Extra>keep</Extra></Datas>");
    table.Reset();
    table.iNewWaveNumber = 9;
    table.dMaxPower = 250;
    // The file ends up holding 12, the whole part of 12.9.
    table.iMarkPointShootTime = 12.9;
    WriteSettings(dir.path(), table);
    EXPECT_EQ(Child(dir / "Datas.xml", "iNewWaveNumber"), "9");
    EXPECT_EQ(Child(dir / "Datas.xml", "dMaxPower"), "250.000000");
    EXPECT_EQ(Child(dir / "Datas.xml", "iMarkPointShootTime"), "12");
    // An element the program does not know survives, because the values are updated in the
    // existing file rather than the file being replaced.
    EXPECT_EQ(Child(dir / "Datas.xml", "Extra"), "keep");
}

} // namespace
