/*
 * Builds and writes rows of the modification log. Changes are kept as the text the files write, a
 * row is assembled from the date, the user, the description and one entry per change, and the row
 * goes to the open log or to a daily CSV file opened just for it. Values equal at six decimals
 * record nothing, and an empty change list gives an empty row that WriteChangeRecord skips.
 */
#include "changerecord.h"

#include "numtext.h"

#include <cstdio>

namespace lumetra {

namespace {

std::string TwoDigits(int v)
{
    char buf[16];
    // Only the last two digits are kept, so year 2024 gives "24" and month 3 gives "03".
    std::snprintf(buf, sizeof buf, "%02d", v % 100);
    return buf;
}

// The header passed with every row, whether it goes to the open log or to the one-off file.
const std::vector<std::string> kHeader = {"修订日期", "修订后的波形"};

} // namespace

std::string RevisionDateText(const LocalTime& now)
{
    return "修订日期=" + TwoDigits(now.year) + "年" + TwoDigits(now.month) + "月" + TwoDigits(now.day) + "日 " +
           TwoDigits(now.hour) + ":" + TwoDigits(now.minute) + ":" + TwoDigits(now.second);
}

std::vector<std::string> ChangeRecord(const LocalTime& now, std::string_view user, std::string_view what,
                                      const std::vector<ValueChange>& changes)
{
    if (changes.empty())
        return {};
    std::vector<std::string> record = {RevisionDateText(now), "用户=" + std::string(user), std::string(what)};
    for (const ValueChange& c : changes)
        record.push_back(c.name + ": " + c.before + " -> " + c.after);
    return record;
}

std::string RecordNumber(double value)
{
    return FormatFixed(value, 6);
}

void AddChange(std::vector<ValueChange>& changes, std::string name, double before, double after)
{
    std::string b = RecordNumber(before);
    std::string a = RecordNumber(after);
    // The values are compared as written, not as doubles: 1.0000001 and 1.0000002 both give
    // 1.000000, so no change is recorded.
    if (b != a)
        changes.push_back({std::move(name), std::move(b), std::move(a)});
}

std::vector<ValueChange> PowerMapChanges(const PowerMapTable& before, const PowerMapTable& after)
{
    std::vector<ValueChange> changes;
    if (before.enabled != after.enabled)
        changes.push_back({"bWavePowerCurEnable", before.enabled ? "TRUE" : "FALSE", after.enabled ? "TRUE" : "FALSE"});
    // The loop runs over before's size and indexes `after` the same way, so both of after's arrays
    // must be at least that long. Index 3 gives dWavePowerCur1_3 and dWavePowerCur2_3.
    for (size_t i = 0; i < before.set.size(); ++i) {
        AddChange(changes, "dWavePowerCur1_" + FormatInt(static_cast<long long>(i)), before.set[i], after.set[i]);
        AddChange(changes, "dWavePowerCur2_" + FormatInt(static_cast<long long>(i)), before.measured[i],
                  after.measured[i]);
    }
    return changes;
}

void WriteChangeRecord(CLog& log, const LocalClock& clock, const std::vector<std::string>& record)
{
    if (record.empty())
        return;
    if (log.IsOpen()) {
        log.WriteCsvRowWithHeader(record, kHeader);
        return;
    }
    // With no open log, a temporary log on the same clock opens today's file for this row and
    // closes it again.
    CLog once(clock);
    once.OpenDailyCsv("WaveModifylog");
    once.WriteCsvRowWithHeader(record, kHeader);
    once.Close();
}

} // namespace lumetra
