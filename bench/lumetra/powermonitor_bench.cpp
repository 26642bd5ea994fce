// The power monitor's 92 ms tick against the simulated machine firing ten
// pulses a second, the card line paced at 9600 baud. Prints per tick the
// wall time (the tick blocks on the card's status answer) and the CPU time of
// the window's thread inside the tick, the process's whole CPU per tick
// (socket events and painting included), and the pulses the card counted
// against the rows the monitor wrote.
//
//   powermonitor_bench [--seconds N] [--pulse-ms MS] [--every MS] [--no-pace]
//
// A pulse is SPT 1 ms to 200 W, then WAIT MS ms (default 30), every 100 ms
// unless --every says otherwise.
#include "cardframes.h"
#include "demodlg.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "recordencoder.h"
#include "serialport.h"
#include "wavemodel.h"
#include "../../tests/support/simprocess.h"
#include "../../tests/support/tempdir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

using namespace lumetra;

namespace {

// Milliseconds of CPU used so far by the calling thread alone; the tick handler reads it on both
// sides of the tick so that work on other threads is left out.
double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// User plus system CPU of the whole process in milliseconds, all threads together; main takes it
// before and after the run to get the per-tick figure that includes socket handling and painting.
double ProcessCpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& v) { return static_cast<double>(v.tv_sec) * 1e3 + static_cast<double>(v.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Three parallel series, one entry per tick, all pushed together by the timer's handler: wall
// duration, thread CPU, and start time on the timer's own clock.
struct TickTimes {
    std::vector<double> wallMs, cpuMs, startMs;
};

// The window's 92 ms timer, measuring each tick.
class MeasuringTimer : public MonitorTimer {
public:
    // The precise timer type keeps the ticks close to their period, and the elapsed clock starts
    // here, so startMs values count from construction and only their differences are used.
    explicit MeasuringTimer(TickTimes& times) : times_(times)
    {
        timer_.setTimerType(Qt::PreciseTimer);
        clock_.start();
    }
    void Start(int periodMs, std::function<void()> tick) override
    {
        // Dropping any earlier connection keeps a second Start from running and measuring the tick
        // twice per timeout.
        QObject::disconnect(&timer_, nullptr, nullptr, nullptr);
        QObject::connect(&timer_, &QTimer::timeout, [this, tick] {
            // Both readings bracket only tick(), so the three pushes after it are not part of the
            // measured time.
            const double cpu = ThreadCpuMs();
            const qint64 start = clock_.nsecsElapsed();
            tick();
            times_.wallMs.push_back(static_cast<double>(clock_.nsecsElapsed() - start) / 1e6);
            times_.cpuMs.push_back(ThreadCpuMs() - cpu);
            times_.startMs.push_back(static_cast<double>(start) / 1e6);
        });
        timer_.start(periodMs);
    }
    void Stop() override { timer_.stop(); }
    bool Running() const override { return timer_.isActive(); }

private:
    TickTimes& times_;
    QTimer timer_;
    QElapsedTimer clock_;
};

// Takes the sample by value because it sorts it. The index is p·(size−1) truncated: with 100
// values, p 0.99 gives index 98, p 0.5 index 49 and p 1.0 the maximum; an empty sample gives 0.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double Mean(const std::vector<double>& v)
{
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Prints every message to stderr and answers no to every question, so the window never waits on an
// operator.
class NoMessages : public MessageSink {
public:
    void Show(const std::string& text) override { std::fprintf(stderr, "message: %s\n", text.c_str()); }
    bool Ask(const std::string&, const std::string&) override { return false; }
};

// Asks the card for its counters over the link; -1 when the exchange fails or the answer does not
// decode, else the card's emission count.
long long EmissionCount(CardLink& link)
{
    std::string answer;
    CardCounters counters;
    if (link.Exchange(CountersQueryFrame(), kCardAnswerLength, answer) != 0 ||
        DecodeCountersAnswer(answer, counters) != kFrameOk)
        return -1;
    return counters.emissions;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    std::string pulseMs = "30";
    std::string everyMs = "100";
    bool pace = true;
    // Each option that takes a value needs a word after it; a missing value or an unknown word
    // prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A --seconds value below 1, or one that is not a number (atoi then gives 0), becomes 1.
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--pulse-ms" && i + 1 < argc)
            pulseMs = argv[++i];
        else if (a == "--every" && i + 1 < argc)
            everyMs = argv[++i];
        else if (a == "--no-pace")
            pace = false;
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--pulse-ms MS] [--every MS] [--no-pace]\n", argv[0]);
            return 2;
        }
    }
    // Offscreen unless the caller chose a platform, so the window needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // The temporary folder becomes the program folder; the CSV rows counted at the end are looked
    // for under its log folder.
    testsupport::TempDir dir;
    SetProgramFolder(dir.path());

    // The simulator gets laser port 0, maximum power 500, the pulse period from --every and an
    // order to quit when its standard input ends; --no-pace leaves out --pace.
    std::vector<std::string> args = {"--laser-port", "0", "--laser-max-power", "500", "--trigger-every", everyMs,
                                     "--hold-after-version", "800", "--quit-on-stdin-eof"};
    if (pace)
        args.push_back("--pace");
    testsupport::SimProcess sim(LW_CARD_SIM, args);
    // The simulator's first line is the card's device path, and its next must start with
    // "laser-port "; substr(11) later keeps what follows those 11 characters as the port.
    const std::string laserLine = sim.NextLine();
    if (!sim.Started() || laserLine.rfind("laser-port ", 0) != 0) {
        std::fprintf(stderr, "the simulated machine did not start\n");
        return 1;
    }

    NoMessages messages;
    CSerialPort port;
    CPortMap ports;
    // The simulated card's device stands behind COM1.
    ports.SetDevicePath(1, sim.FirstLine());
    port.SetPortMap(ports);
    // Real sleeps, so the serial port's pauses take their full time.
    port.SetSleeper([](std::chrono::milliseconds ms) { RealSleep(ms); });
    // 9600 baud with 8 data bits; any nonzero result means the device could not be opened or its
    // line could not be set.
    if (port.Open(1, 9600, 8, 0, 0) != 0) {
        std::fprintf(stderr, "cannot open %s\n", sim.FirstLine().c_str());
        return 1;
    }
    CardLink link(port, messages);

    // The pulse into waveform 0.
    WaveProgram w;
    // Row 0 takes 1 and 200 and row 1 takes --pulse-ms and 200, as the step and the wait of the
    // file's head, both in columns 2 and 3 with 500; the third row's command 0 takes no numbers.
    const int commands[] = {1, 3, 0};
    const char* values[][2] = {{"1", "200"}, {pulseMs.c_str(), "200"}, {"", ""}};
    for (int r = 0; r < 3; ++r) {
        AppendRow(w);
        ChooseCommand(w, r, commands[r], "high level");
        if (commands[r] != 0) {
            CommitNumber(w, r, 2, values[r][0], 500);
            CommitNumber(w, r, 3, values[r][1], 500);
        }
    }
    EncodeInputs inputs;
    inputs.dMaxPower = 500;
    WaveRecord record{};
    // The version is asked before the record is encoded; the chain stops at the first failure, so
    // a failed encode writes nothing and a failed write activates nothing.
    link.QueryVersion();
    if (EncodeRecord(w, inputs, record).code != kEncodeOk || link.BlockWrite(0, record) != 0 ||
        !link.Activate(0)) {
        std::fprintf(stderr, "the pulse could not be downloaded\n");
        return 1;
    }

    CReadWriteOperate ini;
    // The DRAW settings point at the simulator's laser port on this host, with XMAX 1000 and YMAX
    // 500.
    ini.WriteValue("DRAW", "IP", std::string_view("127.0.0.1"));
    ini.WriteValue("DRAW", "EPort", std::string_view(laserLine.substr(11)));
    ini.WriteValue("DRAW", "XMAX", std::string_view("1000"));
    ini.WriteValue("DRAW", "YMAX", std::string_view("500"));

    TickTimes times;
    // The window gets the measuring timer, so each of its ticks lands in times.
    CDemoDlg dialog(link, messages, nullptr, SystemLocalTime, std::make_unique<MeasuringTimer>(times));
    dialog.show();
    // After the button named 1000 is clicked, events are pumped in 10 ms slices until the window's
    // socket connects or 3 s pass; the run goes on either way.
    dialog.findChild<QPushButton*>("1000")->click();
    QElapsedTimer waitConnect;
    waitConnect.start();
    while (dialog.Socket().state() != QAbstractSocket::ConnectedState && waitConnect.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    // The card's count and the process CPU are read just before the first click of the button
    // named 1057 and again after its second click, so both bracket the run.
    const long long firedBefore = EmissionCount(link);
    const double cpuBefore = ProcessCpuMs();
    dialog.findChild<QPushButton*>("1057")->click();
    // The event loop runs for the chosen seconds, then quit makes app.exec return.
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    dialog.findChild<QPushButton*>("1057")->click();
    const double cpuAll = ProcessCpuMs() - cpuBefore;
    const long long firedAfter = EmissionCount(link);

    long long rows = 0;
    // Every line of every .csv file anywhere under the log folder counts as one row.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "log"))
        if (entry.path().extension() == ".csv") {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                ++rows;
        }

    // Periods are the gaps between successive tick starts, so n ticks give n−1 periods; with one
    // tick or none, the mean and max print 0.
    std::vector<double> periods;
    for (std::size_t i = 1; i < times.startMs.size(); ++i)
        periods.push_back(times.startMs[i] - times.startMs[i - 1]);
    const std::size_t ticks = times.wallMs.size();
    std::printf("card line %s, pulses of SPT 1 ms + WAIT %s ms every %s ms, %d s\n",
                pace ? "paced at 9600 baud" : "unpaced", pulseMs.c_str(), everyMs.c_str(), seconds);
    std::printf("ticks                  %zu (period mean %.1f ms, max %.1f ms)\n", ticks, Mean(periods),
                periods.empty() ? 0.0 : *std::max_element(periods.begin(), periods.end()));
    std::printf("tick wall time         mean %.2f ms, p50 %.2f, p99 %.2f, max %.2f\n", Mean(times.wallMs),
                Percentile(times.wallMs, 0.5), Percentile(times.wallMs, 0.99), Percentile(times.wallMs, 1.0));
    std::printf("tick CPU (UI thread)   mean %.3f ms, p99 %.3f, max %.3f\n", Mean(times.cpuMs),
                Percentile(times.cpuMs, 0.99), Percentile(times.cpuMs, 1.0));
    // Whole-process CPU over the run divided by the tick count; 0 when no tick ran.
    std::printf("process CPU per tick   %.3f ms (socket events and painting included)\n",
                ticks ? cpuAll / static_cast<double>(ticks) : 0.0);
    std::printf("pulses fired           %lld\n", firedAfter - firedBefore);
    std::printf("rows written           %lld\n", rows);
    // A positive number here means pulses the card counted that have no row in the CSV files.
    std::printf("pulses without a row   %lld\n", (firedAfter - firedBefore) - rows);
    return 0;
}
