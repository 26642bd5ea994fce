// The laser power monitor's window with mouse and keys: a card played over a
// real pseudo-terminal, a laser on a real loopback socket, the 92 ms poll
// run tick by tick.
#include "uitest.h"

#include "demodlg.h"
#include "numtext.h"
#include "programfolder.h"
#include "qtmessagesink.h"
#include "readwriteoperate.h"
#include "serialport.h"

#include "recordencoder.h"
#include "wavemodel.h"

#include "../../support/messagebox.h"
#include "../../support/pty.h"
#include "../../support/simprocess.h"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using lumetra::CDemoDlg;
using lumetra::LaserPoll;
using std::chrono::milliseconds;

// The poll runs when the test says.
class ManualTimer : public lumetra::MonitorTimer {
public:
    void Start(int periodMs, std::function<void()> tick) override
    {
        period = periodMs;
        tick_ = std::move(tick);
        running = true;
    }
    void Stop() override { running = false; }
    bool Running() const override { return running; }
    void Fire()
    {
        ASSERT_TRUE(running);
        tick_();
    }

    int period = 0;
    bool running = false;

private:
    std::function<void()> tick_;
};

// The waveform card on the far end of a pseudo-terminal: answers the version,
// status and counters queries from what the test sets.
class PlayedCard {
public:
    PlayedCard()
        : thread_([this] {
              while (!stop_) {
                  std::string frame = pty.Read(21, milliseconds(50));
                  if (frame.size() != 21 || silent_)
                      continue;
                  std::string answer = "55" + frame.substr(2, 2) + std::string(16, '0') + "\r";
                  std::lock_guard<std::mutex> lock(mutex_);
                  if (frame.substr(2, 2) == "18")
                      answer.replace(4, 2, "5C");
                  else if (frame.substr(2, 2) == "30")
                      answer = status_;
                  else if (frame.substr(2, 2) == "31")
                      answer.replace(12, 8, duration_);
                  pty.Write(answer);
              }
          })
    {
        SetStatus('0', "00");
    }
    ~PlayedCard() { Stop(); }

    // The card's cable pulled: nothing answers and the line is gone.
    void Unplug()
    {
        Stop();
        pty.CloseMaster();
    }

    // Position 11 and the waveform at 18–19.
    void SetStatus(char signals, const std::string& wave)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = "5530" + std::string(16, '0') + "\r";
        status_[11] = signals;
        status_.replace(18, 2, wave);
    }
    void SetDuration(const std::string& hundredths)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        duration_ = hundredths;
    }
    void SetSilent(bool silent) { silent_ = silent; }

    testsupport::Pty pty;

private:
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    std::mutex mutex_;
    std::string status_;
    std::string duration_ = "00000000";
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::thread thread_;
};

// The laser's command interface on a loopback port: answers each "ROP" CR and
// "RPP" CR with its echo and the power, or with what the test scripted.
class PlayedLaser : public QObject {
public:
    PlayedLaser()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                ++connections;
                client = s;
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { Answer(s); });
            }
        });
    }
    quint16 Port() const { return server.serverPort(); }

    // The answers to every command that came, in one write.
    void Answer(QTcpSocket* s)
    {
        received += s->readAll().toStdString();
        std::string answers;
        for (std::size_t cr = received.find('\r'); cr != std::string::npos; cr = received.find('\r')) {
            const std::string command = received.substr(0, cr);
            received.erase(0, cr + 1);
            ++commands;
            if (silent)
                continue;
            if (!reply.empty()) {
                answers += reply;
                continue;
            }
            const double power = command == "ROP" ? outputPower : peakPower;
            answers += command + ": " + lumetra::FormatFixed(power, 1) + "\r";
        }
        if (!answers.empty())
            s->write(answers.data(), static_cast<qint64>(answers.size()));
    }

    QTcpServer server;
    QTcpSocket* client = nullptr;
    int connections = 0;
    int commands = 0;
    std::string received;
    double outputPower = 0;
    double peakPower = 0;
    std::string reply; // sent instead of the answer when set
    bool silent = false; // reads the commands, answers nothing
};

// Runs the event loop until `done` or two seconds passed: real socket I/O.
template <typename F>
bool WaitFor(F done)
{
    for (int i = 0; i < 400 && !done(); ++i)
        QTest::qWait(5);
    return done();
}

class PowerMonitorTest : public ::testing::Test {
protected:
    PowerMonitorTest()
    {
        lumetra::SetProgramFolder(dir.path());
        lumetra::MonitorSampleCounter() = 0;
        CPortMap ports;
        ports.SetDevicePath(3, card.pty.SlavePath());
        port.SetPortMap(ports);
        port.SetNotifier([this](const std::string& text) { sink.shown.push_back(text); });
    }
    ~PowerMonitorTest() override
    {
        dialog.reset();
        lumetra::SetProgramFolder({});
    }

