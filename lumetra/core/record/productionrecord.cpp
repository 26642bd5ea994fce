/*
 * Keeps the production record, an SQLite event log in which saves, downloads, emissions, logins
 * and setting changes each become an events row. Each row points to interned station and user
 * names and, where it applies, to a revision stored once per wave and content hash. Open creates
 * the file with group-writable permissions, refuses newer schemas, brings older ones up through
 * kSchemaSteps one transaction at a time, switches to the write-ahead journal and notes the file's
 * inode and device. Every write goes the same way: Now stamps the time, Begin checks that the path
 * still names the opened file and takes the write lock, an insert runs, and Commit closes the
 * transaction. Failed writes are counted, and the operator is told once when failures start and
 * once when writes work again. A process-wide active-record pointer lets the settings and login
 * code record events without holding the object.
 */
#include "productionrecord.h"

#include "languagetext.h"
#include "numtext.h"
#include "readwriteoperate.h"
#include "revision.h"

#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumetra {

namespace {

// How long a write waits for another process's transaction.
constexpr int kBusyTimeoutMs = 1000;
// A clock this far behind the last event is said to have jumped back.
constexpr std::int64_t kClockBackToleranceMs = 2000;

std::string Text(std::string_view key)
{
    // Message templates come from the language table loaded at the time of the call, not at
    // start-up.
    return LanguageTable::Instance().Text(key);
}

// Each step brings the tables from version n - 1 to n; never change a step
// that has shipped, add the next one.
const char* const kSchemaSteps[] = {
    // 1
    "CREATE TABLE names ("
    "  id INTEGER PRIMARY KEY,"
    "  text TEXT NOT NULL UNIQUE);"
    "CREATE TABLE revisions ("
    "  id INTEGER PRIMARY KEY,"
    "  wave INTEGER NOT NULL,"
    "  number INTEGER NOT NULL,"
    "  sha256 TEXT NOT NULL,"
    "  time INTEGER NOT NULL,"
    "  content TEXT NOT NULL,"
    "  UNIQUE (wave, sha256),"
    "  UNIQUE (wave, number));"
    "CREATE TABLE events ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time INTEGER NOT NULL,"
    "  utc_offset INTEGER NOT NULL,"
    "  kind INTEGER NOT NULL,"
    "  station_id INTEGER NOT NULL REFERENCES names (id),"
    "  user_id INTEGER NOT NULL REFERENCES names (id),"
    "  wave INTEGER,"
    "  revision_id INTEGER REFERENCES revisions (id),"
    "  outcome TEXT,"
    "  peak_w REAL,"
    "  duration_cms INTEGER,"
    "  laser_peak_w REAL,"
    "  sampled INTEGER,"
    "  source INTEGER,"
    "  record_sha256 TEXT,"
    "  card_version TEXT,"
    "  stage TEXT,"
    "  subject TEXT,"
    "  old_value TEXT,"
    "  new_value TEXT);"
    "CREATE INDEX events_time ON events (time);"
    "CREATE INDEX events_wave ON events (wave, time);"
    "CREATE INDEX events_kind ON events (kind, time);"
    "CREATE INDEX events_slot ON events (wave, seq) WHERE kind = 2;",
    // 2: how far the fleet's broker has acknowledged the events, per topic root
    "CREATE TABLE fleet_delivery ("
    "  target TEXT PRIMARY KEY,"
    "  through_seq INTEGER NOT NULL);",
};
// Ties the number of steps to the schema version. Migrate indexes kSchemaSteps[version] only while
// version < kRecordSchemaVersion, so adding a step without raising the version will not compile.
static_assert(std::size(kSchemaSteps) == kRecordSchemaVersion);

// Returns an SQLite result code and changes `version` only on success. A new or empty database
// reads 0, which makes Migrate run every step from the first.
int UserVersion(sql::Database& db, int& version)
{
    sql::Statement s(db, "PRAGMA user_version");
    if (!s.Ok())
        return s.PrepareResult();
    const int r = s.Step();
    if (r != SQLITE_ROW)
        return r;
    version = static_cast<int>(s.Int(0));
    return SQLITE_OK;
}

// Converts milliseconds to hundredths of a millisecond for duration_cms, rounding to nearest (e.g.
// 7.256 ms → 725.6 → 726). NaN, infinity or no value become NULL.
std::optional<std::int64_t> Centis(const std::optional<double>& ms)
{
    if (!ms || !std::isfinite(*ms))
        return std::nullopt;
    return static_cast<std::int64_t>(std::llround(*ms * 100.0));
}

// NaN and infinite readings are stored as NULL rather than as numbers.
std::optional<double> Finite(const std::optional<double>& v)
{
    if (!v || !std::isfinite(*v))
        return std::nullopt;
    return v;
}

// Inode and device identify the file itself rather than its path, which lets StillSameFile tell
// when the path has been replaced or moved. A folder or any other non-regular file gives false.
bool FileIdentity(const std::filesystem::path& file, unsigned long long& inode, unsigned long long& device)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    inode = st.st_ino;
    device = st.st_dev;
    return true;
}

} // namespace

