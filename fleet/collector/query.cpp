/*
 * Answers the query command: RunQuery checks the question and its options, builds one
 * parameterised SQL statement with its column kinds in a Query, runs it once on a RecordStore
 * connection, and Print renders the rows as an aligned table, CSV, or one JSON object per line.
 * Times go to PostgreSQL as UTC text and come back as epoch milliseconds, shown as local time with
 * its offset.
 */
#include "query.h"

#include "fleetmessage.h"
#include "recordstore.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>

namespace fleet {

namespace {

// Column kinds: text, number, boolean, time (milliseconds, shown local).
enum class Col { Text, Number, Bool, Time };

// name is both the header and the JSON key; kind picks how a value is shown.
struct Column {
    const char* name;
    Col kind;
};

// params are $1, $2 … in order; an empty optional is sent as SQL NULL, which the WHERE clauses
// read as no filter.
struct Query {
    std::vector<Column> columns;
    std::string sql;
    std::vector<std::optional<std::string>> params;
};

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Quotes only text holding a comma, quote, CR or LF, doubling inner quotes: a"b becomes "a""b".
std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// NULL shows as empty, a time as local time from its milliseconds, a boolean "t" as yes and
// anything else as no.
std::string Shown(const Column& column, PGresult* r, int row, int col)
{
    if (PQgetisnull(r, row, col))
        return "";
    std::string value = PQgetvalue(r, row, col);
    if (column.kind == Col::Time)
        return FormatLocalTime(std::strtoll(value.c_str(), nullptr, 10));
    if (column.kind == Col::Bool)
        return value == "t" ? "yes" : "no";
    return value;
}

void Print(const Query& q, PGresult* r, const std::string& format)
{
    int rows = PQntuples(r);
    int cols = static_cast<int>(q.columns.size());
    // Key order follows the columns because ordered_json keeps insertion order; numbers stay JSON
    // numbers, so 12.5 from round() is not quoted.
    if (format == "json") {
        for (int i = 0; i < rows; ++i) {
            nlohmann::ordered_json line = nlohmann::ordered_json::object();
            for (int c = 0; c < cols; ++c) {
                const Column& column = q.columns[static_cast<std::size_t>(c)];
                if (PQgetisnull(r, i, c)) {
                    line[column.name] = nullptr;
                    continue;
                }
                std::string value = PQgetvalue(r, i, c);
                if (column.kind == Col::Number)
                    line[column.name] = nlohmann::ordered_json::parse(value, nullptr, false);
                else if (column.kind == Col::Bool)
                    line[column.name] = value == "t";
                else if (column.kind == Col::Time)
                    line[column.name] = FormatLocalTime(std::strtoll(value.c_str(), nullptr, 10));
                else
                    line[column.name] = value;
            }
            // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
            std::cout << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
        }
        return;
    }
    if (format == "csv") {
        for (int c = 0; c < cols; ++c)
            std::cout << (c ? "," : "") << q.columns[static_cast<std::size_t>(c)].name;
        std::cout << "\n";
        for (int i = 0; i < rows; ++i) {
            for (int c = 0; c < cols; ++c)
                std::cout << (c ? "," : "") << CsvField(Shown(q.columns[static_cast<std::size_t>(c)], r, i, c));
            std::cout << "\n";
        }
        return;
    }
    // One pass measures every cell against its header, then each column is padded to its widest
    // value plus two spaces; the last column is not padded. With width 7, "ab" is followed by 7
    // spaces.
    std::vector<std::vector<std::string>> cells(static_cast<std::size_t>(rows));
    std::vector<std::size_t> width(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c)
        width[static_cast<std::size_t>(c)] = std::string(q.columns[static_cast<std::size_t>(c)].name).size();
    for (int i = 0; i < rows; ++i)
        for (int c = 0; c < cols; ++c) {
            cells[static_cast<std::size_t>(i)].push_back(Shown(q.columns[static_cast<std::size_t>(c)], r, i, c));
            width[static_cast<std::size_t>(c)] =
                std::max(width[static_cast<std::size_t>(c)], cells[static_cast<std::size_t>(i)].back().size());
        }
    auto line = [&](auto cell) {
        std::string text;
        for (int c = 0; c < cols; ++c) {
            std::string v = cell(c);
            text += v;
            if (c + 1 < cols)
                text += std::string(width[static_cast<std::size_t>(c)] - v.size() + 2, ' ');
        }
        std::cout << text << "\n";
    };
    line([&](int c) { return std::string(q.columns[static_cast<std::size_t>(c)].name); });
    for (int i = 0; i < rows; ++i)
        line([&](int c) { return cells[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)]; });
    // The header still prints above "(none)".
    if (rows == 0)
        std::cout << "(none)\n";
}

// Accepts only --name value pairs from the known list; a repeated option keeps its last value.
class Options {
public:
    bool Parse(const std::vector<std::string>& args, std::size_t from, const std::vector<std::string>& known,
               std::string& error)
    {
        for (std::size_t i = from; i < args.size(); ++i) {
            const std::string& a = args[i];
            bool ok = false;
            for (const auto& k : known)
                ok = ok || a == "--" + k;
            if (!ok) {
                error = "unknown option " + a;
                return false;
            }
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            values_[a.substr(2)] = args[++i];
        }
        return true;
    }
    std::optional<std::string> Get(const std::string& name) const
    {
        auto it = values_.find(name);
        return it == values_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    std::map<std::string, std::string> values_;
};

// An absent option is accepted with out untouched; otherwise the whole text must be an integer
// within [low, high], rewritten by to_string, so "007" becomes "7" and "+5" fails.
bool Number(const std::optional<std::string>& text, long long low, long long high, std::optional<std::string>& out)
{
    if (!text)
        return true;
    long long v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size() || v < low || v > high)
        return false;
    out = std::to_string(v);
    return true;
}

// Turns a timestamp expression into whole epoch milliseconds; Epoch fills it only with fixed
// column expressions from this code.
constexpr const char* kEpoch = "(extract(epoch FROM %s) * 1000)::bigint";

std::string Epoch(const std::string& column)
{
    char text[128];
    std::snprintf(text, sizeof text, kEpoch, column.c_str());
    return text;
}

} // namespace

