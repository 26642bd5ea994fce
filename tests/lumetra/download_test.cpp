// The download and the card link against the simulated card on a real
// pseudo-terminal: the same bytes a card would see at 9600 baud.
#include "download.h"

#include "languagetext.h"
#include "recordquery.h"
#include "revision.h"
#include "wavedatafiles.h"
#include "programfolder.h"
#include "serialport.h"
#include "../support/examplewave.h"
#include "../support/pty.h"
#include "../support/recordingmessages.h"
#include "../support/simprocess.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace lumetra;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

using testsupport::ReadAll;

// Fixture with a temporary program folder, waveform 5 filled by EnterSptStop, an open production
// record and a card link whose pauses and captions are collected for checks.
class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table holds only a byte order mark and a comment line, so every message shows as its
        // key; that is why the expectations name keys.
        LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
        fs::create_directory(dir / "WaveData");
        fs::create_directory(dir / "dump");
        // Loads from a folder whose WaveData is still empty.
        LoadProgramData(dir.path(), data);
        testsupport::EnterSptStop(data.waves, 5);
        fields = FieldsFromWave(data, 5);
        // The window's QCW frequency, 10 Hz.
        fields.dForeQunecy = 10;
        modLog.OpenDailyCsv("WaveModifylog");
        // Port notices land in messages.shown next to the dialog messages, so tests see both in
        // one ordered list.
        port.SetNotifier([this](const std::string& t) { messages.shown.push_back(t); });
        production.SetStation("ws");
        production.SetUser("管理员");
        ASSERT_EQ(production.Open(RecordFilePath(dir.path())), ProductionRecord::kOpened);
        // Downloads write their events to this record while it is active.
        SetActiveRecord(&production);
    }
    void TearDown() override
    {
        // Resets the global record and program folder so the next test does not start with this
        // test's.
        SetActiveRecord(nullptr);
        SetProgramFolder({});
    }

    // The production record's newest download, if any.
    std::optional<RecordEvent> LastDownload()
    {
        RecordFilter f;
        f.kind = RecordKind::Download;
        // No time bound and a limit of 1 give the newest download event; an empty result means
        // none was recorded.
        std::vector<RecordEvent> last = RecordReader(production.Db()).Before(f, std::nullopt, 1);
        if (last.empty())
            return std::nullopt;
        return last.back();
    }

    // Starts the simulated card and opens COM3 on it.
    void StartCard(std::vector<std::string> args)
    {
        // The case's own options come first; every card gets the dump folder and the quit flag.
        args.insert(args.end(), {"--dump-dir", (dir / "dump").string(), "--quit-on-stdin-eof"});
        sim = std::make_unique<testsupport::SimProcess>(LW_CARD_SIM, args);
        ASSERT_TRUE(sim->Started());
        CPortMap map;
        // COM3 is mapped to the device path the simulated card prints first.
        map.SetDevicePath(3, sim->FirstLine());
        port.SetPortMap(map);
        ASSERT_EQ(link.OpenPort(3), 0);
    }

    DownloadOutcome Run()
    {
        // Built anew on each run from the fixture's members, so changes to data, gate and fields
        // between runs take effect.
        SaveContext save{data, gate, messages, modLog, SystemLocalTime, 0, [](const std::string&) {}};
        // Captions are collected in the order shown; the wobble callback only sets the flag.
        DownloadContext ctx{save, link, [this](const std::string& c) { captions.push_back(c); },
                            [this] { wobbleCleared = true; }};
        return DownloadCurrentWaveform(ctx, fields);
    }

    std::string Dumped(int slot) { return ReadAll(dir / "dump" / ("slot" + std::to_string(slot) + ".hex")); }

    testsupport::TempDir dir;
    ProgramData data;
    EditGate gate;
    testsupport::RecordingMessages messages;
    CLog modLog;
    WindowFields fields;
    CSerialPort port;
    std::vector<long> pauses;
    // Declared after port and messages, which are therefore constructed before link binds them;
    // the pause callback records each pause in milliseconds, in order.
    CardLink link{port, messages, [this](milliseconds ms) { pauses.push_back(static_cast<long>(ms.count())); }};
    std::unique_ptr<testsupport::SimProcess> sim;
    std::vector<std::string> captions;
    bool wobbleCleared = false;
    ProductionRecord production;
};