    void SetDraw(const char* key, const std::string& value) { ini.WriteValue("DRAW", key, std::string_view(value)); }

    std::string Draw(const char* key)
    {
        std::string value;
        ini.ReadValue("DRAW", key, value);
        return value;
    }

    void Open(bool openPort = true)
    {
        if (openPort) {
            ASSERT_EQ(port.Open(3, 9600, 8, 0, 0), 0);
        }
        auto timerOwned = std::make_unique<ManualTimer>();
        timer = timerOwned.get();
        dialog = std::make_unique<CDemoDlg>(link, sink, nullptr, uitest::FixedTime, std::move(timerOwned));
        dialog->show();
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    }

    template <typename W = QWidget>
    W* Find(int id) const
    {
        return dialog->findChild<W*>(QString::number(id));
    }
    QString Caption(int id) const { return Find<QAbstractButton>(id)->text(); }
    QString Text(int id) const { return Find<QLineEdit>(id)->text(); }
    // The message line without its time prefix.
    std::string Message() const
    {
        const std::string text = Text(1053).toStdString();
        const std::string prefix = "(26-06-08 10:20:30)";
        return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : "<" + text + ">";
    }

    void Click(int id)
    {
        QWidget* w = Find(id);
        ASSERT_NE(w, nullptr) << id;
        uitest::WindowMouse(QTest::MouseClick, w, w->rect().center());
    }

    // Clicks into a field, selects what it holds and types over it.
    void TypeInto(int id, const QString& text)
    {
        Click(id);
        QTest::keyClick(dialog->windowHandle(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(dialog->windowHandle(), Qt::Key_Delete);
        for (QChar c : text)
            QTest::sendKeyEvent(QTest::KeyAction::Click, dialog->windowHandle(), Qt::Key_unknown, QString(c), {});
        QCoreApplication::processEvents();
    }

    // Address and port of the played laser, then "连接激光器".
    void ConnectLaser()
    {
        TypeInto(1123, "127.0.0.1");
        TypeInto(1033, QString::number(laser.Port()));
        Click(1000);
        ASSERT_EQ(Caption(1000), "断开激光器");
        ASSERT_TRUE(WaitFor([&] { return Message() == "Connect successful"; })) << Message();
    }

    // One tick, then the laser's answers to it.
    void Tick()
    {
        const int before = laser.commands;
        timer->Fire();
        if (laser.client == nullptr || laser.client->state() != QAbstractSocket::ConnectedState)
            return;
        ASSERT_TRUE(WaitFor([&] { return laser.commands >= before + 2 && laser.client->bytesToWrite() == 0; }));
        ASSERT_TRUE(WaitFor([&] { return Message().rfind("接收到服务器信息", 0) == 0; }));
        QTest::qWait(10);
    }

    // One tick whose questions (if it asks) get no answer.
    void TickUnanswered()
    {
        timer->Fire();
        QTest::qWait(20);
    }

    std::string CsvText()
    {
        return uitest::ReadFile(dir.path() / "log" / "2026" / "6" / "26-06-08.csv");
    }

    testsupport::TempDir dir;
    uitest::RecordingSink sink;
    lumetra::CReadWriteOperate ini;
    PlayedCard card;
    PlayedLaser laser;
    CSerialPort port;
    lumetra::CardLink link{port, sink, [](milliseconds) {}};
    ManualTimer* timer = nullptr;
    std::unique_ptr<CDemoDlg> dialog;
};

TEST_F(PowerMonitorTest, OpeningShowsTheStoredSettingsAndAsksTheCard)
{
    SetDraw("IP", "192.168.1.20");
    SetDraw("EPort", "10001");
    SetDraw("XMAX", "1200");
    SetDraw("YMAX", "100");
    Open();
    EXPECT_EQ(dialog->windowTitle(), "激光器功率");
    EXPECT_EQ(dialog->objectName(), "142");
    EXPECT_EQ(Text(1123), "192.168.1.20");
    EXPECT_EQ(Text(1033), "10001");
    EXPECT_EQ(Text(1041), "1200");
    EXPECT_EQ(Text(1042), "100");
    EXPECT_EQ(Caption(1000), "连接激光器");
    EXPECT_EQ(Caption(1057), "开始监测");
    EXPECT_EQ(Find<QLabel>(1125)->property("icon").toInt(), 138);
    EXPECT_EQ(dialog->CardConnected(), 1);
    EXPECT_EQ(Text(1053), "");
    EXPECT_TRUE(sink.shown.empty());
    // The log folder is there before the first emission.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "log" / "2026" / "6"));
    auto* plot = Find<lumetra::CPowerPlot>(1124);
    ASSERT_NE(plot, nullptr);
    EXPECT_EQ(plot->Frame().xStep, 3);
    EXPECT_EQ(plot->Frame().yStep, 20);
}

TEST_F(PowerMonitorTest, WithoutLaserOrCardMonitoringDoesNotStart)
{
    // No DRAW keys at all; a silent card.
    card.SetSilent(true);
    Open();
    EXPECT_EQ(Text(1123), "");
    EXPECT_EQ(Text(1041), "0");
    EXPECT_EQ(Message(), "波形卡未连接");
    EXPECT_EQ(dialog->CardConnected(), 0);

    Click(1057);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"激光器未连接"}));
    ConnectLaser();
    Click(1057);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"激光器未连接", "波形卡未连接"}));
    EXPECT_FALSE(timer->running);
    EXPECT_EQ(Caption(1057), "开始监测");
}

