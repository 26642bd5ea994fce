// lumetra-collector against a real Mosquitto broker and a real PostgreSQL
// cluster: every record of every station exactly once, whatever goes wrong
// on the way.
#include "fleetharness.h"
#include "fleetmessage.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace fleettest;
using std::chrono::seconds;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

class Fleet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test is skipped when the servers are not installed. PostgreSQL starts for every
        // test; a broker starts only when the test asks for one.
        std::string missing = MissingServers();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        std::string error;
        ASSERT_TRUE(pg_.Start(error)) << error;
    }

    // Starts the broker (or says why not).
    void StartBroker(Broker::Options options = {})
    {
        broker_ = std::make_unique<Broker>(dir_ / "broker", std::move(options));
        std::string error;
        ASSERT_TRUE(broker_->Start(error)) << error;
    }

    std::unique_ptr<CollectorProcess> StartCollector(std::vector<std::string> extra = {},
                                                     const std::string& clientId = "lumetra-collector")
    {
        // Extra options come after the standard ones. The log name carries a running number, so
        // two collectors with the same client id never share a log.
        auto args = CollectorArgs(*broker_, pg_, clientId);
        args.insert(args.end(), extra.begin(), extra.end());
        auto c = std::make_unique<CollectorProcess>(dir_ / (clientId + "-" + std::to_string(++collectors_) + ".log"),
                                                    args);
        EXPECT_TRUE(c->Start());
        return c;
    }

    // Waits until the collector's session takes messages.
    static void WaitSubscribed(CollectorProcess& c)
    {
        ASSERT_TRUE(c.WaitForLog("connected to the broker", seconds(20))) << c.Log();
    }

    std::unique_ptr<TestPublisher> Publisher(TestPublisher::Options options = {})
    {
        auto p = std::make_unique<TestPublisher>("127.0.0.1", broker_->Port(), options);
        std::string error;
        EXPECT_TRUE(p->Connect(seconds(10), error)) << error;
        return p;
    }

    void ExpectExactly(const std::string& station, std::int64_t from, std::int64_t to, seconds limit = seconds(60))
    {
        // Both the row count and the exact set of sequence numbers must match, so a record stored
        // twice or a gap fails even where the other check passes.
        auto got = WaitForRecords(pg_, station, to - from + 1, limit);
        EXPECT_EQ(got.rows, to - from + 1) << station;
        EXPECT_EQ(got.seqs, Range(from, to)) << station;
    }

    ScratchDir dir_;
    // Declared after dir_ so the cluster lives inside the scratch folder and is torn down before
    // it.
    Postgres pg_{dir_ / "pg"};
    std::unique_ptr<Broker> broker_;
    int collectors_ = 0;
};