const char* QueryHelp()
{
    return "  query emissions [--since T] [--until T] [--station S] [--wave N]\n"
           "                       emissions per station and waveform (count, sampled, peak power)\n"
           "  query revisions [--since T] [--until T] [--station S] [--wave N] [--limit N]\n"
           "                       every emission with the revision behind it: the revision, the\n"
           "                       SHA-256 of the record bytes downloaded, who downloaded it and when\n"
           "  query silent --minutes N\n"
           "                       stations that have not reported for N minutes\n"
           "  query stations       every station heard from, with its last record\n"
           "  Each takes --format table|csv|json (table). T: now, -30m, -2h, -7d, 2026-12-01T14:03\n"
           "  (local time), or RFC 3339 with an offset; --since defaults to 24 hours before --until\n"
           "  (now).\n";
}

// Tries "now", then -N followed by one unit letter, then RFC 3339, then local time. "-30m" gives
// nowMs - 30 × 60000; N is limited to 100000.
bool ParseTimeOption(const std::string& text, std::int64_t nowMs, std::int64_t& ms)
{
    if (text == "now") {
        ms = nowMs;
        return true;
    }
    if (text.size() >= 3 && text[0] == '-') {
        long long n = 0;
        auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size() - 1, n);
        if (ec != std::errc() || end != text.data() + text.size() - 1 || n < 0 || n > 100000)
            return false;
        const std::map<char, std::int64_t> unit = {{'s', 1000}, {'m', 60000}, {'h', 3600000}, {'d', 86400000}};
        auto it = unit.find(text.back());
        if (it == unit.end())
            return false;
        ms = nowMs - n * it->second;
        return true;
    }
    if (ParseRfc3339(text, ms))
        return true;
    std::tm tm{};
    const char* end = nullptr;
    // The first format that consumes the whole text wins; tm_isdst -1 then lets mktime decide
    // daylight saving.
    for (const char* format : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
        tm = std::tm{};
        end = ::strptime(text.c_str(), format, &tm);
        if (end != nullptr && *end == '\0')
            break;
        end = nullptr;
    }
    if (end == nullptr)
        return false;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1))
        return false;
    ms = static_cast<std::int64_t>(t) * 1000;
    return true;
}

