// lumetra-cli history, trace and record check: the production record read
// without a window. Nothing here creates a record or a data file.
#include "commands.h"
#include "options.h"

#include "languagetext.h"
#include "productionrecord.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "recordquery.h"

#include <iostream>

namespace lumetracli {

namespace {

// Program folder and options; the folder must exist.
bool Start(const std::string& command, const std::vector<std::string>& args, std::vector<std::string> known,
           Options& opts, std::filesystem::path& folder, int& status)
{
    // Help is looked up by the first word of the command only, so "record check" shows the usage
    // of "record". Help prints to stdout and ends the run with status 0.
    if (HelpAsked(command.substr(0, command.find(' ')), args)) {
        status = 0;
        return false;
    }
    // Every command here accepts --dir on top of its own option names. `known` is taken by value,
    // so the caller's list stays unchanged.
    known.push_back("dir");
    std::string error;
    // Parse fails on an unknown option or one that lacks its value, and leaves the reason in
    // `error`. A successful parse without --dir leaves `error` empty, which selects the "required"
    // text instead. Both cases give status 2.
    if (!opts.Parse(args, known, error) || !opts.Get("dir")) {
        std::cerr << "lumetra-cli " << command << ": " << (error.empty() ? "--dir FOLDER is required" : error)
                  << "\n";
        status = 2;
        return false;
    }
    std::error_code ec;
    // Errors come back through `ec` instead of being thrown. A failed conversion leaves a path
    // that the directory test below rejects.
    folder = std::filesystem::absolute(*opts.Get("dir"), ec);
    // A missing folder gives status 1, not 2, because the arguments themselves were well formed.
    if (!std::filesystem::is_directory(folder, ec)) {
        std::cerr << "lumetra-cli " << command << ": program folder " << folder.string()
                  << " does not exist or is not a folder\n";
        status = 1;
        return false;
    }
    lumetra::SetProgramFolder(folder);
    // The record's own messages in the folder's language, when it has one.
    lumetra::CReadWriteOperate ini;
    // `type` starts at 0 and is normalized before the path is built. A failed Load is ignored
    // here, unlike in LoadLanguage, so the read commands run silently without a language file.
    int type = 0;
    ini.ReadValue("Language", "LanguageType", type);
    lumetra::LanguageTable::Instance().Load(lumetra::LanguageFilePath(folder, lumetra::NormalizeLanguageType(type)));
    return true;
}

// The record of the folder, brought up to date where the folder can be
// written, read as it is where not. False (said) when there is none to read.
bool OpenForReading(const std::string& command, const std::filesystem::path& folder,
                    lumetra::ProductionRecord& record)
{
    const std::filesystem::path file = lumetra::RecordFilePath(folder);
    std::error_code ec;
    // Checked before any Open, so that a missing record is reported instead of being opened.
    if (!std::filesystem::exists(file, ec)) {
        std::cerr << "lumetra-cli " << command << ": no production record " << file.string()
                  << " yet; Lumetra and lumetra-cli create it at their first save, download or emission\n";
        return false;
    }
    ConsoleMessages messages(std::cerr);
    lumetra::ProductionRecord quiet;
    // A trial open with no message sink decides the way. If it opens as is, that handle is closed
    // and `record` is opened again with messages going to stderr. If the trial fails, or that
    // second open fails, `record` is opened with the second argument true.
    if (quiet.Open(file) == lumetra::ProductionRecord::kOpened) {
        quiet.Close();
        record.SetMessageSink(&messages);
        if (record.Open(file) == lumetra::ProductionRecord::kOpened)
            return true;
    }
    record.SetMessageSink(&messages);
    const bool ok = record.Open(file, true) == lumetra::ProductionRecord::kOpened;
    // The sink is cleared before `messages` goes out of scope at the return.
    record.SetMessageSink(nullptr);
    return ok;
}

// TIME: ISO 8601 local time or "now". `end` picks the end of the span it
// names (for --until), else its start.
bool TimeOption(const std::string& command, const Options& opts, const std::string& name, bool end,
                std::optional<std::int64_t>& value)
{
    auto text = opts.Get(name);
    // An absent option is not an error. It leaves `value` empty, so the filter has no bound on
    // that side.
    if (!text)
        return true;
    if (*text == "now") {
        const std::int64_t now = lumetra::LocalMs(lumetra::SystemLocalTime());
        // "now" is treated as a span of length 1: --since now gives now, and --until now gives now
        // + 1.
        value = end ? now + 1 : now;
        return true;
    }
    std::int64_t start = 0, length = 0;
    if (!lumetra::ParseIsoTime(*text, start, length)) {
        std::cerr << "lumetra-cli " << command << ": --" << name << " \"" << *text
                  << "\" is not a time: write local time as 2026-12-01T14:03 (seconds optional) or now\n";
        return false;
    }
    // A parsed time yields its start and its length. An end takes start + length, the first
    // instant after the named span. So "--until 2026-12-01T14:03" includes the whole minute, as
    // the usage text says.
    value = end ? start + length : start;
    return true;
}

} // namespace

int RunHistory(const std::vector<std::string>& args)
{
    Options opts;
    std::filesystem::path folder;
    int status = 0;
    if (!Start("history", args, {"since", "until", "kind", "wave", "user", "format"}, opts, folder, status))
        return status;
    lumetra::RecordFilter filter;
    if (!TimeOption("history", opts, "since", false, filter.since) ||
        !TimeOption("history", opts, "until", true, filter.until))
        return 2;
    // An empty or reversed span is refused. For example, "--since 2026-12-01T14:03 --until
    // 2026-12-01T14:02" gives an until at the end of 14:02, which equals since (14:03:00), so the
    // request is rejected.
    if (filter.since && filter.until && *filter.until <= *filter.since) {
        std::cerr << "lumetra-cli history: --until is not after --since\n";
        return 2;
    }
    if (auto kind = opts.Get("kind")) {
        filter.kind = lumetra::ParseKind(*kind);
        // ParseKind gives an empty optional for text it does not know.
        if (!filter.kind) {
            std::cerr << "lumetra-cli history: --kind \"" << *kind
                      << "\" is none of save, download, emission, login, settings\n";
            return 2;
        }
    }
    // --wave is optional here. When given, it goes through the same 0 … 31 check as trace.
    if (opts.Get("wave")) {
        int wave = 0;
        if (!WaveOption("history", opts, wave))
            return 2;
        filter.wave = wave;
    }
    filter.user = opts.Get("user");
    const std::string format = opts.Get("format").value_or("table");
    if (format != "table" && format != "csv" && format != "json") {
        std::cerr << "lumetra-cli history: --format \"" << format << "\" is none of table, csv, json\n";
        return 2;
    }

    // The record is opened only after every option has passed, so a bad option returns 2 without
    // touching the file.
    lumetra::ProductionRecord record;
    if (!OpenForReading("history", folder, record))
        return 1;
    lumetra::RecordReader reader(record.Db());
    // JSON output has no header line; each event is printed as one object per line.
    if (format == "table")
        std::cout << lumetra::EventTableHeader() << "\n";
    else if (format == "csv")
        std::cout << lumetra::EventCsvHeader() << "\n";
    reader.ForEach(filter, [&](const lumetra::RecordEvent& e) {
        if (format == "json")
            std::cout << lumetra::EventJson(e) << "\n";
        else if (format == "csv")
            std::cout << lumetra::EventCsvRow(e) << "\n";
        else
            std::cout << lumetra::EventTableLine(e) << "\n";
        // The callback returns whether stdout still accepts output, which hands ForEach the
        // stream's state after each line.
        return static_cast<bool>(std::cout);
    });
    std::cout.flush();
    // Exits 1 when any output failed, including at the final flush.
    return std::cout ? 0 : 1;
}

int RunTrace(const std::vector<std::string>& args)
{
    Options opts;
    std::filesystem::path folder;
    int status = 0;
    if (!Start("trace", args, {"wave", "at"}, opts, folder, status))
        return status;
    int wave = 0;
    if (!WaveOption("trace", opts, wave))
        return 2;
    // Checked here because TimeOption accepts an absent option and would leave `at` empty.
    if (!opts.Get("at")) {
        std::cerr << "lumetra-cli trace: --at TIME is required (2026-12-01T14:03 or now)\n";
        return 2;
    }
    std::optional<std::int64_t> at;
    if (!TimeOption("trace", opts, "at", false, at))
        return 2;
    // "now" keeps a span of 1, while a parsed time supplies its own length. The parse result can
    // be ignored because TimeOption already accepted the same text.
    std::int64_t span = 1;
    if (*opts.Get("at") != "now") {
        std::int64_t start = 0;
        lumetra::ParseIsoTime(*opts.Get("at"), start, span);
    }

    lumetra::ProductionRecord record;
    if (!OpenForReading("trace", folder, record))
        return 1;
    const lumetra::TraceResult t = lumetra::TraceSlot(record.Db(), wave, *at, span);
    const std::string when = lumetra::IsoTime(*at);
    // When no activating download is found, the run exits 1. The message still counts the
    // downloads that ended without activation.
    if (!t.found) {
        std::cout << "slot " << wave << " at " << when << ": no download from this station had activated a waveform there";
        if (!t.uncertain.empty())
            std::cout << " (" << t.uncertain.size() << " download(s) before that time did not end activated)";
        std::cout << "\n";
        return 1;
    }
    const lumetra::RecordEvent& d = t.download;
    // A download without a revision number is shown as "?".
    std::cout << "slot " << wave << " at " << when << ": revision " << (d.revision ? std::to_string(*d.revision) : "?")
              << " of waveform " << wave << "\n";
    std::cout << "  record_sha256    " << d.recordSha256 << "\n";
    std::cout << "  revision_sha256  " << d.revisionSha256 << "\n";
    std::cout << "  downloaded by    " << d.user << " at " << lumetra::IsoTime(d.time) << " on station " << d.station
              << (d.cardVersion.empty() ? "" : " (card " + d.cardVersion + ")") << " [seq " << d.seq << "]\n";
    std::cout << "  emissions        " << t.emissions << " until "
              << (t.next ? "the next download at " + lumetra::IsoTime(t.next->time) + " (revision " +
                               (t.next->revision ? std::to_string(*t.next->revision) : "?") + ")"
                         : std::string("now (no later download)"))
              << "; " << t.countedOnly << " of them counted only (not sampled)\n";
    for (const lumetra::RecordEvent& u : t.uncertain) {
        std::cout << "  note: a download of revision " << (u.revision ? std::to_string(*u.revision) : "?") << " at "
                  << lumetra::IsoTime(u.time) << " ended " << u.outcome << " (stage " << u.stage << ")";
        // kNotActivated means the card may have played that revision. Any other outcome means the
        // revision shown above stayed in place.
        if (u.outcome == lumetra::outcome::kNotActivated)
            std::cout << ": the card took the record but never confirmed it; it may have played that revision";
        else
            std::cout << ": the card kept the revision above";
        std::cout << "\n";
    }
    // Each event listed here is another activation inside the span given by --at. Adding seconds
    // to TIME narrows the span so the activations can be told apart.
    for (const lumetra::RecordEvent& s : t.sameUnit)
        std::cout << "  note: revision " << (s.revision ? std::to_string(*s.revision) : "?") << " was activated at "
                  << lumetra::IsoTime(s.time) << ", within the time given; give seconds to tell them apart\n";
    return 0;
}

int RunRecord(const std::vector<std::string>& args)
{
    if (HelpAsked("record", args))
        return 0;
    // "check" must be the first argument, and its options follow it.
    if (args.empty() || args[0] != "check") {
        std::cerr << "lumetra-cli record: use \"lumetra-cli record check --dir FOLDER\"\n";
        return 2;
    }
    Options opts;
    std::filesystem::path folder;
    int status = 0;
    // Only the arguments after "check" are parsed, and no extra option names are added, so --dir
    // is the only option accepted.
    if (!Start("record check", {args.begin() + 1, args.end()}, {}, opts, folder, status))
        return status;
    const std::filesystem::path file = lumetra::RecordFilePath(folder);
    std::vector<std::string> report;
    const int fault = lumetra::CheckRecordFile(file, report);
    std::cout << file.string() << "\n";
    for (const std::string& line : report)
        std::cout << "  " << line << "\n";
    // Any nonzero result from CheckRecordFile counts as a fault and exits 1. The report lines are
    // printed either way.
    std::cout << (fault == 0 ? "record check: sound\n" : "record check: FAULT\n");
    return fault == 0 ? 0 : 1;
}

} // namespace lumetracli
