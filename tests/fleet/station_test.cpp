// A station's reporting against the real broker and PostgreSQL: the record
// is the outbox, so whatever goes wrong between station and collector,
// every event ends up in PostgreSQL exactly once.
#include "fleetharness.h"

#include "languagetext.h"
#include "productionrecord.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "stationreporter.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace fleettest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every status and problem text the tests search for is English, so the English table is loaded
// before any reporter or collector runs.
void LoadEnglish()
{
    lumetra::LanguageTable::Instance().Load(std::filesystem::path(LUMETRA_LANGUAGE_DIR) / "language_en.ini");
}

// Waits until `done` holds for the reporter's state.
bool WaitStatus(const fleet::StationReporter& r, const std::function<bool(const fleet::LinkStatus&)>& done,
                milliseconds limit = milliseconds(30000))
{
    // Polls every 50 ms until the deadline; the final check lets a state reached during the last
    // sleep still count.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done(r.Status()))
            return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return done(r.Status());
}

// Each test gets its own scratch folder, a fresh PostgreSQL cluster and a record for ST-01; broker
// and collector are started by each test, since tests choose their options and when they run.
class Station : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips rather than fails on machines without the servers, before anything is started.
        std::string missing = MissingServers();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        LoadEnglish();
        std::string error;
        ASSERT_TRUE(pg_.Start(error)) << error;
        std::filesystem::create_directories(dir_ / "st");
        record_.SetStation("ST-01");
        record_.SetUser("operator");
        // The reporters later read this same file through record_.File().
        ASSERT_EQ(record_.Open(dir_ / "st" / lumetra::kRecordFileName), lumetra::ProductionRecord::kOpened);
    }

    void StartBroker(Broker::Options options = {})
    {
        // The broker folder is the same on every start, and Broker::Start keeps its port and
        // persisted queue across Stop and Start.
        broker_ = std::make_unique<Broker>(dir_ / "broker", std::move(options));
        std::string error;
        ASSERT_TRUE(broker_->Start(error)) << error;
    }

    void StartCollector(std::vector<std::string> extra = {})
    {
        // The extra arguments go after the defaults; broker_ must already exist.
        auto args = CollectorArgs(*broker_, pg_);
        args.insert(args.end(), extra.begin(), extra.end());
        collector_ = std::make_unique<CollectorProcess>(dir_ / "collector.log", args);
        ASSERT_TRUE(collector_->Start());
        // Waiting for this line ensures the collector's session exists before a station publishes.
        ASSERT_TRUE(collector_->WaitForLog("connected to the broker", seconds(20))) << collector_->Log();
    }

    fleet::StationSettings Settings() const
    {
        fleet::StationSettings s;
        s.report = true;
        s.host = "127.0.0.1";
        s.port = broker_->Port();
        s.station = "ST-01";
        // One-second retries give several attempts within the tests' 2–3 s sleeps, which is what
        // problemSerial == 1 checks.
        s.retrySeconds = 1;
        s.maxRate = 20000;
        return s;
    }

    // `count` emissions more in the record.
    void Record(int count)
    {
        std::vector<lumetra::EmissionRecord> emissions(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // wave cycles 0..31 and peakW 100..149, so i = 37 gives wave 5, peakW 137.
            emissions[static_cast<std::size_t>(i)].wave = i % 32;
            emissions[static_cast<std::size_t>(i)].peakW = 100.0 + i % 50;
            emissions[static_cast<std::size_t>(i)].durationMs = 20;
        }
        // The record must accept every emission, or the later counts would be wrong.
        ASSERT_EQ(record_.RecordEmissions(emissions), count);
    }

    void ExpectExactly(const std::string& station, std::int64_t count, seconds limit = seconds(60))
    {
        // rows equal to count rules out duplicates, and seqs equal to 1..count rules out gaps: for
        // count 3 the seqs must be exactly {1, 2, 3}.
        auto got = WaitForRecords(pg_, station, count, limit);
        EXPECT_EQ(got.rows, count) << station;
        EXPECT_EQ(got.seqs, Range(1, count)) << station;
    }

    std::string Mark(const std::string& target)
    {
        // Reads through_seq for a target from the record's SQLite table, as text; "none" when
        // there is no row or the statement fails.
        lumetra::sql::Statement s(record_.Db(), "SELECT through_seq FROM fleet_delivery WHERE target = ?1");
        return s.Ok() && s.Bind(1, target).Step() == SQLITE_ROW ? std::to_string(s.Int(0)) : "none";
    }

    ScratchDir dir_;
    // Declared after dir_ because its folder lies inside it, and destroyed before dir_ removes
    // that folder.
    Postgres pg_{dir_ / "pg"};
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<CollectorProcess> collector_;
    lumetra::ProductionRecord record_;
};

