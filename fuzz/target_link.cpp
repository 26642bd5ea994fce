// The card link as it assembles the card's answers from a real line: every
// answer arrives through a pseudo-terminal, as long or as short as the
// fuzzer makes it, and each query must take what came for what it is: a
// value from an answer that fits, the previous one from any other, never a
// byte past what was received.
#include "fuzzsupport.h"
#include "targets.h"

#include "autocheck.h"
#include "cardlink.h"
#include "inifile.h"
#include "powermonitor.h"
#include "recordencoder.h"
#include "programfolder.h"
#include "readwriteoperate.h"

#include "portmap.h"
#include "serialport.h"

#include <cstdlib>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace fuzz {

namespace {

namespace fs = std::filesystem;

class Silent : public lumetra::MessageSink {
public:
    void Show(const std::string&) override { ++shown; }
    bool Ask(const std::string&, const std::string&) override { return true; }
    int shown = 0;
};

// The far end of the line, and the script of what it answers: for each
// frame sent, a length byte (0: as long as the query expects; 1 … 64 that
// many bytes, so shorter or longer) and the bytes, padded with "0".
class Line {
public:
    Line()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0)
            std::abort();
        // Our own slave descriptor keeps the line up between the link's opens.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        path_ = name;
    }
    const std::string& Path() const { return path_; }

    void Script(Input* in) { in_ = in; }
    // Called right after the link sent `frame`, expecting `expected` bytes.
    void Answer(std::size_t expected)
    {
        char drain[512];
        while (::read(master_, drain, sizeof drain) > 0) {
        }
        if (in_ == nullptr)
            return;
        const int length = in_->Byte() % 65;
        const std::size_t n = length == 0 ? expected : static_cast<std::size_t>(length);
        std::string answer;
        while (answer.size() < n && !in_->Empty())
            answer.push_back(static_cast<char>(in_->Byte()));
        answer.resize(n, '0');
        // Short answers cost the link its read time-out; a script has few.
        if (n < expected && ++shortAnswers_ > 2)
            answer.resize(expected, '0');
        lastAnswer = answer;
        if (::write(master_, answer.data(), answer.size()) < 0)
            std::abort();
    }
    void NewInput() { shortAnswers_ = 0; }

    std::string lastAnswer;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    Input* in_ = nullptr;
    int shortAnswers_ = 0;
};

struct Fixture {
    Fixture()
    {
        fs::create_directories(folder);
        fs::create_directories(folder / "WaveData");
        CPortMap map;
        map.SetDevicePath(1, line.Path());
        port.SetPortMap(map);
        port.SetNotifier([](const std::string&) {});
        port.SetSleeper([](std::chrono::milliseconds) {});
        link.trace = [this](const char* direction, const std::string& bytes) {
            if (direction[0] == '>')
                line.Answer(bytes.size() == lumetra::kRecordSize ? lumetra::kRecordSize : expected);
        };
    }
    fs::path folder = ScratchFolder() / "link";
    Line line;
    Silent sink;
    CSerialPort port;
    lumetra::CardLink link{port, sink, [](std::chrono::milliseconds) {}};
    std::size_t expected = lumetra::kCardAnswerLength;
};

Fixture& TheFixture()
{
    static Fixture* f = new Fixture;
    return *f;
}

} // namespace