TEST_F(Download, GoodDownloadLeavesExactlyTheEncodedRecordOnTheCard)
{
    StartCard({});
    // Right after opening the port the status text is DLG_TEXT_COM_7.
    EXPECT_EQ(link.state.statusText, "DLG_TEXT_COM_7");
    ASSERT_EQ(Run(), DownloadOutcome::Activated);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"DLG_TEXT_COM_16"});
    // The busy caption, then the done caption.
    EXPECT_EQ(captions, (std::vector<std::string>{"DLG_BUTTON_CHANGED_1", "DLG_BUTTON_CHANGED_2"}));
    // 500 ms after the version query, 50 ms after the caption, 500 ms before the echo.
    EXPECT_EQ(pauses, (std::vector<long>{500, 50, 500}));
    EXPECT_EQ(link.state.versionText, "5C");
    WaveRecord record{};
    ASSERT_EQ(EncodeWaveform(data, 5, record).code, kEncodeOk);
    // Slot 5 must hold exactly EncodeWaveform's record in hex with one trailing newline.
    EXPECT_EQ(Dumped(5), RecordHex(record) + "\n");
    // The save ran first.
    EXPECT_TRUE(fs::exists(dir / "WaveLog/Wave5.csv"));

    // The production record has the save and the download of one revision,
    // with the hash of exactly the bytes the card got.
    std::optional<RecordEvent> d = LastDownload();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->outcome, "activated");
    EXPECT_EQ(d->stage, "done");
    EXPECT_EQ(d->cardVersion, "5C");
    EXPECT_EQ(d->wave, 5);
    EXPECT_EQ(d->revision, 1);
    EXPECT_EQ(d->user, "管理员");
    // The hash is over the record's raw bytes, the same bytes the card stores.
    EXPECT_EQ(d->recordSha256, Sha256Hex(std::string_view(reinterpret_cast<const char*>(record.data()), record.size())));
    RecordFilter saves;
    saves.kind = RecordKind::Save;
    // Exactly one save event.
    EXPECT_EQ(RecordReader(production.Db()).Count(saves), 1);
}

