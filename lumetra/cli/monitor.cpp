// lumetra-cli monitor: the detection window's poll without a window. One line
// per emission seen to its end, until SIGINT or SIGTERM.
#include "commands.h"
#ifdef LUMETRA_CLI_FLEET
#include "fleetcli.h"
#endif
#include "options.h"

#include "autocheck.h"
#include "laserpoll.h"
#include "languagetext.h"
#include "numtext.h"
#include "powermonitor.h"

#include "portmap.h"
#include "serialport.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <iostream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumetracli {

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int)
{
    stopRequested = 1;
}

// Without SA_RESTART, so a wait in progress ends at once.
void CatchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// The laser's command interface: "ROP" and "RPP", each answered by one line
// ended by CR. The socket never blocks: a tick waits for the answers only for
// the poll's bounded share, so a silent or garbling laser costs no emission.
// A laser that closes the link is left alone for the rest of the run; the
// card's lines go on.
class LaserLink {
public:
    ~LaserLink()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // HOST:PORT; false with the reason on stderr.
    bool Connect(const std::string& address)
    {
        const auto colon = address.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
            std::cerr << "lumetra-cli monitor: --laser takes HOST:PORT\n";
            return false;
        }
        const std::string host = address.substr(0, colon);
        const std::string port = address.substr(colon + 1);
        if (lumetra::LaserPortNumber(port) == 0) {
            std::cerr << "lumetra-cli monitor: laser port \"" << port << "\" is not a TCP port\n";
            return false;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
            std::cerr << "lumetra-cli monitor: laser address \"" << host << "\" not found\n";
            return false;
        }
        for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0)
                continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
                fd_ = fd;
            else
                ::close(fd);
        }
        ::freeaddrinfo(found);
        if (fd_ < 0) {
            std::cerr << "lumetra-cli monitor: no laser answers at " << address << "\n";
            return false;
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return true;
    }

    bool Connected() const { return fd_ >= 0; }

    // "ROP" CR and "RPP" CR; a piece of an answer still open is no answer.
    bool Ask()
    {
        stream_.NewQuestion();
        for (const char* command : {lumetra::kOutputPowerCommand, lumetra::kPeakPowerCommand}) {
            const std::string_view sent(command);
            if (::send(fd_, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
                Drop();
                return false;
            }
        }
        return true;
    }

    // The answers that arrived, waiting until `until` for both readings of a
    // question (not at all when `until` has passed).
    std::vector<lumetra::LaserAnswer> Collect(std::chrono::steady_clock::time_point until)
    {
        std::vector<lumetra::LaserAnswer> answers;
        bool output = false, peak = false;
        while (fd_ >= 0) {
            char buffer[lumetra::kLaserReceiveSize];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                for (const lumetra::LaserAnswer& a : stream_.Add(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                    output = output || a.kind == lumetra::LaserAnswerKind::OutputPower;
                    peak = peak || a.kind == lumetra::LaserAnswerKind::PeakPower;
                    answers.push_back(a);
                }
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                Drop();
                break;
            }
            if (output && peak)
                break;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
        }
        return answers;
    }

private:
    void Drop()
    {
        std::cerr << "laser: the laser closed the connection; the card is still watched\n";
        ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    lumetra::LaserAnswerStream stream_;
};

std::string Now()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char withMs[40];
    std::snprintf(withMs, sizeof withMs, "%s.%03d", text, static_cast<int>(ms));
    return withMs;
}

} // namespace