TEST_F(Station, EveryRecordOnceAcrossABrokerDownAtStartAndRestartedMidDrain)
{
    // The collector's session exists before any station publishes.
    StartBroker();
    StartCollector();
    // The broker is stopped before anything is recorded, so the reporter's first attempts all
    // fail.
    broker_->Stop();
    Record(200);
    fleet::StationReporter reporter(Settings());
    std::string problem;
    ASSERT_EQ(reporter.Start(record_.File(), problem), 0) << problem;
    ASSERT_TRUE(WaitStatus(reporter, [](const fleet::LinkStatus& s) {
        return s.state == fleet::LinkStatus::State::Down && s.queued == 200;
    }));
    std::this_thread::sleep_for(seconds(3)); // several attempts
    fleet::LinkStatus down = reporter.Status();
    EXPECT_NE(down.problem.find("cannot reach the broker at 127.0.0.1:"), std::string::npos) << down.problem;
    EXPECT_EQ(down.problemSerial, 1U); // named once, not per attempt
    // rfind with position 0 is a prefix test: the status text must begin with this phrase.
    EXPECT_EQ(fleet::StationReporter::StatusText(down).rfind("Fleet: not connected, 200 queued — cannot reach", 0), 0U)
        << fleet::StationReporter::StatusText(down);

    std::string error;
    // Restarted at the same port, so the reporter reaches it with unchanged settings.
    ASSERT_TRUE(broker_->Start(error)) << error;
    ExpectExactly("ST-01", 200);

    // A backlog drains in order while the broker goes away and comes back.
    Record(6000);
    reporter.Wake();
    // The broker is stopped once part of the 6000 backlog is stored, so the outage falls
    // mid-drain; more than 200 is enough even if 1500 never arrives within 30 s.
    ASSERT_GT(WaitForRecords(pg_, "ST-01", 1500, seconds(30)).rows, 200);
    broker_->Stop();
    Record(100); // recorded while the broker is away
    // At least one retry at retrySeconds 1 fails while the broker is away.
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_TRUE(broker_->Start(error)) << error;
    // 200 + 6000 + 100 = 6300.
    ExpectExactly("ST-01", 6300);
    ASSERT_TRUE(WaitStatus(reporter, [](const fleet::LinkStatus& s) {
        return s.state == fleet::LinkStatus::State::Connected && s.queued == 0 && s.problem.empty();
    })) << fleet::StationReporter::StatusText(reporter.Status());
    reporter.Stop();
    // The delivery mark in the record reaches the last seq, 6300.
    EXPECT_EQ(Mark("lumetra/ST-01"), "6300");
    // Stored in the order recorded: no row arrived before one with a smaller seq.
    EXPECT_EQ(pg_.Scalar("SELECT COUNT(*) FROM (SELECT seq, LAG(seq) OVER (ORDER BY received, seq) AS prev "
                         "FROM fleet_record WHERE station = 'ST-01') t WHERE prev > seq"),
              "0");

    // A new start sends nothing again.
    fleet::StationReporter again(Settings());
    ASSERT_EQ(again.Start(record_.File(), problem), 0) << problem;
    // Queued drops to 0 with no resending, because the record's delivery mark already stands at
    // 6300.
    ASSERT_TRUE(WaitStatus(again, [](const fleet::LinkStatus& s) {
        return s.state == fleet::LinkStatus::State::Connected && s.queued == 0;
    }));
    again.Stop();
    // Exit status 0 means the collector ended on SIGTERM within 15 s without being killed.
    EXPECT_EQ(collector_->Stop(), 0);
    EXPECT_NE(collector_->Log().find("0 dropped"), std::string::npos) << collector_->Log();
}