TEST_F(Fleet, StoresEveryRecordOnceAndAnswersTheFleetQuestions)
{
    StartBroker();
    auto collector = StartCollector();
    WaitSubscribed(*collector);
    EXPECT_EQ(pg_.Scalar("SELECT version FROM fleet_schema_version"), "1");

    auto pub = Publisher();
    ASSERT_TRUE(pub->PublishRecords("ST-01", 1, 300));
    ASSERT_TRUE(pub->PublishRecords("ST-02", 1, 200));
    // At-least-once delivery sends some twice: stored once.
    ASSERT_TRUE(pub->PublishRecords("ST-01", 100, 150));
    // A download of waveform 7, revision 8, then emissions with it.
    std::string download =
        R"({"time":"2026-12-01T14:10:00","kind":"download","station":"ST-03","user":"管理员","wave":7,"revision":8,)"
        R"("outcome":"activated","record_sha256":")" + std::string(64, 'c') + R"("})";
    std::string message, error;
    ASSERT_EQ(fleet::BuildMessage("ST-03", 1, 1796130600000, download, message, error), fleet::kMessageOk) << error;
    ASSERT_TRUE(pub->Publish("lumetra/ST-03/download", message));
    for (int seq = 2; seq <= 4; ++seq) {
        std::string emission =
            R"({"time":"2026-12-01T14:11:00","kind":"emission","station":"ST-03","user":"操作员","wave":7,)"
            R"("revision":8,"outcome":"sampled","peak_w":)" + std::to_string(100 + seq) +
            R"(,"duration_ms":20,"sampled":)" + (seq == 4 ? "false" : "true") + "}";
        ASSERT_EQ(fleet::BuildMessage("ST-03", seq, 1796130660000 + seq, emission, message, error),
                  fleet::kMessageOk)
            << error;
        ASSERT_TRUE(pub->Publish("lumetra/ST-03/emission", message));
    }
    ASSERT_TRUE(pub->WaitAcknowledged(seconds(30)));
    ExpectExactly("ST-01", 1, 300);
    ExpectExactly("ST-02", 1, 200);
    ExpectExactly("ST-03", 1, 4);
    EXPECT_EQ(pg_.Scalar("SELECT records FROM fleet_station WHERE station = 'ST-01'"), "300");
    EXPECT_EQ(pg_.Scalar("SELECT event->>'user' FROM fleet_record WHERE station = 'ST-02' AND seq = 5"), "操作员");

    auto query = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"query"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto base = CollectorArgs(*broker_, pg_);
        argv.insert(argv.end(), base.begin(), base.end());
        CollectorProcess q(dir_ / "query.out", argv);
        // The output file is removed before Start so each query's log holds only its own output.
        std::filesystem::remove(dir_ / "query.out");
        EXPECT_TRUE(q.Start());
        EXPECT_EQ(q.Wait(seconds(30)), 0);
        return q.Log();
    };
    std::string emissions =
        query({"emissions", "--since", "2026-12-01T00:00:00Z", "--until", "2026-12-02T00:00:00Z", "--station",
               "ST-03", "--format", "csv"});
    EXPECT_NE(emissions.find("station,wave,emissions,sampled,peak_w_max,peak_w_mean,first,last\n"),
              std::string::npos)
        << emissions;
    EXPECT_NE(emissions.find("\nST-03,7,3,2,104,103.0,"), std::string::npos) << emissions;

    std::string revisions = query({"revisions", "--since", "2026-12-01T00:00:00Z", "--until",
                                   "2026-12-02T00:00:00Z", "--station", "ST-03", "--format", "json"});
    // Each of the three emissions reports the record hash and the downloading user of the revision
    // they used.
    EXPECT_EQ(Count(revisions, "\"record_sha256\":\"" + std::string(64, 'c') + "\""), 3) << revisions;
    EXPECT_EQ(Count(revisions, "\"downloaded_by\":\"管理员\""), 3) << revisions;

    std::string all = query({"emissions", "--since", "2026-12-01T00:00:00Z", "--until", "2026-12-02T00:00:00Z"});
    EXPECT_NE(all.find("ST-02"), std::string::npos) << all;

    // Everything was heard moments ago, so a 5-minute threshold lists no station.
    EXPECT_EQ(query({"silent", "--minutes", "5"}), "station  last_heard  last_record  last_seq  records  "
                                                    "silent_minutes\n(none)\n");
    // Back-dating ST-02 by two hours puts it past the 90-minute threshold while ST-01 stays
    // recent.
    pg_.Exec("UPDATE fleet_station SET last_heard = now() - interval '2 hours' WHERE station = 'ST-02'");
    std::string silent = query({"silent", "--minutes", "90", "--format", "csv"});
    EXPECT_NE(silent.find("\nST-02,"), std::string::npos) << silent;
    EXPECT_EQ(silent.find("ST-01"), std::string::npos) << silent;

    EXPECT_EQ(collector->Stop(), 0);
    // 504 stored is 300 + 200 + 4, and 51 duplicates is the re-sent range 100..150.
    EXPECT_NE(collector->Log().find("stopped: 504 records stored, 51 duplicates, 0 dropped"), std::string::npos)
        << collector->Log();
}