namespace {
// Not owned: nothing in this file deletes or clears the pointer.
ProductionRecord* activeRecord = nullptr;
} // namespace

ProductionRecord* ActiveRecord()
{
    return activeRecord;
}

void SetActiveRecord(ProductionRecord* record)
{
    activeRecord = record;
}

void RecordLoginEvent(std::string_view outcomeText, std::string_view name)
{
    if (activeRecord == nullptr)
        return;
    // Only a successful login changes the user for later events. The login row itself always
    // carries the given name, because RecordLogin looks up `name` rather than the current user.
    if (outcomeText == outcome::kLoggedIn)
        activeRecord->SetUser(std::string(name));
    activeRecord->RecordLogin(outcomeText, name);
}

void RecordSettingChange(std::string_view subject, std::string_view oldValue, std::string_view newValue)
{
    // An unchanged value writes no event; for example, writing "100" over "100" records nothing.
    if (activeRecord != nullptr && oldValue != newValue)
        activeRecord->RecordSetting(subject, oldValue, newValue);
}

std::filesystem::path RecordFilePath(const std::filesystem::path& programFolder)
{
    return programFolder / kRecordFileName;
}

// The station name is taken from RECORD/Station, then FLEET/Station, then the host name, and
// "station" is the last fallback.
std::string StationName(const CReadWriteOperate& ini)
{
    std::string station;
    ini.ReadValue("RECORD", "Station", station);
    if (!station.empty())
        return station;
    // A station named only for the fleet records under that name too.
    ini.ReadValue("FLEET", "Station", station);
    if (!station.empty())
        return station;
    char host[256] = {};
    // Passing one byte less than the buffer leaves its last byte zero from the initializer, so a
    // truncated host name still ends in a terminator.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "station";
    return host;
}

// Builds the tables as an older version would have left them, so Migrate can be tested. For
// example, version 1 runs only step 1 and sets user_version to 1; a version above
// kRecordSchemaVersion runs every step and then stamps the higher number.
int CreateSchemaVersionForTesting(sql::Database& db, int version)
{
    for (int v = 1; v <= version && v <= kRecordSchemaVersion; ++v) {
        if (const int r = db.Exec(kSchemaSteps[v - 1]); r != SQLITE_OK)
            return r;
    }
    return db.Exec(("PRAGMA user_version = " + std::to_string(version)).c_str());
}

// An empty clock falls back to the system's local time, both here and in SetClock.
ProductionRecord::ProductionRecord(MessageSink* messages, LocalClock clock)
    : messages_(messages), clock_(clock ? std::move(clock) : LocalClock(SystemLocalTime))
{
}

ProductionRecord::~ProductionRecord() = default;

void ProductionRecord::SetClock(LocalClock clock)
{
    clock_ = clock ? std::move(clock) : LocalClock(SystemLocalTime);
}

// Closes the database and returns `result`, so callers can write `return Fail(...)`; On state and
// the problem text stay consistent with the failure.
int ProductionRecord::Fail(int result, std::string problem)
{
    db_.Close();
    open_ = false;
    problem_ = std::move(problem);
    if (messages_ != nullptr)
        messages_->Show(problem_);
    return result;
}

