// Reading the production record: events by filter (counted, in pages, or
// all of them in order), a waveform's revisions, the peaks of its
// emissions, which revision was on a slot at a time, and the file's check.
// Events are ordered by time, then by sequence number.
#pragma once

#include "productionrecord.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumetra {

struct RecordFilter {
    std::optional<std::int64_t> since; // local ms, inclusive
    std::optional<std::int64_t> until; // local ms, exclusive
    std::optional<RecordKind> kind;
    std::optional<int> wave;
    std::optional<std::string> user;
};

// A place in the order: events after (or before) it.
struct RecordKey {
    std::int64_t time = 0;
    std::int64_t seq = 0;
};

class RecordReader {
public:
    explicit RecordReader(sql::Database& db) : db_(db) {}

    std::int64_t Count(const RecordFilter& filter);
    // At most `limit` events after `after` (from the first without it), in order.
    std::vector<RecordEvent> After(const RecordFilter& filter, const std::optional<RecordKey>& after, int limit);
    // At most `limit` events before `before` (from the last without it), in order.
    std::vector<RecordEvent> Before(const RecordFilter& filter, const std::optional<RecordKey>& before, int limit);
    // Events `offset` … `offset + limit − 1` in order.
    std::vector<RecordEvent> AtOffset(const RecordFilter& filter, std::int64_t offset, int limit);
    // The `limit` events that end `fromEnd` events before the last, in order.
    std::vector<RecordEvent> FromEnd(const RecordFilter& filter, std::int64_t fromEnd, int limit);
    // Every matching event in order; stops when `each` returns false. The
    // number of events passed.
    std::int64_t ForEach(const RecordFilter& filter, const std::function<bool(const RecordEvent&)>& each);
    // At most `limit` events with a sequence number above `after`, in
    // sequence order (the order a station sends them).
    std::vector<RecordEvent> AfterSeq(std::int64_t after, int limit);
    // The newest sequence number, 0 for an empty record.
    std::int64_t LastSeq();

    // Revisions of a waveform, oldest first (without their content).
    std::vector<RevisionInfo> Revisions(int wave);
    std::optional<RevisionInfo> Revision(int wave, int number);
    // Users that appear in the record, in name order.
    std::vector<std::string> Users();

    // Sampled emissions of a waveform in the time range, at most `limit` of
    // the newest, oldest first.
    struct PeakPoint {
        std::int64_t time = 0;
        double peakW = 0;
        std::optional<double> laserPeakW;
    };
    std::vector<PeakPoint> Peaks(int wave, const RecordFilter& range, int limit);
    // Emissions of the waveform in the range that were counted, not sampled.
    std::vector<std::int64_t> CountedOnly(int wave, const RecordFilter& range, int limit);

private:
    std::string Where(const RecordFilter& filter, std::vector<std::function<void(sql::Statement&, int)>>& binds);
    std::vector<RecordEvent> Run(const std::string& sql,
                                 const std::vector<std::function<void(sql::Statement&, int)>>& binds);
    const std::string& NameText(std::int64_t id);

    sql::Database& db_;
    std::map<std::int64_t, std::string> names_;
};

// A window onto the filtered events by row number, for a table that shows
// a few rows of a large record: pages are read when a row of them is asked
// for (next to a page already read by key, elsewhere by offset from the
// nearer end), and only the most recent pages are kept.
class RecordPager {
public:
    explicit RecordPager(sql::Database& db, int pageSize = 256, std::size_t maxPages = 32);
    void SetFilter(const RecordFilter& filter);
    const RecordFilter& Filter() const { return filter_; }
    // Counts again and forgets the pages (new events, or none).
    void Refresh();
    std::int64_t Size() const { return size_; }
    // Row `row` in order, or nullptr outside 0 … Size() − 1.
    const RecordEvent* At(std::int64_t row);
    // Pages read since the filter was set (for the benchmark and the tests).
    int PagesRead() const { return pagesRead_; }

private:
    const std::vector<RecordEvent>& Page(std::int64_t page);

    RecordReader reader_;
    RecordFilter filter_;
    int pageSize_;
    std::size_t maxPages_;
    std::int64_t size_ = 0;
    std::map<std::int64_t, std::vector<RecordEvent>> pages_;
    std::vector<std::int64_t> recent_;
    int pagesRead_ = 0;
};

// The filtered events as CSV (the header, then one row each) into `file`,
// replaced in one step. 0 on success, with the rows written; otherwise
// `error` says why and the file is as it was.
int ExportEventsCsv(sql::Database& db, const RecordFilter& filter, const std::filesystem::path& file,
                    std::int64_t& rows, std::string& error);

// Which revision slot `wave` of the card held at `at` by this station's
// downloads, and what followed.
struct TraceResult {
    bool found = false;
    RecordEvent download;              // the last activated download at or before the time
    std::int64_t emissions = 0;        // recorded with it until the next activated download
    std::int64_t countedOnly = 0;      // of those, not sampled
    std::optional<RecordEvent> next;   // the next activated download
    std::vector<RecordEvent> uncertain; // later downloads up to the time that did not end activated
    std::vector<RecordEvent> sameUnit; // other activated downloads within the span the time names
};
TraceResult TraceSlot(sql::Database& db, int wave, std::int64_t at, std::int64_t span = 1);

// The file's check: SQLite's integrity check, the record version and the
// tables. 0 when sound; the findings are lines of `report`.
int CheckRecordFile(const std::filesystem::path& file, std::vector<std::string>& report);

} // namespace lumetra