TEST_F(PowerMonitorTest, IncompleteOrRefusedConnections)
{
    Open();
    // Nothing typed; then an address with a field missing.
    Click(1000);
    EXPECT_EQ(Message(), "Connect Server Msg Incomplete!!!");
    TypeInto(1033, "10001");
    TypeInto(1123, "127.0.0");
    Click(1000);
    EXPECT_EQ(Message(), "Connect Server Msg Incomplete!!!");
    EXPECT_EQ(Caption(1000), "连接激光器");
    // The field takes no more than four fields of 0 … 255.
    TypeInto(1123, "300.1.2.3.4");
    EXPECT_EQ(Text(1123), "30.1.2.34");

    // A port that is no TCP port, or a typo in one: refused by name, and
    // "2OOOO" never connects to port 2.
    TypeInto(1123, "127.0.0.1");
    for (const char* typo : {"70000", "2OOOO", "1,5", "0"}) {
        sink.shown.clear();
        TypeInto(1033, typo);
        Click(1000);
        EXPECT_EQ(sink.shown, (std::vector<std::string>{lumetra::WholeNumberRefusal("端口号", typo, 1, 65535)}));
        EXPECT_EQ(Caption(1000), "连接激光器");
        EXPECT_EQ(dialog->Socket().state(), QAbstractSocket::UnconnectedState);
    }
    sink.shown.clear();

    // Nobody listens: the window goes back to disconnected and says why.
    const quint16 closed = laser.Port();
    laser.server.close();
    TypeInto(1033, QString::number(closed));
    Click(1000);
    ASSERT_TRUE(WaitFor([&] { return Caption(1000) == "连接激光器"; }));
    EXPECT_EQ(Message(), "Connect Error Code : 0"); // connection refused
    EXPECT_EQ(dialog->LaserConnected(), 0);
    Click(1057);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"激光器未连接"}));
}

TEST_F(PowerMonitorTest, EachEmissionIsDrawnAndWrittenAsOneRow)
{
    SetDraw("XMAX", "1000");
    SetDraw("YMAX", "100");
    Open();
    ConnectLaser();
    Click(1057);
    EXPECT_EQ(Caption(1057), "停止监测");
    EXPECT_TRUE(timer->running);
    EXPECT_EQ(timer->period, 92);

    // Idle: the lamp is off and nothing is written.
    Tick();
    EXPECT_EQ(Find<QLabel>(1125)->property("icon").toInt(), 138);
    EXPECT_EQ(laser.commands, 2);

    // Twelve samples of waveform 26 at a rising power.
    card.SetStatus('7', "1A");
    auto* plot = Find<lumetra::CPowerPlot>(1124);
    for (int i = 1; i <= 12; ++i) {
        laser.outputPower = 10.0 * i;
        laser.peakPower = 200.0 + i;
        Tick();
    }
    EXPECT_EQ(Text(1044), "26");
    EXPECT_EQ(Find<QLabel>(1125)->property("icon").toInt(), 136);
    EXPECT_EQ(plot->Samples().size(), 12u);
    EXPECT_EQ(lumetra::MonitorSampleCounter(), 12);
    // Each tick draws the reading the laser gave to the tick before.
    EXPECT_DOUBLE_EQ(plot->Samples().back().power, 110);
    EXPECT_DOUBLE_EQ(plot->Samples().back().previousPower, 100);
    EXPECT_NE(Message().find("RPP: 212.0\r"), std::string::npos) << Message();
    EXPECT_EQ(CsvText(), "");

    // The end: one row with the tenth sample's readings and the card's time.
    card.SetStatus('C', "1A");
    card.SetDuration("00003039");
    Tick();
    EXPECT_EQ(CsvText(), "26年06月08日 10:20:30,26,90.000000,209.000000,123.450000\r\n");
    EXPECT_EQ(lumetra::MonitorSampleCounter(), 0);
    EXPECT_EQ(Find<QLabel>(1125)->property("icon").toInt(), 138);

    // A second, short emission clears the curve and starts anew.
    card.SetStatus('4', "03");
    Tick();
    EXPECT_EQ(plot->Samples().size(), 1u);
    card.SetStatus('0', "03");
    Tick();
    const std::string rows = CsvText();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2);

    // 1057 stops and starts the poll again.
    Click(1057);
    EXPECT_FALSE(timer->running);
    EXPECT_EQ(Caption(1057), "开始监测");
    Click(1057);
    EXPECT_TRUE(timer->running);
    EXPECT_EQ(Caption(1057), "停止监测");
}