int ProductionRecord::Open(const std::filesystem::path& file, bool readOnly)
{
    // Closing first drops name ids cached from a file opened earlier.
    Close();
    file_ = file;
    readOnly_ = readOnly;
    problem_.clear();
    const std::string name = file.string();
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec))
        return Fail(kCannotOpen, FillText(Text("DLG_TEXT_COM_303"), {name, "is a folder"}));
    if (readOnly && !std::filesystem::exists(file, ec))
        return Fail(kCannotOpen, FillText(Text("DLG_TEXT_COM_303"), {name, "no such file"}));

    if (!readOnly) {
        // SQLite makes a new file 0644 whatever the umask, and its -wal and
        // -shm files follow that; in a folder shared by a group the next
        // member could then not write. An empty file is an empty database.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::close(fd);
    }
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOFOLLOW;
    if (db_.Open(name, flags) != SQLITE_OK)
        return Fail(kCannotOpen, FillText(Text("DLG_TEXT_COM_303"), {name, db_.ErrorText()}));
    // Writers wait up to kBusyTimeoutMs for another process's lock before getting SQLITE_BUSY.
    sqlite3_busy_timeout(db_.Handle(), kBusyTimeoutMs);
    // With extended codes on, results must be masked with 0xFF to compare with primary codes; for
    // example, SQLITE_BUSY_SNAPSHOT masks to SQLITE_BUSY.
    sqlite3_extended_result_codes(db_.Handle(), 1);

    int version = 0;
    // This is the first real read of the file, so a file that is not a database is noticed here.
    int r = UserVersion(db_, version);
    if ((r & 0xFF) == SQLITE_NOTADB || (r & 0xFF) == SQLITE_CORRUPT)
        return Fail(kNotDatabase, FillText(Text("DLG_TEXT_COM_300"), {name}));
    if ((r & 0xFF) == SQLITE_BUSY || (r & 0xFF) == SQLITE_LOCKED)
        return Fail(kLocked, FillText(Text("DLG_TEXT_COM_302"), {name}));
    if (r != SQLITE_OK)
        return Fail(kCannotOpen, FillText(Text("DLG_TEXT_COM_303"), {name, db_.ErrorText()}));
    // A newer schema is refused even for reading, since its tables may not match these queries.
    if (version > kRecordSchemaVersion)
        return Fail(kNewerVersion, FillText(Text("DLG_TEXT_COM_301"),
                                            {name, FormatInt(version), FormatInt(kRecordSchemaVersion)}));
    // A read-only connection cannot migrate, so an older file has to be brought up to date by a
    // writable open first.
    if (readOnly && version < kRecordSchemaVersion)
        return Fail(kCannotOpen, FillText(Text("DLG_TEXT_COM_303"),
                                          {name, "record version " + FormatInt(version) +
                                                     "; open it once with Lumetra or lumetra-cli to bring it up to "
                                                     "date"}));

    if (!readOnly) {
        sql::Statement wal(db_, "PRAGMA journal_mode = WAL");
        r = wal.Ok() ? wal.Step() : wal.PrepareResult();
        if ((r & 0xFF) == SQLITE_BUSY || (r & 0xFF) == SQLITE_LOCKED)
            return Fail(kLocked, FillText(Text("DLG_TEXT_COM_302"), {name}));
        if ((r & 0xFF) == SQLITE_NOTADB || (r & 0xFF) == SQLITE_CORRUPT)
            return Fail(kNotDatabase, FillText(Text("DLG_TEXT_COM_300"), {name}));
        if (r != SQLITE_ROW || wal.Text(0) != "wal")
            return Fail(kCannotOpen, FillText(Text("DLG_TEXT_COM_303"),
                                              {name, r == SQLITE_ROW ? "no write-ahead journal possible here"
                                                                     : db_.ErrorText()}));
        wal = sql::Statement();
        db_.Exec("PRAGMA synchronous = FULL");
        durable_ = true;
        // Migration runs only on a writable connection that already uses the write-ahead journal.
        if (const int migrated = Migrate(); migrated != kOpened)
            return migrated;
    }
    // The identity is taken after SQLite has opened the file, so it belongs to the file this
    // connection actually uses.
    if (!FileIdentity(file, inode_, device_))
        return Fail(kCannotOpen, FillText(Text("DLG_TEXT_COM_303"), {name, "not a regular file"}));

    sql::Statement last(db_, "SELECT time FROM events ORDER BY seq DESC LIMIT 1");
    r = last.Ok() ? last.Step() : last.PrepareResult();
    if ((r & 0xFF) == SQLITE_NOTADB || (r & 0xFF) == SQLITE_CORRUPT)
        return Fail(kNotDatabase, FillText(Text("DLG_TEXT_COM_300"), {name}));
    // The newest event's time becomes the clock check's starting point; an empty log gives 0, so
    // the first Now cannot warn.
    lastTime_ = r == SQLITE_ROW ? last.Int(0) : 0;
    open_ = true;
    return kOpened;
}

