/*
 * Turns record events' kinds, emission sources and local times into text and back, and prints one
 * event as a JSON object, a CSV row or a padded table line. Times are local milliseconds counted
 * as if local time were UTC. LocalMs and FromLocalMs convert them through day counts from
 * 1970-01-01, and IsoTime and ParseIsoTime print and read them. All three printers take the
 * outcome from OutcomeText, so an emission shows "sampled" or "counted". No state is shared; only
 * UtcOffsetMinutes depends on the machine's time zone.
 */
#include "recordevent.h"

#include "numtext.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace lumetra {

namespace {

// Indexed by the kind's number minus one, so the order must follow RecordKind: "save" at 0 for
// Save = 1. KindName and ParseKind both rely on this.
constexpr std::array<std::string_view, kRecordKindCount> kKindNames = {"save", "download", "emission", "login",
                                                                       "settings"};

constexpr std::int64_t kDayMs = 86'400'000;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d)
{
    // Years are counted from March so that a leap day falls at a year's end; January and February
    // belong to the year before. Tracing 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe
    // = 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    // Floor division for negative years: y = -1 gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year: 1 March gives 0, 1 January gives 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. Tracing z = 0: doe = 135080, yoe = 369, doy = 306, mp = 10, so d = 1,
// m = 1 and y = 369 + 1600 + 1 = 1970.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d)
{
    z += 719468;
    // Floor division, for days before 0000-03-01.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The correction terms remove the leap days, so dividing by 365 gives a yoe from 0 to 399,
    // even on an era's last day.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // mp 10 and 11 are January and February, which belong to the next civil year.
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

int DaysInMonth(int y, int m)
{
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 has 29 February, 1900 does not.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0))
        return 29;
    // m must be 1 to 12; ParseIsoTime checks the month before calling.
    return kDays[static_cast<std::size_t>(m - 1)];
}

