/*
 * Exercises CSerialPort against two pseudo-terminals. The fixture maps ports 1 and 2 to the pty
 * slaves and port 3 to a missing device. It also captures operator messages and close pauses
 * through an injected notifier and sleeper, so no test really waits in Close. Open answers 0 when
 * it opens the port, 1 for a missing, busy or out-of-range port, 2 for refused line settings and 4
 * when permission is denied. Receive answers 0 for a full answer, 1 for a short or empty one, and
 * 2 when no port is open, the read is too long or the device has gone.
 */
#include "serialport.h"
#include "sharedfolder.h"
#include "../support/otheruser.h"
#include "../support/pty.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both frames are 21 bytes: 4 + 16 + 1 for the query, 6 + 14 + 1 for the answer, so an exchange of
// length 21 takes the answer whole.
const std::string kVersionQuery = "5518" + std::string(16, '0') + "\r";
const std::string kVersionAnswer = "55185C" + std::string(14, '0') + "\r";

class SerialPortTest : public ::testing::Test {
protected:
    SerialPortTest()
    {
        CPortMap map;
        map.SetDevicePath(1, pty.SlavePath());
        map.SetDevicePath(2, pty2.SlavePath());
        map.SetDevicePath(3, "/nonexistent/tty");
        port.SetPortMap(map);
        port.SetNotifier([this](const std::string& text) { messages.push_back(text); });
        port.SetSleeper([this](std::chrono::milliseconds d) { pauses.push_back(d); });
    }

    // The arguments are port number, baud, data bits, a stop code and a parity code. The cases
    // below show stop 2 setting CSTOPB, and parity 1 as odd, 2 as even and 3 as PARODD with
    // CMSPAR.
    int OpenCardLink(int number = 1) { return port.Open(number, 9600, 8, 0, 0); }

    // One exchange: send `request`, let the peer answer with `answer`, receive `length`.
    int Exchange(const std::string& request, const std::string& answer, std::size_t length,
                 std::string& got)
    {
        // The peer is built before Send so it is already in place when the request reaches the
        // master side; its callback writes the answer back.
        testsupport::PtyPeer peer(pty, request.size(),
                                  [answer](testsupport::Pty& p, const std::string&) { p.Write(answer); });
        EXPECT_EQ(port.Send(request.data(), request.size()), 0);
        std::vector<char> buf(length, '\0');
        std::size_t received = 0;
        // received is filled even when Receive reports a short answer, so got keeps a partial
        // reply.
        int r = port.Receive(length, buf.data(), &received);
        got.assign(buf.data(), received);
        // Join first so the peer has finished taking the request before it is compared.
        peer.Join();
        EXPECT_EQ(peer.Request(), request);
        return r;
    }