TEST_F(Station, KilledWhilePublishingLosesNothing)
{
    StartBroker();
    StartCollector();
    const std::filesystem::path folder = dir_ / "st";
    // All 20000 are in the record before the first process starts.
    Record(20000);
    // The CLI reads system.ini from the folder given by --dir, so the FLEET section is written
    // there; the program folder is then cleared for the rest of the test.
    lumetra::SetProgramFolder(folder);
    const lumetra::CReadWriteOperate ini;
    ini.WriteValue("FLEET", "Report", "on");
    ini.WriteValue("FLEET", "Host", "127.0.0.1");
    ini.WriteValue("FLEET", "Port", std::to_string(broker_->Port()));
    ini.WriteValue("FLEET", "Station", "ST-01");
    ini.WriteValue("FLEET", "MaxRate", "4000");
    ini.WriteValue("FLEET", "RetrySeconds", "1");
    lumetra::SetProgramFolder({});

    Process first;
    // A separate process not run as the service user, so SIGKILL ends it like a crash.
    ASSERT_TRUE(first.Start({LUMETRA_CLI, "fleet", "--dir", folder.string()}, dir_ / "first.log", false));
    ASSERT_GT(WaitForRecords(pg_, "ST-01", 3000, seconds(30)).rows, 0);
    first.Signal(SIGKILL);
    first.Wait(milliseconds(5000));
    // Fewer than 20000 stored confirms the kill came mid-stream, which the test needs to mean
    // anything.
    ASSERT_LT(Stored(pg_, "ST-01").rows, 20000);

    Process second;
    // --until-empty 60 makes it exit once nothing is queued; the 70 s wait leaves margin above
    // that.
    ASSERT_TRUE(second.Start({LUMETRA_CLI, "fleet", "--dir", folder.string(), "--until-empty", "60"},
                             dir_ / "second.log", false));
    EXPECT_EQ(second.Wait(milliseconds(70000)), 0) << ReadFile(dir_ / "second.log");
    EXPECT_NE(ReadFile(dir_ / "second.log").find("delivered through 20000, 0 queued"), std::string::npos)
        << ReadFile(dir_ / "second.log");
    // Records stored by the first process and those resent by the second add up to 1..20000 with
    // no duplicates.
    ExpectExactly("ST-01", 20000);
}

