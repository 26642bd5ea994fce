/*
 * Tests the reading side of the production record: parsing ISO times, filtering and paging events,
 * CSV export, JSON rendering, tracing which revision a slot held at a given moment, and checking a
 * record file for damage. The Query fixture opens a fresh record in a temporary folder with
 * station ws-01, user 管理员 and a manual clock, so every event carries the time the test sets. Its
 * helpers write download and emission events through the record. The tests then read those events
 * back through RecordReader, RecordPager and the free query functions.
 */
#include "recordquery.h"

#include "recordtestsupport.h"
#include "revision.h"
#include "../../support/files.h"

#include <gtest/gtest.h>

using namespace lumetra;
namespace fs = std::filesystem;

namespace {

// Parses an ISO text and returns its start; a text that does not parse fails the current test and
// returns 0.
std::int64_t At(const char* iso)
{
    std::int64_t start = 0, length = 0;
    EXPECT_TRUE(ParseIsoTime(iso, start, length)) << iso;
    return start;
}

class Query : public ::testing::Test {
protected:
    // English messages are loaded before the record opens. The station and user set here are
    // stamped on every event written afterwards, as the JSON and trace tests check.
    void SetUp() override
    {
        recordtest::LoadEnglish();
        record.SetStation("ws-01");
        record.SetUser("管理员");
        ASSERT_EQ(record.Open(RecordFilePath(dir.path())), ProductionRecord::kOpened);
    }

    // Goes through local milliseconds, so events get exactly the time named.
    void SetTime(const char* iso) { clock.now = FromLocalMs(At(iso)); }

    // The hash is taken of the content itself. Only an activated download is marked at stage done;
    // any other outcome stays at stage send. Returns whatever RecordDownload returns.
    std::int64_t Download(int wave, const std::string& content, std::string_view result)
    {
        DownloadRecord d;
        d.wave = wave;
        d.content = content;
        d.recordSha256 = Sha256Hex(content);
        d.cardVersion = "5C";
        d.outcome = result;
        d.stage = result == outcome::kActivated ? "done" : "send";
        return record.RecordDownload(d);
    }
    // An unsampled emission leaves peakW unset, which the JSON must show as null rather than 0.
    std::int64_t Emission(int wave, bool sampled = true)
    {
        EmissionRecord e;
        e.wave = wave;
        e.sampled = sampled;
        if (sampled)
            e.peakW = 150;
        e.durationMs = 20;
        return record.RecordEmission(e);
    }

