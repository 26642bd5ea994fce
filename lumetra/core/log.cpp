/*
 * Appends rows to daily log files, either CSV in year/month folders or text in the folder itself,
 * through an append-only file descriptor that is opened again when the day changes or after a
 * failure. kind_, folder_ and openTime_ decide the intended file, so Write can reopen it by
 * itself. A failed row starts a "stretch" of losses that is reported once, and the next good row
 * reports it as over with its count. A stretch goes to the log's own handler if it has one;
 * otherwise it goes to the process-wide handler and is tracked per folder in g_sharedLoss, so logs
 * sharing a folder report it once. Snapshots replace their whole file atomically instead of
 * appending.
 */
#include "log.h"

#include "atomicfile.h"
#include "languagetext.h"
#include "numtext.h"
#include "programfolder.h"
#include "textcodec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

namespace lumetra {

namespace {

// A relative folder is taken under the program folder.
std::filesystem::path Resolve(const std::filesystem::path& folder)
{
    return folder.is_absolute() ? folder : ProgramFolder() / folder;
}

bool EnsureFolder(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Success is judged by whether the directory exists afterwards, so a folder that already
    // exists counts as success.
    return std::filesystem::is_directory(folder, ec);
}

// "%y-%m-%d"
std::string DayName(const LocalTime& t)
{
    char buf[32];
    // The added 100 keeps a negative year in 0..99; for example, -5 becomes 95.
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d", ((t.year % 100) + 100) % 100, t.month, t.day);
    return buf;
}

bool SameDay(const LocalTime& a, const LocalTime& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

std::filesystem::path DailyCsvFile(const std::filesystem::path& folder, const LocalTime& t)
{
    // The month folder is unpadded while the file name is padded: month 3 gives folder "3" and
    // "03" in the name.
    return folder / std::to_string(t.year) / std::to_string(t.month) / (DayName(t) + ".csv");
}

// The stretches of logs that have no handler of their own, by folder.
struct SharedLoss {
    // Whether the folder is in a stretch of losses, and how many rows that stretch has lost so
    // far.
    bool failing = false;
    long long lost = 0;
};
std::mutex g_noticeMutex;
LogNoticeHandler g_noticeHandler;
std::map<std::string, SharedLoss> g_sharedLoss;

void Notify(const LogNoticeHandler& own, const LogNotice& notice)
{
    // The handler is copied under the lock and called only after the lock is released.
    LogNoticeHandler handler = own;
    if (!handler) {
        std::lock_guard lock(g_noticeMutex);
        handler = g_noticeHandler;
    }
    if (handler)
        handler(notice);
}

// Writes all of `bytes`; on a short write what went out is taken back, so
// the file ends where it ended before. 0 or the error.
int WriteWhole(int fd, std::string_view bytes)
{
    // The size before the write is the point to truncate back to if only part of the row goes out.
    struct stat before{};
    if (::fstat(fd, &before) != 0)
        return errno;
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 and makes no progress is reported as ENOSPC.
        error = n < 0 ? errno : ENOSPC;
        break;
    }
    if (error != 0 && done > 0 && ::ftruncate(fd, before.st_size) != 0) {
        // The torn row cannot be taken back: end it, so the next row starts
        // on a line of its own.
        (void)!::write(fd, "\r\n", 2);
    }
    return error;
}

} // namespace

void SetLogNoticeHandler(LogNoticeHandler handler)
{
    std::lock_guard lock(g_noticeMutex);
    g_noticeHandler = std::move(handler);
    // Open stretches are forgotten, so a new handler never gets a Resumed notice for a loss it was
    // never told of.
    g_sharedLoss.clear();
}

std::string LogNoticeText(const LogNotice& notice)
{
    const LanguageTable& texts = LanguageTable::Instance();
    if (notice.kind == LogNotice::Lost)
        return FillText(texts.TextOr("DLG_TEXT_COM_216", "无法写入记录文件 %1（%2）：这一行记录已丢失。以后的每一行都会重新尝试写入，并统计丢失的行数。"),
                        {notice.file.string(), notice.reason});
    // %1 is the file; %2 is the reason for Lost and the count of lost rows for Resumed.
    return FillText(texts.TextOr("DLG_TEXT_COM_217", "记录文件 %1 已恢复写入；此前丢失 %2 行记录。"),
                    {notice.file.string(), FormatInt(notice.lostRows)});
}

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

// A null clock falls back to the system's local time.
CLog::CLog(LocalClock clock) : clock_(clock ? std::move(clock) : LocalClock(SystemLocalTime)) {}

CLog::~CLog()
{
    CloseStream();
}

std::string CLog::GetProgramFolder(std::string& folder) const
{
    folder = ProgramFolder().string();
    // The result always ends in "/"; it is written to `folder` and also returned.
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
    // Kind, folder and time are recorded even when opening fails, so Write can try the same file
    // again.
    kind_ = kind;
    folder_ = folder;
    openTime_ = now;
    openError_ = 0;
    const std::filesystem::path file = IntendedFile();
    if (!EnsureFolder(file.parent_path())) {
        openError_ = ENOTDIR;
        return;
    }
    // O_APPEND puts each write at the file's current end.
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ >= 0)
        filePath_ = file;
    else
        openError_ = errno;
}