std::string FormatLocalTime(std::int64_t ms)
{
    // Floors negative values so millis stays in 0 … 999: ms = -1 gives t = -1 and millis = 999.
    std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    int millis = static_cast<int>(ms - static_cast<std::int64_t>(t) * 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // tm_gmtoff is seconds east of UTC: 19800 becomes 330 minutes, written +05:30.
    long offset = tm.tm_gmtoff / 60;
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%03d%c%02ld:%02ld", millis, offset < 0 ? '-' : '+', std::labs(offset) / 60,
                  std::labs(offset) % 60);
    return std::string(text) + tail;
}

// Exit status 1 for a bad question or option, 2 for a database error, 0 after printing.
int RunQuery(const DatabaseSettings& database, const std::vector<std::string>& args)
{
    if (args.empty()) {
        std::cerr << "lumetra-collector query: say what: emissions, revisions, silent or stations\n";
        return 1;
    }
    const std::string& what = args[0];
    Options opts;
    std::string error;
    std::vector<std::string> known = {"format"};
    if (what == "emissions" || what == "revisions") {
        known.insert(known.end(), {"since", "until", "station", "wave"});
        if (what == "revisions")
            known.push_back("limit");
    } else if (what == "silent") {
        known.push_back("minutes");
    } else if (what != "stations") {
        std::cerr << "lumetra-collector query: unknown question " << what
                  << " (emissions, revisions, silent or stations)\n";
        return 1;
    }
    if (!opts.Parse(args, 1, known, error)) {
        std::cerr << "lumetra-collector query " << what << ": " << error << "\n";
        return 1;
    }
    std::string format = opts.Get("format").value_or("table");
    if (format != "table" && format != "csv" && format != "json") {
        std::cerr << "lumetra-collector query: --format is table, csv or json\n";
        return 1;
    }

    Query q;
    if (what == "emissions" || what == "revisions") {
        // since is set from until before --since is read, so --until -2h alone gives a window from
        // 26 to 2 hours ago.
        std::int64_t now = NowMs(), until = now, since = 0;
        if (auto u = opts.Get("until"); u && !ParseTimeOption(*u, now, until)) {
            std::cerr << "lumetra-collector query: --until " << *u << " is not a time\n";
            return 1;
        }
        since = until - 86400000;
        if (auto s = opts.Get("since"); s && !ParseTimeOption(*s, now, since)) {
            std::cerr << "lumetra-collector query: --since " << *s << " is not a time\n";
            return 1;
        }
        std::optional<std::string> wave, limit;
        if (!Number(opts.Get("wave"), 0, kWaveCount - 1, wave)) {
            std::cerr << "lumetra-collector query: --wave is a waveform number 0 … 31\n";
            return 1;
        }
        if (!Number(opts.Get("limit"), 1, 100000000, limit)) {
            std::cerr << "lumetra-collector query: --limit is a number of rows\n";
            return 1;
        }
        // $1 is inclusive, $2 exclusive; $3 and $4 stay NULL when --station or --wave is absent.
        q.params = {FormatUtcTime(since), FormatUtcTime(until), opts.Get("station"), wave};
        const std::string where = " WHERE e.kind = 'emission' AND e.time >= $1::timestamptz AND e.time < $2::timestamptz"
                                  " AND ($3::text IS NULL OR e.station = $3) AND ($4::integer IS NULL OR e.wave = $4)";
        if (what == "emissions") {
            q.columns = {{"station", Col::Text}, {"wave", Col::Number},     {"emissions", Col::Number},
                         {"sampled", Col::Number}, {"peak_w_max", Col::Number}, {"peak_w_mean", Col::Number},
                         {"first", Col::Time},    {"last", Col::Time}};
            q.sql = "SELECT e.station, e.wave, count(*), count(*) FILTER (WHERE e.sampled), max(e.peak_w),"
                    " round(avg(e.peak_w)::numeric, 1), " +
                    Epoch("min(e.time)") + ", " + Epoch("max(e.time)") + " FROM fleet_record e" + where +
                    " GROUP BY e.station, e.wave ORDER BY e.station, e.wave";
        } else {
            q.columns = {{"time", Col::Time},           {"station", Col::Text},       {"seq", Col::Number},
                         {"wave", Col::Number},         {"revision", Col::Number},    {"record_sha256", Col::Text},
                         {"downloaded_by", Col::Text},  {"downloaded", Col::Time},    {"peak_w", Col::Number},
                         {"duration_ms", Col::Number},  {"sampled", Col::Bool}};
            // $5 is NULL without --limit, and LIMIT NULL in PostgreSQL returns every row.
            q.params.push_back(limit);
            // The station's own last download of that revision to that slot
            // before the emission, in the station's order of records.
            q.sql = "SELECT " + Epoch("e.time") +
                    ", e.station, e.seq, e.wave, e.revision, d.record_sha256, d.user_name, " + Epoch("d.time") +
                    ", e.peak_w, e.duration_ms, e.sampled FROM fleet_record e"
                    " LEFT JOIN LATERAL (SELECT record_sha256, user_name, time FROM fleet_record d"
                    "   WHERE d.kind = 'download' AND d.station = e.station AND d.wave = e.wave"
                    "   AND d.revision = e.revision AND d.seq < e.seq ORDER BY d.seq DESC LIMIT 1) d ON true" +
                    where + " ORDER BY e.time, e.station, e.seq LIMIT $5::bigint";
        }
    } else {
        // Reads fleet_station; silent_minutes is floored to whole minutes.
        q.columns = {{"station", Col::Text}, {"last_heard", Col::Time},        {"last_record", Col::Time},
                     {"last_seq", Col::Number}, {"records", Col::Number}, {"silent_minutes", Col::Number}};
        q.sql = "SELECT station, " + Epoch("last_heard") + ", " + Epoch("last_time") +
                ", last_seq, records, floor(extract(epoch FROM now() - last_heard) / 60)::bigint FROM fleet_station";
        if (what == "silent") {
            std::optional<std::string> minutes;
            // silent requires --minutes, a whole number from 0 to 10000000.
            if (!opts.Get("minutes") || !Number(opts.Get("minutes"), 0, 10000000, minutes)) {
                std::cerr << "lumetra-collector query silent: --minutes N is needed (a whole number)\n";
                return 1;
            }
            q.params = {minutes};
            q.sql += " WHERE last_heard < now() - make_interval(mins => $1::integer)";
        }
        q.sql += " ORDER BY last_heard, station";
    }

    RecordStore store(database, "lumetra-collector query");
    int rc = store.Connect(false, error);
    if (rc != kStoreOk) {
        std::cerr << "lumetra-collector query: " << error << "\n";
        return 2;
    }
    // Null pointers are sent as SQL NULL; all parameters and results are text.
    std::vector<const char*> values;
    for (const auto& p : q.params)
        values.push_back(p ? p->c_str() : nullptr);
    PGresult* r = PQexecParams(store.Connection(), q.sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    // Any result other than rows is reported with exit status 2, and r is cleared on both paths.
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        std::cerr << "lumetra-collector query: PostgreSQL: " << PQresultErrorMessage(r);
        PQclear(r);
        return 2;
    }
    Print(q, r, format);
    PQclear(r);
    return 0;
}

} // namespace fleet