TEST_F(Fleet, BrokerDownAtStartAndForAWhile)
{
    broker_ = std::make_unique<Broker>(dir_ / "broker", Broker::Options{});
    // The port is chosen when the broker is set up; set it up, then stop it.
    std::string error;
    ASSERT_TRUE(broker_->Start(error)) << error;
    broker_->Stop();

    auto collector = StartCollector();
    ASSERT_TRUE(collector->WaitForLog("cannot reach the broker", seconds(20))) << collector->Log();
    // Three seconds of retries let the count show that repeated attempts are logged only once.
    std::this_thread::sleep_for(seconds(3));
    // Told once, not at every attempt.
    EXPECT_EQ(Count(collector->Log(), "cannot reach the broker"), 1) << collector->Log();
    EXPECT_TRUE(collector->Running());

    // Start again on the same port, so the collector's retries reach it without a restart.
    ASSERT_TRUE(broker_->Start(error)) << error;
    WaitSubscribed(*collector);
    auto pub = Publisher();
    ASSERT_TRUE(pub->PublishRecords("ST-01", 1, 500));
    ASSERT_TRUE(pub->WaitAcknowledged(seconds(30)));
    ExpectExactly("ST-01", 1, 500);
}

TEST_F(Fleet, BrokerRestartedMidStream)
{
    StartBroker();
    auto collector = StartCollector();
    WaitSubscribed(*collector);
    TestPublisher::Options options;
    options.window = 100;
    auto pub = Publisher(options);
    // Publishing runs on its own thread so the broker can be stopped and restarted while records
    // are still going out.
    std::thread publishing([&] { EXPECT_TRUE(pub->PublishRecords("ST-01", 1, 4000)); });
    // The broker is stopped only once rows are being stored, so the restart falls in the middle of
    // the stream.
    ASSERT_GT(WaitForRecords(pg_, "ST-01", 500, seconds(30)).rows, 0);
    broker_->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string error;
    ASSERT_TRUE(broker_->Start(error)) << error;
    publishing.join();
    ASSERT_TRUE(pub->WaitAcknowledged(seconds(60)));
    ExpectExactly("ST-01", 1, 4000);
    EXPECT_TRUE(collector->Running());
    EXPECT_NE(collector->Log().find("lost the broker"), std::string::npos) << collector->Log();
}

TEST_F(Fleet, PostgresStoppedWhileMessagesArrive)
{
    StartBroker();
    auto collector = StartCollector();
    WaitSubscribed(*collector);
    auto pub = Publisher();
    ASSERT_TRUE(pub->PublishRecords("ST-01", 1, 100));
    ExpectExactly("ST-01", 1, 100);

    pg_.Stop();
    // The broker still acknowledges these 1000 records while the database is down; the collector
    // must hold them until it can store them.
    ASSERT_TRUE(pub->PublishRecords("ST-01", 101, 1100));
    ASSERT_TRUE(pub->WaitAcknowledged(seconds(30)));
    ASSERT_TRUE(collector->WaitForLog("PostgreSQL cannot store now", seconds(20))) << collector->Log();
    ASSERT_TRUE(collector->WaitForLog("unacknowledged until it can", seconds(5))) << collector->Log();
    std::this_thread::sleep_for(seconds(2));
    EXPECT_TRUE(collector->Running());

    std::string error;
    ASSERT_TRUE(pg_.Restart(error)) << error;
    ExpectExactly("ST-01", 1, 1100);
    EXPECT_TRUE(collector->WaitForLog("PostgreSQL is back", seconds(10))) << collector->Log();
    // Told once while it was away, not at each retry.
    EXPECT_EQ(Count(collector->Log(), "PostgreSQL cannot store now"), 1) << collector->Log();
}

