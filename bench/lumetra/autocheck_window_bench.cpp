// The detection window itself polling the simulated card paced at 9600 baud:
// its own single-shot timer armed again after every tick, on the window's
// event loop, for a number of seconds. Prints the ticks per second against
// the line's floor (two 21-byte exchanges each way per tick, 10 bits a byte).
//
//   autocheck_window_bench [--seconds N]
#include "autocheckdlg.h"
#include "serialport.h"
#include "../../tests/support/simprocess.h"
#include "../../tests/support/tempdir.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>

using namespace lumetra;

namespace {

// The window's timer, counting the ticks it runs.
class CountingTimer : public PollTimer {
public:
    // A single-shot, precise QTimer counts each timeout before handing control to onTimeout. So
    // every tick is counted whether or not the timer is armed again.
    CountingTimer()
    {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            ++ticks;
            onTimeout();
        });
    }
    // The delay is truncated to whole milliseconds as an int for QTimer.
    void Arm(std::chrono::milliseconds delay) override { timer_.start(static_cast<int>(delay.count())); }
    void Stop() override { timer_.stop(); }
    // Armed reports whether the single shot is still pending.
    bool Armed() const override { return timer_.isActive(); }
    long long ticks = 0;

private:
    QTimer timer_;
};

} // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    // Every argument is scanned, so the last --seconds wins. A value that is not a number reads as
    // 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[i + 1]));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    testsupport::SimProcess card(LW_CARD_SIM, {"--pace", "--preload-example", "--trigger-every", "500",
                                               "--quit-on-stdin-eof"});
    if (!card.Started()) {
        std::fprintf(stderr, "the simulated card did not start\n");
        return 1;
    }
    CPortMap map;
    map.SetDevicePath(1, card.FirstLine());
    CSerialPort port(map);
    struct Quiet : MessageSink {
        void Show(const std::string& text) override { std::fprintf(stderr, "message: %s\n", text.c_str()); }
        bool Ask(const std::string&, const std::string&) override { return false; }
    } messages;
    CardLink link(port, messages, [](std::chrono::milliseconds) {});
    if (link.OpenPort(1) != 0)
        return 1;

    testsupport::TempDir folder;
    CAutoCheckDlg dialog(link, messages, folder / "RunDatas.xml", 200);
    // A raw pointer is kept after ownership passes to the dialog, so ticks can be read after the
    // loop. The dialog lives until main returns.
    auto* timer = new CountingTimer;
    dialog.SetPollTimer(std::unique_ptr<PollTimer>(timer));
    dialog.Initialize();
    dialog.show();
    // The card's count before polling is kept, so only the emissions seen during the run are
    // reported.
    const long long countAtStart = dialog.Values().emissionCount;
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &app, &QApplication::quit);
    const auto start = std::chrono::steady_clock::now();
    app.exec();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const double byteMs = 10.0 * 1000.0 / 9600.0;
    // Each byte takes 10000/9600 ≈ 1.0417 ms, and 84 bytes take 87.5 ms, so the floor is about
    // 11.43 ticks a second.
    const double floorTicks = 1000.0 / (4 * 21 * byteMs);
    const double ticksPerSecond = static_cast<double>(timer->ticks) / elapsed;
    std::printf("ticks %lld in %.2f s: %.2f ticks/s (%.1f ms a tick)\n", timer->ticks, elapsed, ticksPerSecond,
                1000.0 / ticksPerSecond);
    std::printf("floor %.2f ticks/s (%.1f ms a tick): %.1f %% of the floor\n", floorTicks, 1000.0 / floorTicks,
                100.0 * ticksPerSecond / floorTicks);
    std::printf("emissions counted by the card while polling: %lld\n", dialog.Values().emissionCount - countAtStart);
    // The dialog is closed before its port, so no tick runs against a closed line.
    dialog.reject();
    port.Close(1);
    return 0;
}
