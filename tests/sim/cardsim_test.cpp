// The simulator program on its pseudo-terminal, reached through the real
// serial port transport.
#include "serialport.h"
#include "../support/simprocess.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The version query: "55", code "18", sixteen zeros and CR, 21 bytes.
const std::string kVersionQuery = "5518" + std::string(16, '0') + "\r";

// Sends the request, then reads up to `length` bytes. `result` gets Receive's return value: 0 when
// everything arrived, 1 when the read ended short, as the tests show. The buffer is cut to the
// bytes actually received.
std::string Exchange(CSerialPort& port, const std::string& request, std::size_t length, int& result)
{
    EXPECT_EQ(port.Send(request.data(), request.size()), 0);
    std::string buf(length, '\0');
    std::size_t received = 0;
    result = port.Receive(length, buf.data(), &received);
    buf.resize(received);
    return buf;
}

class CardSim {
public:
    // Every launch gets the --quit-on-stdin-eof flag appended by WithQuit.
    explicit CardSim(std::vector<std::string> args)
        : process_(LW_CARD_SIM, WithQuit(std::move(args)))
    {
    }
    testsupport::SimProcess& Process() { return process_; }

    // Opens the simulator's terminal as COM3 with the card link's settings.
    int Open(CSerialPort& port, const std::string& device = "")
    {
        CPortMap map;
        // By default COM3 is mapped to the first line the simulator prints, which the first test
        // checks is a /dev/pts path.
        map.LoadText("COM3=" + (device.empty() ? process_.FirstLine() : device) + "\n");
        port.SetPortMap(map);
        // A sleeper that returns at once means the port's delays take no real time.
        port.SetSleeper([](std::chrono::milliseconds) {});
        // Port 3 at 9600 baud with 8 data bits; the last two arguments are zero.
        return port.Open(3, 9600, 8, 0, 0);
    }

private:
    static std::vector<std::string> WithQuit(std::vector<std::string> args)
    {
        args.push_back("--quit-on-stdin-eof");
        return args;
    }
    testsupport::SimProcess process_;
};

TEST(CardSimProgram, AnswersTheVersionQueryOverItsTerminal)
{
    CardSim sim({"--card-version", "5A"});
    ASSERT_TRUE(sim.Process().Started());
    // rfind with position 0 tests only whether the line starts with the prefix.
    EXPECT_EQ(sim.Process().FirstLine().rfind("/dev/pts/", 0), 0u) << sim.Process().FirstLine();

    CSerialPort port;
    ASSERT_EQ(sim.Open(port), 0);
    int result = -1;
    EXPECT_EQ(Exchange(port, kVersionQuery, 21, result), "55185A" + std::string(14, '0') + "\r");
    EXPECT_EQ(result, 0);

    // The line survives the host closing and opening it again.
    port.Close(3);
    ASSERT_EQ(sim.Open(port), 0);
    EXPECT_EQ(Exchange(port, kVersionQuery, 21, result).size(), 21u);
    EXPECT_EQ(result, 0);
}

TEST(CardSimProgram, StoresAndDumpsAnActivatedRecord)
{
    testsupport::TempDir dir;
    // The port is opened through the --link path instead of the first line of output.
    const std::string link = (dir / "card").string();
    const std::string dumps = (dir / "dumps").string();
    CardSim sim({"--link", link, "--dump-dir", dumps, "--print-on-exit"});
    ASSERT_TRUE(sim.Process().Started());

    CSerialPort port;
    ASSERT_EQ(sim.Open(port, link), 0);
    std::string record(256, '\0');
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<char>(255 - i);

    int result = -1;
    std::string select = "5504" + std::string(14, '0') + "07\r";
    EXPECT_EQ(Exchange(port, select, 21, result), select);
    EXPECT_EQ(Exchange(port, record, 256, result), record);
    EXPECT_EQ(result, 0);
    std::string activate = "550501" + std::string(12, '0') + "07\r";
    EXPECT_EQ(Exchange(port, activate, 21, result), activate);
    EXPECT_EQ(result, 0);

    // The activation writes the slot's 256 bytes as one line of 512 hex characters.
    std::ifstream in(dir / "dumps" / "slot7.hex");
    std::string hex;
    std::getline(in, hex);
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 6), "FFFEFD");
    EXPECT_EQ(hex.substr(506), "020100");

    port.Close(3);
    // Stop returns the rest of the process output; with --print-on-exit that is one "slot7 <hex>"
    // line.
    std::string rest = sim.Process().Stop();
    EXPECT_EQ(rest, "slot7 " + hex + "\n");
    EXPECT_FALSE(std::filesystem::exists(link)) << "the link goes with the simulator";

    // A card started on the dumps holds the waveform again.
    CardSim again({"--load-dir", dumps, "--print-on-exit"});
    ASSERT_TRUE(again.Process().Started());
    EXPECT_EQ(again.Process().Stop(), "slot7 " + hex + "\n");
}