    testsupport::TempDir dir;
    testsupport::RecordingMessages messages;
    recordtest::ManualClock clock;
    ProductionRecord record{&messages, clock.Fn()};
};

// Each valid text yields the span it names: a date is 86,400,000 ms, a minute 60,000, a second
// 1000 and a millisecond 1. The refused texts include 29 February of a non-leap year, 31 April,
// hour 24, a one-digit minute, trailing characters and an empty text.
TEST(RecordTime, IsoTimesAreReadWholeOrNotAtAll)
{
    struct Case {
        const char* text;
        bool ok;
        std::int64_t length;
    };
    const Case cases[] = {
        {"2026-12-01", true, 86'400'000}, {"2026-12-01T14:03", true, 60'000}, {"2026-12-01 14:03:05", true, 1000},
        {"2026-12-01T14:03:05.123", true, 1}, {"2028-02-29T00:00", true, 60'000}, {"2026-02-29", false, 0},
        {"2026-04-31", false, 0}, {"2026-12-01T24:00", false, 0}, {"2026-12-01T14:3", false, 0},
        {"2026-12-01T14:03x", false, 0}, {"1,5", false, 0}, {"", false, 0}, {"2026-13-01", false, 0},
    };
    for (const Case& c : cases) {
        std::int64_t start = 0, length = 0;
        EXPECT_EQ(ParseIsoTime(c.text, start, length), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(length, c.length) << c.text;
            // The formatted start must be at least as long as the text it came from.
            EXPECT_EQ(IsoTime(start).substr(0, std::string_view(c.text).size()).size(),
                      std::string_view(c.text).size());
        }
    }
    EXPECT_EQ(IsoTime(At("2026-12-01T14:03:05.123")), "2026-12-01T14:03:05.123");
    // A time just before 1970 keeps its own fields, so negative milliseconds format correctly.
    EXPECT_EQ(IsoTime(At("1969-12-31T23:59:59.999")), "1969-12-31T23:59:59.999");
}

TEST_F(Query, FiltersAndPagesAgreeWithTheWholeOrder)
{
    const char* users[] = {"管理员", "操作员"};
    // Fifty events are written one minute apart from 08:00, with the two users alternating. Every
    // tenth (i = 0, 10, 20, 30, 40) is a save, which gives the five Save events counted below. The
    // rest are emissions on wave i % 3, unsampled when i is a multiple of 4.
    for (int i = 0; i < 50; ++i) {
        clock.now = FromLocalMs(At("2026-12-01T08:00") + i * 60'000LL);
        record.SetUser(users[i % 2]);
        if (i % 10 == 0)
            record.RecordSave(i % 3, "row=" + std::to_string(i) + "\n");
        else
            Emission(i % 3, i % 4 != 0);
    }
    RecordReader reader(record.Db());
    std::vector<std::int64_t> all;
    reader.ForEach({}, [&](const RecordEvent& e) {
        all.push_back(e.seq);
        return true;
    });
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(reader.Count({}), 50);

    // Pages forward, backward and by offset give the same order.
    std::vector<std::int64_t> forward;
    std::optional<RecordKey> key;
    // Each page is chained to the next by the time and seq of its last row, until a page comes
    // back empty. The 50 rows take eight pages of 7, and the last page holds one row.
    for (;;) {
        auto page = reader.After({}, key, 7);
        if (page.empty())
            break;
        for (auto& e : page)
            forward.push_back(e.seq);
        key = RecordKey{page.back().time, page.back().seq};
    }
    EXPECT_EQ(forward, all);
    // Given no key, Before returns the newest five rows, ending at the last row of the whole
    // order.
    auto tail = reader.Before({}, std::nullopt, 5);
    ASSERT_EQ(tail.size(), 5u);
    EXPECT_EQ(tail.back().seq, all.back());
    EXPECT_EQ(reader.AtOffset({}, 20, 3)[0].seq, all[20]);

    RecordFilter f;
    f.kind = RecordKind::Save;
    EXPECT_EQ(reader.Count(f), 5);
    f = {};
    // Saves fall on even i and so belong to 管理员. Only emissions with odd i and i % 3 == 1 (i = 1,
    // 7, 13, …) match, and the counted rows must agree with Count.
    f.wave = 1;
    f.user = "操作员";
    std::int64_t n = 0;
    reader.ForEach(f, [&](const RecordEvent& e) {
        EXPECT_EQ(e.wave, 1);
        EXPECT_EQ(e.user, "操作员");
        ++n;
        return true;
    });
    EXPECT_EQ(n, reader.Count(f));
    EXPECT_GT(n, 0);
    f = {};
    // From 08:10 to 08:20 there are eleven event minutes, yet ten are expected, so one end of the
    // range is not included.
    f.since = At("2026-12-01T08:10");
    f.until = At("2026-12-01T08:20");
    EXPECT_EQ(reader.Count(f), 10);
    f.user = "nobody";
    EXPECT_EQ(reader.Count(f), 0);
}

TEST_F(Query, ThePagerShowsEveryRowInOrderWhereverTheTableJumps)
{
    // 103 emissions, one second apart, alternating between waves 0 and 1.
    for (int i = 0; i < 103; ++i) {
        clock.now = FromLocalMs(At("2026-12-01T08:00") + i * 1000LL);
        Emission(i % 2);
    }
    std::vector<std::int64_t> all;
    RecordReader(record.Db()).ForEach({}, [&](const RecordEvent& e) {
        all.push_back(e.seq);
        return true;
    });
    RecordPager pager(record.Db(), 10, 3);
    pager.SetFilter({});
    ASSERT_EQ(pager.Size(), 103);
    // The end first (a table opened at its newest rows), then back, then jumps.
    for (std::int64_t row : {102, 101, 95, 89, 0, 55, 56, 44, 99, 3})
        EXPECT_EQ(pager.At(row)->seq, all[static_cast<std::size_t>(row)]) << row;
    // Indices outside 0 to Size() − 1 give nullptr.
    EXPECT_EQ(pager.At(103), nullptr);
    EXPECT_EQ(pager.At(-1), nullptr);
    RecordFilter odd;
    odd.wave = 1;
    // The new filter changes the size: odd i from 1 to 101 gives 51 rows on wave 1, and the last
    // index, 50, must be one of them.
    pager.SetFilter(odd);
    EXPECT_EQ(pager.Size(), 51);
    EXPECT_EQ(pager.At(50)->wave, 1);
}

TEST_F(Query, ExportWritesTheFilteredRowsOrLeavesTheFileAsItWas)
{
    Emission(1);
    Emission(2);
    RecordFilter f;
    f.wave = 2;
    std::int64_t rows = 0;
    std::string error;
    const fs::path out = dir / "export.csv";
    // A return of 0 means success; otherwise the error text is printed.
    ASSERT_EQ(ExportEventsCsv(record.Db(), f, out, rows, error), 0) << error;
    EXPECT_EQ(rows, 1);
    const std::string text = testsupport::ReadAll(out);
    // rfind at position 0 tests only that the file begins with the header row.
    EXPECT_EQ(text.rfind("seq,time,kind,", 0), 0u) << text;
    EXPECT_NE(text.find(",emission,ws-01,"), std::string::npos);
    // A file cannot be created under /proc, so the export must return nonzero and fill in the
    // error text.
    EXPECT_NE(ExportEventsCsv(record.Db(), f, "/proc/export.csv", rows, error), 0);
    EXPECT_FALSE(error.empty());
}

TEST_F(Query, JsonCarriesEveryKindsOwnValues)
{
    const std::string content = "row=A\n";
    // The clock is never moved, so all four events carry the manual clock's starting time. They
    // come back in the order written: download, sampled emission, unsampled emission, setting.
    Download(7, content, outcome::kActivated);
    Emission(7);
    Emission(7, false);
    record.RecordSetting("PowerLimit/H7", "200", "250");
    RecordReader reader(record.Db());
    std::vector<std::string> lines;
    reader.ForEach({}, [&](const RecordEvent& e) {
        lines.push_back(EventJson(e));
        return true;
    });
    ASSERT_EQ(lines.size(), 4u);
    for (const char* key : {"\"time\":\"2026-12-01T14:00:00.000\"", "\"station\":\"ws-01\"", "\"user\":\"管理员\"",
                            "\"wave\":7", "\"revision\":1"})
        EXPECT_NE(lines[0].find(key), std::string::npos) << key << " in " << lines[0];
    EXPECT_NE(lines[0].find("\"kind\":\"download\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"outcome\":\"activated\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"record_sha256\":\"" + Sha256Hex(content) + "\""), std::string::npos);
    // Numbers in the JSON carry two decimals.
    EXPECT_NE(lines[1].find("\"peak_w\":150.00,\"duration_ms\":20.00"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"sampled\":true"), std::string::npos);
    // A value the poll never read is null, never 0.
    EXPECT_NE(lines[2].find("\"peak_w\":null"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("\"sampled\":false"), std::string::npos);
    EXPECT_NE(lines[2].find("\"outcome\":\"counted\""), std::string::npos);
    EXPECT_NE(lines[3].find("\"subject\":\"PowerLimit/H7\",\"old\":\"200\",\"new\":\"250\""), std::string::npos);
    EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

TEST_F(Query, TraceNamesTheRevisionOnTheSlotAtATime)
{
    // Timeline: at 08:00 download A is activated. At 09:00 come two emissions and the failed
    // download B. At 10:00 come an emission, then the activated download C, then another emission.
    // At 11:00 there is one emission on wave 7 and one on wave 8.
    SetTime("2026-12-01T08:00");
    Download(7, "row=A\n", outcome::kActivated);             // revision 1
    SetTime("2026-12-01T09:00");
    Emission(7);
    Emission(7, false);
    Download(7, "row=B\n", outcome::kWriteFailed);           // revision 2, never on the card
    SetTime("2026-12-01T10:00");
    Emission(7);
    Download(7, "row=C\n", outcome::kActivated);             // revision 3
    Emission(7);                                             // at the same moment: already revision 3
    SetTime("2026-12-01T11:00");
    Emission(7);
    Emission(8);

    struct Case {
        const char* at;
        bool found;
        int revision;
        std::int64_t emissions;
        std::size_t uncertain;
    };
    // Revision 1 gets the three emissions at 09:00 and 10:00 that were recorded before download C,
    // even though one of them shares C's time. Revision 3 gets the emission recorded after C and
    // the 11:00 one on wave 7. One uncertain entry appears at 09:30, after the failed download,
    // and none at 08:00.
    const Case cases[] = {
        {"2026-12-01T07:59", false, 0, 0, 0}, // before any download
        {"2026-12-01T08:00", true, 1, 3, 0},  // the exact time of the download
        {"2026-12-01T09:30", true, 1, 3, 1},  // after a failed download: still revision 1
        {"2026-12-01T10:00", true, 3, 2, 0},
        {"2026-12-02T00:00", true, 3, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        TraceResult t = TraceSlot(record.Db(), 7, At(c.at));
        ASSERT_EQ(t.found, c.found);
        if (!c.found)
            continue;
        EXPECT_EQ(t.download.revision, c.revision);
        EXPECT_EQ(t.emissions, c.emissions);
        EXPECT_EQ(t.uncertain.size(), c.uncertain);
        EXPECT_EQ(t.download.user, "管理员");
    }
    // Of revision 1's three emissions, only the second at 09:00 was not sampled.
    EXPECT_EQ(TraceSlot(record.Db(), 7, At("2026-12-01T08:00")).countedOnly, 1);
    EXPECT_FALSE(TraceSlot(record.Db(), 8, At("2026-12-02T00:00")).found); // never downloaded
    // A minute that holds a download says so.
    EXPECT_EQ(TraceSlot(record.Db(), 7, At("2026-12-01T09:59"), 120'000).sameUnit.size(), 1u);
}

TEST_F(Query, CheckPassesASoundFileAndFailsADamagedOne)
{
    Emission(1);
    std::vector<std::string> report;
    // The record is checked while still open. Close follows, so its file can be read whole for the
    // torn copy below.
    EXPECT_EQ(CheckRecordFile(record.File(), report), 0);
    record.Close();
    const fs::path bad = dir / "bad.db";
    // 8192 bytes of a single letter, with no valid content in them.
    testsupport::WriteAll(bad, std::string(8192, 'q'));
    report.clear();
    EXPECT_NE(CheckRecordFile(bad, report), 0);
    report.clear();
    EXPECT_NE(CheckRecordFile(dir / "missing.db", report), 0);
    // A page whose header is torn.
    std::string bytes = testsupport::ReadAll(record.File());
    // In a copy, twelve bytes from offset 4096 are overwritten. The copy is only checked when the
    // file is over 6000 bytes, so a smaller record skips this part without failing.
    if (bytes.size() > 6000) {
        for (std::size_t i = 4096; i < 4108; ++i)
            bytes[i] = '\x5a';
        testsupport::WriteAll(bad, bytes);
        report.clear();
        EXPECT_NE(CheckRecordFile(bad, report), 0);
    }
}

} // namespace