TEST_F(Station, RefusedLoginTopicAndPasswordFileAreNamedOnceAndNothingIsLost)
{
    Broker::Options options;
    // The broker ACL lets ST-01 write only under lumetra/ST-01/#, and the collector read
    // everything under lumetra.
    options.users = {{"lumetra-collector", "collector-pw"}, {"ST-01", "st01-pw"}};
    StartBroker(options);
    WriteFile(dir_ / "collector.pass", "collector-pw\n", 0600);
    StartCollector({"--broker-user", "lumetra-collector", "--broker-password-file",
                    (dir_ / "collector.pass").string()});
    Record(50);

    // A password file others may read is refused before anything is sent.
    const std::filesystem::path pass = dir_ / "st" / "fleet.pass";
    // Mode 0644 lets others read the file; the reporter is scoped so it is gone before the next
    // one starts.
    WriteFile(pass, "not-the-password\n", 0644);
    fleet::StationSettings settings = Settings();
    settings.user = "ST-01";
    settings.passwordFile = pass.string();
    std::string problem;
    {
        fleet::StationReporter reporter(settings);
        EXPECT_NE(reporter.Start(record_.File(), problem), 0);
        EXPECT_NE(problem.find("other users may read the password file " + pass.string()), std::string::npos)
            << problem;
    }

    // A wrong password: named once, nothing sent, the password nowhere.
    ::chmod(pass.c_str(), 0600);
    fleet::StationReporter reporter(settings);
    problem.clear();
    ASSERT_EQ(reporter.Start(record_.File(), problem), 0) << problem;
    ASSERT_TRUE(WaitStatus(reporter, [](const fleet::LinkStatus& s) { return !s.problem.empty(); }));
    std::this_thread::sleep_for(seconds(3));
    fleet::LinkStatus refused = reporter.Status();
    EXPECT_NE(refused.problem.find("refused the login of \"ST-01\""), std::string::npos) << refused.problem;
    EXPECT_EQ(refused.problemSerial, 1U);
    EXPECT_EQ(refused.queued, 50);
    // The wrong password must not appear in the problem text.
    EXPECT_EQ(refused.problem.find("not-the-password"), std::string::npos);
    // Mended without a restart: the file is read again at each attempt.
    WriteFile(pass, "st01-pw\n", 0600);
    ExpectExactly("ST-01", 50);
    ASSERT_TRUE(WaitStatus(reporter, [](const fleet::LinkStatus& s) { return s.queued == 0; }));
    reporter.Stop();

    // A station name its login may not write: held back, not skipped.
    settings.station = "ST-02";
    fleet::StationReporter wrongTopic(settings);
    ASSERT_EQ(wrongTopic.Start(record_.File(), problem), 0) << problem;
    ASSERT_TRUE(WaitStatus(wrongTopic, [](const fleet::LinkStatus& s) { return !s.problem.empty(); }));
    std::this_thread::sleep_for(seconds(2));
    fleet::LinkStatus forbidden = wrongTopic.Status();
    EXPECT_NE(forbidden.problem.find("refuses records on lumetra/ST-02/#"), std::string::npos) << forbidden.problem;
    EXPECT_EQ(forbidden.problemSerial, 1U);
    EXPECT_EQ(forbidden.queued, 50);
    wrongTopic.Stop();
    // No delivery mark for the refused target and nothing stored for ST-02, and ST-01 still has
    // exactly its 50.
    EXPECT_EQ(Mark("lumetra/ST-02"), "none");
    EXPECT_EQ(Stored(pg_, "ST-02").rows, 0);
    ExpectExactly("ST-01", 50);
}

TEST_F(Station, WrongAndRightCertificateAuthority)
{
    Broker::Options options;
    options.tls = true;
    StartBroker(options);
    StartCollector({"--broker-tls", "on", "--broker-ca-file", broker_->CaFile().string()});
    Certificates other;
    std::string error;
    // A second CA that did not sign the broker's certificate.
    ASSERT_TRUE(other.Make(dir_ / "other-ca", "stranger", error)) << error;
    Record(40);

    fleet::StationSettings settings = Settings();
    settings.tls = true;
    settings.caFile = other.caFile.string();
    {
        fleet::StationReporter reporter(settings);
        ASSERT_EQ(reporter.Start(record_.File(), error), 0) << error;
        ASSERT_TRUE(WaitStatus(reporter, [](const fleet::LinkStatus& s) { return !s.problem.empty(); }));
        std::this_thread::sleep_for(seconds(2));
        fleet::LinkStatus s = reporter.Status();
        EXPECT_NE(s.problem.find("certificate of the broker at 127.0.0.1:"), std::string::npos) << s.problem;
        // The problem names both the broker's address and the CA file that failed to verify it.
        EXPECT_NE(s.problem.find(other.caFile.string()), std::string::npos) << s.problem;
        EXPECT_EQ(s.problemSerial, 1U);
        EXPECT_EQ(s.queued, 40);
    }
    // With the broker's own CA, the same 40 queued records arrive exactly once.
    settings.caFile = broker_->CaFile().string();
    fleet::StationReporter reporter(settings);
    ASSERT_EQ(reporter.Start(record_.File(), error), 0) << error;
    ExpectExactly("ST-01", 40);
}

} // namespace