    testsupport::Pty pty;
    testsupport::Pty pty2;
    CSerialPort port;
    std::vector<std::string> messages;
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(SerialPortTest, OpenResults)
{
    EXPECT_EQ(port.Open(3, 9600, 8, 0, 0), 1) << "missing device";
    // Numbers 0 and 31 lie outside the 30-entry default table and give the same result 1 as a
    // missing device.
    EXPECT_EQ(port.Open(0, 9600, 8, 0, 0), 1);
    EXPECT_EQ(port.Open(31, 9600, 8, 0, 0), 1);
    EXPECT_FALSE(port.IsOpen());

    // Each set has exactly one value Open refuses: a non-standard baud, 9 data bits, stop codes 1
    // and 3, 5 data bits with stop code 2, or parity outside 0..3.
    struct { int baud, data, stop, parity; } refused[] = {
        {12345, 8, 0, 0}, {9600, 9, 0, 0}, {9600, 8, 1, 0}, {9600, 5, 2, 0},
        {9600, 8, 3, 0}, {9600, 8, 0, 5}, {9600, 8, 0, -1},
    };
    for (auto s : refused) {
        EXPECT_EQ(port.Open(1, s.baud, s.data, s.stop, s.parity), 2)
            << s.baud << " " << s.data << " " << s.stop << " " << s.parity;
        EXPECT_FALSE(port.IsOpen());
    }
    EXPECT_EQ(OpenCardLink(), 0);
    EXPECT_TRUE(port.IsOpen());
}

TEST_F(SerialPortTest, ADeviceThisUserMayNotOpenNamesItsGroup)
{
    // The pseudo-terminal belongs to group "tty" as serial ports belong to "dialout".
    const std::string group = CSerialPort::DeviceGroup(pty.SlavePath());
    struct stat st{};
    ASSERT_EQ(::stat(pty.SlavePath().c_str(), &st), 0);
    EXPECT_EQ(group, lw::GroupName(st.st_gid));
    EXPECT_EQ(CSerialPort::DeviceGroup("/nonexistent/tty"), "");

    // With mode 0 on the slave, an unprivileged child gets 4 for port 1 and 1 for the missing port
    // 3. The mode is restored before any assertion, so a failure cannot leave the pty unusable for
    // later tests.
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0), 0);
    const std::optional<std::string> result = testsupport::RunUnprivileged([this] {
        // The child builds its own port from the same map rather than touching the parent's open
        // state.
        CSerialPort other(port.PortMap());
        return std::to_string(other.Open(1, 9600, 8, 0, 0)) + std::to_string(other.Open(3, 9600, 8, 0, 0));
    });
    ::chmod(pty.SlavePath().c_str(), st.st_mode & 07777);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "41") << "refused, then missing";
}

