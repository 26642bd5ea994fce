/*
 * Tests ProductionRecord, which writes production events into an SQLite file, and RecordReader,
 * which reads them back. The fixture builds a record that reports to a message recorder and takes
 * time from a manual clock; Opened sets station and user, then opens the file. The cases cover the
 * schema and WAL mode, event numbers, file modes under the umask, save revisions and the revision
 * each emission names, migration from older schemas, refusal of unusable, newer or locked files, a
 * full disk, a clock that jumps back, a file replaced while open, and two writers on one file.
 */
#include "productionrecord.h"

#include "recordquery.h"
#include "recordtestsupport.h"
#include "../../support/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace lumetra;
using recordtest::Mentions;
namespace fs = std::filesystem;

namespace {

class Record : public ::testing::Test {
protected:
    // English texts are loaded so messages can be matched by their English phrases.
    void SetUp() override { recordtest::LoadEnglish(); }

    ProductionRecord& Opened()
    {
        record.SetStation("ws-01");
        record.SetUser("管理员");
        EXPECT_EQ(record.Open(file), ProductionRecord::kOpened) << record.Problem();
        return record;
    }

    int UserVersion()
    {
        sql::Database db;
        db.Open(file.string(), SQLITE_OPEN_READONLY);
        sql::Statement s(db, "PRAGMA user_version");
        return s.Step() == SQLITE_ROW ? static_cast<int>(s.Int(0)) : -1;
    }

    testsupport::TempDir dir;
    // Members are built in declaration order: dir before file, and messages and clock before
    // record. Reordering them would hand record a sink or clock that is not yet built.
    fs::path file = RecordFilePath(dir.path());
    testsupport::RecordingMessages messages;
    recordtest::ManualClock clock;
    ProductionRecord record{&messages, clock.Fn()};
};

TEST_F(Record, NewFileHasTheSchemaInWalModeAndEventsTakeRisingNumbersNeverReused)
{
    Opened();
    EXPECT_EQ(UserVersion(), kRecordSchemaVersion);
    sql::Statement mode(record.Db(), "PRAGMA journal_mode");
    ASSERT_EQ(mode.Step(), SQLITE_ROW);
    EXPECT_EQ(mode.Text(0), "wal");
    mode = sql::Statement();

    const std::int64_t a = record.RecordLogin(outcome::kLoggedIn, "管理员");
    const std::int64_t b = record.RecordSetting("SETTING/K", "100", "95");
    EXPECT_GT(a, 0);
    EXPECT_GT(b, a);
    // The newest event removed by hand: its number is still never given again.
    ASSERT_EQ(record.Db().Exec(("DELETE FROM events WHERE seq = " + std::to_string(b)).c_str()), SQLITE_OK);
    EXPECT_GT(record.RecordLogin(outcome::kLoggedOff, "管理员"), b);
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(Record, NewFilesFollowTheUmaskSoAGroupsSharedFolderStaysWritableForItsMembers)
{
    // 0666 & ~0002 gives 0664, so the group keeps write access to every file the record creates.
    const mode_t before = ::umask(0002);
    Opened();
    EXPECT_GT(record.RecordLogin(outcome::kLoggedIn, "管理员"), 0);
    ::umask(before);
    // The main file and the -wal and -shm files that WAL mode creates.
    for (const fs::path& f : {file, fs::path(file.string() + "-wal"), fs::path(file.string() + "-shm")}) {
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0664u) << f;
    }
}

TEST_F(Record, SavesPointAtOneRevisionPerContent)
{
    Opened();
    // Content A gets revision 1, and the unchanged save reuses it. B gets 2, and A again reuses 1,
    // so wave 7 has two revisions but four save events: 1, 1, 2, 1.
    record.RecordSave(7, "row=A\n");
    record.RecordSave(7, "row=A\n"); // unchanged
    record.RecordSave(7, "row=B\n");
    record.RecordSave(7, "row=A\n"); // back to the first
    record.RecordSave(8, "row=A\n"); // another waveform counts its own

    RecordReader reader(record.Db());
    std::vector<RevisionInfo> seven = reader.Revisions(7);
    ASSERT_EQ(seven.size(), 2u);
    EXPECT_EQ(seven[0].number, 1);
    EXPECT_EQ(seven[1].number, 2);
    EXPECT_EQ(reader.Revision(7, 2)->content, "row=B\n");
    EXPECT_EQ(reader.Revisions(8).size(), 1u);

    RecordFilter saves;
    saves.wave = 7;
    std::vector<int> numbers;
    reader.ForEach(saves, [&](const RecordEvent& e) {
        numbers.push_back(*e.revision);
        return true;
    });
    EXPECT_EQ(numbers, (std::vector<int>{1, 1, 2, 1}));
}

TEST_F(Record, EmissionsNameTheRevisionLastActivatedOnTheirSlot)
{
    Opened();
    auto download = [&](const char* content, std::string_view result) {
        DownloadRecord d;
        d.wave = 3;
        d.content = content;
        d.recordSha256 = std::string(64, 'a');
        d.outcome = result;
        // The stage is "done" only for an activated download, otherwise "echo".
        d.stage = result == outcome::kActivated ? "done" : "echo";
        return record.RecordDownload(d);
    };
    EmissionRecord e;
    e.wave = 3;
    record.RecordEmission(e); // nothing downloaded yet
    download("row=A\n", outcome::kActivated);
    record.RecordEmission(e);
    download("row=B\n", outcome::kEchoDiffers); // the card keeps revision 1
    record.RecordEmission(e);
    download("row=B\n", outcome::kActivated);
    record.RecordEmission(e);

    RecordReader reader(record.Db());
    RecordFilter emissions;
    emissions.kind = RecordKind::Emission;
    std::vector<std::optional<int>> revisions;
    reader.ForEach(emissions, [&](const RecordEvent& ev) {
        revisions.push_back(ev.revision);
        return true;
    });
    // Before any download the emission names no revision. After A is activated it names 1, the
    // failed echo of B keeps 1, and B's activation gives 2.
    EXPECT_EQ(revisions, (std::vector<std::optional<int>>{std::nullopt, 1, 1, 2}));
}

TEST_F(Record, MigratesFromEveryEarlierVersionKeepingWhatItHolds)
{
    // Builds each older schema from 0 up to the current version minus one. Versions 1 and up also
    // get one login event with its names; opening must migrate and keep it.
    for (int from = 0; from < kRecordSchemaVersion; ++from) {
        SCOPED_TRACE(from);
        fs::remove(file);
        {
            sql::Database db;
            ASSERT_EQ(db.Open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), SQLITE_OK);
            ASSERT_EQ(CreateSchemaVersionForTesting(db, from), SQLITE_OK);
            if (from >= 1) {
                ASSERT_EQ(db.Exec("INSERT INTO names (id, text) VALUES (1, 'ws'), (2, 'op');"
                                  "INSERT INTO events (time, utc_offset, kind, station_id, user_id, outcome) "
                                  "VALUES (1000, 60, 4, 1, 2, 'logged-in')"),
                          SQLITE_OK);
            }
        }
        ProductionRecord r(&messages, clock.Fn());
        ASSERT_EQ(r.Open(file), ProductionRecord::kOpened) << r.Problem();
        EXPECT_EQ(UserVersion(), kRecordSchemaVersion);
        RecordReader reader(r.Db());
        // An empty filter counts every event.
        EXPECT_EQ(reader.Count({}), from >= 1 ? 1 : 0);
        EXPECT_GT(r.RecordLogin(outcome::kLoggedOff, "op"), 0);
        // Nothing delivered to a fleet yet.
        sql::Statement marks(r.Db(), "SELECT COUNT(*) FROM fleet_delivery");
        ASSERT_TRUE(marks.Ok());
        ASSERT_EQ(marks.Step(), SQLITE_ROW);
        EXPECT_EQ(marks.Int(0), 0);
    }
}