// Exactly `n` digits at `pos`.
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& value)
{
    if (pos + n > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Unknown values: an empty cell in CSV (Number), null in JSON (JsonNumber, and JsonText for empty
// text).
std::string Number(const std::optional<double>& v, int decimals)
{
    return v ? FormatFixed(*v, decimals) : std::string();
}

std::string JsonNumber(const std::optional<double>& v, int decimals)
{
    return v ? FormatFixed(*v, decimals) : std::string("null");
}

std::string JsonText(const std::string& text)
{
    return text.empty() ? std::string("null") : JsonString(text);
}

// Longer text is never cut, so a long user name pushes the later columns to the right.
std::string Pad(std::string text, std::size_t width)
{
    // Width in characters, not bytes: UTF-8 continuation bytes take no column.
    std::size_t columns = 0;
    // Counts every byte that is not 10xxxxxx: "é" is two bytes but one column.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++columns;
    if (columns < width)
        text.append(width - columns, ' ');
    return text;
}

} // namespace

std::string_view KindName(RecordKind kind)
{
    // Any value outside 1 to kRecordKindCount, 0 included, prints as "unknown".
    const int i = static_cast<int>(kind) - 1;
    return i >= 0 && i < kRecordKindCount ? kKindNames[static_cast<std::size_t>(i)] : std::string_view("unknown");
}

std::optional<RecordKind> ParseKind(std::string_view name)
{
    for (int i = 0; i < kRecordKindCount; ++i)
        if (kKindNames[static_cast<std::size_t>(i)] == name)
            return static_cast<RecordKind>(i + 1);
    return std::nullopt;
}

std::string_view SourceName(EmissionSource source)
{
    switch (source) {
    case EmissionSource::Detection:
        return "detection";
    case EmissionSource::PowerMonitor:
        return "power-monitor";
    case EmissionSource::Cli:
        return "lumetra-cli";
    }
    // Reached only for a value cast from a number outside 1 to 3.
    return "unknown";
}

std::int64_t LocalMs(const LocalTime& t)
{
    // The fields are not range-checked here; the products are 64-bit so that large day counts do
    // not overflow.
    return DaysFromCivil(t.year, t.month, t.day) * kDayMs + t.hour * 3'600'000LL + t.minute * 60'000LL +
           t.second * 1000LL + t.millisecond;
}

LocalTime FromLocalMs(std::int64_t ms)
{
    // Integer division truncates toward zero, so before 1970 rest is negative. For ms = -1: days
    // 0, rest -1, adjusted to days -1 and rest 86399999, that is 1969-12-31T23:59:59.999.
    std::int64_t days = ms / kDayMs;
    std::int64_t rest = ms % kDayMs;
    if (rest < 0) {
        rest += kDayMs;
        --days;
    }
    LocalTime t;
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 3'600'000);
    t.minute = static_cast<int>(rest / 60'000 % 60);
    t.second = static_cast<int>(rest / 1000 % 60);
    t.millisecond = static_cast<int>(rest % 1000);
    return t;
}

std::string IsoTime(std::int64_t localMs)
{
    const LocalTime t = FromLocalMs(localMs);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    return text;
}

int UtcOffsetMinutes(const LocalTime& t)
{
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // -1 lets mktime choose whether daylight saving applies. mktime normalizes tm and fills
    // tm_gmtoff, a POSIX extension. A time it cannot represent gives offset 0.
    tm.tm_isdst = -1;
    if (::mktime(&tm) == static_cast<std::time_t>(-1))
        return 0;
    return static_cast<int>(tm.tm_gmtoff / 60);
}

bool ParseIsoTime(std::string_view text, std::int64_t& start, std::int64_t& length)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // The size check must come before text[4] and text[7] are read; Digits checks its own range.
    if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, mo) || text[7] != '-' ||
        !Digits(text, 8, 2, d))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo))
        return false;
    // unit is the span the text names: "2026-12-01T14:03" gives start at 14:03:00.000 and length
    // 60000.
    std::int64_t unit = kDayMs;
    if (text.size() > 10) {
        if ((text[10] != 'T' && text[10] != ' ') || text.size() < 16 || !Digits(text, 11, 2, h) || text[13] != ':' ||
            !Digits(text, 14, 2, mi))
            return false;
        unit = 60'000;
        if (text.size() > 16) {
            if (text[16] != ':' || !Digits(text, 17, 2, s))
                return false;
            unit = 1000;
            if (text.size() > 19) {
                // Milliseconds must be exactly three digits and end the text; a length from 20 to
                // 22 fails.
                if (text[19] != '.' || text.size() != 23 || !Digits(text, 20, 3, ms))
                    return false;
                unit = 1;
            }
        }
        // Absent fields stay 0, so a date alone passes. A leap second (60) is refused.
        if (h > 23 || mi > 59 || s > 59)
            return false;
    }
    LocalTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.millisecond = ms;
    start = LocalMs(t);
    length = unit;
    return true;
}

std::string OutcomeText(const RecordEvent& e)
{
    // An unset sampled counts as sampled, like EmissionRecord's default.
    if (e.kind == RecordKind::Emission)
        return std::string(e.sampled.value_or(true) ? outcome::kSampled : outcome::kCounted);
    return e.outcome;
}

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string EventJson(const RecordEvent& e)
{
    // The common members always come in this order; those of the kind follow "outcome".
    std::string j = "{\"seq\":" + FormatInt(e.seq);
    j += ",\"time\":" + JsonString(IsoTime(e.time));
    j += ",\"utc_offset_min\":" + FormatInt(e.utcOffset);
    j += ",\"kind\":" + JsonString(KindName(e.kind));
    j += ",\"station\":" + JsonString(e.station);
    j += ",\"user\":" + JsonString(e.user);
    // Only an absent wave is null; wave 0 prints as 0.
    j += ",\"wave\":" + (e.wave ? FormatInt(*e.wave) : std::string("null"));
    j += ",\"revision\":" + (e.revision ? FormatInt(*e.revision) : std::string("null"));
    j += ",\"revision_sha256\":" + JsonText(e.revisionSha256);
    j += ",\"outcome\":" + JsonString(OutcomeText(e));
    switch (e.kind) {
    case RecordKind::Download:
        j += ",\"record_sha256\":" + JsonText(e.recordSha256);
        j += ",\"card_version\":" + JsonText(e.cardVersion);
        j += ",\"stage\":" + JsonText(e.stage);
        break;
    case RecordKind::Emission:
        j += ",\"peak_w\":" + JsonNumber(e.peakW, 2);
        j += ",\"duration_ms\":" + JsonNumber(e.durationMs, 2);
        j += ",\"laser_peak_w\":" + JsonNumber(e.laserPeakW, 2);
        j += std::string(",\"sampled\":") + (e.sampled.value_or(true) ? "true" : "false");
        j += ",\"source\":" + (e.source ? JsonString(SourceName(*e.source)) : std::string("null"));
        break;
    case RecordKind::Settings:
        j += ",\"subject\":" + JsonString(e.subject);
        j += ",\"old\":" + JsonString(e.oldValue);
        j += ",\"new\":" + JsonString(e.newValue);
        break;
    case RecordKind::Save:
    case RecordKind::Login:
        break;
    }
    j += "}";
    return j;
}

