// The production record: one SQLite database in the program folder holding
// the station's history (waveform revisions, saves, downloads, emissions,
// logins and settings changes), written on the caller's thread.
//
// The file is shared: Lumetra and lumetra-cli may write it at the same time
// (WAL journal, short transactions, a bounded wait for the other's lock).
// Every event gets the next sequence number of the file in its own
// transaction; a number is never used twice. A file that is not SQLite, is
// from a newer version or stays locked by another process is never touched:
// the record is off, said once, and everything else goes on. A write that
// fails (a full disk, a read-only folder) is said once; the record keeps
// trying and says how many events were lost when it works again.
//
// docs/production-record.md describes the tables.
#pragma once

#include "log.h"
#include "messages.h"
#include "recordevent.h"
#include "sqlite.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

class CReadWriteOperate;

inline constexpr const char* kRecordFileName = "ProductionRecord.db";
inline constexpr int kRecordSchemaVersion = 2;

std::filesystem::path RecordFilePath(const std::filesystem::path& programFolder);

// "RECORD"/"Station" of "system.ini", else "FLEET"/"Station"; the machine's
// host name when neither is set.
std::string StationName(const CReadWriteOperate& ini);

// Builds the tables of `version` on an empty database (for the migration
// tests); the program always migrates step by step.
int CreateSchemaVersionForTesting(sql::Database& db, int version);

struct DownloadRecord {
    int wave = 0;
    std::string content; // the revision as saved (RevisionText)
    std::string recordSha256;
    std::string cardVersion;
    std::string_view outcome;
    std::string_view stage;
};

struct EmissionRecord {
    int wave = 0;
    bool sampled = true;
    std::optional<double> peakW;
    std::optional<double> durationMs;
    std::optional<double> laserPeakW;
    EmissionSource source = EmissionSource::Detection;
};

// A revision as the record keeps it.
struct RevisionInfo {
    std::int64_t id = 0;
    int wave = 0;
    int number = 0;
    std::string sha256;
    std::int64_t time = 0; // first saved, local ms
    std::string content;
};

class ProductionRecord {
public:
    enum OpenResult {
        kOpened = 0,
        kNotDatabase = 1, // not SQLite, or damaged
        kNewerVersion = 2,
        kLocked = 3,
        kCannotOpen = 4,  // a folder in its place, a folder that cannot be written, …
    };

    explicit ProductionRecord(MessageSink* messages = nullptr, LocalClock clock = SystemLocalTime);
    ~ProductionRecord();
    ProductionRecord(const ProductionRecord&) = delete;
    ProductionRecord& operator=(const ProductionRecord&) = delete;

    void SetMessageSink(MessageSink* messages) { messages_ = messages; }
    void SetClock(LocalClock clock);

    // Opens or creates the file and brings its tables to this version. Any
    // result but kOpened leaves the record off and has said why, naming
    // the file. `readOnly` neither creates nor migrates (for readers).
    int Open(const std::filesystem::path& file, bool readOnly = false);
    void Close();
    bool On() const { return db_.IsOpen() && open_; }
    const std::filesystem::path& File() const { return file_; }
    // Why the record is off, as said to the operator; empty while on.
    const std::string& Problem() const { return problem_; }
    sql::Database& Db() { return db_; }

    void SetStation(std::string station) { station_ = std::move(station); }
    const std::string& Station() const { return station_; }
    // The logged-in user every event names.
    void SetUser(std::string user) { user_ = std::move(user); }
    const std::string& User() const { return user_; }

    // Each returns the event's sequence number, or 0 when it was not
    // recorded (off, or the write failed).
    std::int64_t RecordSave(int wave, std::string_view content);
    std::int64_t RecordDownload(const DownloadRecord& download);
    std::int64_t RecordEmission(const EmissionRecord& emission);
    // Several in one transaction; the number recorded.
    int RecordEmissions(const std::vector<EmissionRecord>& emissions);
    // Logins, log-offs and failed logins name the user they are about.
    std::int64_t RecordLogin(std::string_view outcome, std::string_view name);
    std::int64_t RecordSetting(std::string_view subject, std::string_view oldValue, std::string_view newValue);

    // The revision of that content, recorded when new (the same content
    // always gives the same revision). Nothing when the record is off.
    std::optional<RevisionInfo> FindOrAddRevision(int wave, std::string_view content);

    // Events that could not be written since the last one that could.
    long long LostEvents() const { return lost_; }

private:
    struct Stamp {
        std::int64_t time = 0;
        int offset = 0;
    };
    int Fail(int result, std::string problem);
    int Migrate();
    Stamp Now();
    std::int64_t NameId(std::string_view name);
    bool Begin(bool durable = true);
    bool Commit();
    void Rollback();
    // The file is still the one opened (not replaced, moved or removed).
    bool StillSameFile();
    // A failed write: said once, counted.
    void WriteFailed(int count);
    void WriteWorked();
    std::optional<RevisionInfo> RevisionInTransaction(int wave, std::string_view content, const Stamp& stamp);
    std::int64_t InsertEmission(const EmissionRecord& e, const Stamp& stamp);
    // One event in a transaction of its own: `insert` adds it and gives its
    // seq (0: it could not), and the whole is committed or rolled back.
    std::int64_t WriteEvent(bool durable, const std::function<std::int64_t(const Stamp&)>& insert);

    MessageSink* messages_;
    LocalClock clock_;
    sql::Database db_;
    std::filesystem::path file_;
    bool open_ = false;
    bool readOnly_ = false;
    std::string problem_;
    std::string station_;
    std::string user_;
    std::map<std::string, std::int64_t, std::less<>> nameIds_;
    std::int64_t lastTime_ = 0;
    bool clockBackSaid_ = false;
    bool failing_ = false;
    bool durable_ = true;
    long long lost_ = 0;
    unsigned long long inode_ = 0;
    unsigned long long device_ = 0;
};

// The record the running program writes into: the window's or a command's.
// The operations that record (save, download, logins, settings, emissions)
// find it here; nullptr (tests, tools that do not record) records nothing.
ProductionRecord* ActiveRecord();
void SetActiveRecord(ProductionRecord* record);

// Into the active record, when there is one. A successful login also makes
// `name` the user every later event names.
void RecordLoginEvent(std::string_view outcome, std::string_view name);
// Only when the value really changed.
void RecordSettingChange(std::string_view subject, std::string_view oldValue, std::string_view newValue);

} // namespace lumetra
