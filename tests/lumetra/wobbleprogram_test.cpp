// The wobble program editor's rules: the checks and their texts, the field
// filters, the programs in "system.ini", and the exchanges with a head
// played by the test on a real pseudo-terminal.
#include "wobbleprogram.h"

#include "cardlink.h"
#include "inifile.h"
#include "languagetext.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "serialport.h"
#include "../support/files.h"
#include "../support/pty.h"
#include "../support/recordingmessages.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace lumetra;
using std::chrono::milliseconds;

namespace {

// Builds a program from amplitude (mm), frequency (Hz), X and Y scales in percent and figure type,
// with the scales defaulting to 100 and the type to 0.
WobbleProgramValues Program(double dia, int freq, int x = 100, int y = 100, int type = 0)
{
    WobbleProgramValues v;
    v.DIA = dia;
    v.FREQ = freq;
    v.XFator = x;
    v.YFator = y;
    v.Type = type;
    return v;
}

TEST(WobbleChecks, FirstFailureInOrderWithTheHeadsTexts)
{
    struct Case {
        WobbleProgramValues v;
        int focal;
        const char* message;
    };
    // The cases fit an amplitude maximum of F / 50 (F=150 gives 3, F=50 gives 1, F=0 gives 0).
    // Each axis's amplitude is DIA times its scale (1.0 mm at 200% is 2.0, above F=50's 1.0), must
    // be at least 0.2 mm, and the frequency must lie between 1 and WobbleFrequencyLimit. The first
    // failing check's text is returned, or an empty string when all pass.
    const Case cases[] = {
        {Program(2.0, 100), 150, ""},
        {Program(3.1, 100), 150, "F=150的准直幅度最大值为3.000000"},
        {Program(3.0, 100), 150, ""}, // on the maximum
        // No focal length: every amplitude is above a maximum of 0.
        {Program(0.5, 100), 0, "F=0的准直幅度最大值为0.000000"},
        {Program(2.0, 350), 300, ""},
        {Program(2.0, 351), 300, "当前幅度下的频率最大值为350"},
        {Program(2.5, 326), 300, "当前幅度下的频率最大值为325"},
        {Program(1.0, 401), 300, "当前幅度下的频率最大值为400"},
        {Program(3.5, 301), 300, "当前幅度下的频率最大值为300"},
        {Program(2.0, 0), 300, "频率最小为1！"},
        {Program(0.5, 100, 30), 300, "幅度最小值为0.2！"},
        {Program(2.0, 100, 10, 100), 300, ""}, // 0.2 mm exactly
        {Program(1.0, 100, 200), 300, ""},
        {Program(1.0, 100, 100, 9), 300, "比例区间为10 - 200%"},
        {Program(1.0, 100, 201, 100), 300, "比例区间为10 - 200%"},
        // Order: the scales before everything, X before Y, the amplitudes
        // before the frequency.
        {Program(0.1, 0, 100, 5), 0, "比例区间为10 - 200%"},
        {Program(1.0, 100, 10, 200), 50, "幅度最小值为0.2！"},
        {Program(1.0, 100, 200, 10), 50, "F=50的准直幅度最大值为1.000000"},
        {Program(9.0, 0, 100, 100), 100, "F=100的准直幅度最大值为2.000000"},
        // A product that rounds a step above the limit it meets exactly.
        {Program(3.0, 100, 110, 110), 165, ""},
        {Program(0.2, 1), 100, ""},
        {Program(0.1, 1), 100, "幅度最小值为0.2！"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckWobbleProgram(c.v, c.focal), c.message)
            << c.v.DIA << " mm " << c.v.FREQ << " Hz " << c.v.XFator << "/" << c.v.YFator << " % F=" << c.focal;
}

TEST(WobbleChecks, FrequencyLimitAndFilledTexts)
{
    // The limit is 400 Hz up to 1 mm, falls 50 Hz per mm beyond it (1.1 gives 395, 2.9 gives 305)
    // and stays at 300 Hz from 3 mm on.
    const std::pair<double, double> limits[] = {{0.2, 400}, {1.0, 400}, {1.1, 395}, {2.0, 350},
                                                {2.9, 305}, {3.0, 300}, {25.5, 300}};
    for (auto [amplitude, limit] : limits)
        EXPECT_DOUBLE_EQ(WobbleFrequencyLimit(amplitude), limit) << amplitude;
    // printf's "%0f" is "%f"; "%d" of the limit truncates.
    EXPECT_EQ(WobbleAmplitudeMaxText(-100, -2), "F=-100的准直幅度最大值为-2.000000");
    EXPECT_EQ(WobbleAmplitudeMaxText(2000, 40), "F=2000的准直幅度最大值为40.000000");
    EXPECT_EQ(WobbleFrequencyMaxText(372.5), "当前幅度下的频率最大值为372");
}

TEST(WobbleChecks, WhatTheDownloadFrameCannotCarryIsRefusedByName)
{
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF"
                                             "DLG_TEXT_COM_55=too wide %1\n"
                                             "DLG_TEXT_COM_56=no figure\n");
    // A long focal length lets 30 mm pass the head's own checks.
    WobbleProgramValues wide = Program(30, 300, 100, 100);
    // CheckWobbleEncoding refuses what the download frame cannot hold even when the head's checks
    // pass. 30 mm is refused with the amplitude shown to one decimal, 25.5 mm passes, figure types
    // -1 and 5 are refused, and type 4 passes.
    EXPECT_EQ(CheckWobbleProgram(wide, 2000), "");
    EXPECT_EQ(CheckWobbleEncoding(wide), "too wide 30.0");
    EXPECT_EQ(CheckWobbleEncoding(Program(25.5, 300)), "");
    EXPECT_EQ(CheckWobbleEncoding(Program(2, 300, 100, 100, -1)), "no figure");
    EXPECT_EQ(CheckWobbleEncoding(Program(2, 300, 100, 100, 5)), "no figure");
    EXPECT_EQ(CheckWobbleEncoding(Program(2, 300, 200, 200, 4)), "");
    // The language table is one shared instance, so the keys-only table is restored for later
    // tests.
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
}

TEST(WobbleFilters, FieldsKeepWhatTheHeadTakes)
{
    struct Case {
        const char* typed;
        const char* amplitude;
        const char* number; // frequency and scales
    };
    // The amplitude keeps digits and one point with at most one digit after it ("2.35" gives
    // "2.3"). Frequency and scales keep digits only. Any other character is dropped, a multibyte
    // character as a whole.
    const Case cases[] = {
        {"2.35", "2.3", "235"},
        {"2..5", "2.", "25"},
        {"2a", "2", "2"},
        {"a2.5", "2.5", "25"},
        {"12.3.4", "12.3", "1234"},
        {".55", ".5", "55"},
        {"-5", "5", "5"},
        {"1 0", "10", "10"},
        {"", "", ""},
        {"25.5", "25.5", "255"},
        {"3\xEF\xBC\x95", "3", "3"},         // a full-width digit goes whole
        {"\xE4\xB8\xAD" "7", "7", "7"},      // so does a Chinese character
        {"1e5", "15", "15"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FilterAmplitudeText(c.typed), c.amplitude) << c.typed;
        EXPECT_EQ(FilterFrequencyText(c.typed), c.number) << c.typed;
        EXPECT_EQ(FilterScaleText(c.typed), c.number) << c.typed;
    }
    // One pass of the pasted "2..5": the cut comes first, the second point
    // goes when the corrected text is filtered again.
    EXPECT_EQ(FilterAmplitudeOnce("2..5"), "2..");
    EXPECT_EQ(FilterAmplitudeOnce("2.."), "2.");
    // A single pass drops only the first offending character, so the full filters repeat the pass,
    // as "a2.5" losing both its letter and its point to become "25" shows.
    EXPECT_EQ(FilterFrequencyOnce("1a2b"), "12b");
}

class WobbleSettings : public ::testing::Test {
protected:
    // Points the program folder at the temporary directory, so CReadWriteOperate reads and writes
    // system.ini there.
    WobbleSettings() { SetProgramFolder(dir.path()); }
    ~WobbleSettings() override { SetProgramFolder({}); }