TEST_F(Download, CardFaults)
{
    struct Case {
        std::vector<std::string> args;
        DownloadOutcome outcome;
        std::vector<std::string> shown;
        bool activated;
        std::vector<std::string> captions;
        const char* recordedStage; // where the production record says it ended
    };
    const std::string idle = "IDC_DOWN_LOAD_BUTTON";
    const std::string busy = "DLG_BUTTON_CHANGED_1";
    const std::string done = "DLG_BUTTON_CHANGED_2";
    // Faults found at the version or status stage leave only the idle caption; later faults show
    // the busy caption first. Only activate-retry ends activated and writes the slot.
    const Case cases[] = {
        {{"--fault", "silent"}, DownloadOutcome::NoCard, {"DLG_TEXT_COM_8"}, false, {idle}, "version"},
        {{"--fault", "short"}, DownloadOutcome::NoCard, {"DLG_TEXT_COM_8"}, false, {idle}, "version"},
        {{"--fault", "wrong-code"}, DownloadOutcome::NoCard, {"DLG_TEXT_COM_8"}, false, {idle}, "version"},
        {{"--fault", "bad-echo"}, DownloadOutcome::EchoDiffers, {"DLG_TEXT_COM_14"}, false, {busy, idle}, "compare"},
        {{"--fault", "activate-retry"}, DownloadOutcome::Activated, {"DLG_TEXT_COM_16"}, true, {busy, done}, "done"},
        {{"--fault", "no-activate"}, DownloadOutcome::NotActivated, {"DLG_TEXT_COM_37"}, false, {busy, idle},
         "activate"},
        {{"--fault", "emitting"}, DownloadOutcome::Emitting, {"DLG_TEXT_COM_9"}, false, {idle}, "status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // Output, captions, dump folder, link state and port 3 are reset so each case starts with
        // a new card.
        messages.shown.clear();
        captions.clear();
        fs::remove_all(dir / "dump");
        fs::create_directory(dir / "dump");
        link.state = CardState{};
        port.Close(3);
        StartCard(c.args);
        EXPECT_EQ(Run(), c.outcome);
        EXPECT_EQ(messages.shown, c.shown);
        EXPECT_EQ(fs::exists(dir / "dump/slot5.hex"), c.activated);
        EXPECT_EQ(captions, c.captions);
        std::optional<RecordEvent> d = LastDownload();
        ASSERT_TRUE(d);
        // The record stores the name DownloadOutcomeName gives the expected outcome.
        EXPECT_EQ(d->outcome, DownloadOutcomeName(c.outcome));
        EXPECT_EQ(d->stage, c.recordedStage);
        // Ends this case's card before the next one starts.
        sim.reset();
    }
}

TEST_F(Download, OldCardRefusesTheWobbleLink)
{
    StartCard({"--card-version", "5A"});
    fields.wobbleLinked = true;
    EXPECT_EQ(Run(), DownloadOutcome::OldCardWobble);
    EXPECT_EQ(messages.shown,
              std::vector<std::string>{"控制卡版本低，不支持“关联摆动焊接头”功能，请去掉该选项！"});
    // The clear callback ran, while the program's iEnableWobble stays 1.
    EXPECT_TRUE(wobbleCleared);
    EXPECT_EQ(data.waves.programs[5].iEnableWobble, 1);
    // Without the link the old card takes the waveform.
    fields.wobbleLinked = false;
    messages.shown.clear();
    EXPECT_EQ(Run(), DownloadOutcome::Activated);
}

TEST_F(Download, NothingIsSentWhenAStepBeforeTheCardRefuses)
{
    StartCard({});
    // Login required: the download is refused with DLG_TEXT_COM_31.
    gate.loginEnable = 1;
    EXPECT_EQ(Run(), DownloadOutcome::Refused);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"DLG_TEXT_COM_31"});
    gate.loginEnable = 0;

    // An encoding error: a WAIT above 20 s (in CW, which has no pulse limit).
    messages.shown.clear();
    captions.clear();
    fields.iCWorQCW = 0;
    WaveProgram& w = data.waves.programs[5];
    InsertRow(w, 1);
    ChooseCommand(w, 1, 3, "high level");
    CommitNumber(w, 1, 2, "20001", 200);
    EXPECT_EQ(Run(), DownloadOutcome::NotEncoded);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"DLG_TEXT_COM_13"});
    // The busy caption was already up when encoding failed, and the idle caption is restored.
    EXPECT_EQ(captions, (std::vector<std::string>{"DLG_BUTTON_CHANGED_1", "IDC_DOWN_LOAD_BUTTON"}));

    // A save that stops at a check stops the download too.
    messages.shown.clear();
    CommitNumber(w, 1, 2, "20", 200);
    fields.iCWorQCW = 1;
    fields.dForeQunecy = 1000;
    // At 1000 Hz the save's check refuses the waveform, and the download stops with it.
    EXPECT_EQ(Run(), DownloadOutcome::Refused);
    ASSERT_EQ(messages.shown.size(), 1u);
    // Only the start of the message is checked, since the key is followed by more text.
    EXPECT_EQ(messages.shown[0].rfind("DLG_TEXT_COM_21", 0), 0u);
    EXPECT_FALSE(fs::exists(dir / "dump/slot5.hex"));
}

TEST_F(Download, AWaveformFileThatCannotBeWrittenStopsTheDownloadBeforeTheCard)
{
    StartCard({});
    // The template's %1 is filled with the path that could not be written.
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF" "DLG_TEXT_COM_38=not written: %1\n");
    const fs::path file = WaveFilePath(dir.path(), 5);
    // A folder in the file's place: no rename can replace it, not even as root.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(Run(), DownloadOutcome::Refused);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"not written: " + file.string()});
    EXPECT_FALSE(fs::exists(dir / "dump/slot5.hex"));
    // No revision record claims it.
    EXPECT_FALSE(fs::exists(dir / "WaveLog/Wave5.csv"));
    EXPECT_FALSE(fs::exists(dir / "WaveChange"));
    // Only the idle caption, so the busy caption was never shown.
    EXPECT_EQ(captions, std::vector<std::string>{"IDC_DOWN_LOAD_BUTTON"});
}