std::string EventCsvHeader()
{
    // 18 columns, in the order EventCsvRow gives its values. There is no UTC offset, revision hash
    // or source column.
    return CLog::CsvRow({"seq", "time", "kind", "station", "user", "wave", "revision", "outcome", "peak_w",
                         "duration_ms", "laser_peak_w", "sampled", "record_sha256", "card_version", "stage",
                         "subject", "old", "new"});
}

std::string EventCsvRow(const RecordEvent& e)
{
    const bool emission = e.kind == RecordKind::Emission;
    // The sampled column is blank except for emissions; other fields of another kind are written
    // as they are, normally empty.
    return CLog::CsvRow({FormatInt(e.seq), IsoTime(e.time), std::string(KindName(e.kind)), e.station, e.user,
                         e.wave ? FormatInt(*e.wave) : "", e.revision ? FormatInt(*e.revision) : "", OutcomeText(e),
                         Number(e.peakW, 2), Number(e.durationMs, 2), Number(e.laserPeakW, 2),
                         emission ? (e.sampled.value_or(true) ? "1" : "0") : "", e.recordSha256, e.cardVersion,
                         e.stage, e.subject, e.oldValue, e.newValue});
}

std::string EventDetails(const RecordEvent& e)
{
    switch (e.kind) {
    case RecordKind::Download: {
        // Only the first 16 characters of the hash are shown.
        std::string d = "record " + (e.recordSha256.empty() ? std::string("not encoded") : e.recordSha256.substr(0, 16));
        if (!e.cardVersion.empty())
            d += ", card " + e.cardVersion;
        // The stage is shown only when a download did not end activated.
        if (!e.stage.empty() && e.outcome != outcome::kActivated)
            d += ", stopped at " + e.stage;
        return d;
    }
    case RecordKind::Emission: {
        std::string d = e.peakW ? "peak " + FormatFixed(*e.peakW, 2) + " W" : std::string("not sampled");
        d += e.durationMs ? ", " + FormatFixed(*e.durationMs, 2) + " ms" : std::string(", duration unknown");
        if (e.laserPeakW)
            d += ", laser " + FormatFixed(*e.laserPeakW, 2) + " W";
        return d;
    }
    case RecordKind::Settings:
        return e.subject + ": " + e.oldValue + " -> " + e.newValue;
    case RecordKind::Save:
    case RecordKind::Login:
        break;
    }
    return {};
}

std::string EventTableHeader()
{
    // These widths must match EventTableLine's so that the columns line up.
    return Pad("seq", 8) + Pad("time", 25) + Pad("kind", 10) + Pad("user", 20) + Pad("wave", 6) + Pad("rev", 5) +
           Pad("outcome", 15) + "details";
}

std::string EventTableLine(const RecordEvent& e)
{
    return Pad(FormatInt(e.seq), 8) + Pad(IsoTime(e.time), 25) + Pad(std::string(KindName(e.kind)), 10) +
           Pad(e.user, 20) + Pad(e.wave ? FormatInt(*e.wave) : "-", 6) +
           Pad(e.revision ? FormatInt(*e.revision) : "-", 5) + Pad(OutcomeText(e), 15) + EventDetails(e);
}

} // namespace lumetra