TEST(CardSimProgram, PacedLineTakesItsTime)
{
    CardSim sim({"--pace"});
    ASSERT_TRUE(sim.Process().Started());
    CSerialPort port;
    ASSERT_EQ(sim.Open(port), 0);

    // 21 bytes each way fit the read time-outs at 9600 baud.
    int result = -1;
    EXPECT_EQ(Exchange(port, kVersionQuery, 21, result).size(), 21u);
    EXPECT_EQ(result, 0);

    // A record needs 256 byte times in and 256 out: read at once, its echo
    // is not complete within the read's 356 ms.
    std::string select = "5504" + std::string(14, '0') + "00\r";
    Exchange(port, select, 21, result);
    ASSERT_EQ(result, 0);
    // result 1 means the read ended before all 256 echo bytes arrived.
    std::string echo = Exchange(port, std::string(256, 'x'), 256, result);
    EXPECT_EQ(result, 1);
    EXPECT_LT(echo.size(), 256u);
}

TEST(CardSimProgram, SilentCardGivesNoAnswer)
{
    CardSim sim({"--fault", "silent"});
    ASSERT_TRUE(sim.Process().Started());
    CSerialPort port;
    ASSERT_EQ(sim.Open(port), 0);
    int result = -1;
    EXPECT_EQ(Exchange(port, kVersionQuery, 21, result), "");
    // No answer at all gives an empty string and result 1.
    EXPECT_EQ(result, 1);
}

