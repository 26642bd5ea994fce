/*
 * Reads events, revisions and names from the record database through SQL assembled at run time.
 * RecordReader::Where turns a RecordFilter into a WHERE clause plus a list of bind closures,
 * numbered in the order they are pushed. Count, After, Before, AtOffset and FromEnd add paging
 * terms and pass the SQL and binds to Run, which maps each kSelect row to a RecordEvent and
 * resolves station and user ids through a cached name table. RecordPager sits on a reader and
 * caches pages by row number. ExportEventsCsv and TraceSlot walk events through the reader, and
 * CheckRecordFile opens a file read-only to report its version, integrity and table sizes.
 */
#include "recordquery.h"

#include "numtext.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <stdlib.h>
#include <unistd.h>

namespace lumetra {

namespace {

using Binds = std::vector<std::function<void(sql::Statement&, int)>>;

constexpr const char* kSelect =
    "SELECT e.seq, e.time, e.utc_offset, e.kind, e.station_id, e.user_id, e.wave, r.number, r.sha256, e.outcome, "
    "e.peak_w, e.duration_cms, e.laser_peak_w, e.sampled, e.source, e.record_sha256, e.card_version, e.stage, "
    "e.subject, e.old_value, e.new_value FROM events e LEFT JOIN revisions r ON r.id = e.revision_id";

// The closure at index i binds placeholder ?(i+1), which matches the numbers Where writes from
// binds.size() right after each push.
void BindAll(sql::Statement& s, const Binds& binds)
{
    for (std::size_t i = 0; i < binds.size(); ++i)
        binds[i](s, static_cast<int>(i) + 1);
}

// The lambda captures v by value, so the closure still holds its own copy when the statement is
// bound later, after the filter may be gone.
template <typename T>
std::function<void(sql::Statement&, int)> Value(T v)
{
    return [v](sql::Statement& s, int i) { s.Bind(i, v); };
}

} // namespace

// Returns a reference into names_; std::map references survive later inserts, so a reload does not
// invalidate names returned earlier. An id missing from the table is stored as an empty string by
// operator[] and is not looked up again.
const std::string& RecordReader::NameText(std::int64_t id)
{
    auto it = names_.find(id);
    if (it != names_.end())
        return it->second;
    // Names are few: read them all once a new one turns up.
    sql::Statement s(db_, "SELECT id, text FROM names");
    while (s.Ok() && s.Step() == SQLITE_ROW)
        names_[s.Int(0)] = s.Text(1);
    return names_[id];
}

// Each condition pushes its bind before its text is built, so binds.size() is that bind's number.
// For example, with since and kind set the result is " WHERE e.time >= ?1 AND e.kind = ?2".
// Callers may push more binds afterwards and number them the same way.
std::string RecordReader::Where(const RecordFilter& f, Binds& binds)
{
    std::string where;
    auto add = [&](const std::string& condition) { where += (where.empty() ? " WHERE " : " AND ") + condition; };
    if (f.since) {
        binds.push_back(Value(*f.since));
        add("e.time >= ?" + std::to_string(binds.size()));
    }
    if (f.until) {
        binds.push_back(Value(*f.until));
        add("e.time < ?" + std::to_string(binds.size()));
    }
    if (f.kind) {
        binds.push_back(Value(static_cast<int>(*f.kind)));
        add("e.kind = ?" + std::to_string(binds.size()));
    }
    if (f.wave) {
        binds.push_back(Value(*f.wave));
        add("e.wave = ?" + std::to_string(binds.size()));
    }
    if (f.user) {
        binds.push_back(Value(*f.user));
        // The user is matched by name text through a subquery; an unknown name makes the subquery
        // NULL, so no event matches.
        add("e.user_id = (SELECT id FROM names WHERE text = ?" + std::to_string(binds.size()) + ")");
    }
    return where;
}

// A statement that fails to prepare gives an empty vector, which callers cannot tell apart from no
// matching rows.
std::vector<RecordEvent> RecordReader::Run(const std::string& sqlText, const Binds& binds)
{
    std::vector<RecordEvent> events;
    sql::Statement s(db_, sqlText);
    if (!s.Ok())
        return events;
    BindAll(s, binds);
    while (s.Step() == SQLITE_ROW) {
        RecordEvent e;
        e.seq = s.Int(0);
        e.time = s.Int(1);
        e.utcOffset = static_cast<int>(s.Int(2));
        e.kind = static_cast<RecordKind>(s.Int(3));
        e.station = NameText(s.Int(4));
        e.user = NameText(s.Int(5));
        // Nullable columns that come back NULL leave the RecordEvent field at its default.
        if (!s.IsNull(6))
            e.wave = static_cast<int>(s.Int(6));
        if (!s.IsNull(7))
            e.revision = static_cast<int>(s.Int(7));
        e.revisionSha256 = s.Text(8);
        e.outcome = s.Text(9);
        e.peakW = s.OptReal(10);
        // The column holds the value in hundredths: 1234 becomes 12.34.
        if (!s.IsNull(11))
            e.durationMs = static_cast<double>(s.Int(11)) / 100.0;
        e.laserPeakW = s.OptReal(12);
        if (!s.IsNull(13))
            e.sampled = s.Int(13) != 0;
        if (!s.IsNull(14))
            e.source = static_cast<EmissionSource>(s.Int(14));
        e.recordSha256 = s.Text(15);
        e.cardVersion = s.Text(16);
        e.stage = s.Text(17);
        e.subject = s.Text(18);
        e.oldValue = s.Text(19);
        e.newValue = s.Text(20);
        events.push_back(std::move(e));
    }
    return events;
}

// Also gives 0 when the statement cannot be prepared or stepped.
std::int64_t RecordReader::Count(const RecordFilter& filter)
{
    Binds binds;
    const std::string where = Where(filter, binds);
    sql::Statement s(db_, "SELECT COUNT(*) FROM events e" + where);
    if (!s.Ok())
        return 0;
    BindAll(s, binds);
    return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

// Keyset paging: the row-value comparison takes only events strictly after the key in (time, seq)
// order. With only since set, binds grows to 3 and the term reads "(e.time, e.seq) > (?2, ?3)".
// The limit is written into the SQL text, not bound.
std::vector<RecordEvent> RecordReader::After(const RecordFilter& filter, const std::optional<RecordKey>& after,
                                             int limit)
{
    Binds binds;
    std::string where = Where(filter, binds);
    if (after) {
        binds.push_back(Value(after->time));
        binds.push_back(Value(after->seq));
        where += (where.empty() ? " WHERE " : " AND ") + std::string("(e.time, e.seq) > (?") +
                 std::to_string(binds.size() - 1) + ", ?" + std::to_string(binds.size()) + ")";
    }
    return Run(std::string(kSelect) + where + " ORDER BY e.time, e.seq LIMIT " + std::to_string(limit), binds);
}

// Reads descending so the LIMIT keeps the `limit` events nearest the key, then reverses them into
// ascending order.
std::vector<RecordEvent> RecordReader::Before(const RecordFilter& filter, const std::optional<RecordKey>& before,
                                              int limit)
{
    Binds binds;
    std::string where = Where(filter, binds);
    if (before) {
        binds.push_back(Value(before->time));
        binds.push_back(Value(before->seq));
        where += (where.empty() ? " WHERE " : " AND ") + std::string("(e.time, e.seq) < (?") +
                 std::to_string(binds.size() - 1) + ", ?" + std::to_string(binds.size()) + ")";
    }
    std::vector<RecordEvent> events =
        Run(std::string(kSelect) + where + " ORDER BY e.time DESC, e.seq DESC LIMIT " + std::to_string(limit), binds);
    std::reverse(events.begin(), events.end());
    return events;
}

// SQLite still steps over the skipped rows, so the cost grows with the offset; RecordPager chooses
// between this and FromEnd by which end is nearer.
std::vector<RecordEvent> RecordReader::AtOffset(const RecordFilter& filter, std::int64_t offset, int limit)
{
    Binds binds;
    const std::string where = Where(filter, binds);
    return Run(std::string(kSelect) + where + " ORDER BY e.time, e.seq LIMIT " + std::to_string(limit) + " OFFSET " +
                   std::to_string(offset),
               binds);
}

// For example, with 10 events (0 … 9), fromEnd 2 and limit 3: descending order skips 9 and 8,
// takes 7, 6, 5, and the reverse returns 5, 6, 7.
std::vector<RecordEvent> RecordReader::FromEnd(const RecordFilter& filter, std::int64_t fromEnd, int limit)
{
    Binds binds;
    const std::string where = Where(filter, binds);
    std::vector<RecordEvent> events =
        Run(std::string(kSelect) + where + " ORDER BY e.time DESC, e.seq DESC LIMIT " + std::to_string(limit) +
                " OFFSET " + std::to_string(fromEnd),
            binds);
    std::reverse(events.begin(), events.end());
    return events;
}

// The count includes the event for which each returned false. A page shorter than kPage ends the
// loop. A full last page costs one more query that comes back empty.
std::int64_t RecordReader::ForEach(const RecordFilter& filter, const std::function<bool(const RecordEvent&)>& each)
{
    // In pages, so a large record never sits in memory at once.
    constexpr int kPage = 2000;
    std::optional<RecordKey> key;
    std::int64_t passed = 0;
    for (;;) {
        const std::vector<RecordEvent> page = After(filter, key, kPage);
        for (const RecordEvent& e : page) {
            ++passed;
            if (!each(e))
                return passed;
        }
        if (page.size() < static_cast<std::size_t>(kPage))
            return passed;
        // The key is the last event handed out, so After resumes strictly after it and nothing is
        // seen twice.
        key = RecordKey{page.back().time, page.back().seq};
    }
}

// Ignores every filter and orders by seq alone, not by time.
std::vector<RecordEvent> RecordReader::AfterSeq(std::int64_t after, int limit)
{
    Binds binds;
    binds.push_back([after](sql::Statement& s, int i) { s.Bind(i, after); });
    return Run(std::string(kSelect) + " WHERE e.seq > ?1 ORDER BY e.seq LIMIT " + std::to_string(limit), binds);
}

// COALESCE turns MAX over an empty table (NULL) into 0; a failed query also gives 0.
std::int64_t RecordReader::LastSeq()
{
    sql::Statement s(db_, "SELECT COALESCE(MAX(seq), 0) FROM events");
    return s.Ok() && s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

std::vector<RevisionInfo> RecordReader::Revisions(int wave)
{
    std::vector<RevisionInfo> list;
    sql::Statement s(db_, "SELECT id, number, sha256, time FROM revisions WHERE wave = ?1 ORDER BY number");
    if (!s.Ok())
        return list;
    s.Bind(1, wave);
    while (s.Step() == SQLITE_ROW) {
        RevisionInfo r;
        r.id = s.Int(0);
        r.wave = wave;
        r.number = static_cast<int>(s.Int(1));
        r.sha256 = s.Text(2);
        r.time = s.Int(3);
        list.push_back(std::move(r));
    }
    return list;
}

// Unlike Revisions, this read includes the content. It gives nullopt both when no row matches and
// when preparing fails.
std::optional<RevisionInfo> RecordReader::Revision(int wave, int number)
{
    sql::Statement s(db_, "SELECT id, sha256, time, content FROM revisions WHERE wave = ?1 AND number = ?2");
    if (!s.Ok() || s.Bind(1, wave).Bind(2, number).Step() != SQLITE_ROW)
        return std::nullopt;
    RevisionInfo r;
    r.id = s.Int(0);
    r.wave = wave;
    r.number = number;
    r.sha256 = s.Text(1);
    r.time = s.Int(2);
    r.content = s.Text(3);
    return r;
}

// Lists only names used as some event's user_id; names used only as stations are left out.
std::vector<std::string> RecordReader::Users()
{
    std::vector<std::string> users;
    sql::Statement s(db_, "SELECT text FROM names WHERE id IN (SELECT DISTINCT user_id FROM events) ORDER BY text");
    while (s.Ok() && s.Step() == SQLITE_ROW)
        users.push_back(s.Text(0));
    return users;
}

// Only since and until are taken from range; wave and kind are forced. Because they are set, Where
// always returns a WHERE clause, so the appended " AND …" stays valid. Rows with NULL peak_w are
// dropped after the LIMIT, so fewer than `limit` points can come back.
std::vector<RecordReader::PeakPoint> RecordReader::Peaks(int wave, const RecordFilter& range, int limit)
{
    RecordFilter f;
    f.since = range.since;
    f.until = range.until;
    f.wave = wave;
    f.kind = RecordKind::Emission;
    Binds binds;
    const std::string where = Where(f, binds);
    std::vector<PeakPoint> points;
    sql::Statement s(db_, "SELECT e.time, e.peak_w, e.laser_peak_w FROM events e" + where +
                              " AND e.sampled = 1 ORDER BY e.time DESC, e.seq DESC LIMIT " + std::to_string(limit));
    if (!s.Ok())
        return points;
    BindAll(s, binds);
    while (s.Step() == SQLITE_ROW) {
        if (s.IsNull(1))
            continue;
        points.push_back({s.Int(0), s.Real(1), s.OptReal(2)});
    }
    // Turns the newest-first query order into oldest first.
    std::reverse(points.begin(), points.end());
    return points;
}

// Same shape as Peaks, but it selects unsampled emissions and returns only their times.
std::vector<std::int64_t> RecordReader::CountedOnly(int wave, const RecordFilter& range, int limit)
{
    RecordFilter f;
    f.since = range.since;
    f.until = range.until;
    f.wave = wave;
    f.kind = RecordKind::Emission;
    Binds binds;
    const std::string where = Where(f, binds);
    std::vector<std::int64_t> times;
    sql::Statement s(db_, "SELECT e.time FROM events e" + where + " AND e.sampled = 0 ORDER BY e.time DESC, e.seq DESC LIMIT " +
                              std::to_string(limit));
    if (!s.Ok())
        return times;
    BindAll(s, binds);
    while (s.Step() == SQLITE_ROW)
        times.push_back(s.Int(0));
    std::reverse(times.begin(), times.end());
    return times;
}

RecordPager::RecordPager(sql::Database& db, int pageSize, std::size_t maxPages)
    : reader_(db), pageSize_(pageSize), maxPages_(maxPages)
{
}

// Resets pagesRead_ so the counter covers reads under this filter only.
void RecordPager::SetFilter(const RecordFilter& filter)
{
    filter_ = filter;
    pagesRead_ = 0;
    Refresh();
}

// Cached pages may no longer match the new count, so all of them are dropped with it.
void RecordPager::Refresh()
{
    pages_.clear();
    recent_.clear();
    size_ = reader_.Count(filter_);
}

// For example, with pageSize 256, row 600 is index 88 of page 2. The returned pointer points into
// the page cache and lasts only until that page is evicted or Refresh runs. The index check covers
// a page that came back shorter than the count promised.
const RecordEvent* RecordPager::At(std::int64_t row)
{
    if (row < 0 || row >= size_)
        return nullptr;
    const std::vector<RecordEvent>& page = Page(row / pageSize_);
    const auto index = static_cast<std::size_t>(row % pageSize_);
    return index < page.size() ? &page[index] : nullptr;
}

// A cached page is returned as is and does not move in recent_. On a miss, the last page is
// shorter: with size 600, page 2 starts at 512 and holds 88. A neighbour already in the cache
// gives a key to read from, which avoids an OFFSET scan.
const std::vector<RecordEvent>& RecordPager::Page(std::int64_t page)
{
    if (auto it = pages_.find(page); it != pages_.end())
        return it->second;
    const std::int64_t first = page * pageSize_;
    const int count = static_cast<int>(std::min<std::int64_t>(pageSize_, size_ - first));
    std::vector<RecordEvent> events;
    if (auto before = pages_.find(page - 1); before != pages_.end() && !before->second.empty()) {
        const RecordEvent& last = before->second.back();
        events = reader_.After(filter_, RecordKey{last.time, last.seq}, count);
    } else if (auto after = pages_.find(page + 1); after != pages_.end() && !after->second.empty()) {
        const RecordEvent& next = after->second.front();
        events = reader_.Before(filter_, RecordKey{next.time, next.seq}, count);
    } else if (first < size_ - first - count) {
        events = reader_.AtOffset(filter_, first, count);
    } else {
        events = reader_.FromEnd(filter_, size_ - first - count, count);
    }
    ++pagesRead_;
    recent_.push_back(page);
    // recent_ is in read order, so eviction drops the page read earliest, even if it was hit
    // since.
    if (recent_.size() > maxPages_) {
        pages_.erase(recent_.front());
        recent_.erase(recent_.begin());
    }
    return pages_[page] = std::move(events);
}

// Writes to a temp file beside the target, flushes and syncs it, closes it, then renames it over
// the target. Any failure removes the temp file and sets rows back to 0.
int ExportEventsCsv(sql::Database& db, const RecordFilter& filter, const std::filesystem::path& file,
                    std::int64_t& rows, std::string& error)
{
    rows = 0;
    // Beside the target, so the rename is one step on one file system.
    std::string temp = (file.parent_path() / (".csv-export-XXXXXX")).string();
    // mkstemp overwrites the XXXXXX in temp's buffer, so temp then holds the real name used by
    // unlink and rename.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return 1;
    }
    std::FILE* out = ::fdopen(fd, "w");
    if (out == nullptr) {
        error = std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return 1;
    }
    // Once a write fails, ok stays false, later fputs calls are skipped, and the callback returns
    // false so ForEach stops.
    bool ok = std::fputs((EventCsvHeader() + "\r\n").c_str(), out) >= 0;
    RecordReader reader(db);
    reader.ForEach(filter, [&](const RecordEvent& e) {
        ok = ok && std::fputs((EventCsvRow(e) + "\r\n").c_str(), out) >= 0;
        if (ok)
            ++rows;
        return ok;
    });
    // fsync before rename puts the new data on disk before it replaces the old file.
    ok = ok && std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
    // Kept before fclose, which can overwrite errno.
    const int savedErrno = errno;
    ok = std::fclose(out) == 0 && ok;
    if (ok && ::rename(temp.c_str(), file.c_str()) == 0)
        return 0;
    // If every write succeeded, the failure was the rename and errno comes from it; otherwise the
    // saved errno is used, or EIO when none was set.
    error = std::strerror(ok ? errno : (savedErrno != 0 ? savedErrno : EIO));
    ::unlink(temp.c_str());
    rows = 0;
    return 1;
}

// First walks backwards from `at` to the last activated download of the wave, collecting the
// downloads passed on the way. Then it walks forwards to the next activated one, lists other
// activated downloads in [at, at + span), and counts the emissions between the found download and
// the next.
TraceResult TraceSlot(sql::Database& db, int wave, std::int64_t at, std::int64_t span)
{
    TraceResult t;
    RecordReader reader(db);
    RecordFilter slot;
    slot.wave = wave;
    slot.kind = RecordKind::Download;
    // until is exclusive, so at + 1 keeps a download at exactly `at`.
    slot.until = at + 1;
    std::optional<RecordKey> key;
    for (;;) {
        // Before returns each page ascending, so it is scanned from the back to go newest first.
        std::vector<RecordEvent> page = reader.Before(slot, key, 64);
        if (page.empty())
            break;
        for (auto it = page.rbegin(); it != page.rend(); ++it) {
            if (it->outcome == outcome::kActivated) {
                t.found = true;
                t.download = *it;
                break;
            }
            // Inserting at the front keeps uncertain in time order while the walk goes backwards.
            t.uncertain.insert(t.uncertain.begin(), *it);
        }
        if (t.found)
            break;
        // The page's oldest event is the key for the next, earlier page.
        key = RecordKey{page.front().time, page.front().seq};
    }
    if (!t.found)
        return t;

    RecordFilter later;
    later.wave = wave;
    later.kind = RecordKind::Download;
    key = RecordKey{t.download.time, t.download.seq};
    for (;;) {
        std::vector<RecordEvent> page = reader.After(later, key, 64);
        if (page.empty())
            break;
        for (const RecordEvent& e : page) {
            if (e.outcome == outcome::kActivated) {
                t.next = e;
                break;
            }
        }
        if (t.next)
            break;
        key = RecordKey{page.back().time, page.back().seq};
    }
    // Aggregate order is since, until, kind, wave, user. Only the first 64 downloads in the span
    // are examined.
    for (const RecordEvent& e : reader.After(RecordFilter{at, at + span, RecordKind::Download, wave, std::nullopt},
                                             std::nullopt, 64))
        if (e.outcome == outcome::kActivated && e.seq != t.download.seq)
            t.sameUnit.push_back(e);

    // SUM(e.sampled = 0) counts unsampled rows, because the comparison yields 1 or 0; COALESCE
    // covers SUM over no rows, which is NULL. With no next download, the count runs to the end of
    // the record.
    std::string count = "SELECT COUNT(*), COALESCE(SUM(e.sampled = 0), 0) FROM events e WHERE e.kind = 3 AND "
                        "e.wave = ?1 AND (e.time, e.seq) > (?2, ?3)";
    if (t.next)
        count += " AND (e.time, e.seq) < (?4, ?5)";
    sql::Statement s(db, count);
    if (s.Ok()) {
        s.Bind(1, wave).Bind(2, t.download.time).Bind(3, t.download.seq);
        if (t.next)
            s.Bind(4, t.next->time).Bind(5, t.next->seq);
        if (s.Step() == SQLITE_ROW) {
            t.emissions = s.Int(0);
            t.countedOnly = s.Int(1);
        }
    }
    return t;
}

// Returns 1 right away on findings that stop the check; a newer version, integrity lines and
// missing tables set fault but the check goes on.
int CheckRecordFile(const std::filesystem::path& file, std::vector<std::string>& report)
{
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        report.push_back(file.string() + ": no such file");
        return 1;
    }
    if (!std::filesystem::is_regular_file(file, ec)) {
        report.push_back(file.string() + ": not a file");
        return 1;
    }
    sql::Database db;
    if (db.Open(file.string(), SQLITE_OPEN_READONLY) != SQLITE_OK) {
        report.push_back(file.string() + ": cannot be opened: " + db.ErrorText());
        return 1;
    }
    // Waits up to 2000 ms on a locked database instead of failing at once.
    sqlite3_busy_timeout(db.Handle(), 2000);
    int fault = 0;
    sql::Statement version(db, "PRAGMA user_version");
    if (!version.Ok() || version.Step() != SQLITE_ROW) {
        report.push_back(file.string() + ": not an SQLite database (" + db.ErrorText() + ")");
        return 1;
    }
    const std::int64_t v = version.Int(0);
    version = sql::Statement();
    // Still checks integrity and tables, so the report covers them too.
    if (v > kRecordSchemaVersion) {
        report.push_back("record version " + std::to_string(v) + ": newer than this program's " +
                         std::to_string(kRecordSchemaVersion));
        fault = 1;
    } else if (v < 1) {
        report.push_back("record version 0: not a production record");
        return 1;
    } else {
        report.push_back("record version " + std::to_string(v) +
                         (v < kRecordSchemaVersion ? " (brought up to date when Lumetra next opens it)" : ""));
    }
    sql::Statement integrity(db, "PRAGMA integrity_check");
    if (!integrity.Ok()) {
        report.push_back("integrity check failed: " + db.ErrorText());
        return 1;
    }
    int r;
    bool ok = false;
    // integrity_check yields a single "ok" row, or one row per problem found.
    while ((r = integrity.Step()) == SQLITE_ROW) {
        const std::string line = integrity.Text(0);
        if (line == "ok") {
            ok = true;
        } else {
            report.push_back("integrity: " + line);
            fault = 1;
        }
    }
    // Stepping ended with something other than SQLITE_DONE, so the rows read may be incomplete.
    if (r != SQLITE_DONE) {
        report.push_back("integrity check failed: " + db.ErrorText());
        return 1;
    }
    if (ok)
        report.push_back("integrity: ok");
    // A table is reported missing when its count cannot be prepared or stepped.
    for (const char* table : {"names", "revisions", "events"}) {
        sql::Statement s(db, std::string("SELECT COUNT(*) FROM ") + table);
        if (!s.Ok() || s.Step() != SQLITE_ROW) {
            report.push_back(std::string("table ") + table + " missing");
            fault = 1;
        } else {
            report.push_back(std::string(table) + ": " + std::to_string(s.Int(0)) + " rows");
        }
    }
    return fault;
}

} // namespace lumetra