TEST_F(PowerMonitorTest, CardUnpluggedWhileMonitoringStopsTheMonitoring)
{
    port.SetReleaseWhenDeviceFails(true);
    Open();
    ConnectLaser();
    Click(1057);
    Tick();
    sink.shown.clear();
    card.Unplug();
    // The status read finds the device gone; the next tick finds no port.
    Tick();
    Tick();
    EXPECT_EQ(sink.shown, std::vector<std::string>{"串口未打开!"});
    EXPECT_EQ(Caption(1057), "开始监测");
    EXPECT_FALSE(timer->running);
    EXPECT_EQ(dialog->Monitoring(), 0);
}

// A laser that closes the link: the window says so and keeps saying so until
// the operator acts (the poll's own messages do not replace it), the button
// offers to connect again, nothing more is sent to the gone laser, and the
// card is still read.
TEST_F(PowerMonitorTest, LaserThatClosesTheConnectionAndReconnecting)
{
    Open();
    ConnectLaser();
    Click(1057);
    laser.client->disconnectFromHost();
    ASSERT_TRUE(WaitFor([&] { return Message() == "关闭服务器"; })) << Message();
    EXPECT_EQ(Caption(1000), "连接激光器");
    EXPECT_EQ(dialog->LaserConnected(), 0);

    card.SetStatus('4', "05");
    const int commands = laser.commands;
    TickUnanswered();
    TickUnanswered();
    EXPECT_EQ(Message(), "关闭服务器");
    EXPECT_EQ(laser.commands, commands);
    EXPECT_EQ(Text(1044), "5");

    // One click connects again.
    Click(1000);
    ASSERT_TRUE(WaitFor([&] { return Message() == "Connect successful"; })) << Message();
    EXPECT_EQ(Caption(1000), "断开激光器");
    EXPECT_EQ(laser.connections, 2);
    laser.outputPower = 55;
    Tick();
    EXPECT_TRUE(WaitFor([&] { return dialog->Values().dOutputPower == 55; }));
}

// "停止监测" after the laser went away stops the poll: stopping needs no
// laser, and the operator is not told to connect one.
TEST_F(PowerMonitorTest, StopAfterTheLaserClosedStops)
{
    Open();
    ConnectLaser();
    Click(1057);
    laser.client->disconnectFromHost();
    ASSERT_TRUE(WaitFor([&] { return Message() == "关闭服务器"; })) << Message();
    sink.shown.clear();
    Click(1057);
    EXPECT_TRUE(sink.shown.empty()) << sink.shown.front();
    EXPECT_FALSE(timer->running);
    EXPECT_EQ(dialog->Monitoring(), 0);
    EXPECT_EQ(Caption(1057), "开始监测");
}

// A laser that stops answering (the link stays up): said once after three
// questions without an answer, the message stays while the poll goes on, the
// laser is asked only once a second meanwhile, and no power it did not give
// reaches the plot or the log. Its first answer is said too.
TEST_F(PowerMonitorTest, SilentLaserIsSaidAndNothingItDidNotSayIsLogged)
{
    LaserPoll::Clock::time_point now{};
    Open();
    dialog->SetSteadyClock([&] { return now; });
    ConnectLaser();
    Click(1057);
    laser.outputPower = 120;
    laser.peakPower = 130;
    Tick();
    laser.silent = true;
    card.SetStatus('4', "07");
    for (int i = 0; i < 3; ++i) {
        TickUnanswered();
        EXPECT_EQ(Message().find("激光器无应答"), std::string::npos) << i;
    }
    TickUnanswered();
    EXPECT_EQ(Message().rfind("激光器无应答", 0), 0u) << Message();
    const std::string said = Message();
    // Backed off: no question until a second has passed; the message stays.
    const int asked = laser.commands;
    for (int i = 0; i < 9; ++i)
        TickUnanswered();
    EXPECT_EQ(laser.commands, asked);
    EXPECT_EQ(Message(), said);
    now += std::chrono::seconds(1);
    TickUnanswered();
    EXPECT_EQ(laser.commands, asked + 2);
    EXPECT_EQ(Message(), said);

    // Fourteen samples, none of them read: nothing drawn, the row marked.
    card.SetStatus('0', "07");
    TickUnanswered();
    // The first sample drew the answer to the question before the silence.
    auto* plot = Find<lumetra::CPowerPlot>(1124);
    ASSERT_EQ(plot->Samples().size(), 14u);
    for (std::size_t i = 1; i < plot->Samples().size(); ++i)
        EXPECT_FALSE(plot->Samples()[i].measured) << i;
    EXPECT_EQ(CsvText(), "26年06月08日 10:20:30,7,,,0.000000," + lumetra::RowMarkText(lumetra::RowMark::LaserNotRead) +
                             "\r\n");

    // It answers again: said, and the poll's messages come back.
    laser.silent = false;
    now += std::chrono::seconds(1);
    TickUnanswered();
    ASSERT_TRUE(WaitFor([&] { return Message() == "激光器已恢复应答。"; })) << Message();
    EXPECT_TRUE(dialog->Laser().Answering());
    Tick();
    EXPECT_EQ(Message().rfind("接收到服务器信息", 0), 0u) << Message();
}