// The collector reads a batch and dies before its commit. Had libmosquitto
// acknowledged the messages on receipt, the broker would never send them
// again and they would be lost.
TEST_F(Fleet, KilledBetweenReceiptAndCommitLosesNothing)
{
    StartBroker();
    // A batch size of 200 and a 5000 ms batch time make all 200 records one held batch.
    auto holding = StartCollector({"--fault", "hold-batch", "--collector-batch", "200", "--collector-batch-ms",
                                   "5000"});
    WaitSubscribed(*holding);
    auto pub = Publisher();
    ASSERT_TRUE(pub->PublishRecords("ST-01", 1, 200));
    ASSERT_TRUE(pub->WaitAcknowledged(seconds(30)));
    ASSERT_TRUE(holding->WaitForLog("fault hold-batch: holding 200 received messages", seconds(20)))
        << holding->Log();
    // Nothing was committed before the kill, so every record must come from redelivery.
    EXPECT_EQ(Stored(pg_, "ST-01").rows, 0);
    holding->Kill9();

    // Same default client id as the killed collector, so the broker session resumes and redelivers
    // the 200.
    auto collector = StartCollector();
    ExpectExactly("ST-01", 1, 200);
    EXPECT_NE(collector->Log().find("session resumed"), std::string::npos) << collector->Log();
}

TEST_F(Fleet, KilledMidDrainLosesNothingAndStoresNothingTwice)
{
    StartBroker();
    {
        // The session exists before the records are queued for it.
        auto first = StartCollector();
        WaitSubscribed(*first);
        EXPECT_EQ(first->Stop(), 0);
    }
    auto pub = Publisher();
    ASSERT_TRUE(pub->PublishRecords("ST-01", 1, 6000));
    ASSERT_TRUE(pub->WaitAcknowledged(seconds(60)));

    // Batches of 100 make many commits, so a kill after 1000 rows lands part way through the 6000.
    auto draining = StartCollector({"--collector-batch", "100"});
    auto got = WaitForRecords(pg_, "ST-01", 1000, seconds(60));
    ASSERT_GE(got.rows, 1000);
    draining->Kill9();
    ASSERT_LT(Stored(pg_, "ST-01").rows, 6000) << "drained before the kill: nothing was tested";

    auto collector = StartCollector();
    // Draining the whole backlog after the kill gets a longer 90 s limit.
    ExpectExactly("ST-01", 1, 6000, seconds(90));
}

TEST_F(Fleet, BadMessagesAreDroppedAndTheStreamGoesOn)
{
    StartBroker();
    auto collector = StartCollector();
    WaitSubscribed(*collector);
    auto pub = Publisher();
    // Each replace swaps the exact quoted text: the 10-character schema field, the 7-character seq
    // field, and the 5-character peak of seq 3, which differs from the value already sent.
    std::string future = EmissionMessage("ST-01", 7);
    future.replace(future.find("\"schema\":1"), 10, "\"schema\":9");
    std::string wrongSeq = EmissionMessage("ST-01", 8);
    wrongSeq.replace(wrongSeq.find("\"seq\":8"), 7, "\"seq\":-8");
    std::string conflicting = EmissionMessage("ST-01", 3);
    conflicting.replace(conflicting.find("148.5"), 5, "999.0");
    struct Case {
        const char* what;
        std::string topic;
        std::string payload;
        const char* says;
    } cases[] = {
        {"invalid JSON", "lumetra/ST-01/emission", "{\"schema\":1,\"station\":", "bad JSON"},
        {"10 MB payload", "lumetra/ST-01/emission", std::string(10 * 1024 * 1024, 'x'), "too large"},
        {"schema from the future", "lumetra/ST-01/emission", future, "newer schema"},
        {"forged station", "lumetra/ST-02/emission", EmissionMessage("ST-01", 9), "station mismatch"},
        {"forged sequence", "lumetra/ST-01/emission", wrongSeq, "\"seq\" must be"},
        {"topic outside the schema", "lumetra/ST-01/emission/extra", EmissionMessage("ST-01", 10), "bad topic"},
        {"sequence used twice", "lumetra/ST-01/emission", conflicting, "station \"ST-01\" seq 3: that sequence"},
    };
    // Five good records surround each bad message; with seven cases, seq ends at 7 * 5 + 5 = 40.
    std::int64_t seq = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(pub->PublishRecords("ST-01", seq + 1, seq + 5));
        seq += 5;
        ASSERT_TRUE(pub->Publish(c.topic, c.payload)) << c.what;
    }
    ASSERT_TRUE(pub->PublishRecords("ST-01", seq + 1, seq + 5));
    seq += 5;
    ASSERT_TRUE(pub->WaitAcknowledged(seconds(30)));
    ExpectExactly("ST-01", 1, seq);
    EXPECT_EQ(Stored(pg_, "ST-02").rows, 0);
    // The first value stored for seq 3 stays; the conflicting message is dropped, not applied.
    EXPECT_EQ(pg_.Scalar("SELECT peak_w FROM fleet_record WHERE station = 'ST-01' AND seq = 3"), "148.5");
    for (const auto& c : cases)
        EXPECT_TRUE(collector->WaitForLog(c.says, seconds(10))) << c.what << "\n" << collector->Log();
    EXPECT_TRUE(collector->Running());
    EXPECT_EQ(collector->Stop(), 0);
}