// A client of the simulated laser on 127.0.0.1.
class LaserClient {
public:
    explicit LaserClient(int port)
    {
        // A plain TCP connect to loopback with no retries; connected_ records whether it worked.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LaserClient() { ::close(fd_); }
    bool Connected() const { return connected_; }

    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test process.
    void Send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // What arrives until `enough` bytes, a CR when `untilCr`, the peer's
    // close, or `wait` without a byte.
    std::string Receive(std::size_t enough, bool untilCr = true,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(2000))
    {
        std::string got;
        closed_ = false;
        // Stops at `enough` bytes or, when untilCr is set, right after a CR.
        while (got.size() < enough && !(untilCr && !got.empty() && got.back() == '\r')) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
                break;
            char buf[4096];
            // When stopping at CR, one byte is read per call so that no bytes after the CR are
            // taken from the socket.
            ssize_t n = ::recv(fd_, buf, untilCr ? 1 : sizeof buf, 0);
            // recv returns 0 when the peer closes and a negative value on error; both count as
            // closed.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Sends the command with a CR and reads up to the first CR or 4096 bytes.
    std::string Ask(const std::string& command) { Send(command + "\r"); return Receive(4096); }
    bool Closed() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

int LaserPort(testsupport::SimProcess& sim)
{
    const std::string line = sim.NextLine();
    EXPECT_EQ(line.rfind("laser-port ", 0), 0u) << line;
    // 11 is the length of "laser-port "; a line that is too short gives 0, which the callers'
    // checks reject.
    return line.size() > 11 ? std::stoi(line.substr(11)) : 0;
}

TEST(CardSimProgram, TheLaserReportsTheEmissionTheCardPlays)
{
    // With laser port 0 the port actually used is read from the simulator's output by LaserPort.
    CardSim sim({"--preload-example", "--laser-port", "0", "--laser-max-power", "200"});
    ASSERT_TRUE(sim.Process().Started());
    const int port = LaserPort(sim.Process());
    ASSERT_GT(port, 0);
    LaserClient one(port), two(port);
    ASSERT_TRUE(one.Connected() && two.Connected());
    EXPECT_EQ(one.Ask("ROP"), "ROP: Off\r");
    EXPECT_EQ(two.Ask("RPP"), "RPP: Off\r");
    // An unknown laser command gets "BCMD".
    EXPECT_EQ(two.Ask("XYZ"), "BCMD\r");

    // A trigger by hand: the example holds 150 W from 20 ms to 270 ms.
    ASSERT_TRUE(sim.Process().Write("trigger\n"));
    // Asks again and again for up to 3 s until the answer matches, since the emission runs on real
    // time.
    const auto until = [](LaserClient& c, const std::string& command, const std::string& answer) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        std::string seen;
        while (seen != answer && std::chrono::steady_clock::now() < end)
            seen = c.Ask(command);
        return seen;
    };
    std::string seen = until(one, "ROP", "ROP: 150.0\r");
    EXPECT_EQ(seen, "ROP: 150.0\r");
    // RPP still reads 150.0 from the second connection, so both clients see the same running
    // emission.
    EXPECT_EQ(two.Ask("RPP"), "RPP: 150.0\r");
    seen = until(two, "ROP", "ROP: Off\r");
    EXPECT_EQ(seen, "ROP: Off\r") << "the emission ends";

    // The card counted the emission, and SIGUSR1 fires the next one.
    CSerialPort serial;
    ASSERT_EQ(sim.Open(serial), 0);
    int result = -1;
    const std::string counters = "5531" + std::string(16, '0') + "\r";
    // Characters 6 to 19: count 000001 and time 0x9088 = 37000 hundredths, the example's 370 ms.
    EXPECT_EQ(Exchange(serial, counters, 21, result).substr(6, 14), "00000100009088");
    ::kill(sim.Process().Pid(), SIGUSR1);
    std::string status;
    // Polls the status up to 200 times until character 11 shows the '7' of a running emission.
    for (int i = 0; i < 200; ++i) {
        status = Exchange(serial, "5530" + std::string(16, '0') + "\r", 21, result);
        if (status.size() == 21 && status[11] == '7')
            break;
    }
    ASSERT_EQ(status.size(), 21u);
    EXPECT_EQ(status[11], '7');
}

TEST(CardSimProgram, StdinSelectsAndRaisesTheAlarm)
{
    CardSim sim({"--laser-type", "ylr-k"});
    ASSERT_TRUE(sim.Process().Started());
    CSerialPort port;
    ASSERT_EQ(sim.Open(port), 0);
    const std::string query = "5530" + std::string(16, '0') + "\r";
    int result = -1;
    // Characters 14 and 15 are "46" for this laser type without alarm; characters 16 to 19 are the
    // slot fields.
    EXPECT_EQ(Exchange(port, query, 21, result).substr(14, 6), "460000");

    ASSERT_TRUE(sim.Process().Write("select 12\nalarm\n"));
    std::string seen;
    for (int i = 0; i < 200 && seen != "00000C"; ++i) {
        std::string status = Exchange(port, query, 21, result);
        seen = status.size() == 21 ? status.substr(14, 6) : "";
    }
    // "00" shows the alarm, and 0C = 12 is the selected slot.
    EXPECT_EQ(seen, "00000C") << "YLR-K in alarm, waveform 12 selected";
}

TEST(CardSimProgram, TheLaserMisbehavesOnDemand)
{
    struct Case {
        const char* fault;
        std::string answer;
        bool closed;
    } cases[] = {
        {"silent", "", false},
        {"no-cr", "ROP: Off", false},
        {"garbage", std::string("\x15\xFE\x80#?!\0\xFF\r", 9), false},
        {"close", "", true},
        {"long", "ROP: Off" + std::string(1100, ' ') + "\r", false},
    };
    for (const auto& c : cases) {
        CardSim sim({"--laser-port", "0", "--laser-fault", c.fault});
        ASSERT_TRUE(sim.Process().Started()) << c.fault;
        LaserClient client(LaserPort(sim.Process()));
        ASSERT_TRUE(client.Connected()) << c.fault;
        client.Send("ROP\r");
        // An answer without a final CR cannot end the read at a CR, so one extra byte is requested
        // with a short 200 ms wait; any stray byte would then show as a mismatch.
        const bool quiet = c.answer.empty() || c.answer.back() != '\r';
        // Long answers are read in chunks without stopping at CR, until their full size has
        // arrived.
        std::string got = client.Receive(c.answer.size() + (quiet ? 1 : 0), !quiet && c.answer.size() < 100,
                                         std::chrono::milliseconds(quiet ? 200 : 2000));
        EXPECT_EQ(got, c.answer) << c.fault;
        EXPECT_EQ(client.Closed(), c.closed) << c.fault;
    }
}

} // namespace
