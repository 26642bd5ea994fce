// The fleet line at the foot of Lumetra's window against the real broker:
// what it says while connected, while the broker is away and when it is
// back, and a refused password file said once with reporting left off.
#include "fleetharness.h"

#include "fleetstatus.h"
#include "languagetext.h"
#include "messages.h"
#include "productionrecord.h"
#include "programfolder.h"

#include <QApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace fleettest;

// Records every message the status line shows and answers no to every question, so a test can
// count how often the user was told something.
class CountingSink : public lumetra::MessageSink {
public:
    void Show(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string&, const std::string&) override { return false; }
    std::vector<std::string> shown;
};

// Runs the event loop until `done` holds for the line's text (the line
// refreshes itself once a second).
bool WaitText(lumetra::CFleetStatus& line, const std::function<bool(const std::string&)>& done, int limitMs = 20000)
{
    // Runs the event loop in 50 ms slices so the line's timer and socket events fire. The final
    // check after the limit catches a change in the last slice.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < limitMs) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        if (done(line.text().toStdString()))
            return true;
    }
    return done(line.text().toStdString());
}

// Each test gets a real broker with a collector account and an ST-01 account, plus a station
// folder used as the program folder and an opened production record. Tests are skipped when
// MissingServers reports a server it cannot find.
class FleetLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = MissingServers();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        // Loads the English texts so the expected status strings match.
        lumetra::LanguageTable::Instance().Load(std::filesystem::path(LUMETRA_LANGUAGE_DIR) / "language_en.ini");
        Broker::Options options;
        options.users = {{"lumetra-collector", "collector-pw"}, {"ST-01", "st01-pw"}};
        broker_ = std::make_unique<Broker>(dir_ / "broker", options);
        std::string error;
        ASSERT_TRUE(broker_->Start(error)) << error;
        folder_ = dir_ / "st";
        std::filesystem::create_directories(folder_);
        // The program folder is process-wide state, and TearDown clears it so later tests do not
        // point into a removed scratch directory.
        lumetra::SetProgramFolder(folder_);
        record_.SetStation("ST-01");
        ASSERT_EQ(record_.Open(lumetra::RecordFilePath(folder_)), lumetra::ProductionRecord::kOpened);
    }
    void TearDown() override { lumetra::SetProgramFolder({}); }

    // The [FLEET] section points at the test broker's port. RetrySeconds=1 keeps reconnects well
    // inside WaitText's 20-second limit.
    void WriteIni(const std::string& passwordFile)
    {
        WriteFile(folder_ / "system.ini", "[FLEET]\nReport=on\nHost=127.0.0.1\nPort=" +
                                              std::to_string(broker_->Port()) +
                                              "\nStation=ST-01\nUser=ST-01\nPasswordFile=" + passwordFile +
                                              "\nRetrySeconds=1\n");
    }

    ScratchDir dir_;
    std::unique_ptr<Broker> broker_;
    std::filesystem::path folder_;
    lumetra::ProductionRecord record_;
    CountingSink sink_;
};

TEST_F(FleetLine, SaysTheLinkAndItsFaultAndComesBackWhenTheBrokerDoes)
{
    // Mode 0600, which the status line accepts for a password file.
    WriteFile(folder_ / "fleet.pass", "st01-pw\n", 0600);
    WriteIni("fleet.pass");
    lumetra::CFleetStatus line;
    line.Start(folder_, record_, sink_);
    ASSERT_TRUE(line.Reporting());
    EXPECT_TRUE(sink_.shown.empty());
    EXPECT_FALSE(line.isHidden());
    ASSERT_TRUE(WaitText(line, [](const std::string& t) { return t == "Fleet: connected, 0 queued"; }))
        << line.text().toStdString();
    EXPECT_TRUE(line.styleSheet().isEmpty());

    // With the broker gone, the recorded emission becomes one queued event. Wake makes the line
    // try at once instead of waiting for its next refresh.
    broker_->Stop();
    record_.RecordEmission(lumetra::EmissionRecord{});
    line.Wake();
    ASSERT_TRUE(WaitText(line, [](const std::string& t) {
        return t.rfind("Fleet: not connected, 1 queued — cannot reach the broker at 127.0.0.1:", 0) == 0;
    })) << line.text().toStdString();
    EXPECT_FALSE(line.styleSheet().isEmpty()); // red while the fault lasts

    std::string error;
    ASSERT_TRUE(broker_->Start(error)) << error;
    // After the restart, the line must reconnect, drain the queue to zero and drop the red style,
    // all without showing the user anything.
    ASSERT_TRUE(WaitText(line, [](const std::string& t) { return t == "Fleet: connected, 0 queued"; }))
        << line.text().toStdString();
    EXPECT_TRUE(line.styleSheet().isEmpty());
    EXPECT_TRUE(sink_.shown.empty());
    line.Stop();
    EXPECT_TRUE(line.isHidden());
}

TEST_F(FleetLine, APasswordFileOthersMayReadIsSaidOnceAndReportingStaysOff)
{
    // Mode 0644 lets other users read the password. Start must refuse it, keep the line hidden and
    // say so exactly once, without the password in the text.
    WriteFile(folder_ / "fleet.pass", "st01-pw\n", 0644);
    WriteIni("fleet.pass");
    lumetra::CFleetStatus line;
    line.Start(folder_, record_, sink_);
    EXPECT_FALSE(line.Reporting());
    EXPECT_TRUE(line.isHidden());
    ASSERT_EQ(sink_.shown.size(), 1u);
    EXPECT_NE(sink_.shown[0].find("other users may read the password file"), std::string::npos) << sink_.shown[0];
    EXPECT_EQ(sink_.shown[0].find("st01-pw"), std::string::npos);
}

} // namespace

// Widgets need a Qt platform. "offscreen" is used unless the environment already chose one, so the
// tests run without a display.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
