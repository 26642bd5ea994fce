/*
 * Reads and writes a line-based text exchange format for waveforms: a first line of magic and
 * format version, optional comment lines, one "[Waveform N]" section of key=value lines per
 * waveform, and a closing "[End]". WriteExchangeText emits each entry's note, power limit, level
 * values in kLevelKeys order, row count and rows of six bar-separated fields. ReadExchangeText
 * runs a Reader that stops at the first error, recording its line and a localized reason; each
 * section collects into a Section until the next header or "[End]", when Finish checks required
 * keys, rows and the storing rules and appends the entry. CheckStorable gives the first failing
 * rule together with where it lies, so the reader can point at a line.
 */
#include "waveexchange.h"

#include "languagetext.h"
#include "numtext.h"
#include "revision.h"
#include "wavedatafiles.h"
#include "wavesave.h"
#include "xmldocument.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <map>
#include <optional>

namespace lumetra {

namespace {

// Looks up "DLG_TEXT_COM_<number>" in the language table, passing the built-in text along with the
// key.
std::string Msg(int number, std::string_view builtIn)
{
    return LanguageTable::Instance().TextOr("DLG_TEXT_COM_" + std::to_string(number), builtIn);
}

std::string Text(const char* key)
{
    return LanguageTable::Instance().Text(key);
}

// The reasons a file is refused, each naming what it found.
std::string NotOurs()
{
    // %1 is filled with the expected first line, the magic and the supported version separated by
    // one space.
    return FillText(Msg(551, "这不是 Lumetra 的波形交换文件（第一行应为“%1”）。"),
                    {std::string(kExchangeMagic) + " " + std::to_string(kExchangeFormatVersion)});
}
// %1 is the version text as the file wrote it, %2 the highest version this reader accepts.
std::string Newer(std::string_view version)
{
    return FillText(Msg(552, "文件的格式版本 %1 比本程序能读的版本 %2 新，请用新版 Lumetra 导入。"),
                    {version, std::to_string(kExchangeFormatVersion)});
}
std::string Truncated()
{
    return FillText(Msg(553, "文件在此结束，缺少结尾行“%1”：文件不完整。"), {"[End]"});
}
std::string OutOfRange(std::string_view name, std::string_view value, std::string_view range)
{
    return FillText(Msg(554, "“%1”的值“%2”超出范围 %3。"), {name, value, range});
}
std::string NotAValue(std::string_view name, std::string_view value)
{
    return FillText(Msg(555, "“%1”的值“%2”无效。"), {name, value});
}
std::string UnknownLine(std::string_view line)
{
    return FillText(Msg(556, "无法识别这一行：“%1”。"), {line});
}
// %1 is the section's waveform number, %2 the missing key.
std::string Missing(int number, std::string_view name)
{
    return FillText(Msg(557, "波形 %1 缺少“%2”。"), {std::to_string(number), name});
}
std::string Duplicate(std::string_view name)
{
    return FillText(Msg(558, "“%1”出现了两次。"), {name});
}
std::string SaveRule(int number, std::string_view message)
{
    return FillText(Msg(559, "波形 %1 不能这样保存：%2"), {std::to_string(number), message});
}
std::string NoWaveforms()
{
    return Msg(560, "文件中没有波形。");
}

// nullopt when the escapes cannot be undone, so callers can tell bad text apart from empty text.
std::optional<std::string> Unescape(std::string_view text)
{
    std::string out;
    if (!UnescapeRowText(text, out))
        return std::nullopt;
    return out;
}

// The shortest text that reads back as the same double.
std::string NumberText(double value)
{
    char buffer[64];
    // to_chars without a format gives the shortest round-trip text, e.g. 0.1 gives "0.1" and 3.0
    // gives "3"; 64 chars is more than any double needs.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Only spaces and tabs count as blanks here.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The whole text is one finite number.
std::optional<double> ReadDouble(std::string_view text)
{
    text = Trim(text);
    // from_chars does not accept a leading '+', so one is removed first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // " 2.5 " reads as 2.5; "2.5x" fails because parsing stops before the end; "1e400" fails on
    // out-of-range; "inf" and "nan" parse but fail the finiteness test.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<int> ReadWhole(std::string_view text)
{
    text = Trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // "3.0" fails because parsing stops at the '.'; values beyond int's range fail with
    // out-of-range.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The waveform-level values in the file's order, with the editor's ranges.
struct LevelKey {
    const char* name;
    // True when the value must be an integer; low and high are inclusive bounds.
    bool whole;
    double low;
    double high; // HUGE_VAL: no upper bound
};
// The position of each key must match the field VisitLevel visits at that position, because both
// the reader and the writer link them only by index; unlike VisitWaveLevel, iCWorQCW comes first
// and iWaveFormNumber is absent.
constexpr LevelKey kLevelKeys[] = {
    {"iCWorQCW", true, 0, 1},        {"iPulseorLevel", true, 2, 3},   {"dForeQunecy", false, 0, HUGE_VAL},
    {"dUpTime", false, 0, HUGE_VAL}, {"dStableTime", false, 0, HUGE_VAL}, {"dDownTime", false, 0, HUGE_VAL},
    {"iEnableCwFreq", true, 0, 1},   {"dCwCycle", false, 0, HUGE_VAL},  {"dCwDuty", false, 0, HUGE_VAL},
    {"iEnableWobble", true, 0, 1},   {"iWobbleNo", true, 0, 3},
};

template <typename Program, typename Visit>
void VisitLevel(Program& w, Visit&& visit)
{
    visit(w.iCWorQCW);
    visit(w.iPulseorLevel);
    visit(w.dForeQunecy);
    visit(w.dUpTime);
    visit(w.dStableTime);
    visit(w.dDownTime);
    visit(w.iEnableCwFreq);
    visit(w.dCwCycle);
    visit(w.dCwDuty);
    visit(w.iEnableWobble);
    visit(w.iWobbleNo);
}

std::string RangeText(double low, double high)
{
    // RangeText(0, HUGE_VAL) gives "≥ 0"; RangeText(1, 32) gives "1 … 32".
    if (high == HUGE_VAL)
        return "≥ " + NumberText(low);
    return NumberText(low) + " … " + NumberText(high);
}

// One waveform section while it is read.
struct Section {
    int number = -1;
    int line = 0;
    WaveEntry entry;
    // Holds every accepted key, row keys as written such as "Row3", so duplicates and required
    // keys can be checked.
    std::map<std::string, int, std::less<>> seen; // key -> its line
    // Row values are kept unparsed and sorted by row number until Finish checks them.
    std::map<int, std::pair<int, std::string>> rows; // row from 1 -> line, value
};

class Reader {
public:
    Reader(double maxPower, int languageType) : maxPower_(maxPower), languageType_(languageType) {}

    ExchangeRead Read(std::string_view text);

private:
    // Always false, so a check can end with return Fail(...); the reader stops at the first
    // failure, so only one reason is kept.
    bool Fail(int line, std::string reason)
    {
        result_.line = line;
        result_.reason = std::move(reason);
        return false;
    }
    bool Header(int line, std::string_view text);
    bool Value(int line, std::string_view key, std::string_view value, std::string_view whole);
    bool Finish();
    bool CheckRow(Section& s, int row, int line, const std::string& value);

    double maxPower_;
    int languageType_;
    ExchangeRead result_;
    std::optional<Section> section_;
    // Spans all sections, so a number used by an earlier section is refused.
    std::map<int, int> numbers_; // waveform number -> its section's line
};

bool Reader::Header(int line, std::string_view text)
{
    // The previous section is finished first, so its errors are reported before this header is
    // looked at.
    if (section_ && !Finish())
        return false;
    section_.reset();
    constexpr std::string_view kPrefix = "[Waveform ";
    // The caller passes trimmed text beginning with '[', so back() has a character to read.
    if (text.substr(0, kPrefix.size()) != kPrefix || text.back() != ']')
        return Fail(line, UnknownLine(text));
    // "[Waveform 7]" leaves "7" between the prefix and the closing bracket.
    const std::string_view numberText = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    const std::optional<int> number = ReadWhole(numberText);
    if (!number)
        return Fail(line, NotAValue("Waveform", numberText));
    if (*number < 0 || *number >= kWaveCount)
        return Fail(line, OutOfRange("Waveform", numberText, RangeText(0, kWaveCount - 1)));
    if (numbers_.count(*number) != 0)
        return Fail(line, Duplicate("[Waveform " + std::to_string(*number) + "]"));
    numbers_[*number] = line;
    section_.emplace();
    section_->number = *number;
    section_->line = line;
    section_->entry.number = *number;
    // The section starts from defaults, and every key later fills in its own field.
    section_->entry.program.Reset();
    // As a store under this number sets it.
    section_->entry.program.iWaveFormNumber = *number;
    return true;
}

bool Reader::Value(int line, std::string_view key, std::string_view value, std::string_view whole)
{
    // A key=value line before any header is refused.
    if (!section_)
        return Fail(line, UnknownLine(whole));
    Section& s = *section_;
    const std::string name(key);
    if (s.seen.count(name) != 0)
        return Fail(line, Duplicate(name));

    // Rows are only stored here: checking them needs iCommandCounts, which may come later in the
    // section.
    if (key.substr(0, 3) == "Row") {
        const std::optional<int> row = ReadWhole(key.substr(3));
        // ReadWhole would trim blanks and drop a '+', so "Row", "Row+3" and "Row 3" are refused
        // explicitly.
        if (!row || key.size() == 3 || key[3] == '+' || key[3] == ' ')
            return Fail(line, UnknownLine(whole));
        if (*row < 1 || *row > kMaxRows)
            return Fail(line, OutOfRange("Row", key.substr(3), RangeText(1, kMaxRows)));
        s.seen[name] = line;
        s.rows[*row] = {line, std::string(value)};
        return true;
    }
    // The note is not trimmed, so its leading and trailing blanks survive.
    if (key == "Note") {
        const std::optional<std::string> note = Unescape(value);
        if (!note)
            return Fail(line, NotAValue(key, value));
        s.entry.note = *note;
        s.seen[name] = line;
        return true;
    }

    // Records the reason through Fail and returns nullopt; each caller then returns false.
    auto whole_in = [&](double low, double high) -> std::optional<int> {
        const std::optional<int> v = ReadWhole(value);
        if (!v) {
            Fail(line, NotAValue(key, value));
            return std::nullopt;
        }
        if (*v < low || *v > high) {
            Fail(line, OutOfRange(key, value, RangeText(low, high)));
            return std::nullopt;
        }
        return v;
    };
    if (key == "LimitEnabled") {
        const auto v = whole_in(0, 1);
        if (!v)
            return false;
        s.entry.limitEnabled = *v == 1;
    } else if (key == "LimitLower" || key == "LimitUpper") {
        // Limits may be any non-negative int.
        const auto v = whole_in(0, INT_MAX);
        if (!v)
            return false;
        (key == "LimitLower" ? s.entry.limitLower : s.entry.limitUpper) = *v;
    } else if (key == "iCommandCounts") {
        // A section must have between 1 and kMaxRows rows.
        const auto v = whole_in(1, kMaxRows);
        if (!v)
            return false;
        s.entry.program.iCommandCounts = *v;
    } else {
        const LevelKey* found = nullptr;
        size_t index = 0;
        // Remembers the key's position so the same position in VisitLevel can be written.
        for (size_t i = 0; i < std::size(kLevelKeys); ++i)
            if (key == kLevelKeys[i].name) {
                found = &kLevelKeys[i];
                index = i;
            }
        if (found == nullptr)
            return Fail(line, UnknownLine(whole));
        double number = 0;
        if (found->whole) {
            const auto v = whole_in(found->low, found->high);
            if (!v)
                return false;
            // Integer keys pass through the double and are cast back exactly.
            number = *v;
        } else {
            const std::optional<double> v = ReadDouble(value);
            if (!v)
                return Fail(line, NotAValue(key, value));
            if (*v < found->low || *v > found->high)
                return Fail(line, OutOfRange(key, value, RangeText(found->low, found->high)));
            number = *v;
        }
        size_t at = 0;
        // For "dUpTime", at position 3, the fourth visited field, w.dUpTime, receives the value.
        VisitLevel(s.entry.program, [&](auto& field) {
            if (at++ == index)
                field = static_cast<std::decay_t<decltype(field)>>(number);
        });
    }
    s.seen[name] = line;
    return true;
}

// A row's six fields: command|first|condition|second|label|mode.
bool Reader::CheckRow(Section& s, int row, int line, const std::string& value)
{
    std::vector<std::string_view> fields;
    std::string_view rest = value;
    for (;;) {
        const size_t bar = rest.find('|');
        // Every bar splits, so empty fields are kept: "a||b" gives three fields.
        fields.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos)
            break;
        rest.remove_prefix(bar + 1);
    }
    const std::string name = "Row" + std::to_string(row);
    if (fields.size() != 6)
        return Fail(line, NotAValue(name, value));
    // row is within 1 … iCommandCounts, as Finish checks before calling.
    WaveCommand& r = s.entry.program.rows[static_cast<size_t>(row - 1)];
    const std::optional<std::string> command = Unescape(fields[0]);
    const std::optional<double> first = ReadDouble(fields[1]);
    const std::optional<std::string> condition = Unescape(fields[2]);
    const std::optional<double> second = ReadDouble(fields[3]);
    const std::optional<int> label = ReadWhole(fields[4]);
    const std::optional<std::string> mode = Unescape(fields[5]);
    // A command that cannot be unescaped is reported like an unknown one, at its own field.
    const Command c = command ? ParseCommand(*command) : Command::Unknown;
    if (c == Command::Unknown)
        return Fail(line, NotAValue(name, fields[0]));
    if (!first)
        return Fail(line, NotAValue(name, fields[1]));
    if (!second)
        return Fail(line, NotAValue(name, fields[3]));
    if (!label)
        return Fail(line, NotAValue(name, fields[4]));
    if (!mode)
        return Fail(line, NotAValue(name, fields[5]));
    // A condition is accepted when it is one of kConditions, or when it is empty and the command
    // takes no condition.
    bool knownCondition = condition && (TakesCondition(c) ? false : condition->empty());
    for (std::string_view k : kConditions)
        knownCondition = knownCondition || (condition && *condition == k);
    if (!knownCondition)
        return Fail(line, NotAValue(name, fields[2]));

    // The cells' own rules: no negative time, power, rate or count, no
    // power above the maximum, whole counts and lines of this waveform.
    const int count = s.entry.program.iCommandCounts;
    if (c == Command::Spt || c == Command::Spr || c == Command::Wait) {
        if (*first < 0)
            return Fail(line, OutOfRange(name, fields[1], RangeText(0, HUGE_VAL)));
        // With a maximum of 50, a power of 60 fails with the range "0 … 50"; std::max keeps the
        // range text from going below 0.
        if (*second < 0 || *second > maxPower_)
            return Fail(line, OutOfRange(name, fields[3], RangeText(0, std::max(0.0, maxPower_))));
    }
    if (c == Command::Loop && (*first < 0 || *first != std::floor(*first)))
        return Fail(line, OutOfRange(name, fields[1], RangeText(0, HUGE_VAL)));
    // Goto and Loop name a line of this waveform: with 5 rows, a target of 6 or 2.5 fails with "1
    // … 5".
    if ((c == Command::Goto || c == Command::Loop) &&
        (*second != std::floor(*second) || *second < 1 || *second > count))
        return Fail(line, OutOfRange(name, fields[3], RangeText(1, count)));
    // The row is changed only after every check has passed.
    r.strCommand = *command;
    r.dParameterOne = *first;
    r.strCommand1 = *condition;
    r.dParameterTwo = *second;
    r.iNumber = *label;
    r.strMode = *mode;
    return true;
}

bool Reader::Finish()
{
    // Called only while a section is open.
    Section& s = *section_;
    // Missing keys are reported at the section's header line.
    for (const char* required : {"Note", "LimitEnabled", "LimitLower", "LimitUpper", "iCommandCounts"})
        if (s.seen.count(required) == 0)
            return Fail(s.line, Missing(s.number, required));
    for (const LevelKey& k : kLevelKeys)
        if (s.seen.count(k.name) == 0)
            return Fail(s.line, Missing(s.number, k.name));
    const int count = s.entry.program.iCommandCounts;
    for (int row = 1; row <= count; ++row)
        if (s.rows.count(row) == 0)
            return Fail(s.line, Missing(s.number, "Row" + std::to_string(row)));
    // Rows are checked in row order, not file order; with 3 rows, a Row4 line fails at its own
    // line.
    for (const auto& [row, where] : s.rows) {
        if (row > count)
            return Fail(where.first, OutOfRange("Row", std::to_string(row), RangeText(1, count)));
        if (!CheckRow(s, row, where.first, where.second))
            return false;
    }
    const StoreCheck check = CheckStorable(s.entry, maxPower_, languageType_);
    if (check.where != StoreCheck::kNone) {
        int line = s.line;
        switch (check.where) {
        case StoreCheck::kRow:
            // CheckStorable counts rows from 0, while the map counts from 1.
            line = s.rows[check.row + 1].first;
            break;
        case StoreCheck::kLastRow:
            // Row count exists, since every row 1 … count was required above.
            line = s.rows[count].first;
            break;
        case StoreCheck::kLimit:
            // Both keys are present because Finish required them above.
            line = s.seen["LimitEnabled"];
            break;
        case StoreCheck::kFrequency:
            line = s.seen["dForeQunecy"];
            break;
        case StoreCheck::kNone:
            break;
        }
        return Fail(line, SaveRule(s.number, check.message));
    }
    // Sections already appended stay in the result even if a later one fails.
    result_.entries.push_back(s.entry);
    return true;
}

ExchangeRead Reader::Read(std::string_view text)
{
    // A leading UTF-8 byte order mark is skipped before lines are counted.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    int line = 0;
    bool ended = false;
    while (!text.empty() && !ended) {
        ++line;
        const size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A trailing '\r' is removed so files with CRLF line ends read the same.
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        if (line == 1) {
            const std::string_view first = Trim(raw);
            const size_t space = first.find(' ');
            // substr(0, npos) gives the whole line, so the npos test is what refuses a magic with
            // no version.
            if (first.substr(0, space) != kExchangeMagic || space == std::string_view::npos) {
                Fail(1, NotOurs());
                return result_;
            }
            const std::string_view versionText = Trim(first.substr(space + 1));
            const std::optional<int> version = ReadWhole(versionText);
            if (!version || *version < 1) {
                Fail(1, NotOurs());
                return result_;
            }
            if (*version > kExchangeFormatVersion) {
                Fail(1, Newer(versionText));
                return result_;
            }
            continue;
        }
        const std::string_view trimmed = Trim(raw);
        if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#')
            continue;
        if (trimmed == "[End]") {
            if (section_ && !Finish())
                return result_;
            section_.reset();
            // The loop stops here, so anything after "[End]" is ignored.
            ended = true;
            continue;
        }
        if (trimmed.front() == '[') {
            if (!Header(line, trimmed))
                return result_;
            continue;
        }
        // The first '=' of the untrimmed line splits key from value, so values may contain '='.
        const size_t equals = raw.find('=');
        if (equals == std::string_view::npos) {
            Fail(line, UnknownLine(trimmed));
            return result_;
        }
        // A note keeps its blanks; keys and numbers may be padded.
        if (!Value(line, Trim(raw.substr(0, equals)), raw.substr(equals + 1), trimmed))
            return result_;
    }
    if (line == 0) {
        Fail(1, NotOurs());
        return result_;
    }
    if (!ended) {
        // Reported at the last line read.
        Fail(line, Truncated());
        return result_;
    }
    if (result_.entries.empty())
        Fail(line, NoWaveforms());
    return result_;
}

} // namespace

WaveEntry EntryOf(const WaveProgram& program, const std::string& note, const PowerLimitTable& limits, int number)
{
    WaveEntry e;
    e.number = number;
    e.program = program;
    e.note = note;
    // Enabled() returns an int; only 1 counts as enabled.
    e.limitEnabled = limits.Enabled(number) == 1;
    e.limitLower = limits.Lower(number);
    e.limitUpper = limits.Upper(number);
    return e;
}

bool IsEmptyWaveform(const WaveProgram& wave)
{
    const int rows = wave.RowCount();
    // A single row with an empty command counts as empty.
    return rows == 0 || (rows == 1 && wave.rows[0].strCommand.empty());
}

bool SameStoredContent(const WaveProgram& a, const WaveProgram& b)
{
    XmlDocument left;
    XmlDocument right;
    // Both programs are built into XML as for their files, so they compare equal exactly when
    // those documents match; the build results are not checked.
    BuildWaveformDocument(left, a);
    BuildWaveformDocument(right, b);
    return left.ToString() == right.ToString();
}

std::string WriteExchangeText(const std::vector<WaveEntry>& entries, std::string_view comment)
{
    // The same first line the reader requires.
    std::string out = std::string(kExchangeMagic) + " " + std::to_string(kExchangeFormatVersion) + "\n";
    if (!comment.empty()) {
        std::string oneLine(comment);
        for (char& c : oneLine)
            if (c == '\n' || c == '\r')
                c = ' ';
        // Line breaks in the comment become spaces, so it stays one line the reader skips after
        // its ';'.
        out += "; " + oneLine + "\n";
    }
    for (const WaveEntry& e : entries) {
        const WaveProgram& w = e.program;
        out += "\n[Waveform " + std::to_string(e.number) + "]\n";
        out += "Note=" + EscapeRowText(e.note) + "\n";
        out += "LimitEnabled=" + std::string(e.limitEnabled ? "1" : "0") + "\n";
        out += "LimitLower=" + std::to_string(e.limitLower) + "\n";
        out += "LimitUpper=" + std::to_string(e.limitUpper) + "\n";
        // index walks kLevelKeys in step with VisitLevel, so each value gets its key; ints go
        // through double and NumberText, e.g. 3 gives "3", which ReadWhole reads back.
        size_t index = 0;
        VisitLevel(w, [&](const auto& field) {
            out += std::string(kLevelKeys[index++].name) + "=" + NumberText(static_cast<double>(field)) + "\n";
        });
        out += "iCommandCounts=" + std::to_string(w.RowCount()) + "\n";
        for (int r = 0; r < w.RowCount(); ++r) {
            const WaveCommand& row = w.rows[static_cast<size_t>(r)];
            // Rows are numbered from 1, with fields in the order CheckRow expects.
            out += "Row" + std::to_string(r + 1) + "=" + EscapeRowText(row.strCommand) + "|" +
                   NumberText(row.dParameterOne) + "|" + EscapeRowText(row.strCommand1) + "|" +
                   NumberText(row.dParameterTwo) + "|" + std::to_string(row.iNumber) + "|" +
                   EscapeRowText(row.strMode) + "\n";
        }
    }
    out += "\n[End]\n";
    return out;
}

StoreCheck CheckStorable(const WaveEntry& entry, double maxPower, int languageType)
{
    StoreCheck result;
    const WaveProgram& wave = entry.program;
    // A table holding only this entry's limits, so CheckCommands sees them under the entry's
    // number.
    PowerLimitTable limits;
    limits.Enabled(entry.number) = entry.limitEnabled ? 1 : 0;
    limits.Lower(entry.number) = entry.limitLower;
    limits.Upper(entry.number) = entry.limitUpper;
    result.preview = ComputePreviewNumbers(wave);
    const CommandCheck check = CheckCommands(wave, maxPower, limits, entry.number);
    result.peakPower = check.peakPower;
    // Index of the first matching row, or 0 when none matches.
    auto firstRow = [&](auto matches) {
        for (int r = 0; r < wave.RowCount(); ++r)
            if (matches(wave.rows[static_cast<size_t>(r)]))
                return r;
        return 0;
    };
    // Command errors come first, then the frequency only when iCWorQCW is 1, then whether the last
    // row is "STOP".
    switch (check.code) {
    case kCheckSptAboveMax:
        result.where = StoreCheck::kRow;
        result.row = firstRow([&](const WaveCommand& r) {
            return ParseCommand(r.strCommand) == Command::Spt && r.dParameterTwo > maxPower;
        });
        result.message = Text("DLG_TEXT_COM_17");
        return result;
    case kCheckSprRateZero:
        result.where = StoreCheck::kRow;
        result.row = firstRow(
            [](const WaveCommand& r) { return ParseCommand(r.strCommand) == Command::Spr && r.dParameterOne == 0; });
        result.message = Text("DLG_TEXT_COM_18");
        return result;
    case kCheckPeakOutsideLimit:
        result.where = StoreCheck::kLimit;
        result.message = Text("DLG_TEXT_COM_20");
        return result;
    case kCheckJumpTarget:
        result.where = StoreCheck::kRow;
        result.row = check.row;
        // row + 1 shows the row counted from 1; 1LL selects FormatInt's long long form.
        result.message = FillText(Text("DLG_TEXT_COM_40"), {FormatInt(check.row + 1LL), FormatInt(wave.RowCount())});
        return result;
    default:
        break;
    }
    if (wave.iCWorQCW == 1 && !FrequencyAllowed(result.preview, wave.dForeQunecy)) {
        result.where = StoreCheck::kFrequency;
        result.message = Text("DLG_TEXT_COM_21") + FrequencyExplanation(languageType, result.preview);
        return result;
    }
    const int rows = wave.RowCount();
    // The last row's command must be exactly "STOP"; no rows also fails.
    if (rows == 0 || wave.rows[static_cast<size_t>(rows - 1)].strCommand != "STOP") {
        result.where = StoreCheck::kLastRow;
        result.message = Text("DLG_TEXT_COM_22");
    }
    return result;
}

ExchangeRead ReadExchangeText(std::string_view text, double maxPower, int languageType)
{
    // A new Reader per call, so nothing carries over between reads.
    return Reader(maxPower, languageType).Read(text);
}

} // namespace lumetra