int RunMonitor(const std::vector<std::string>& args)
{
    // From the start: a stop asked for while the card is being found ends
    // the run before the first poll.
    CatchStopSignals();
    Options opts;
    std::filesystem::path folder;
    lumetra::ProgramData data;
    int status = 0;
    if (!StartCommand("monitor", args, {"device", "laser", "count"}, opts, folder, data, status))
        return status;
    long long wanted = 0;
    if (auto count = opts.Get("count")) {
        wanted = lumetra::ParseLeadingLong(*count);
        if (wanted < 1 || count->find_first_not_of("0123456789") != std::string::npos) {
            std::cerr << "lumetra-cli monitor: --count takes a number of emissions of 1 or more\n";
            return 2;
        }
    }
    LoadLanguage(folder);

    LaserLink laser;
    if (auto address = opts.Get("laser"); address && !laser.Connect(*address))
        return 1;

    ConsoleMessages messages(std::cerr);
    lumetra::ProductionRecord record;
    OpenCommandRecord(folder, record, messages);
#ifdef LUMETRA_CLI_FLEET
    auto reporter = StartFleetReporting(folder, record, messages);
    fleet::LinkStatus fleetSaid;
#endif
    CPortMap ports;
    const int portNumber = CardPortOption(folder, opts, ports);
    CSerialPort port(ports);
    port.SetNotifier([](const std::string& text) { std::cerr << "message: " << text << "\n"; });
    lumetra::CardLink link(port, messages);
    if (link.OpenPort(portNumber) != 0)
        return 1;
    if (!link.QueryVersion()) {
        messages.Show(lumetra::LanguageTable::Instance().Text("DLG_TEXT_COM_6"));
        port.Close(portNumber);
        return 1;
    }
    const double maxPower = data.waves.dMaxPower;
    // Without the laser's maximum power a peak is known in per cent only.
    const bool inWatts = std::isfinite(maxPower) && maxPower > 0;
    std::cerr << "monitor: card " << link.state.versionText << " on " << CPortMap::DisplayName(portNumber) << " ("
              << ports.DevicePath(portNumber) << "), "
              << (inWatts ? "maximum power " + lumetra::FormatFixed(maxPower, 2) + " W"
                          : std::string("no maximum power (dMaxPower of Datas.xml): peaks in per cent only"))
              << "; one line per emission until Ctrl+C\n";

    lumetra::AutoCheckPoller poller(link);
    lumetra::LaserPoll laserPoll;
    const auto period = std::chrono::milliseconds(lumetra::kAutoCheckPeriodMs);
    // The laser's highest reading of the emission under way, once it gave one.
    bool laserRead = false;
    double laserPeak = 0;
    long long seen = 0;
    int result = 0;
    // An emission already under way at the first poll is seen only in part.
    bool first = true;
    bool partial = false;
    bool silent = false;
    auto sayLaser = [&](lumetra::LaserChange change) {
        if (change == lumetra::LaserChange::StoppedAnswering)
            std::cerr << Now() << "  laser: not answering (" << laserPoll.Unanswered()
                      << " questions without a valid answer); asked once every "
                      << lumetra::FormatFixed(static_cast<double>(laserPoll.Limits().backOff.count()) / 1000.0, 1)
                      << " s, the card is still watched" << std::endl;
        else if (change == lumetra::LaserChange::AnsweringAgain)
            std::cerr << Now() << "  laser: answering again" << std::endl;
    };
    // Valid answers are the running emission's readings, for the line and
    // for the production record alike.
    auto takeLaser = [&](const std::vector<lumetra::LaserAnswer>& answers, bool running) {
        for (const lumetra::LaserAnswer& a : answers) {
            sayLaser(laserPoll.Answered(a));
            if (a.kind == lumetra::LaserAnswerKind::None)
                continue;
            poller.counter.LaserReading(a.value);
            if (running && (!laserRead || a.value > laserPeak)) {
                laserPeak = a.value;
                laserRead = true;
            }
        }
    };
    while (stopRequested == 0) {
        const auto started = std::chrono::steady_clock::now();
        // Answers that came after the last tick's share ran out belong to the
        // emission that tick saw, before this tick may end it.
        if (laser.Connected())
            takeLaser(laser.Collect(std::chrono::steady_clock::time_point{}),
                      poller.values.running == lumetra::kRadioOn);
        lumetra::TickOutcome tick = poller.Tick();
        if (tick.stop) {
            result = 1;
            break;
        }
        if (first)
            partial = poller.values.running == lumetra::kRadioOn;
        first = false;
        // A card that stops answering (unplugged, switched off) is said once,
        // and again when it is back.
        const bool answered = tick.statusValid || tick.countersValid;
        if (answered == silent) {
            silent = !answered;
            std::cerr << Now() << (silent ? "  card: no answer" : "  card: answering again") << std::endl;
        }
        if (laser.Connected()) {
            const auto now = std::chrono::steady_clock::now();
            if (poller.values.running == lumetra::kRadioOn && laserPoll.ShouldAsk(now)) {
                sayLaser(laserPoll.Asked(now));
                if (laser.Ask())
                    takeLaser(laser.Collect(now + laserPoll.Limits().answerWait), true);
            }
        }
        lumetra::RecordEmissionEvents(tick.emissions, maxPower, lumetra::EmissionSource::Cli);
#ifdef LUMETRA_CLI_FLEET
        if (reporter) {
            if (!tick.emissions.empty())
                reporter->Wake();
            SayFleetState(reporter.get(), fleetSaid, std::cerr);
        }
#endif
        // Emissions the poll never saw running are still emissions of the card.
        long long countedOnly = 0;
        for (const lumetra::EmissionEvent& e : tick.emissions) {
            if (e.sampled)
                continue;
            ++countedOnly;
            std::cout << Now() << "  waveform " << e.wave << "  not sampled (counted by the card)";
            if (e.durationMs)
                std::cout << "  duration " << lumetra::FormatFixed(*e.durationMs, 2) << " ms";
            std::cout << std::endl;
        }
        if (wanted > 0 && countedOnly > 0 && (seen += countedOnly) >= wanted)
            break;
        if (tick.emission) {
            const lumetra::SeenEmission& e = *tick.emission;
            std::cout << Now() << "  waveform " << e.wave << "  peak ";
            if (inWatts)
                std::cout << lumetra::FormatFixed(lumetra::PeakWatts(e, maxPower), 2) << " W ("
                          << lumetra::FormatFixed(e.peakPercent, 2) << " %)";
            else
                std::cout << lumetra::FormatFixed(e.peakPercent, 2) << " %";
            std::cout << "  duration " << lumetra::FormatFixed(e.durationMs, 2) << " ms";
            if (opts.Get("laser")) {
                // A reading the laser did not give is never printed as one.
                std::cout << "  laser peak ";
                if (laserRead)
                    std::cout << lumetra::FormatFixed(laserPeak, 2) << " W";
                else
                    std::cout << "n/a";
            }
            if (partial)
                std::cout << "  (under way when monitoring began)";
            std::cout << std::endl;
            laserRead = false;
            laserPeak = 0;
            partial = false;
            if (wanted > 0 && ++seen >= wanted)
                break;
        }
        const auto spent = std::chrono::steady_clock::now() - started;
        if (spent < period && stopRequested == 0)
            std::this_thread::sleep_for(period - spent);
    }
    port.Close(portNumber);
#ifdef LUMETRA_CLI_FLEET
    if (reporter)
        reporter->Stop();
#endif
    lumetra::SetActiveRecord(nullptr);
    return result;
}

} // namespace lumetracli