    std::string File() const { return testsupport::ReadAll(dir / "system.ini"); }

    testsupport::TempDir dir;
    CReadWriteOperate ini;
};

TEST_F(WobbleSettings, ProgramsLiveInModeSectionsKeyByKey)
{
    // Nothing stored: every key reads 0, also the focal length.
    WobbleProgramValues none = ReadWobbleProgram(ini, 3);
    EXPECT_EQ(none.Type, 0);
    EXPECT_EQ(none.DIA, 0);
    EXPECT_EQ(none.FREQ, 0);
    EXPECT_EQ(none.XFator, 0);
    EXPECT_EQ(none.YFator, 0);
    EXPECT_EQ(ReadFocalLength(ini), 0);

    // Each program is its own [ModeN] section with CRLF lines, in the order Type, DIA, FREQ,
    // XFator, YFator, with DIA at six decimals and the rest as integers.
    ASSERT_TRUE(WriteWobbleProgram(ini, 2, Program(2.5, 300, 100, 50, 3)));
    EXPECT_NE(File().find("[Mode2]\r\nType=3\r\nDIA=2.500000\r\nFREQ=300\r\nXFator=100\r\nYFator=50\r\n"),
              std::string::npos)
        << File();
    WobbleProgramValues back = ReadWobbleProgram(ini, 2);
    EXPECT_EQ(back.Type, 3);
    EXPECT_DOUBLE_EQ(back.DIA, 2.5);
    EXPECT_EQ(back.FREQ, 300);
    EXPECT_EQ(back.XFator, 100);
    EXPECT_EQ(back.YFator, 50);
    // The focal length is key F in section FOCUS.
    WriteIniValue(dir / "system.ini", "FOCUS", "F", "150");
    EXPECT_EQ(ReadFocalLength(ini), 150);

    // A folder in the file's place: the write fails and says so.
    std::filesystem::remove(dir / "system.ini");
    std::filesystem::create_directory(dir / "system.ini");
    EXPECT_FALSE(WriteWobbleProgram(ini, 0, Program(1, 100)));
}

// A head played by the test: each request of the given length is read and
// answered with the given bytes ("" answers nothing). `seen` runs when a
// request has come, before the answer goes out.
class PlayedHead {
public:
    struct Step {
        std::size_t requestLength;
        std::string answer;
    };
    // The thread starts in the constructor and runs the steps in order, each read waiting up to 3
    // s, so the exchange under test must begin within that time.
    PlayedHead(testsupport::Pty& pty, std::vector<Step> steps, std::function<void(const std::string&)> seen = {})
        : thread_([this, &pty, steps = std::move(steps), seen = std::move(seen)] {
              for (const Step& s : steps) {
                  std::string request = pty.Read(s.requestLength, milliseconds(3000));
                  requests_.push_back(request);
                  if (seen)
                      seen(request);
                  pty.Write(s.answer);
              }
          })
    {
    }
    // Joining here keeps the thread from outliving the pty and the members it writes.
    ~PlayedHead() { Join(); }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // Joins first, so the list is complete and no longer written to; this blocks until every step
    // has read or timed out.
    const std::vector<std::string>& Requests()
    {
        Join();
        return requests_;
    }

private:
    // Declared before thread_ so it is constructed before the thread that fills it starts in the
    // constructor.
    std::vector<std::string> requests_;
    std::thread thread_;
};

class WobbleExchanges : public WobbleSettings {
protected:
    WobbleExchanges()
    {
        LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
        // The sleeper does nothing so retries add no real waits, and the notifier puts the port's
        // own texts into the same list as the link's, so their order can be checked.
        port.SetSleeper([](milliseconds) {});
        port.SetNotifier([this](const std::string& t) { messages.shown.push_back(t); });
        // Focal length 300 lets amplitudes up to 6 mm pass the head's checks.
        WriteIniValue(dir / "system.ini", "FOCUS", "F", "300");
    }

