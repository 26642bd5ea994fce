// The simulator program on its pseudo-terminal, reached through the real
// serial port transport.
#include "serialport.h"
#include "../support/simprocess.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

const std::string kVersionQuery = "5518" + std::string(16, '0') + "\r";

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
    explicit CardSim(std::vector<std::string> args)
        : process_(LW_CARD_SIM, WithQuit(std::move(args)))
    {
    }
    testsupport::SimProcess& Process() { return process_; }

    // Opens the simulator's terminal as COM3 with the card link's settings.
    int Open(CSerialPort& port, const std::string& device = "")
    {
        CPortMap map;
        map.LoadText("COM3=" + (device.empty() ? process_.FirstLine() : device) + "\n");
        port.SetPortMap(map);
        port.SetSleeper([](std::chrono::milliseconds) {});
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

    std::ifstream in(dir / "dumps" / "slot7.hex");
    std::string hex;
    std::getline(in, hex);
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 6), "FFFEFD");
    EXPECT_EQ(hex.substr(506), "020100");

    port.Close(3);
    std::string rest = sim.Process().Stop();
    EXPECT_EQ(rest, "slot7 " + hex + "\n");
    EXPECT_FALSE(std::filesystem::exists(link)) << "the link goes with the simulator";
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
    EXPECT_EQ(result, 1);
}

} // namespace