TEST_F(Fleet, TlsWithTheRightAndTheWrongAuthority)
{
    Broker::Options options;
    options.tls = true;
    StartBroker(options);
    Certificates other;
    std::string error;
    ASSERT_TRUE(other.Make(dir_ / "other-ca", "stranger", error)) << error;

    // Trusting another authority makes verification fail. The collector must log it once and keep
    // running, not exit.
    auto wrong = StartCollector({"--broker-tls", "on", "--broker-ca-file", other.caFile.string()}, "collector-wrong");
    ASSERT_TRUE(wrong->WaitForLog("certificate verify failed", seconds(20))) << wrong->Log();
    std::this_thread::sleep_for(seconds(2));
    EXPECT_EQ(Count(wrong->Log(), "certificate verify failed"), 1) << wrong->Log();
    EXPECT_TRUE(wrong->Running());
    EXPECT_EQ(wrong->Stop(), 0);

    auto right = StartCollector({"--broker-tls", "on", "--broker-ca-file", broker_->CaFile().string()});
    WaitSubscribed(*right);
    TestPublisher::Options station;
    station.caFile = broker_->CaFile().string();
    auto pub = Publisher(station);
    ASSERT_TRUE(pub->PublishRecords("ST-01", 1, 100));
    ASSERT_TRUE(pub->WaitAcknowledged(seconds(30)));
    ExpectExactly("ST-01", 1, 100);
}

TEST_F(Fleet, LoginsAndTheBrokersAcl)
{
    Broker::Options options;
    options.users = {{"lumetra-collector", "collector-pw"}, {"ST-01", "st01-pw"}, {"ST-02", "st02-pw"}};
    StartBroker(options);
    // Both password files are 0600, unlike the refused open file in the last test.
    WriteFile(dir_ / "wrong.pass", "not-the-password\n", 0600);
    WriteFile(dir_ / "broker.pass", "collector-pw\n", 0600);

    auto wrong = StartCollector({"--broker-user", "lumetra-collector", "--broker-password-file",
                                 (dir_ / "wrong.pass").string()},
                                "collector-wrong");
    ASSERT_TRUE(wrong->WaitForLog("refused the login", seconds(20))) << wrong->Log();
    std::this_thread::sleep_for(seconds(2));
    EXPECT_EQ(Count(wrong->Log(), "refused the login"), 1) << wrong->Log();
    // Neither password may ever appear in a log.
    EXPECT_EQ(wrong->Log().find("not-the-password"), std::string::npos);
    EXPECT_EQ(wrong->Stop(), 0);

    auto collector = StartCollector({"--broker-user", "lumetra-collector", "--broker-password-file",
                                     (dir_ / "broker.pass").string()});
    WaitSubscribed(*collector);
    EXPECT_EQ(collector->Log().find("collector-pw"), std::string::npos);

    TestPublisher::Options st01;
    st01.clientId = "ST-01";
    st01.user = "ST-01";
    st01.password = "st01-pw";
    auto pub = Publisher(st01);
    ASSERT_TRUE(pub->PublishRecords("ST-01", 1, 50));
    // ST-01 writing as ST-02, even with a message that names ST-02.
    ASSERT_TRUE(pub->Publish("lumetra/ST-02/emission", EmissionMessage("ST-02", 1)));
    ASSERT_TRUE(pub->WaitAcknowledged(seconds(30)));
    // Exactly one publish was refused, the one for the other station's topic; the 50 others were
    // accepted.
    EXPECT_EQ(pub->Refusals(), std::vector<int>{0x87}); // not authorised
    ExpectExactly("ST-01", 1, 50);
    // A short pause gives a stray ST-02 record time to reach the database before checking that
    // there is none.
    std::this_thread::sleep_for(seconds(1));
    EXPECT_EQ(Stored(pg_, "ST-02").rows, 0);
}