std::filesystem::path CLog::IntendedFile() const
{
    if (kind_ == Kind::Csv)
        return DailyCsvFile(folder_, openTime_);
    // Text logs sit directly in the folder, without year or month subfolders.
    return folder_ / (DayName(openTime_) + ".txt");
}

void CLog::SetNoticeHandler(LogNoticeHandler handler)
{
    notice_ = std::move(handler);
}

bool CLog::Lost(const std::filesystem::path& file, const std::string& reason)
{
    // Counts every lost row; the returned false becomes Write's result.
    ++lostRows_;
    LogNotice notice{LogNotice::Lost, file, reason, 1};
    bool say = false;
    if (notice_) {
        say = !failing_;
        failing_ = true;
        ++stretchLost_;
    } else {
        std::lock_guard lock(g_noticeMutex);
        // Shared stretches are keyed by the folder's path text.
        SharedLoss& shared = g_sharedLoss[folder_.string()];
        say = !shared.failing;
        shared.failing = true;
        ++shared.lost;
    }
    if (say)
        Notify(notice_, notice);
    return false;
}

void CLog::Written(const std::filesystem::path& file)
{
    long long lost = 0;
    if (notice_) {
        // Nothing is said unless a stretch was open.
        if (!failing_)
            return;
        lost = stretchLost_;
        failing_ = false;
        stretchLost_ = 0;
    } else {
        std::lock_guard lock(g_noticeMutex);
        auto it = g_sharedLoss.find(folder_.string());
        if (it == g_sharedLoss.end() || !it->second.failing)
            return;
        lost = it->second.lost;
        g_sharedLoss.erase(it);
    }
    Notify(notice_, LogNotice{LogNotice::Resumed, file, {}, lost});
}

bool CLog::CheckDate(const LocalTime& now)
{
    // Returns true only when the day has changed since the log was opened and it was reopened for
    // the new day. A file opened by OpenDailyCsv therefore gets no header from
    // WriteCsvRowWithHeader until the day changes.
    if (kind_ == Kind::None || SameDay(now, openTime_))
        return false;
    Open(kind_, folder_, now);
    return true;
}

bool CLog::Write(std::string_view utf8Rows)
{
    if (kind_ == Kind::None)
        return false;
    // A log that could not be opened tries again with every row.
    if (fd_ < 0)
        Open(kind_, folder_, openTime_);
    const std::filesystem::path file = IntendedFile();
    if (fd_ < 0)
        return Lost(file, std::strerror(openError_ != 0 ? openError_ : EIO));
    if (const int error = WriteWhole(fd_, utf8Rows)) {
        // The next row opens the file anew: it may have been replaced or
        // its folder repaired in the meantime.
        CloseStream();
        return Lost(file, std::strerror(error));
    }
    Written(file);
    return true;
}

namespace {

std::string Row(std::string_view utf8)
{
    // The text is converted to the system narrow encoding, and each row ends in CR LF.
    std::string bytes = ToSystemNarrow(utf8);
    bytes += "\r\n";
    return bytes;
}

} // namespace

bool CLog::WriteLine(std::string_view text)
{
    const LocalTime now = clock_();
    CheckDate(now);
    char prefix[64];
    // For example, hour 9, minute 5, second 7 and 42 ms give "09:05:07:042" followed by two
    // spaces.
    std::snprintf(prefix, sizeof prefix, "%4d-%02d-%02d %02d:%02d:%02d:%03d  ", now.year,
                  now.month, now.day, now.hour, now.minute, now.second, now.millisecond);
    std::string line = prefix;
    line += text;
    return Write(Row(line));
}

bool CLog::WriteCsvRow(const std::vector<std::string>& texts)
{
    CheckDate(clock_());
    return Write(Row(CsvRow(texts)));
}

bool CLog::WriteCsvRowWithHeader(const std::vector<std::string>& texts,
                                 const std::vector<std::string>& header)
{
    // A new file gets its header and the row in one write: a file never
    // starts with a header whose row was lost.
    std::string rows;
    if (CheckDate(clock_()))
        rows = Row(CsvRow(header));
    rows += Row(CsvRow(texts));
    return Write(rows);
}

bool CLog::WriteSnapshot(const std::filesystem::path& folder, int number,
                         const std::vector<std::string>& texts)
{
    const std::filesystem::path dir = Resolve(folder);
    // For example, number 3 gives "Wave3.csv".
    const std::filesystem::path file = dir / ("Wave" + std::to_string(number) + ".csv");
    const Kind kind = kind_;
    const std::filesystem::path logFolder = folder_;
    // The stretch is the snapshot folder's while this runs.
    kind_ = Kind::Text;
    folder_ = dir;
    bool ok = EnsureFolder(dir);
    // Replaced in one step: a crash leaves the last snapshot, never none.
    ok = ok && WriteFileAtomically(file, Row(CsvRow(texts)));
    if (ok)
        Written(file);
    else
        Lost(file, std::strerror(errno != 0 ? errno : EIO));
    kind_ = kind;
    folder_ = logFolder;
    return ok;
}

void CLog::Close()
{
    CloseStream();
    // With kind None, Write returns false and CheckDate does nothing until the log is opened
    // again.
    kind_ = Kind::None;
}

void CLog::CloseStream()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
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
        // A field is quoted only when it holds a quote, comma, CR or LF, and its quotes are
        // doubled: a"b becomes "a""b", while a,b becomes "a,b". An empty list gives "".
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