TEST_F(Record, FilesItMustNotUseAreNamedAndLeftAsTheyAre)
{
    struct Case {
        const char* what;
        std::function<void()> make;
        int result;
        const char* says;
    };
    const Case cases[] = {
        {"garbage", [&] { testsupport::WriteAll(file, std::string(4096, 'x')); }, ProductionRecord::kNotDatabase,
         "is not an SQLite database"},
        {"newer",
         [&] {
             sql::Database db;
             db.Open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
             CreateSchemaVersionForTesting(db, kRecordSchemaVersion);
             db.Exec(("PRAGMA user_version = " + std::to_string(kRecordSchemaVersion + 1)).c_str());
         },
         ProductionRecord::kNewerVersion, "newer program"},
        {"folder", [&] { fs::create_directory(file); }, ProductionRecord::kCannotOpen, "is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file);
        c.make();
        // The bytes of a regular file are saved so the file can be shown untouched after the
        // refused open.
        const std::string before = fs::is_regular_file(file) ? testsupport::ReadAll(file) : "";
        messages.shown.clear();
        ProductionRecord r(&messages, clock.Fn());
        EXPECT_EQ(r.Open(file), c.result);
        EXPECT_FALSE(r.On());
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_TRUE(Mentions(messages.shown, file.string()));
        EXPECT_TRUE(Mentions(messages.shown, c.says)) << messages.shown[0];
        // Off is said once, not per event.
        EXPECT_EQ(r.RecordLogin(outcome::kLoggedIn, "x"), 0);
        EXPECT_EQ(r.RecordEmission({}), 0);
        EXPECT_EQ(messages.shown.size(), 1u);
        if (!before.empty()) {
            EXPECT_EQ(testsupport::ReadAll(file), before);
        }
    }
}

TEST_F(Record, AFolderThatCannotBeWrittenIsNamed)
{
    // Root may write anywhere on a normal file system; /proc refuses even root.
    const fs::path readOnly = RecordFilePath("/proc");
    ProductionRecord r(&messages, clock.Fn());
    EXPECT_EQ(r.Open(readOnly), ProductionRecord::kCannotOpen);
    EXPECT_TRUE(Mentions(messages.shown, readOnly.string()));
}

TEST_F(Record, AnotherProgramsLockTurnsTheRecordOffAtOpening)
{
    Opened();
    record.Close();
    sql::Database other;
    ASSERT_EQ(other.Open(file.string(), SQLITE_OPEN_READWRITE), SQLITE_OK);
    // Another connection holds an exclusive lock, so opening reports kLocked and names the file.
    ASSERT_EQ(other.Exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE"), SQLITE_OK);
    ProductionRecord r(&messages, clock.Fn());
    EXPECT_EQ(r.Open(file), ProductionRecord::kLocked);
    EXPECT_TRUE(Mentions(messages.shown, "locked by another program"));
    EXPECT_TRUE(Mentions(messages.shown, file.string()));
}

TEST_F(Record, AFullDiskIsSaidOnceAndTheLossCountedWhenItWritesAgain)
{
    Opened();
    ASSERT_GT(record.RecordLogin(outcome::kLoggedIn, "管理员"), 0);
    sql::Statement pages(record.Db(), "PRAGMA page_count");
    ASSERT_EQ(pages.Step(), SQLITE_ROW);
    const std::int64_t full = pages.Int(0);
    pages = sql::Statement();
    // The file may not grow: every write that needs a page fails as on a full disk.
    record.Db().Exec(("PRAGMA max_page_count = " + std::to_string(full)).c_str());
    const std::string big(8000, 'x');
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(record.RecordSave(i, big), 0);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_TRUE(Mentions(messages.shown, "could not be written"));
    EXPECT_EQ(record.LostEvents(), 3);

    record.Db().Exec("PRAGMA max_page_count = 1000000");
    // After the limit is lifted, the next save succeeds and a second message reports the three
    // lost events.
    EXPECT_GT(record.RecordSave(0, big), 0);
    ASSERT_EQ(messages.shown.size(), 2u);
    EXPECT_TRUE(Mentions(messages.shown, "3 events could not be recorded"));
    // What was recorded before is all there.
    RecordReader reader(record.Db());
    // The two events are the login and the save that succeeded after the limit was lifted.
    EXPECT_EQ(reader.Count({}), 2);
}

TEST_F(Record, AClockThatJumpsBackIsSaidOnceAndEventsKeepTheirOrder)
{
    Opened();
    const std::int64_t a = record.RecordLogin(outcome::kLoggedIn, "管理员");
    // The clock goes back one hour. The numbers still rise, and a single message names both the
    // later and the earlier time.
    clock.Advance(-3'600'000);
    const std::int64_t b = record.RecordEmission({});
    const std::int64_t c = record.RecordEmission({});
    EXPECT_GT(b, a);
    EXPECT_GT(c, b);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_TRUE(Mentions(messages.shown, "2026-12-01T13:00:00.000"));
    EXPECT_TRUE(Mentions(messages.shown, "2026-12-01T14:00:00.000"));
}

TEST_F(Record, AFileReplacedWhileOpenIsNamedAndNeverWrittenBlind)
{
    Opened();
    ASSERT_GT(record.RecordLogin(outcome::kLoggedIn, "管理员"), 0);
    // Another file renamed over it: writes must not go on into the old one.
    const fs::path garbage = dir / "garbage";
    testsupport::WriteAll(garbage, std::string(4096, 'z'));
    // A non-database file is renamed over the open file. The next write returns 0, turns the
    // record off and leaves the new file's bytes as they were.
    fs::rename(garbage, file);
    EXPECT_EQ(record.RecordLogin(outcome::kLoggedOff, "管理员"), 0);
    EXPECT_FALSE(record.On());
    EXPECT_TRUE(Mentions(messages.shown, "was replaced or removed"));
    EXPECT_TRUE(Mentions(messages.shown, "is not an SQLite database"));
    EXPECT_EQ(testsupport::ReadAll(file), std::string(4096, 'z'));
}

TEST_F(Record, TwoWritersShareTheFileAndItsNumbers)
{
    Opened();
    // A second record on the same file. Interleaved emissions from both must get strictly rising
    // numbers, so the numbering is shared through the file.
    ProductionRecord second(&messages, clock.Fn());
    second.SetStation("ws-01");
    second.SetUser("cli");
    ASSERT_EQ(second.Open(file), ProductionRecord::kOpened);
    std::vector<std::int64_t> seqs;
    for (int i = 0; i < 5; ++i) {
        seqs.push_back(record.RecordEmission({}));
        seqs.push_back(second.RecordEmission({}));
    }
    for (std::size_t i = 1; i < seqs.size(); ++i)
        EXPECT_GT(seqs[i], seqs[i - 1]);
    EXPECT_TRUE(messages.shown.empty());
}

} // namespace