TEST_F(Download, WithoutAnOpenPort)
{
    // Ports 0 and 31 are both refused with -1, and each refusal shows the same message.
    EXPECT_EQ(link.OpenPort(0), -1);
    EXPECT_EQ(link.OpenPort(31), -1);
    EXPECT_EQ(messages.shown, (std::vector<std::string>{"选择正确的串口.", "选择正确的串口."}));
    messages.shown.clear();
    // With no open port Run reports NoCard after the port-not-open message and DLG_TEXT_COM_8.
    EXPECT_EQ(Run(), DownloadOutcome::NoCard);
    EXPECT_EQ(messages.shown, (std::vector<std::string>{"串口未打开!", "DLG_TEXT_COM_8"}));
    // A device that is not there: the message names the port and its device.
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF" "DLG_TEXT_COM_46=%1 (%2): %3\n");
    messages.shown.clear();
    CPortMap map;
    map.SetDevicePath(4, (dir / "no-such-device").string());
    port.SetPortMap(map);
    // The port name, its device path and the key DLG_TEXT_COM_1 fill the three placeholders, and
    // OpenPort returns 1.
    EXPECT_EQ(link.OpenPort(4), 1);
    EXPECT_EQ(messages.shown,
              std::vector<std::string>{"COM4 (" + (dir / "no-such-device").string() + "): DLG_TEXT_COM_1"});

    // A single emission that cannot be sent does not count as firing.
    messages.shown.clear();
    // The one question is answered yes; the call still returns true although nothing was sent.
    messages.answers = {true};
    EXPECT_TRUE(link.ToggleSingleEmission(5, "10"));
    EXPECT_FALSE(link.state.singleEmissionActive);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"串口未打开!"});
}

TEST(CardLink, SingleEmissionFramesOnTheLine)
{
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
    testsupport::Pty pty;
    CPortMap map;
    map.SetDevicePath(2, pty.SlavePath());
    CSerialPort port(map);
    testsupport::RecordingMessages messages;
    CardLink link(port, messages, [](milliseconds) {});
    ASSERT_EQ(link.OpenPort(2), 0);

    // Each bad time returns false with a message and asks no question.
    for (const char* bad : {"abc", "-1", "1.5", "", "99999999"}) {
        EXPECT_FALSE(link.ToggleSingleEmission(3, bad)) << bad;
    }
    EXPECT_EQ(messages.shown.size(), 5u);
    EXPECT_EQ(messages.shown[0], "DLG_TEXT_MARKPOINTSHOOTTIME3");
    EXPECT_TRUE(messages.asked.empty());

    // The question is answered no: the call returns true, emission stays off, and the caption
    // becomes DLG_TEXT_MARKPOINTSHOOTTIME1.
    messages.answers = {false};
    EXPECT_TRUE(link.ToggleSingleEmission(3, "1"));
    EXPECT_FALSE(link.state.singleEmissionActive);
    EXPECT_EQ(messages.captions, std::vector<std::string>{"DLG_TEXT_MARKPOINTSHOOTTIME1"});

    EXPECT_TRUE(link.ToggleSingleEmission(3, "1"));
    EXPECT_TRUE(link.state.singleEmissionActive);
    // Waits up to 1 s for the 21-byte start frame.
    std::string start = pty.Read(21, milliseconds(1000));
    // 1 ms = 50000 ticks = 0x0000C350, least significant byte first.
    EXPECT_EQ(start, "5531::0350<300000000\r");
    EXPECT_TRUE(link.ToggleSingleEmission(3, "1"));
    // The stop frame repeats the waveform and the time.
    EXPECT_EQ(pty.Read(21, milliseconds(1000)), "5531000350<300000000\r");
}

TEST(CardLink, OpeningAnotherPortReleasesTheFirst)
{
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
    testsupport::Pty first, second;
    CPortMap map;
    map.SetDevicePath(2, first.SlavePath());
    map.SetDevicePath(3, second.SlavePath());
    CSerialPort port(map);
    testsupport::RecordingMessages messages;
    CardLink link(port, messages, [](milliseconds) {});
    ASSERT_EQ(link.OpenPort(2), 0);
    // Opening port 3 while port 2 is open leaves port 2 marked closed.
    ASSERT_EQ(link.OpenPort(3), 0);
    EXPECT_FALSE(link.state.portOpen[2]);
    EXPECT_TRUE(link.state.portOpen[3]);
    // Port 2 is opened again, not "closed"; port 3 then counts as closed.
    EXPECT_EQ(link.OpenPort(2), 0);
    EXPECT_TRUE(link.state.portOpen[2]);
    EXPECT_FALSE(link.state.portOpen[3]);
    // A third OpenPort on the already open port 2 returns 1 and leaves the serial port closed.
    EXPECT_EQ(link.OpenPort(2), 1);
    EXPECT_FALSE(port.IsOpen());
}

} // namespace
