/*
 * Checks how the traffic log turns frames into text, trims itself to CTrafficLog::kLimit bytes and
 * counts what it drops. Frames are logged from their third byte with a TX: or RX: prefix, and a
 * received frame is followed by an empty line. Notes are framed by dashes. Trimming removes whole
 * lines from the front, except that a single line longer than the limit keeps its last kLimit
 * bytes. Dropped counts the bytes removed, including those removed by Clear, and DroppedLines
 * counts whole lines or reports -1.
 */
#include "trafficlog.h"

#include <gtest/gtest.h>

#include <string>

using kinetra::CTrafficLog;

TEST(TrafficLogTest, TxAndRxLinesFromPositionTwo)
{
    CTrafficLog log;
    log.AppendTx(std::string("\x02\x03TDET?\r", 8));
    const std::string reply = std::string("\x02\x03", 2) + "TDETOK000A\r";
    log.AppendRx(reinterpret_cast<const unsigned char*>(reply.data()), reply.size());
    EXPECT_EQ(log.Text(), "TX:TDET?\r\nRX:TDETOK000A\r\n\n");
}

TEST(TrafficLogTest, OldestLinesGoBeyondTheLimit)
{
    CTrafficLog log;
    const std::string line(99, 'x');
    std::size_t appended = 0;
    int n = 0;
    // Lines of roughly 101 to 104 bytes are appended until 500 bytes past the limit, which forces
    // several trims.
    while (appended <= CTrafficLog::kLimit + 500) {
        std::string l = std::to_string(n++) + ":" + line + "\n";
        log.Append(l);
        appended += l.size();
    }
    EXPECT_LE(log.Text().size(), CTrafficLog::kLimit);
    // Because trimming drops whole lines, the text can fall short of the limit by up to one line,
    // hence the 200-byte margin.
    EXPECT_GT(log.Text().size(), CTrafficLog::kLimit - 200);
    // Whole lines only: the text starts where a line started.
    const std::string first = log.Text().substr(0, log.Text().find('\n'));
    ASSERT_NE(first.find(':'), std::string::npos);
    EXPECT_EQ(first.size(), first.find(':') + 1 + line.size());
    EXPECT_EQ(log.Text().back(), '\n');
}

TEST(TrafficLogTest, OneLineLongerThanTheLimitKeepsItsEnd)
{
    CTrafficLog log;
    log.Append("first\n");
    std::string huge(CTrafficLog::kLimit + 10, 'y');
    huge += "END";
    log.Append(huge);
    EXPECT_EQ(log.Text().size(), CTrafficLog::kLimit);
    EXPECT_EQ(log.Text().substr(log.Text().size() - 3), "END");
}

TEST(TrafficLogTest, CountsTheLinesItDrops)
{
    CTrafficLog log;
    const std::string line(99, 'x');
    for (int i = 0; i < 3000; ++i)
        log.Append(line + "\n");
    // Every line is exactly 100 bytes (99 x's and a newline), so the dropped bytes divide evenly
    // into dropped lines.
    EXPECT_EQ(log.Dropped(), 3000 * 100 - log.Text().size());
    EXPECT_EQ(log.DroppedLines(), static_cast<long long>(log.Dropped() / 100));
    log.Append(std::string(CTrafficLog::kLimit + 1, 'y'));
    // Once a line longer than the limit has been cut partway through, the line count is given up
    // and reported as -1.
    EXPECT_EQ(log.DroppedLines(), -1);
}

TEST(TrafficLogTest, NotesBytesAboveAsciiAndClearing)
{
    CTrafficLog log;
    log.AppendNote("板卡无应答");
    const unsigned char reply[] = {0x02, 0x03, 'V', 0xE9, 0xFF, '\r'};
    log.AppendRx(reply, sizeof reply);
    // Bytes 0xE9 and 0xFF appear as the characters with those code points, each encoded in UTF-8
    // as two bytes.
    EXPECT_EQ(log.Text(), "—— 板卡无应答 ——\n\nRX:V\xC3\xA9\xC3\xBF\r\n\n");
    const std::size_t size = log.Text().size();
    log.Clear();
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(log.Dropped(), size);
    // The cleared text held four newlines: the note, its empty line, the RX line and its empty
    // line.
    EXPECT_EQ(log.DroppedLines(), 4);
}