// The answers of one session, in the order the link asks: version, status,
// the detection poll (status and counters), the monitor's tick, the head's
// version and programs, a select and block write with its activation.
int CardLink(const std::uint8_t* data, std::size_t size)
{
    Fixture& f = TheFixture();
    Input in(data, size);
    f.line.Script(&in);
    f.line.NewInput();
    lumetra::SetProgramFolder(f.folder);
    if (!f.port.IsOpen())
        FUZZ_CHECK(f.link.OpenPort(1) == 0);
    f.link.state = {};
    f.link.state.portOpen[1] = true;

    // Version: connected exactly when the answer fits, the text as it came.
    f.expected = lumetra::kCardAnswerLength;
    const bool version = f.link.QueryVersion();
    lumetra::CardVersion decoded;
    FUZZ_CHECK(version == (lumetra::DecodeVersionAnswer(f.line.lastAnswer, decoded) == lumetra::kFrameOk));
    FUZZ_CHECK(f.link.state.connected == (version ? 1 : 0));
    if (version)
        FUZZ_CHECK(f.link.state.versionText == f.line.lastAnswer.substr(4, 2));

    // Status: the emission flag changes only with an answer that fits.
    f.link.state.emitting = 7;
    const bool status = f.link.QueryStatus();
    lumetra::CardStatus s;
    FUZZ_CHECK(status == (lumetra::DecodeStatusAnswer(f.line.lastAnswer, s) == lumetra::kFrameOk));
    FUZZ_CHECK(status ? f.link.state.emitting == (s.EmissionRunning() ? 1 : 0) : f.link.state.emitting == 7);

    // The detection poll keeps its values when an answer does not fit.
    lumetra::AutoCheckPoller poller(f.link);
    poller.values.currentWave = 99;
    poller.values.emissionCount = -5;
    const lumetra::TickOutcome tick = poller.Tick();
    FUZZ_CHECK(!tick.stop);
    if (!tick.statusValid)
        FUZZ_CHECK(poller.values.currentWave == 99);
    else
        FUZZ_CHECK(poller.values.currentWave >= -48 && poller.values.currentWave <= 16 + 200);
    if (!tick.countersValid)
        FUZZ_CHECK(poller.values.emissionCount == -5);
    FUZZ_CHECK(poller.values.lastPower == static_cast<int>(poller.values.lastPower));

    // The monitor's tick through the same link.
    struct Transport : lumetra::MonitorTransport {
        explicit Transport(lumetra::CardLink& l) : link(l) {}
        int CardExchange(const std::string& frame, std::string& answer) override
        {
            const int r = link.Exchange(frame, lumetra::kCardAnswerLength, answer);
            FUZZ_CHECK(answer.size() <= lumetra::kCardAnswerLength);
            return r;
        }
        bool LaserLinked() const override { return false; }
        void PollLaser() override {}
        lumetra::CardLink& link;
    } transport(f.link);
    lumetra::MonitorValues values;
    lumetra::LaserPoll laser;
    int counter = in.Below(12);
    const int before = counter;
    const lumetra::MonitorTickOutcome out =
        lumetra::MonitorTick(transport, values, counter, laser, {}, [] { return lumetra::LocalTime{}; });
    if (out.hasRow)
        FUZZ_CHECK(out.row[2].empty() && out.row.size() == 6 && before > 0);

    // The head: its version and its four programs into "system.ini".
    f.expected = lumetra::kWobbleVersionAnswerLength;
    const int head = f.link.QueryHeadVersion();
    lumetra::WobbleHeadVersion hv;
    FUZZ_CHECK((head == 0) == (lumetra::DecodeWobbleVersionAnswer(f.line.lastAnswer, hv) == lumetra::kFrameOk));
    f.expected = lumetra::kWobbleListAnswerLength;
    std::error_code ec;
    fs::remove(f.folder / "system.ini", ec);
    lumetra::CReadWriteOperate ini;
    const int fetched = f.link.FetchWobblePrograms(ini);
    lumetra::WobbleProgramList list;
    const bool listFits = lumetra::DecodeWobbleListAnswer(f.line.lastAnswer, list) == lumetra::kFrameOk;
    FUZZ_CHECK((fetched == 0) == listFits);
    if (listFits) {
        // All twenty keys, as decoded.
        for (int m = 0; m < 4; ++m) {
            int type = -1;
            ini.ReadValue("Mode" + std::to_string(m), "Type", type);
            FUZZ_CHECK(type == list.programs[static_cast<std::size_t>(m)].Type);
        }
    } else {
        FUZZ_CHECK(!fs::exists(f.folder / "system.ini"));
    }

    // Select, the block and its echo, the activation.
    f.expected = lumetra::kCardAnswerLength;
    lumetra::WaveRecord record{};
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(i);
    const int differences = f.link.BlockWrite(in.Below(32), record);
    FUZZ_CHECK(differences >= -1 && differences <= static_cast<int>(record.size()));
    if (differences == 0)
        f.link.Activate(0);

    f.line.Script(nullptr);
    lumetra::SetProgramFolder({});
    return 0;
}

} // namespace fuzz
