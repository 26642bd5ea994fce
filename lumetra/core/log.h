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
// (for CSV logs, WriteCsvRowWithHeader then starts it with the header). A
// folder that cannot be created or a file that cannot be opened is not
// reported; the writes then write nothing.
#pragma once

#include <cstdio>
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

    // "yyyy-mm-dd hh:mm:ss:mmm", two blanks, the text.
    void WriteLine(std::string_view text);
    void WriteCsvRow(const std::vector<std::string>& texts);
    // The header row goes first when the date check has just begun a new file.
    void WriteCsvRowWithHeader(const std::vector<std::string>& texts,
                               const std::vector<std::string>& header);
    // Replaces the snapshot file of `number` with the one row; independent of
    // the open log.
    void WriteSnapshot(const std::filesystem::path& folder, int number,
                       const std::vector<std::string>& texts);

    // Closes the log; writes after it write nothing until it is opened again.
    void Close();

    bool IsOpen() const { return stream_ != nullptr; }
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
    void Write(std::string_view utf8Line);
    void CloseStream();

    LocalClock clock_;
    Kind kind_ = Kind::None;
    std::filesystem::path folder_;
    std::filesystem::path filePath_;
    LocalTime openTime_;
    std::FILE* stream_ = nullptr;
};

} // namespace lumetra
