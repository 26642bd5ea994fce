#include "log.h"

#include "atomicfile.h"
#include "programfolder.h"
#include "textcodec.h"

#include <ctime>
#include <system_error>

namespace lumetra {

namespace {

std::filesystem::path Resolve(const std::filesystem::path& folder)
{
    return folder.is_absolute() ? folder : ProgramFolder() / folder;
}

bool EnsureFolder(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
}

// "%y-%m-%d"
std::string DayName(const LocalTime& t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d", ((t.year % 100) + 100) % 100, t.month, t.day);
    return buf;
}

bool SameDay(const LocalTime& a, const LocalTime& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

} // namespace

LocalTime SystemLocalTime()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::localtime_r(&ts.tv_sec, &tm);
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
}

CLog::CLog(LocalClock clock) : clock_(clock ? std::move(clock) : LocalClock(SystemLocalTime)) {}

CLog::~CLog()
{
    CloseStream();
}

std::string CLog::GetProgramFolder(std::string& folder) const
{
    folder = ProgramFolder().string();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

void CLog::OpenDailyCsv(const std::filesystem::path& folder)
{
    Open(Kind::Csv, Resolve(folder), clock_());
}

void CLog::OpenDailyText(const std::filesystem::path& folder)
{
    Open(Kind::Text, Resolve(folder), clock_());
}

void CLog::Open(Kind kind, const std::filesystem::path& folder, const LocalTime& now)
{
    CloseStream();
    kind_ = kind;
    folder_ = folder;
    openTime_ = now;
    if (!EnsureFolder(folder))
        return;
    std::filesystem::path file;
    if (kind == Kind::Csv) {
        const std::filesystem::path month =
            folder / std::to_string(now.year) / std::to_string(now.month);
        if (!EnsureFolder(month))
            return;
        file = month / (DayName(now) + ".csv");
    } else {
        file = folder / (DayName(now) + ".txt");
    }
    stream_ = std::fopen(file.c_str(), "ab");
    if (stream_ != nullptr)
        filePath_ = file;
}

bool CLog::CheckDate(const LocalTime& now)
{
    if (kind_ == Kind::None || SameDay(now, openTime_))
        return false;
    Open(kind_, folder_, now);
    return true;
}

void CLog::Write(std::string_view utf8Line)
{
    if (stream_ == nullptr)
        return;
    std::string bytes = ToSystemNarrow(utf8Line);
    bytes += "\r\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stream_);
    std::fflush(stream_);
}

void CLog::WriteLine(std::string_view text)
{
    const LocalTime now = clock_();
    CheckDate(now);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%4d-%02d-%02d %02d:%02d:%02d:%03d  ", now.year,
                  now.month, now.day, now.hour, now.minute, now.second, now.millisecond);
    std::string line = prefix;
    line += text;
    Write(line);
}

void CLog::WriteCsvRow(const std::vector<std::string>& texts)
{
    CheckDate(clock_());
    Write(CsvRow(texts));
}

void CLog::WriteCsvRowWithHeader(const std::vector<std::string>& texts,
                                 const std::vector<std::string>& header)
{
    if (CheckDate(clock_()))
        Write(CsvRow(header));
    Write(CsvRow(texts));
}

void CLog::WriteSnapshot(const std::filesystem::path& folder, int number,
                         const std::vector<std::string>& texts)
{
    const std::filesystem::path dir = Resolve(folder);
    if (!EnsureFolder(dir))
        return;
    // Replaced in one step: a crash leaves the last snapshot, never none.
    WriteFileAtomically(dir / ("Wave" + std::to_string(number) + ".csv"),
                        ToSystemNarrow(CsvRow(texts)) + "\r\n");
}

void CLog::Close()
{
    CloseStream();
    kind_ = Kind::None;
}

void CLog::CloseStream()
{
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    filePath_.clear();
}

std::string CLog::CsvRow(const std::vector<std::string>& texts)
{
    std::string row;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            row += ',';
        const std::string& t = texts[i];
        if (t.find_first_of("\",\r\n") == std::string::npos) {
            row += t;
            continue;
        }
        row += '"';
        for (char c : t) {
            if (c == '"')
                row += '"';
            row += c;
        }
        row += '"';
    }
    return row;
}

} // namespace lumetra