// Advances the schema one step per loop until user_version equals kRecordSchemaVersion. For
// example, a file at 1 runs kSchemaSteps[1] (step 2), sets user_version to 2 and commits, and the
// next loop returns kOpened. If another process has moved the version on in the meantime,
// `current` differs, the transaction commits empty, and the loop reads again.
int ProductionRecord::Migrate()
{
    const std::string name = file_.string();
    for (;;) {
        int version = 0;
        if (UserVersion(db_, version) != SQLITE_OK)
            return Fail(kCannotOpen, FillText(Text("DLG_TEXT_COM_303"), {name, db_.ErrorText()}));
        if (version == kRecordSchemaVersion)
            return kOpened;
        if (version > kRecordSchemaVersion)
            return Fail(kNewerVersion, FillText(Text("DLG_TEXT_COM_301"),
                                                {name, FormatInt(version), FormatInt(kRecordSchemaVersion)}));
        // One step per transaction; another process may be migrating too, so
        // the version is read again under the write lock.
        int r = db_.Exec("BEGIN IMMEDIATE");
        if ((r & 0xFF) == SQLITE_BUSY || (r & 0xFF) == SQLITE_LOCKED)
            return Fail(kLocked, FillText(Text("DLG_TEXT_COM_302"), {name}));
        if (r != SQLITE_OK)
            return Fail(kCannotOpen, FillText(Text("DLG_TEXT_COM_303"), {name, db_.ErrorText()}));
        int current = 0;
        r = UserVersion(db_, current);
        if (r == SQLITE_OK && current == version) {
            r = db_.Exec(kSchemaSteps[version]);
            if (r == SQLITE_OK)
                r = db_.Exec(("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
        }
        if (r == SQLITE_OK)
            r = db_.Exec("COMMIT");
        if (r != SQLITE_OK) {
            // The error text is taken before ROLLBACK, which would replace it.
            const std::string why = db_.ErrorText();
            db_.Exec("ROLLBACK");
            return Fail(kCannotOpen, FillText(Text("DLG_TEXT_COM_303"), {name, why}));
        }
    }
}

// Cached name ids belong to the closed file, so they are dropped.
void ProductionRecord::Close()
{
    db_.Close();
    open_ = false;
    nameIds_.clear();
}

// Returns local milliseconds and the UTC offset. lastTime_ only moves forward, and the warning is
// shown once per object. For example, with the last event at 10 000 ms, a clock at 7 500 warns (7
// 500 < 8 000) while 8 500 does not; either way the event keeps the earlier time.
ProductionRecord::Stamp ProductionRecord::Now()
{
    const LocalTime t = clock_();
    Stamp s{LocalMs(t), UtcOffsetMinutes(t)};
    if (s.time < lastTime_ - kClockBackToleranceMs && !clockBackSaid_) {
        clockBackSaid_ = true;
        if (messages_ != nullptr)
            messages_->Show(FillText(Text("DLG_TEXT_COM_306"), {file_.string(), IsoTime(s.time), IsoTime(lastTime_)}));
    }
    if (s.time > lastTime_)
        lastTime_ = s.time;
    return s;
}

bool ProductionRecord::StillSameFile()
{
    unsigned long long inode = 0, device = 0;
    // Called before every write, so a file moved or replaced under the path is noticed before
    // anything is added.
    if (FileIdentity(file_, inode, device) && inode == inode_ && device == device_)
        return true;
    if (messages_ != nullptr)
        messages_->Show(FillText(Text("DLG_TEXT_COM_307"), {file_.string()}));
    // Everything this connection wrote goes into the file it opened, wherever
    // that went, and the journal beside the path is emptied: left full, it
    // would be laid over whatever now has the name.
    db_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db_.Close();
    // Open assigns file_ and readOnly_, so the path is copied before being passed back in.
    const std::filesystem::path file = file_;
    // Open says what it finds in the file's place.
    return Open(file, readOnly_) == kOpened;
}

// lost_ adds up the events lost during one failing stretch; only the first failure of a stretch
// shows a message.
void ProductionRecord::WriteFailed(int count)
{
    lost_ += count;
    if (failing_)
        return;
    failing_ = true;
    if (messages_ != nullptr)
        messages_->Show(FillText(Text("DLG_TEXT_COM_304"), {file_.string(), db_.ErrorText()}));
}

// The end of a failing stretch is reported with its lost count, and the count starts again from 0.
void ProductionRecord::WriteWorked()
{
    if (!failing_)
        return;
    failing_ = false;
    if (messages_ != nullptr)
        messages_->Show(FillText(Text("DLG_TEXT_COM_305"), {file_.string(), FormatInt(lost_)}));
    lost_ = 0;
}

bool ProductionRecord::Begin(bool durable)
{
    // Writing is refused on a read-only record, or when the path no longer leads to a file that
    // can be reopened.
    if (!On() || readOnly_ || !StillSameFile())
        return false;
    // A commit in the write-ahead journal survives the program's crash or
    // kill either way; what the operator is told was done (a save, a
    // download, a login, a setting) also survives a power cut. Emissions
    // come many a second and skip the disk flush.
    if (durable != durable_) {
        db_.Exec(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
        durable_ = durable;
    }
    // IMMEDIATE takes the write lock at the start, so waiting for another process happens here,
    // within the busy timeout, and not in the middle of an insert.
    return db_.Exec("BEGIN IMMEDIATE") == SQLITE_OK;
}

// A failed COMMIT is rolled back so the connection is not left inside a transaction.
bool ProductionRecord::Commit()
{
    if (db_.Exec("COMMIT") == SQLITE_OK)
        return true;
    Rollback();
    return false;
}

void ProductionRecord::Rollback()
{
    // The error text of the failed step is kept for the message.
    if (sqlite3_get_autocommit(db_.Handle()) == 0)
        sqlite3_exec(db_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    // Ids cached inside a transaction that did not commit may not exist.
    nameIds_.clear();
}

// Gives the row id of a name, adding the name when it is new. INSERT OR IGNORE keeps the existing
// id for a duplicate text. 0 means failure; automatically assigned INTEGER PRIMARY KEY ids start
// at 1, so callers treat 0 as an error.
std::int64_t ProductionRecord::NameId(std::string_view name)
{
    if (auto it = nameIds_.find(name); it != nameIds_.end())
        return it->second;
    sql::Statement add(db_, "INSERT OR IGNORE INTO names (text) VALUES (?1)");
    if (!add.Ok() || add.Bind(1, name).Step() != SQLITE_DONE)
        return 0;
    sql::Statement find(db_, "SELECT id FROM names WHERE text = ?1");
    if (!find.Ok() || find.Bind(1, name).Step() != SQLITE_ROW)
        return 0;
    const std::int64_t id = find.Int(0);
    nameIds_.emplace(std::string(name), id);
    return id;
}

// Must run inside a write transaction. The same content on the same wave returns the existing
// revision with its first number and time. New content gets the wave's next number, e.g. 3 when 1
// and 2 exist and 1 on an empty wave; the UNIQUE (wave, number) constraint rejects a duplicate.
std::optional<RevisionInfo> ProductionRecord::RevisionInTransaction(int wave, std::string_view content,
                                                                    const Stamp& stamp)
{
    RevisionInfo info;
    info.wave = wave;
    info.sha256 = Sha256Hex(content);
    info.content = std::string(content);
    sql::Statement find(db_, "SELECT id, number, time FROM revisions WHERE wave = ?1 AND sha256 = ?2");
    if (!find.Ok())
        return std::nullopt;
    int r = find.Bind(1, wave).Bind(2, info.sha256).Step();
    if (r == SQLITE_ROW) {
        info.id = find.Int(0);
        info.number = static_cast<int>(find.Int(1));
        info.time = find.Int(2);
        return info;
    }
    if (r != SQLITE_DONE)
        return std::nullopt;
    sql::Statement add(db_,
                       "INSERT INTO revisions (wave, number, sha256, time, content) VALUES "
                       "(?1, (SELECT COALESCE(MAX(number), 0) + 1 FROM revisions WHERE wave = ?1), ?2, ?3, ?4)");
    if (!add.Ok() || add.Bind(1, wave).Bind(2, info.sha256).Bind(3, stamp.time).Bind(4, content).Step() != SQLITE_DONE)
        return std::nullopt;
    info.id = db_.LastInsertId();
    // The number is computed inside the INSERT, so it is read back to fill `info`.
    sql::Statement number(db_, "SELECT number FROM revisions WHERE id = ?1");
    if (!number.Ok() || number.Bind(1, info.id).Step() != SQLITE_ROW)
        return std::nullopt;
    info.number = static_cast<int>(number.Int(0));
    info.time = stamp.time;
    return info;
}

std::int64_t ProductionRecord::WriteEvent(bool durable, const std::function<std::int64_t(const Stamp&)>& insert)
{
    // The stamp is taken before Begin, so even a write that fails moves lastTime_ and can trigger
    // the clock warning.
    const Stamp stamp = Now();
    if (!Begin(durable)) {
        if (On())
            WriteFailed(1);
        return 0;
    }
    // The insert callback returns the new row id, or 0 to have the whole transaction thrown away
    // and counted as one lost event.
    const std::int64_t seq = insert(stamp);
    if (seq == 0 || !Commit()) {
        Rollback();
        WriteFailed(1);
        return 0;
    }
    WriteWorked();
    return seq;
}

// Stores only the revision, with no event row, and returns it only if the transaction committed.
std::optional<RevisionInfo> ProductionRecord::FindOrAddRevision(int wave, std::string_view content)
{
    std::optional<RevisionInfo> info;
    const bool written = WriteEvent(true, [&](const Stamp& stamp) -> std::int64_t {
        info = RevisionInTransaction(wave, content, stamp);
        return info ? info->id : 0;
    }) != 0;
    return written ? info : std::nullopt;
}

std::int64_t ProductionRecord::RecordSave(int wave, std::string_view content)
{
    // A save is kind 1 with the outcome kSaved, linked to the revision of exactly what was saved.
    return WriteEvent(true, [&](const Stamp& stamp) -> std::int64_t {
        const std::optional<RevisionInfo> revision = RevisionInTransaction(wave, content, stamp);
        const std::int64_t station = NameId(station_);
        const std::int64_t user = NameId(user_);
        if (!revision || station == 0 || user == 0)
            return 0;
        sql::Statement add(db_, "INSERT INTO events (time, utc_offset, kind, station_id, user_id, wave, revision_id, "
                                "outcome) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7)");
        return add.Ok() && add.Bind(1, stamp.time)
                                   .Bind(2, stamp.offset)
                                   .Bind(3, station)
                                   .Bind(4, user)
                                   .Bind(5, wave)
                                   .Bind(6, revision->id)
                                   .Bind(7, outcome::kSaved)
                                   .Step() == SQLITE_DONE
                   ? db_.LastInsertId()
                   : 0;
    });
}

std::int64_t ProductionRecord::RecordDownload(const DownloadRecord& d)
{
    // A download is kind 2. Empty content, hash or card version are stored as NULL; content that
    // cannot be stored as a revision fails the whole event.
    return WriteEvent(true, [&](const Stamp& stamp) -> std::int64_t {
        std::optional<RevisionInfo> revision;
        if (!d.content.empty())
            revision = RevisionInTransaction(d.wave, d.content, stamp);
        const std::int64_t station = NameId(station_);
        const std::int64_t user = NameId(user_);
        if ((!revision && !d.content.empty()) || station == 0 || user == 0)
            return 0;
        sql::Statement add(db_, "INSERT INTO events (time, utc_offset, kind, station_id, user_id, wave, revision_id, "
                                "outcome, record_sha256, card_version, stage) VALUES "
                                "(?1, ?2, 2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        if (!add.Ok())
            return 0;
        add.Bind(1, stamp.time).Bind(2, stamp.offset).Bind(3, station).Bind(4, user).Bind(5, d.wave);
        if (revision)
            add.Bind(6, revision->id);
        else
            add.BindNull(6);
        add.Bind(7, d.outcome);
        if (d.recordSha256.empty())
            add.BindNull(8);
        else
            add.Bind(8, d.recordSha256);
        if (d.cardVersion.empty())
            add.BindNull(9);
        else
            add.Bind(9, d.cardVersion);
        add.Bind(10, d.stage);
        return add.Step() == SQLITE_DONE ? db_.LastInsertId() : 0;
    });
}

// An emission is kind 3. The revision comes from the newest 'activated' download row on the same
// wave, found through the events_slot partial index. Peak power is stored only for sampled
// emissions.
std::int64_t ProductionRecord::InsertEmission(const EmissionRecord& e, const Stamp& stamp)
{
    const std::int64_t station = NameId(station_);
    const std::int64_t user = NameId(user_);
    if (station == 0 || user == 0)
        return 0;
    // The revision last activated on that slot by this station's downloads.
    sql::Statement add(db_, "INSERT INTO events (time, utc_offset, kind, station_id, user_id, wave, revision_id, "
                            "peak_w, duration_cms, laser_peak_w, sampled, source) VALUES "
                            "(?1, ?2, 3, ?3, ?4, ?5, (SELECT revision_id FROM events WHERE kind = 2 AND wave = ?5 "
                            "AND outcome = 'activated' ORDER BY seq DESC LIMIT 1), ?6, ?7, ?8, ?9, ?10)");
    if (!add.Ok())
        return 0;
    add.Bind(1, stamp.time)
        .Bind(2, stamp.offset)
        .Bind(3, station)
        .Bind(4, user)
        .Bind(5, e.wave)
        .Bind(6, e.sampled ? Finite(e.peakW) : std::nullopt)
        .Bind(7, Centis(e.durationMs))
        .Bind(8, Finite(e.laserPeakW))
        .Bind(9, e.sampled ? 1 : 0)
        .Bind(10, static_cast<int>(e.source));
    return add.Step() == SQLITE_DONE ? db_.LastInsertId() : 0;
}

std::int64_t ProductionRecord::RecordEmission(const EmissionRecord& emission)
{
    // Emissions are written without the full disk flush (durable false).
    return WriteEvent(false, [&](const Stamp& stamp) { return InsertEmission(emission, stamp); });
}

// All emissions share one stamp and one transaction. If any insert fails, the whole batch is
// rolled back and counted as lost, so either every emission is stored or none is. The count is
// returned on success.
int ProductionRecord::RecordEmissions(const std::vector<EmissionRecord>& emissions)
{
    if (emissions.empty())
        return 0;
    const int count = static_cast<int>(emissions.size());
    const Stamp stamp = Now();
    if (!Begin(false)) {
        if (On())
            WriteFailed(count);
        return 0;
    }
    for (const EmissionRecord& e : emissions) {
        if (InsertEmission(e, stamp) == 0) {
            Rollback();
            WriteFailed(count);
            return 0;
        }
    }
    if (!Commit()) {
        WriteFailed(count);
        return 0;
    }
    WriteWorked();
    return count;
}

std::int64_t ProductionRecord::RecordLogin(std::string_view outcomeText, std::string_view name)
{
    // A login is kind 4, with the outcome text given by the caller.
    return WriteEvent(true, [&](const Stamp& stamp) -> std::int64_t {
        const std::int64_t station = NameId(station_);
        const std::int64_t user = NameId(name);
        if (station == 0 || user == 0)
            return 0;
        sql::Statement add(db_, "INSERT INTO events (time, utc_offset, kind, station_id, user_id, outcome) VALUES "
                                "(?1, ?2, 4, ?3, ?4, ?5)");
        return add.Ok() && add.Bind(1, stamp.time)
                                   .Bind(2, stamp.offset)
                                   .Bind(3, station)
                                   .Bind(4, user)
                                   .Bind(5, outcomeText)
                                   .Step() == SQLITE_DONE
                   ? db_.LastInsertId()
                   : 0;
    });
}

std::int64_t ProductionRecord::RecordSetting(std::string_view subject, std::string_view oldValue,
                                             std::string_view newValue)
{
    // A setting change is kind 5 with the outcome 'changed', storing the subject and both values
    // as text.
    return WriteEvent(true, [&](const Stamp& stamp) -> std::int64_t {
        const std::int64_t station = NameId(station_);
        const std::int64_t user = NameId(user_);
        if (station == 0 || user == 0)
            return 0;
        sql::Statement add(db_, "INSERT INTO events (time, utc_offset, kind, station_id, user_id, outcome, subject, "
                                "old_value, new_value) VALUES (?1, ?2, 5, ?3, ?4, 'changed', ?5, ?6, ?7)");
        return add.Ok() && add.Bind(1, stamp.time)
                                   .Bind(2, stamp.offset)
                                   .Bind(3, station)
                                   .Bind(4, user)
                                   .Bind(5, subject)
                                   .Bind(6, oldValue)
                                   .Bind(7, newValue)
                                   .Step() == SQLITE_DONE
                   ? db_.LastInsertId()
                   : 0;
    });
}

} // namespace lumetra