TEST_F(SerialPortTest, AppliesTheLineSettings)
{
    struct { int baud, stop, parity; speed_t speed; tcflag_t flags; } cases[] = {
        {9600, 0, 0, B9600, 0},
        {115200, 0, 1, B115200, PARENB | PARODD},
        {19200, 2, 2, B19200, PARENB | CSTOPB},
        {9600, 0, 3, B9600, PARENB | PARODD | CMSPAR},
    };
    for (auto c : cases) {
        ASSERT_EQ(port.Open(1, c.baud, 8, c.stop, c.parity), 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(pty.SlaveFd(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        // A pseudo-terminal clears the parity enable bit; the rest sticks.
        EXPECT_EQ(t.c_cflag & (CSIZE | PARODD | CMSPAR | CSTOPB), CS8 | (c.flags & ~tcflag_t(PARENB)));
        // The line must be raw: no canonical input, echo, signals, software flow control, parity
        // checking, CR translation or output processing.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | INPCK | ICRNL), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        port.Close(1);
    }
}

// The motor board's line: odd parity at 115200, closed and opened again on
// the same pseudo-terminal.
TEST_F(SerialPortTest, ReopensAPseudoTerminalWithParity)
{
    // Three rounds check that Close leaves the pty where the next Open can set 115200 and odd
    // parity again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(port.Open(1, 115200, 8, 0, 1), 0) << i;
        termios t{};
        ASSERT_EQ(::tcgetattr(pty.SlaveFd(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
        port.Close(1);
    }
}

TEST_F(SerialPortTest, APortHeldByAnotherProgramCannotBeOpened)
{
    CSerialPort other(port.PortMap());
    // Stubbing the sleeper keeps other.Close from waiting its 500 ms pause.
    other.SetSleeper([](std::chrono::milliseconds) {});
    ASSERT_EQ(other.Open(1, 9600, 8, 0, 0), 0);
    // While another object holds the device, a second Open gets 1, the same result as a missing
    // device.
    EXPECT_EQ(OpenCardLink(), 1);
    other.Close(1);
    EXPECT_EQ(OpenCardLink(), 0);
}

TEST_F(SerialPortTest, OpeningAnotherPortReleasesTheFirst)
{
    ASSERT_EQ(OpenCardLink(1), 0);
    // Opening port 2 on the same object gives up port 1, so a separate object can then open port
    // 1.
    ASSERT_EQ(OpenCardLink(2), 0);
    CSerialPort other(port.PortMap());
    EXPECT_EQ(other.Open(1, 9600, 8, 0, 0), 0);
}

TEST_F(SerialPortTest, SendWithoutAPortTellsTheOperatorEachTime)
{
    const char frame[] = "5518";
    EXPECT_EQ(port.Send(frame, 4), 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "串口未打开!");
    // The message is posted on every failed Send, not once, so the count grows by one per call.
    EXPECT_EQ(port.Send(frame, 4), 1);
    EXPECT_EQ(messages.size(), 2u);

    char buf[21];
    // Receive on a closed port answers 2 and stays silent.
    EXPECT_EQ(port.Receive(21, buf), 2);
    EXPECT_EQ(messages.size(), 2u) << "only Send speaks to the operator";

    ASSERT_EQ(OpenCardLink(), 0);
    // After Close the port counts as not open again, so the next Send is refused with a third
    // message.
    port.Close(1);
    EXPECT_EQ(port.Send(frame, 4), 1);
    EXPECT_EQ(messages.size(), 3u);
}

TEST_F(SerialPortTest, ACompleteAnswer)
{
    ASSERT_EQ(OpenCardLink(), 0);
    std::string got;
    EXPECT_EQ(Exchange(kVersionQuery, kVersionAnswer, 21, got), 0);
    EXPECT_EQ(got, kVersionAnswer);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SerialPortTest, ASilentDeviceEndsTheReadEmptyAfterItsTotalTime)
{
    ASSERT_EQ(OpenCardLink(), 0);
    std::string got;
    auto start = Clock::now();
    // With no answer, the whole read time runs out and Receive returns 1 with nothing received.
    EXPECT_EQ(Exchange(kVersionQuery, "", 21, got), 1);
    auto took = Clock::now() - start;
    EXPECT_EQ(got, "");
    // 100 + 21 ms by the rule; loose bounds, far from the 600 ms of result 2.
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 450ms);
}

TEST_F(SerialPortTest, AShortAnswerKeepsWhatCame)
{
    ASSERT_EQ(OpenCardLink(), 0);
    std::string got;
    // Ten of the 21 bytes arrive; the result is 1 and those ten bytes are kept.
    EXPECT_EQ(Exchange(kVersionQuery, kVersionAnswer.substr(0, 10), 21, got), 1);
    EXPECT_EQ(got, kVersionAnswer.substr(0, 10));
}

TEST_F(SerialPortTest, AGapBetweenBytesEndsTheRead)
{
    ASSERT_EQ(OpenCardLink(), 0);
    // 256 bytes may take 356 ms in all; a 250 ms pause after five bytes ends
    // the read long before that.
    testsupport::PtyPeer peer(pty, 4, [](testsupport::Pty& p, const std::string&) {
        p.Write("ABCDE");
        std::this_thread::sleep_for(250ms);
        p.Write("FGHIJ");
    });
    ASSERT_EQ(port.Send("ECHO", 4), 0);
    std::vector<char> buf(256);
    std::size_t received = 0;
    // The 250 ms gap ends the read with only the first five bytes, well before the 356 ms total.
    EXPECT_EQ(port.Receive(256, buf.data(), &received), 1);
    EXPECT_EQ(std::string(buf.data(), received), "ABCDE");
}

TEST_F(SerialPortTest, AReadLongerThanTwoWaitsIsGivenUp)
{
    ASSERT_EQ(OpenCardLink(), 0);
    // 100 + 600 ms of read time does not fit into two waits of 300 ms.
    std::vector<char> buf(600);
    // received starts at 99 to show that Receive resets it to 0 when it refuses the read.
    std::size_t received = 99;
    EXPECT_EQ(port.Receive(600, buf.data(), &received), 2);
    EXPECT_EQ(received, 0u);
}

TEST_F(SerialPortTest, AVanishingDeviceEndsTheRead)
{
    ASSERT_EQ(OpenCardLink(), 0);
    testsupport::PtyPeer peer(pty, 4, [](testsupport::Pty& p, const std::string&) {
        p.Write("AB");
        std::this_thread::sleep_for(30ms);
        // Closing the master hangs up the slave, which must end the read with 2 long before the
        // full read time.
        p.CloseMaster();
    });
    ASSERT_EQ(port.Send("PING", 4), 0);
    std::vector<char> buf(256);
    auto start = Clock::now();
    EXPECT_EQ(port.Receive(256, buf.data()), 2);
    EXPECT_LT(Clock::now() - start, 1s);
    peer.Join();
    // Later reads end as well rather than spinning.
    EXPECT_EQ(port.Receive(21, buf.data()), 2);
    port.Close(1);
}

TEST_F(SerialPortTest, AVanishedDeviceCanBeReleasedSoTheNextSendSaysNotOpen)
{
    struct Case {
        int number;
        testsupport::Pty& line;
        bool release;
    };
    for (const Case& c : {Case{1, pty, false}, Case{2, pty2, true}}) {
        SCOPED_TRACE(c.release);
        // With release on, a failed device closes the port, so IsOpen turns false and the next
        // Send reports not open. With release off, the port stays open and Send still returns 0
        // without a message.
        port.SetReleaseWhenDeviceFails(c.release);
        ASSERT_EQ(OpenCardLink(c.number), 0);
        c.line.CloseMaster();
        ASSERT_EQ(port.Send("PING", 4), 0);
        std::vector<char> buf(21);
        EXPECT_EQ(port.Receive(21, buf.data()), 2);
        EXPECT_EQ(port.IsOpen(), !c.release);
        messages.clear();
        EXPECT_EQ(port.Send("PING", 4), c.release ? 1 : 0);
        EXPECT_EQ(messages.size(), c.release ? 1u : 0u);
        // Each case closes its own number so the next case starts from a closed port.
        port.Close(c.number);
    }
}

TEST_F(SerialPortTest, SendDiscardsBytesThatArrivedBetweenExchanges)
{
    ASSERT_EQ(OpenCardLink(), 0);
    // The stale bytes sit unread on the slave, and WaitSlaveInput makes sure all 12 have arrived.
    // A clean answer afterwards therefore shows Send discarded them rather than their arriving
    // late.
    pty.Write("stale answer");
    ASSERT_TRUE(pty.WaitSlaveInput(12));
    std::string got;
    EXPECT_EQ(Exchange(kVersionQuery, kVersionAnswer, 21, got), 0);
    EXPECT_EQ(got, kVersionAnswer);
}

TEST_F(SerialPortTest, ClosingAnOpenedPortPausesOnce)
{
    // A Close with nothing opened records no pause.
    port.Close(1);
    EXPECT_TRUE(pauses.empty()) << "never opened";

    ASSERT_EQ(OpenCardLink(), 0);
    port.Close(1);
    ASSERT_EQ(pauses.size(), 1u);
    // A Close after a successful Open pauses 500 ms once; the second Close finds nothing open and
    // adds none.
    EXPECT_EQ(pauses[0], 500ms);
    EXPECT_FALSE(port.IsOpen());
    port.Close(1);
    EXPECT_EQ(pauses.size(), 1u);

    CSerialPort other(port.PortMap());
    // The paused Close really released the device, so a separate object can open it.
    EXPECT_EQ(other.Open(1, 9600, 8, 0, 0), 0) << "the device was released";
}

TEST_F(SerialPortTest, AFailedOpenDoesNotArmTheClosePause)
{
    // A refused setting leaves nothing opened, so the following Close must not pause.
    EXPECT_EQ(port.Open(1, 12345, 8, 0, 0), 2);
    port.Close(1);
    EXPECT_TRUE(pauses.empty());
}

} // namespace
