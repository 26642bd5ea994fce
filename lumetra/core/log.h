// Dated text and CSV logs beside the program.
//
//   daily text file   folder/yy-mm-dd.txt             OpenDailyText
//   daily CSV file    folder/yyyy/m/yy-mm-dd.csv      OpenDailyCsv (no leading zeros in the subfolders)
//   snapshot file     folder/Wave<n>.csv              WriteSnapshot
//
// A folder given as a relative path lies in the program folder
// (lumetra::ProgramFolder()); an absolute one is used as it stands. Folders
// are created when missing. Files are appended to, in the system's narrow
// code set, with CR LF line ends, and flushed after every write.
//
// Every write first checks the date: when the day differs from the day the
// file was opened, the log continues in a new daily file of the same kind
// (for CSV logs, WriteCsvRowWithHeader then starts it with the header).
//
// A row is written whole or not at all: a write that the disk cuts short is
// taken back, so the next row never glues onto a torn one. A row that could
// not be written (a folder that cannot be created, a file that cannot be
// opened, a full disk) is lost, counted and said once per stretch of losses
// through the log's notice; every later row tries again (opening the file
// anew), and the first one that goes through says how many were lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

struct LocalTime {
    int year = 1970; // four digits
    int month = 1;   // 1 to 12
    int day = 1;     // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

using LocalClock = std::function<LocalTime()>;

// The machine's local time now.
LocalTime SystemLocalTime();

// What a log says about its losses.
struct LogNotice {
    enum Kind {
        Lost,    // the first row of a stretch that could not be written
        Resumed, // the first row written after a stretch of losses
    };
    Kind kind = Lost;
    std::filesystem::path file; // the file the rows belong in
    std::string reason;         // why the row was lost (Lost only)
    long long lostRows = 0;     // rows lost in the stretch (1 for Lost)
};
using LogNoticeHandler = std::function<void(const LogNotice&)>;

// The handler of every log that has none of its own (the main window shows
// a message, lumetra-cli prints a line); none is set at start. Logs without
// their own handler share one stretch per log folder, so logs opened for a
// single record are not said once per record.
void SetLogNoticeHandler(LogNoticeHandler handler);

// The message of a notice, from the language file (DLG_TEXT_COM_216, _217).
std::string LogNoticeText(const LogNotice& notice);

class CLog {
public:
    explicit CLog(LocalClock clock = SystemLocalTime);
    virtual ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // The program folder ending in '/'; also stored into `folder`.
    std::string GetProgramFolder(std::string& folder) const;

    void OpenDailyCsv(const std::filesystem::path& folder);
    void OpenDailyText(const std::filesystem::path& folder);

    // This log's own notice handler, in place of the process-wide one.
    void SetNoticeHandler(LogNoticeHandler handler);

    // Each write returns true when the whole row reached the file.
    // "yyyy-mm-dd hh:mm:ss:mmm", two blanks, the text.
    bool WriteLine(std::string_view text);
    bool WriteCsvRow(const std::vector<std::string>& texts);
    // The header row goes first when the date check has just begun a new file.
    bool WriteCsvRowWithHeader(const std::vector<std::string>& texts,
                               const std::vector<std::string>& header);
    // Replaces the snapshot file of `number` with the one row; independent of
    // the open log.
    bool WriteSnapshot(const std::filesystem::path& folder, int number,
                       const std::vector<std::string>& texts);

    // Closes the log; writes after it write nothing until it is opened again.
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    // Rows this log could not write since it was made.
    long long LostRows() const { return lostRows_; }
    // The daily file in use (empty while closed).
    const std::filesystem::path& FilePath() const { return filePath_; }

    // One CSV row in UTF-8 without line end: a text holding a double quote,
    // a comma, CR or LF is quoted, its quotes doubled; texts joined by commas.
    static std::string CsvRow(const std::vector<std::string>& texts);

private:
    enum class Kind { None, Text, Csv };

    void Open(Kind kind, const std::filesystem::path& folder, const LocalTime& now);
    // True when it moved the log to a new daily file.
    bool CheckDate(const LocalTime& now);
    // The rows as one write; false when they did not all reach the file.
    bool Write(std::string_view utf8Rows);
    void CloseStream();
    // The daily file a row of now belongs in.
    std::filesystem::path IntendedFile() const;
    bool Lost(const std::filesystem::path& file, const std::string& reason);
    void Written(const std::filesystem::path& file);

    LocalClock clock_;
    Kind kind_ = Kind::None;
    std::filesystem::path folder_;
    std::filesystem::path filePath_;
    LocalTime openTime_;
    int fd_ = -1;
    int openError_ = 0; // why the last open failed
    LogNoticeHandler notice_;
    bool failing_ = false;       // this log's own stretch (with its own handler)
    long long stretchLost_ = 0;
    long long lostRows_ = 0;
};

} // namespace lumetra