// A pulse shorter than ten samples has no tenth-sample reading: its row says
// so instead of repeating an earlier pulse's powers or 0 W.
TEST_F(PowerMonitorTest, PulseTooShortForTheTenthSampleIsMarked)
{
    Open();
    ConnectLaser();
    Click(1057);
    laser.outputPower = 90;
    laser.peakPower = 95;
    card.SetStatus('4', "02");
    for (int i = 0; i < 12; ++i)
        Tick();
    card.SetStatus('0', "02");
    Tick();
    card.SetStatus('4', "03");
    for (int i = 0; i < 3; ++i)
        Tick();
    card.SetStatus('0', "03");
    Tick();
    EXPECT_EQ(CsvText(), "26年06月08日 10:20:30,2,90.000000,95.000000,0.000000\r\n"
                         "26年06月08日 10:20:30,3,,,0.000000," +
                             lumetra::RowMarkText(lumetra::RowMark::TooShort) + "\r\n");
}

// Rows the power log cannot take (its folder blocked by a file): the first
// loss is said in one message naming the file, each later row tries again,
// the window counts the lost rows, and once the folder can be made the rows
// go in again and the window says how many were lost.
TEST_F(PowerMonitorTest, RowsTheLogCannotTakeAreSaidOnceCountedAndRetried)
{
    std::ofstream(dir.path() / "log") << "a file where the log folder belongs";
    Open();
    ConnectLaser();
    Click(1057);
    auto pulse = [&](const std::string& wave) {
        card.SetStatus('4', wave);
        TickUnanswered();
        card.SetStatus('0', wave);
        TickUnanswered();
    };
    pulse("01");
    pulse("02");
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(sink.shown[0].find((dir.path() / "log" / "2026" / "6" / "26-06-08.csv").string()), std::string::npos)
        << sink.shown[0];
    auto* lost = dialog->findChild<QLabel*>("logState");
    ASSERT_NE(lost, nullptr);
    EXPECT_TRUE(lost->isVisible());
    EXPECT_EQ(lost->text(), "功率记录已丢失 2 行");

    std::filesystem::remove(dir.path() / "log");
    pulse("03");
    EXPECT_EQ(sink.shown.size(), 1u);
    EXPECT_NE(CsvText().find(",3,"), std::string::npos) << CsvText();
    EXPECT_EQ(Message(), lumetra::LogNoticeText({lumetra::LogNotice::Resumed,
                                                  dir.path() / "log" / "2026" / "6" / "26-06-08.csv", {}, 2}));
    EXPECT_EQ(lost->text(), "功率记录已丢失 2 行");
}

// Stopping the poll puts the emission lamp out: nothing is watched any more.
TEST_F(PowerMonitorTest, StoppingPutsTheLampOut)
{
    Open();
    ConnectLaser();
    Click(1057);
    card.SetStatus('4', "01");
    Tick();
    EXPECT_EQ(Find<QLabel>(1125)->property("icon").toInt(), 136);
    Click(1057);
    EXPECT_EQ(Find<QLabel>(1125)->property("icon").toInt(), 138);
    EXPECT_EQ(Caption(1057), "开始监测");
}

TEST_F(PowerMonitorTest, ClosingTheWindowClosesTheLinkAndOpeningAgainConnectsAnew)
{
    Open();
    ConnectLaser();
    Click(1057);
    ASSERT_NE(laser.client, nullptr);
    QPointer<QTcpSocket> first = laser.client;
    dialog.reset();
    ASSERT_TRUE(WaitFor([&] { return first.isNull() || first->state() != QAbstractSocket::ConnectedState; }));

    Open(false);
    EXPECT_EQ(Caption(1000), "连接激光器");
    EXPECT_EQ(Caption(1057), "开始监测");
    EXPECT_EQ(dialog->LaserConnected(), 0);
    ConnectLaser();
    EXPECT_EQ(laser.connections, 2);
}