TEST_F(Fleet, TwoCollectorsShareTheLoad)
{
    StartBroker();
    auto a = StartCollector({"--broker-share", "collectors"}, "collector-a");
    auto b = StartCollector({"--broker-share", "collectors"}, "collector-b");
    WaitSubscribed(*a);
    WaitSubscribed(*b);
    // The log shows the shared subscription topic actually used.
    ASSERT_TRUE(a->WaitForLog("$share/collectors/lumetra/#", seconds(5))) << a->Log();
    auto pub = Publisher();
    ASSERT_TRUE(pub->PublishRecords("ST-01", 1, 1500));
    ASSERT_TRUE(pub->PublishRecords("ST-02", 1, 1500));
    ASSERT_TRUE(pub->WaitAcknowledged(seconds(30)));
    ExpectExactly("ST-01", 1, 1500);
    ExpectExactly("ST-02", 1, 1500);
    // Each row names the collector that stored it. Both did some work, and the sum of 3000 = 1500
    // + 1500 means no record was stored by both.
    long long byA = std::atoll(pg_.Scalar("SELECT count(*) FROM fleet_record WHERE collector = 'collector-a'").c_str());
    long long byB = std::atoll(pg_.Scalar("SELECT count(*) FROM fleet_record WHERE collector = 'collector-b'").c_str());
    EXPECT_GT(byA, 0);
    EXPECT_GT(byB, 0);
    EXPECT_EQ(byA + byB, 3000);
}

TEST_F(Fleet, SchemaAndSecretsAreChecked)
{
    StartBroker();
    // A password file others may read: refused, named, never shown.
    WriteFile(dir_ / "open.pass", "s3cret-open\n", 0644);
    auto args = CollectorArgs(*broker_, pg_);
    args.insert(args.end(), {"--database-password-file", (dir_ / "open.pass").string()});
    CollectorProcess open(dir_ / "open.log", args);
    ASSERT_TRUE(open.Start());
    EXPECT_EQ(open.Wait(seconds(20)), 1);
    EXPECT_NE(open.Log().find("open.pass may be read by others"), std::string::npos) << open.Log();
    EXPECT_EQ(open.Log().find("s3cret-open"), std::string::npos);

    // A database from a newer collector is left alone.
    ASSERT_TRUE(pg_.Exec("CREATE TABLE fleet_schema_version (version integer NOT NULL);"
                         "INSERT INTO fleet_schema_version VALUES (7);"
                         "ALTER TABLE fleet_schema_version OWNER TO lumetra_collector"));
    auto newer = StartCollector();
    EXPECT_EQ(newer->Wait(seconds(20)), 1);
    EXPECT_NE(newer->Log().find("holds schema version 7, newer than this collector's 1"), std::string::npos)
        << newer->Log();
    // Startup ends before any table is created, so fleet_record does not exist.
    EXPECT_EQ(pg_.Scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'fleet_record'"), "0");
}

} // namespace