    void Open()
    {
        CPortMap map;
        // Maps port 3 to the pty's slave side so the link talks to the played head; tests that
        // skip Open run the no-port paths.
        map.SetDevicePath(3, pty.SlavePath());
        port.SetPortMap(map);
        ASSERT_EQ(link.OpenPort(3), 0);
    }

    int Save(int program, const WobbleProgramValues& v)
    {
        // The focal length is read from system.ini on each call and the program is checked against
        // it.
        return SaveAndDownloadWobbleProgram(link, messages, ini, program, v, ReadFocalLength(ini));
    }

    testsupport::Pty pty;
    testsupport::RecordingMessages messages;
    CSerialPort port;
    CardLink link{port, messages, [](milliseconds) {}};
};

using Shown = std::vector<std::string>;

TEST_F(WobbleExchanges, SaveWritesTheSectionThenDownloadsAndStores)
{
    Open();
    const std::string frame = "H21" "19" "01" "2C" "03" "80" "40" "\r";
    // The head must take the 16-byte download frame and answer 16 bytes, then a 5-byte store
    // request naming the program one higher (H052 for program 1), answered with H05.
    PlayedHead head(pty, {{16, frame}, {5, "H05\r"}});
    EXPECT_EQ(Save(1, Program(2.5, 300, 100, 50, 3)), kWobbleOk);
    EXPECT_EQ(head.Requests(), (std::vector<std::string>{frame, "H052\r"}));
    EXPECT_EQ(messages.shown, Shown{"下载和保存成功！"});
    EXPECT_EQ(ReadWobbleProgram(ini, 1).FREQ, 300);
}

TEST_F(WobbleExchanges, AFailedDownloadLeavesTheNewProgramInTheSettings)
{
    Open();
    WriteWobbleProgram(ini, 2, Program(1.0, 100, 100, 100, 0));
    std::string atFrame;
    // Half an answer.
    PlayedHead head(pty, {{16, "H22190"}}, [&](const std::string&) { atFrame = File(); });
    EXPECT_EQ(Save(2, Program(2.0, 350, 150, 60, 4)), kWobbleNoAnswer);
    EXPECT_EQ(head.Requests(), (std::vector<std::string>{"H22" "14" "01" "5E" "04" "C0" "4D" "\r"}));
    EXPECT_EQ(messages.shown, Shown{"下载失败，请重试！"});
    // Written before the frame left.
    EXPECT_NE(atFrame.find("Type=4\r\nDIA=2.000000\r\nFREQ=350\r\nXFator=150\r\nYFator=60"), std::string::npos)
        << atFrame;
    EXPECT_EQ(ReadWobbleProgram(ini, 2).XFator, 150);
}

TEST_F(WobbleExchanges, AStoreWithoutAnswerIsNamed)
{
    Open();
    // Sixteen '?' satisfy the download, so the failure lies in the short answer to the store
    // request for program 0, H051.
    PlayedHead head(pty, {{16, std::string(16, '?')}, {5, "H0"}});
    EXPECT_EQ(Save(0, Program(1.0, 100)), kWobbleNoAnswer);
    EXPECT_EQ(head.Requests().back(), "H051\r");
    EXPECT_EQ(messages.shown, Shown{"保存失败，请重试！"});
}

TEST_F(WobbleExchanges, ARefusedProgramWritesAndSendsNothing)
{
    Open();
    // Both programs fail the checks (the frequency limit, then a figure type the frame cannot
    // carry), so no Mode0 section is written and no byte is sent, as the 50 ms read of nothing
    // shows.
    EXPECT_EQ(Save(0, Program(2.0, 351)), kWobbleRefused);
    EXPECT_EQ(Save(0, Program(2.0, 100, 100, 100, -1)), kWobbleRefused);
    EXPECT_EQ(messages.shown, (Shown{"当前幅度下的频率最大值为350", "DLG_TEXT_COM_56"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "system.ini") && File().find("[Mode0]") != std::string::npos);
    EXPECT_EQ(pty.Read(1, milliseconds(50)), "");
}

TEST_F(WobbleExchanges, WithoutAPortOnlyTheTransportSpeaksExceptForTheRunCommand)
{
    // Without Open, each exchange returns kWobbleNoPort with the port's text, except
    // ToggleWobbleRun. With the default control mode it refuses with kWobbleExternalMode before
    // touching the port, and after controlMode 0 it reaches the closed port and adds the
    // command-failure text.
    WobbleHeadControl control;
    EXPECT_EQ(Save(0, Program(1.0, 100)), kWobbleNoPort);
    EXPECT_EQ(QueryWobbleHeadStatus(link, control), kWobbleNoPort);
    EXPECT_EQ(SetWobbleControlMode(link, messages, control, 1, 0), kWobbleNoPort);
    EXPECT_EQ(control.running, 0);
    EXPECT_EQ(ToggleWobbleRun(link, messages, control), kWobbleExternalMode);
    control.controlMode = 0;
    EXPECT_EQ(ToggleWobbleRun(link, messages, control), kWobbleNoPort);
    EXPECT_EQ(messages.shown, (Shown{"串口未打开!", "串口未打开!", "串口未打开!", "请先切换到内控模式！",
                                     "串口未打开!", "命令失败！"}));
    // The settings were written all the same: the save comes first.
    EXPECT_EQ(ReadWobbleProgram(ini, 0).FREQ, 100);
}

TEST_F(WobbleExchanges, StatusModeAndRunFollowTheHeadsAnswers)
{
    Open();
    WobbleHeadControl control;
    {
        // A 16-character answer starting H02 sets controlMode and running, here both to 1.
        PlayedHead head(pty, {{4, "H020C0000000000\r"}});
        EXPECT_EQ(QueryWobbleHeadStatus(link, control), kWobbleOk);
        EXPECT_EQ(control.controlMode, 1);
        EXPECT_EQ(control.running, 1);
    }
    {
        // Another code, a short answer: nothing changes.
        PlayedHead head(pty, {{4, "H060400000000000"}, {4, "H0204"}});
        EXPECT_EQ(QueryWobbleHeadStatus(link, control), kWobbleNoAnswer);
        EXPECT_EQ(QueryWobbleHeadStatus(link, control), kWobbleNoAnswer);
        EXPECT_EQ(control.controlMode, 1);
        EXPECT_EQ(control.running, 1);
    }
    {
        // Mode requests are 6 bytes with the mode and the second argument one higher (mode 0 with
        // 2 gives H0903, mode 1 with 3 gives H0914). Run requests are 5 bytes with the new state
        // (H081 starts, H080 stops). After mode 0 running is 0, and after mode 1 it is 1.
        PlayedHead head(pty, {{6, "H09\r"}, {5, "H08\r"}, {5, "H08\r"}, {6, "H09\r"}});
        EXPECT_EQ(SetWobbleControlMode(link, messages, control, 0, 2), kWobbleOk);
        EXPECT_EQ(control.running, 0);
        EXPECT_EQ(ToggleWobbleRun(link, messages, control), kWobbleOk);
        EXPECT_EQ(control.running, 1);
        EXPECT_EQ(ToggleWobbleRun(link, messages, control), kWobbleOk);
        EXPECT_EQ(control.running, 0);
        EXPECT_EQ(SetWobbleControlMode(link, messages, control, 1, 3), kWobbleOk);
        EXPECT_EQ(control.running, 1);
        EXPECT_EQ(head.Requests(), (std::vector<std::string>{"H0903\r", "H081\r", "H080\r", "H0914\r"}));
    }
    EXPECT_EQ(messages.shown, Shown{});
    {
        // Short answers fail both calls and leave running at 1, so the toggle sent H080. Between
        // them the two failures show the send-failure text twice and the command-failure text
        // once.
        PlayedHead head(pty, {{6, "H0"}, {5, "H"}});
        EXPECT_EQ(SetWobbleControlMode(link, messages, control, 0, 0), kWobbleNoAnswer);
        EXPECT_EQ(control.running, 1); // kept
        EXPECT_EQ(ToggleWobbleRun(link, messages, control), kWobbleNoAnswer);
        EXPECT_EQ(control.running, 1);
        EXPECT_EQ(head.Requests().back(), "H080\r");
    }
    EXPECT_EQ(messages.shown, (Shown{"命令发送失败！", "命令发送失败！", "命令失败！"}));
}

} // namespace