TEST_F(PowerMonitorTest, OddAnswersOfTheLaser)
{
    Open();
    ConnectLaser();
    laser.outputPower = 40;
    Click(1057);
    Tick();
    ASSERT_TRUE(WaitFor([&] { return dialog->Values().dOutputPower == 40; }));

    struct Case {
        std::string reply;
        double outputPower;
    } cases[] = {
        {"ROP: 87.5", 40},                        // no CR
        {"ROP: Off\r", 0},
        {"ROP: 1234567890\r", 0},
        {"ROP: 12.5\r", 12.5},
        {std::string(2000, 'x') + "\r", 12.5},   // garbage longer than a read
        {"ROP: " + std::string(1500, '9') + "\r", 12.5}, // the answer split over two reads
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 20));
        laser.reply = c.reply;
        Tick();
        QTest::qWait(30);
        EXPECT_DOUBLE_EQ(dialog->Values().dOutputPower, c.outputPower);
    }
}

TEST_F(PowerMonitorTest, SaveWritesWholeNumbersAndRefusesTypos)
{
    Open();
    TypeInto(1123, "10.0.07.1");
    TypeInto(1033, " 10001 ");
    TypeInto(1041, "1200");
    TypeInto(1042, "100");
    Click(1002);
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(Draw("IP"), "10.0.7.1");
    EXPECT_EQ(Draw("EPort"), "10001");
    EXPECT_EQ(Draw("XMAX"), "1200");
    EXPECT_EQ(Draw("YMAX"), "100");
    auto* plot = Find<lumetra::CPowerPlot>(1124);
    EXPECT_EQ(plot->Frame().xStep, 3);
    EXPECT_EQ(plot->Frame().yStep, 20);

    // Each typo is named and nothing of the save is written.
    struct Case {
        int id;
        const char* text;
        std::string refusal;
    };
    const Case cases[] = {
        {1042, "abc", lumetra::WholeNumberRefusal("最大功率（Y轴）", "abc", 0, 2147483647)},
        {1041, "1,5", lumetra::WholeNumberRefusal("最大采样时间（X轴）", "1,5", 0, 2147483647)},
        {1041, "", lumetra::WholeNumberRefusal("最大采样时间（X轴）", "", 0, 2147483647)},
        {1033, "2OOOO", lumetra::WholeNumberRefusal("端口号", "2OOOO", 1, 65535)},
        {1123, "10.1", "“激光器IP地址”中的“10.1”不是完整的 IP 地址（四个 0 至 255 的数）：未保存。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString before = Text(c.id);
        sink.shown.clear();
        TypeInto(c.id, c.text);
        TypeInto(c.id == 1041 ? 1042 : 1041, c.id == 1041 ? "100" : "1200");
        Click(1002);
        EXPECT_EQ(sink.shown, std::vector<std::string>{c.refusal});
        EXPECT_EQ(Draw("IP"), "10.0.7.1");
        EXPECT_EQ(Draw("EPort"), "10001");
        EXPECT_EQ(Draw("XMAX"), "1200");
        EXPECT_EQ(Draw("YMAX"), "100");
        TypeInto(c.id, before);
    }
}

// The refusal of a typo as an operator sees it: a message box over the
// monitor, painted and closed with the mouse (also on X11).
TEST_F(PowerMonitorTest, MessageBoxForATypoInThePort)
{
    lumetra::QtMessageSink boxes(nullptr);
    ASSERT_EQ(port.Open(3, 9600, 8, 0, 0), 0);
    dialog = std::make_unique<CDemoDlg>(link, boxes, nullptr, uitest::FixedTime, std::make_unique<ManualTimer>());
    boxes.SetParent(dialog.get());
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    TypeInto(1123, "127.0.0.1");
    TypeInto(1033, "2OOOO");
    QString text;
    testsupport::WhenBoxIsUp([&](QMessageBox& box) {
        text = box.text();
        QAbstractButton* ok = box.button(QMessageBox::Ok);
        QTest::mouseClick(ok->window()->windowHandle(), Qt::LeftButton, {}, ok->mapTo(ok->window(), ok->rect().center()));
    });
    Click(1000);
    EXPECT_EQ(text.toStdString(), lumetra::WholeNumberRefusal("端口号", "2OOOO", 1, 65535));
    EXPECT_EQ(Caption(1000), "连接激光器");
    EXPECT_EQ(dialog->Socket().state(), QAbstractSocket::UnconnectedState);
}

TEST_F(PowerMonitorTest, NoStepMeansNoLineAndNoFailure)
{
    // Absent keys: both limits 0.
    Open();
    ConnectLaser();
    Click(1057);
    card.SetStatus('7', "01");
    laser.outputPower = 30;
    for (int i = 0; i < 3; ++i)
        Tick();
    auto* plot = Find<lumetra::CPowerPlot>(1124);
    EXPECT_EQ(plot->Samples().size(), 3u);
    plot->repaint();
    lumetra::PlotLine line{};
    EXPECT_FALSE(lumetra::SampleLine(plot->Frame(), plot->Samples().back(), line));
}

TEST_F(PowerMonitorTest, MessageBoxWithoutLaser)
{
    lumetra::QtMessageSink boxes(nullptr);
    auto timerOwned = std::make_unique<ManualTimer>();
    ASSERT_EQ(port.Open(3, 9600, 8, 0, 0), 0);
    dialog = std::make_unique<CDemoDlg>(link, boxes, nullptr, uitest::FixedTime, std::move(timerOwned));
    boxes.SetParent(dialog.get());
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    QString text;
    testsupport::WhenBoxIsUp([&](QMessageBox& box) {
        text = box.text();
        QAbstractButton* ok = box.button(QMessageBox::Ok);
        QTest::mouseClick(ok->window()->windowHandle(), Qt::LeftButton, {}, ok->mapTo(ok->window(), ok->rect().center()));
    });
    Click(1057);
    EXPECT_EQ(text, "激光器未连接");
    EXPECT_EQ(Caption(1057), "开始监测");
}

// The monitor against the simulated machine: the card on its pseudo-terminal,
// the laser on its loopback port, the real 92 ms timer.
class SimMonitorTest : public ::testing::Test {
protected:
    SimMonitorTest() { lumetra::SetProgramFolder(dir.path()); }
    ~SimMonitorTest() override
    {
        dialog.reset();
        lumetra::SetProgramFolder({});
    }

    void StartMachine(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--laser-port", "0", "--laser-max-power", "500", "--quit-on-stdin-eof"});
        sim = std::make_unique<testsupport::SimProcess>(LW_CARD_SIM, args);
        ASSERT_TRUE(sim->Started());
        const std::string line = sim->NextLine();
        ASSERT_EQ(line.rfind("laser-port ", 0), 0u) << line;
        laserPort = line.substr(11);
        CPortMap ports;
        ports.SetDevicePath(3, sim->FirstLine());
        port.SetPortMap(ports);
        port.SetSleeper([](milliseconds) {});
        ASSERT_EQ(port.Open(3, 9600, 8, 0, 0), 0);
    }

    // SPT 10 ms to 200 W, WAIT 1500 ms, STOP into waveform `number`: ten
    // samples and more also when a loaded machine delays the poll.
    void DownloadLongPulse(int number)
    {
        lumetra::WaveProgram w;
        const char* rows[][3] = {{"SPT", "10", "200"}, {"WAIT", "1500", "200"}, {"STOP", "", ""}};
        const int commands[] = {1, 3, 0};
        for (int r = 0; r < 3; ++r) {
            lumetra::AppendRow(w);
            lumetra::ChooseCommand(w, r, commands[r], "high level");
            if (commands[r] != 0) {
                lumetra::CommitNumber(w, r, 2, rows[r][1], 500);
                lumetra::CommitNumber(w, r, 3, rows[r][2], 500);
            }
        }
        lumetra::EncodeInputs inputs;
        inputs.dMaxPower = 500;
        lumetra::WaveRecord record{};
        ASSERT_EQ(lumetra::EncodeRecord(w, inputs, record).code, lumetra::kEncodeOk);
        ASSERT_EQ(link.BlockWrite(number, record), 0);
        ASSERT_TRUE(link.Activate(number));
    }

    // Opens the monitor, connects to the laser and starts monitoring, all
    // with the mouse and keys.
    void OpenAndMonitor()
    {
        ini.WriteValue("DRAW", "IP", std::string_view("127.0.0.1"));
        ini.WriteValue("DRAW", "EPort", std::string_view(laserPort));
        ini.WriteValue("DRAW", "XMAX", std::string_view("1500"));
        ini.WriteValue("DRAW", "YMAX", std::string_view("500"));
        dialog = std::make_unique<CDemoDlg>(link, sink, nullptr, uitest::FixedTime);
        QObject::connect(dialog->findChild<QLineEdit*>("1053"), &QLineEdit::textChanged,
                         [this](const QString& text) { messages.push_back(text.mid(19).toStdString()); });
        dialog->show();
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        ASSERT_EQ(dialog->CardConnected(), 1);
        for (int id : {1000, 1057}) {
            QWidget* button = dialog->findChild<QWidget*>(QString::number(id));
            uitest::WindowMouse(QTest::MouseClick, button, button->rect().center());
        }
        ASSERT_EQ(dialog->Monitoring(), 1);
        ASSERT_TRUE(WaitFor([&] { return Seen("Connect successful"); }));
    }

    bool Seen(const std::string& message) const
    {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    std::vector<std::vector<std::string>> Rows()
    {
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(uitest::ReadFile(dir.path() / "log" / "2026" / "6" / "26-06-08.csv"));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::istringstream f(line.substr(0, line.find('\r')));
            for (std::string field; std::getline(f, field, ',');)
                fields.push_back(field);
            rows.push_back(fields);
        }
        return rows;
    }

    // Fires the card by hand and waits for the emission's row.
    void Pulse(std::size_t rowsAfter)
    {
        ASSERT_TRUE(sim->Write("trigger\n"));
        for (int i = 0; i < 150 && Rows().size() < rowsAfter; ++i)
            QTest::qWait(30);
        ASSERT_EQ(Rows().size(), rowsAfter);
    }

    testsupport::TempDir dir;
    uitest::RecordingSink sink;
    lumetra::CReadWriteOperate ini;
    std::unique_ptr<testsupport::SimProcess> sim;
    std::string laserPort;
    CSerialPort port;
    lumetra::CardLink link{port, sink, [](milliseconds) {}};
    std::unique_ptr<CDemoDlg> dialog;
    std::vector<std::string> messages;
};

TEST_F(SimMonitorTest, OneRowPerPulseWithTheWaveformAndThePowers)
{
    StartMachine({});
    DownloadLongPulse(5);
    OpenAndMonitor();
    Pulse(1);
    Pulse(2);
    for (const auto& row : Rows()) {
        ASSERT_EQ(row.size(), 5u);
        EXPECT_EQ(row[0], "26年06月08日 10:20:30");
        EXPECT_EQ(row[1], "5");
        // The tenth sample lies in the WAIT at 200 W; the card timed 1510 ms.
        EXPECT_NEAR(lumetra::ParseLeadingDouble(row[2]), 200, 1) << row[2];
        EXPECT_NEAR(lumetra::ParseLeadingDouble(row[3]), 200, 1) << row[3];
        EXPECT_NEAR(lumetra::ParseLeadingDouble(row[4]), 1510, 2) << row[4];
    }
    auto* plot = dialog->findChild<lumetra::CPowerPlot*>("1124");
    EXPECT_GE(plot->Samples().size(), 11u);
    EXPECT_TRUE(sink.shown.empty());
}

// Every fault of the simulated laser, against a pulse long enough for the
// tenth sample: the window says what happened (the laser closed the link, or
// it is not answering), and the row has no laser power, only the mark.
TEST_F(SimMonitorTest, EachLaserFaultIsSaidAndNoRowHasAPowerNotRead)
{
    for (const char* fault : {"silent", "no-cr", "garbage", "close", "long"}) {
        SCOPED_TRACE(fault);
        dialog.reset();
        messages.clear();
        std::filesystem::remove_all(dir.path() / "log");
        lumetra::MonitorSampleCounter() = 0;
        port.Close(3);
        StartMachine({"--laser-fault", fault});
        DownloadLongPulse(4);
        OpenAndMonitor();
        Pulse(1);
        const auto row = Rows().at(0);
        ASSERT_EQ(row.size(), 6u);
        EXPECT_EQ(row[1], "4");
        EXPECT_EQ(row[2], "");
        EXPECT_EQ(row[3], "");
        EXPECT_NEAR(lumetra::ParseLeadingDouble(row[4]), 1510, 2) << row[4];
        EXPECT_EQ(row[5], lumetra::RowMarkText(lumetra::RowMark::LaserNotRead));
        const bool closed = std::string(fault) == "close";
        EXPECT_EQ(Seen("关闭服务器"), closed);
        EXPECT_EQ(std::any_of(messages.begin(), messages.end(),
                              [](const std::string& m) { return m.rfind("激光器无应答", 0) == 0; }),
                  !closed);
        const std::string last = dialog->findChild<QLineEdit*>("1053")->text().mid(19).toStdString();
        EXPECT_EQ(last.rfind(closed ? "关闭服务器" : "激光器无应答", 0), 0u) << last;
        auto* plot = dialog->findChild<lumetra::CPowerPlot*>("1124");
        for (const lumetra::PlotSample& sample : plot->Samples())
            EXPECT_FALSE(sample.measured);
        sim.reset();
    }
}

using uitest::WindowTest;

// The main window's menu command opens the monitor on its card link.
TEST_F(WindowTest, PowerMonitorOpensFromTheMenu)
{
    Start();
    QAction* command = window->findChild<QAction*>("32777");
    ASSERT_NE(command, nullptr);
    command->setEnabled(true);
    command->trigger();
    EXPECT_EQ(dialogs, (std::vector<std::string>{"142"}));
    // No port: the transport says so when the monitor asks the card.
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"串口未打开!"}));
}

} // namespace
