// Writes the seed inputs of every fuzz target with the project's own writers
// (and the two inputs of the preview's NaN as regressions):
//
//     lw-fuzz-seeds FUZZ_FOLDER        (e.g. fuzz/ of the source tree)
//
// Run it again when a writer changes; the inputs are small and kept in the tree.
#include "fuzzsupport.h"
#include "target_kv5120.h"

#include "boardprotocol.h"
#include "cardframes.h"
#include "cardmodel.h"
#include "inifile.h"
#include "languagetext.h"
#include "powertables.h"
#include "recordencoder.h"
#include "textcodec.h"
#include "users.h"
#include "wavedatafiles.h"
#include "wavenotes.h"

#include <fstream>
#include <iostream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using fuzz::Output;

// The fuzz folder from the command line; main sets it before any seed is written, and every path
// Put makes starts from it.
fs::path g_root;

// Writes one input file under kind/target, creating folders as needed; trunc replaces an existing
// file, so running the generator again overwrites old seeds in place.
void Put(const std::string& kind, const std::string& target, const std::string& name, const std::string& bytes)
{
    fs::path folder = g_root / kind / target;
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
}

void Seed(const std::string& target, const std::string& name, const std::string& bytes)
{
    Put("corpus", target, name, bytes);
}

// Builds a waveform from (command index, first, second parameter) rows, starting from zero rows;
// r, the count before AppendRow, indexes the new row, and every row gets the "rise edge"
// condition.
lumetra::WaveProgram Wave(std::initializer_list<std::tuple<int, double, double>> rows)
{
    lumetra::WaveProgram w;
    w.iCommandCounts = 0;
    for (const auto& [command, one, two] : rows) {
        const int r = w.iCommandCounts;
        lumetra::AppendRow(w);
        lumetra::ChooseCommand(w, r, command, "rise edge");
        w.rows[static_cast<std::size_t>(r)].dParameterOne = one;
        w.rows[static_cast<std::size_t>(r)].dParameterTwo = two;
    }
    return w;
}

// SPT 10 ms 100 W, WAIT 20 ms, SPR 2 W/ms to 0 W, STOP; QCW 10 Hz.
lumetra::WaveProgram Example()
{
    lumetra::WaveProgram w = Wave({{1, 10, 100}, {3, 20, 100}, {2, 2, 0}, {0, 0, 0}});
    w.dForeQunecy = 10;
    return w;
}

lumetra::WaveProgram EveryCommand()
{
    // The rows use each command index 0 to 7 exactly once and end with 0 (STOP); the empty index 8
    // is left out.
    lumetra::WaveProgram w = Wave({{5, 0, 0}, {1, 0.5, 80}, {4, 0, 0}, {2, 4, 20}, {3, 1.5, 20}, {7, 3, 2},
                                   {6, 0, 1}, {0, 0, 0}});
    w.iPulseorLevel = 3;
    w.dUpTime = 0.5;
    w.dStableTime = 2;
    w.dDownTime = 0.05;
    return w;
}

lumetra::WaveProgram CwFrequency()
{
    // One SPT row then STOP, with the CW-frequency and wobble fields set, which Example and
    // EveryCommand leave alone.
    lumetra::WaveProgram w = Wave({{1, 100, 150}, {0, 0, 0}});
    w.iCWorQCW = 0;
    w.iEnableCwFreq = 1;
    w.dCwCycle = 200;
    w.dCwDuty = 40;
    w.iEnableWobble = 1;
    w.iWobbleNo = 2;
    return w;
}

std::string WaveDocument(const lumetra::WaveProgram& w)
{
    lumetra::XmlDocument doc;
    lumetra::BuildWaveformDocument(doc, w);
    return doc.ToString();
}

std::string SettingsDocument()
{
    lumetra::WaveTable table;
    table.iNewWaveNumber = 7;
    table.dMaxPower = 200;
    table.iMarkPointShootTime = 10;
    // The settings writer works on files; its document is built the same way.
    const fs::path folder = fuzz::ScratchFolder() / "seeds";
    fs::create_directories(folder);
    lumetra::WriteSettings(folder, table);
    std::ifstream in(lumetra::SettingsFilePath(folder), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string PowerMapDocument()
{
    lumetra::PowerMapTable map;
    map.enabled = true;
    map.measured[3] = 44.5;
    lumetra::XmlDocument doc;
    map.WriteDocument(doc);
    return doc.ToString();
}

std::string CorrectionDocument()
{
    lumetra::PowerCorrectTable table;
    table.percent[7] = 97.5;
    lumetra::XmlDocument doc;
    table.WriteDocument(doc);
    return doc.ToString();
}

// Puts one NUL between neighbours and none at the ends: {"a", "bc"} gives the 4 bytes a, NUL, b,
// c; one part comes back unchanged, an empty list gives an empty string.
std::string Joined(std::initializer_list<std::string> parts)
{
    std::string all;
    bool first = true;
    for (const std::string& p : parts) {
        if (!first)
            all += '\0';
        all += p;
        first = false;
    }
    return all;
}

void IniSeeds()
{
    lumetra::IniDocument doc = lumetra::IniDocument::Parse("");
    doc.Set("Language", "LanguageType", "0");
    doc.Set("COMPORT", "Port", "1");
    doc.Set("SETTING", "K", "100.000000");
    doc.Set("LOGIN", "Enable", "0");
    doc.Set("PowerLimit", "E0", "1");
    doc.Set("PowerLimit", "L0", "50");
    doc.Set("PowerLimit", "H0", "150");
    doc.Set("Mode0", "DIA", "1.000000");
    const std::string written = doc.Text();
    // A hand-edited file: UTF-8 byte order mark, a comment, a lower-case section name, spaces and
    // quotes around a value, and a line without '='.
    lumetra::IniDocument edited = lumetra::IniDocument::Parse("\xEF\xBB\xBF; edited by hand\n[setting]\nk = \"95.5\"\n\n[Mode1]\nFREQ=150\nType\n");
    edited.Set("Mode1", "XFator", "100");
    // Both the ini and settings targets get the same three inputs; each is the document text, then
    // section, key and value, separated by NUL.
    for (const char* target : {"ini", "settings"}) {
        Seed(target, "system-ini", Joined({written, "PowerLimit", "H0", "250"}));
        // The section is named SETTING while the text holds [setting], and the value carries
        // spaces and single quotes.
        Seed(target, "hand-edited", Joined({edited.Text(), "SETTING", "K", " '120' "}));
        Seed(target, "new-section", Joined({written, "COMPORT2", "Port", "3"}));
    }
}

// UTF-16LE with its FF FE byte order mark, each code unit low byte first: u"A" gives FF FE 41 00.
std::string Utf16Le(const std::u16string& text)
{
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

void LanguageSeeds(const fs::path& languageFolder)
{
    // The first entries of two installed files, written as those are made.
    for (const char* name : {"language_en.ini", "language_chs.ini"}) {
        std::ifstream in(languageFolder / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::u16string text = u"## ";
        int count = 0;
        for (const auto& [key, value] : lumetra::ParseLanguageFile(bytes)) {
            // rfind(prefix, 0) == 0 is a prefix test: only keys starting with DLG_TEXT_COM_2 or
            // LIST_ are kept, at most eight per file.
            if (key.rfind("DLG_TEXT_COM_2", 0) != 0 && key.rfind("LIST_", 0) != 0)
                continue;
            text += lumetra::Utf8ToUtf16(key + " = " + value) + u"\r\n";
            if (++count == 8)
                break;
        }
        // Entries are rebuilt as key = value lines ending in CR LF and stored as UTF-16LE with a
        // byte order mark.
        Seed("language", name, Utf16Le(text));
    }
    // A UTF-8 file with a byte order mark, LF endings, keys with and without spaces round '=', a
    // line holding only '=', and a value containing '='.
    Seed("language", "utf8-bom", "\xEF\xBB\xBF## x\nDLG_TEXT_COM_1=Port %1\nIDC_ADD_BUTTON = Add\n=\nA=B=C\n");
}

void DataSeeds()
{
    const std::string example = WaveDocument(Example());
    const std::string every = WaveDocument(EveryCommand());
    const std::string settings = SettingsDocument();
    const std::string map = PowerMapDocument();
    const std::string correct = CorrectionDocument();
    for (const char* target : {"xml", "datafiles"}) {
        Seed(target, "wavedata-example.xml", example);
        Seed(target, "wavedata-every-command.xml", every);
        Seed(target, "datas.xml", settings);
        Seed(target, "vq.xml", map);
        Seed(target, "powercorrect.xml", correct);
    }
    // Row 2 announced but missing: the reader completes it.
    std::string missing = example.substr(0, example.find("\t<iNumber2Group>")) + "</Datas>\n";
    Seed("datafiles", "wavedata-missing-row.xml", missing);

    // The present and number values go in as single bytes, then the files joined with NUL;
    // static_cast<char> keeps the low byte, enough for the values 0 to 31 used here.
    auto folder = [&](int present, int number, std::initializer_list<std::string> parts) {
        return std::string(1, static_cast<char>(present)) + std::string(1, static_cast<char>(number)) + Joined(parts);
    };
    Seed("datafolder", "complete", folder(15, 3, {settings, every, map, correct}));
    Seed("datafolder", "first-start", folder(0, 0, {}));
    // The wave file is cut at half its length, so it ends partway through the document.
    Seed("datafolder", "damaged-wave", folder(15, 7, {settings, example.substr(0, example.size() / 2), map, correct}));
    Seed("datafolder", "missing-row", folder(2, 31, {"", missing}));
}

void CardSeeds()
{
    // Each answer comes from feeding one query frame to the same CardModel, in this order; the
    // seed holds the card's reply bytes.
    cardsim::CardModel card;
    std::string frame;
    lumetra::SelectWaveFrame(3, frame);
    Seed("cardanswers", "version", card.Feed(lumetra::VersionQueryFrame()));
    Seed("cardanswers", "status", card.Feed(lumetra::StatusQueryFrame()));
    Seed("cardanswers", "counters", card.Feed(lumetra::CountersQueryFrame()));
    Seed("cardanswers", "select", card.Feed(frame));
    // LineIdle is called between the select and the head frames, as the cardlink session in
    // MonitorSeeds also does.
    card.LineIdle();
    Seed("cardanswers", "head-list", card.Feed(lumetra::WobbleListFrame()));
    Seed("cardanswers", "head-status", card.Feed(lumetra::WobbleStatusFrame()));
    Seed("cardanswers", "head-version", card.Feed(lumetra::WobbleVersionFrame()));
    Seed("cardanswers", "head-ack", card.Feed(lumetra::WobbleRunFrame(true)));
    Seed("cardanswers", "old-card", "55185A00000000000000\r");

    lumetra::WaveRecord record{};
    lumetra::EncodeInputs inputs;
    inputs.dMaxPower = 200;
    // The record is encoded from Example with a maximum power of 200; the other encoder inputs
    // keep their defaults.
    lumetra::EncodeRecord(Example(), inputs, record);
    std::string activate, start;
    lumetra::ActivateWaveFrame(3, activate);
    std::uint32_t ticks = 0;
    lumetra::EmissionTicks(13, ticks);
    lumetra::SingleEmissionStartData(27, ticks, start);
    std::string program;
    lumetra::WobbleDownloadFrame(1, {2.3, 300, 2, 100, 50}, program);
    // One line of frames in download order: queries, select, the raw record bytes, then
    // activation.
    const std::string download = lumetra::VersionQueryFrame() + lumetra::StatusQueryFrame() + frame +
                                 std::string(record.begin(), record.end()) + activate;
    // Frames of emission, counters, red light and head, then a trailing "garbage" and CR that is
    // no frame.
    const std::string other = lumetra::SingleEmissionFrame(start) + lumetra::CountersQueryFrame() +
                              lumetra::SwitchFrame(lumetra::CardSwitch::RedLight, true) + lumetra::WobbleListFrame() +
                              program + lumetra::WobbleModeFrame(true, 1) + "garbage\r";
    // Options, the count of cut points, the cut points, the line.
    Seed("simframes", "download", std::string("\x00\x00", 2) + download);
    // The explicit lengths keep the leading zero bytes, which would otherwise end the literal;
    // here options 0 and three cut points at 5, 21 and 255.
    Seed("simframes", "download-in-pieces", std::string("\x00\x03\x05\x15\xFF", 5) + download);
    Seed("simframes", "emission-and-head", std::string("\x00\x02\x08\x20", 4) + other);
    Seed("simframes", "faults", std::string("\x14\x01\x07", 3) + download);
}

// The waveform, maximum power, two doubles of 100, a flag, then each set and measured pair of a
// default PowerMapTable, each measured value raised by 1 when mapped.
std::string EncoderInput(const lumetra::WaveProgram& w, double maxPower, bool mapped)
{
    Output out;
    fuzz::WriteWaveform(out, w);
    out.Double(maxPower);
    out.Double(100);
    out.Double(100);
    out.Byte(mapped ? 1 : 0);
    const lumetra::PowerMapTable map;
    for (std::size_t i = 0; i < map.set.size(); ++i) {
        out.Double(map.set[i]);
        out.Double(map.measured[i] + (mapped ? 1 : 0));
    }
    return out.Bytes();
}

std::string PreviewInput(const lumetra::WaveProgram& w, std::uint32_t width, std::uint32_t height)
{
    Output out;
    fuzz::WriteWaveform(out, w);
    // Width and height go low byte first, as Input::U32 reads them: 600 becomes 58 02 00 00.
    out.U32(width);
    out.U32(height);
    return out.Bytes();
}

void WaveformSeeds()
{
    Seed("recordencoder", "example", EncoderInput(Example(), 200, false));
    Seed("recordencoder", "every-command", EncoderInput(EveryCommand(), 200, true));
    Seed("recordencoder", "cw-frequency", EncoderInput(CwFrequency(), 300, false));

    Seed("preview", "example", PreviewInput(Example(), 600, 300));
    Seed("preview", "microseconds", PreviewInput(Wave({{1, 0.1, 50}, {3, 0.3, 0}, {0, 0, 0}}), 800, 400));
    Seed("preview", "every-command", PreviewInput(EveryCommand(), 3, 2));

    // The waveform, maximum power, last condition, then edits: op, values.
    Output edits;
    fuzz::WriteWaveform(edits, Example());
    edits.Double(200);
    edits.Byte(3);
    edits.Byte(0);                                     // append
    edits.Byte(1), edits.Byte(2);                      // insert before row 2
    edits.Byte(4), edits.Byte(2), edits.Byte(4);       // row 2 becomes WAIT
    // Text goes as a length byte and its bytes: "12.5(ms)" is 08 then eight characters, a number
    // with its unit.
    edits.Byte(5), edits.Byte(2), edits.Byte(2), edits.Text("12.5(ms)");
    edits.Byte(5), edits.Byte(0), edits.Byte(3), edits.Text("250");   // above the maximum
    edits.Byte(5), edits.Byte(0), edits.Byte(3), edits.Text("1e400"); // no number
    edits.Byte(2), edits.Byte(1);                      // delete row 1
    edits.Byte(3);                                     // clear
    edits.Byte(0);
    Seed("cellcommits", "edits", edits.Bytes());
}

void TextSeeds()
{
    Seed("conversions", "latin", "Lumetra 1.2");
    Seed("conversions", "chinese", "波形预览 3-下载波形");
    Seed("conversions", "cyrillic", "Меню: Настройка последовательного порта");
    Seed("portmap", "comports.ini", "; card link on a USB adapter, and the simulator as COM4\nCOM3=/dev/ttyUSB0\n"
                                    "COM4 = /tmp/lw-card\n[ports]\ncom30=/dev/pts/7\r\nCOM31=/dev/null\nCOM03=x\n");
}

void UserSeeds()
{
    // The files are written to a scratch subfolder and read back, so the seeds hold exactly what
    // WriteUserFile and WriteNotesFile produce.
    const fs::path folder = fuzz::ScratchFolder() / "seeds-users";
    fs::create_directories(folder);
    lumetra::UserTable users;
    users.SetDefaults();
    // A third user with a Chinese name and a plain text in the third field; count 3 makes it part
    // of the table.
    users.users[2] = {1, "工艺员", "an older installation's text password"};
    users.count = 3;
    lumetra::WriteUserFile(folder, users);
    lumetra::WaveNotes notes;
    // Note 3 mixes Chinese text with & and angle brackets; note 7 is emptied so an empty note is
    // written too.
    notes.note[3] = "焊缝 3 & <fast>";
    notes.note[7].clear();
    lumetra::WriteNotesFile(folder, notes);
    auto read = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string userFile = read(lumetra::UserFilePath(folder));
    const std::string notesFile = read(lumetra::NotesFilePath(folder));
    // Userfiles inputs are one leading byte, then the files joined with NUL; damaged-users keeps
    // only the first half of the user file.
    Seed("userfiles", "both", std::string(1, '\x03') + Joined({userFile, notesFile}));
    Seed("userfiles", "first-start", std::string(1, '\x00'));
    Seed("userfiles", "damaged-users", std::string(1, '\x03') + Joined({userFile.substr(0, userFile.size() / 2), notesFile}));
}

// The preview's NaN: SPT 1 ms 100 W; OUT; SPR 1e-307 W/ms to 0 W; OUT; SPR
// −1e-307 W/ms to 100 W.
void Regressions()
{
    lumetra::WaveProgram w = Wave({{1, 1, 100}, {4, 0, 0}, {2, 1e-307, 0}, {4, 0, 0}, {2, -1e-307, 100}});
    Put("regressions", "preview", "nan-spr-rate", PreviewInput(w, 600, 300));
    // The writer keeps six decimals; the damaged file held the rates as typed.
    w.rows[2].dParameterOne = 7777;
    w.rows[4].dParameterOne = -7777;
    std::string file = WaveDocument(w);
    // The negative text is replaced first because 7777.000000 is also a substring of -7777.000000
    // and find takes the first match.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"-7777.000000", "-1e-307"}, {"7777.000000", "1e-307"}})
        file.replace(file.find(from), from.size(), to);
    Put("regressions", "datafiles", "nan-spr-rate.xml", file);
    // Each time of 1e308 is finite, but any two add past the largest double, about 1.8e308, giving
    // infinity.
    lumetra::WaveProgram huge = Wave({{1, 1e308, 100}, {1, 1e308, 100}, {1, 1e308, 50}});
    Put("regressions", "preview", "nan-spt-times", PreviewInput(huge, 600, 300));
}

} // namespace

// The laser's answers as its socket delivers them, the poll's questions,
// and the "DRAW" keys.
void MonitorSeeds()
{
    // Answers are CR-terminated lines; the last ROP answer is Off, not a number.
    Seed("powermonitor", "answers", std::string("\x00\x02\x01\x00\x02\x03", 6) + "ROP: 87.5\rRPP: 150.0\rROP: Off\r");
    // Lengths keep the NUL bytes in; after the control bytes come an ROP line padded with 1100
    // spaces, an RPP of Low and a final ROP with no CR.
    Seed("powermonitor", "laser-faults", std::string("\x00\x00", 2) + std::string("\x15\xFE\x80#?!\0\xFF\r", 9) +
                                             "ROP: 12" + std::string(1100, ' ') + "\rRPP: Low\rROP: 5");
    // Four questions unanswered, a second, an answer, garbage.
    Seed("powermonitor", "poll", std::string("\x01\x01\x00\x0C\x01\x00\x0C\x01\x00\x0C\x01\x00\x80\x01\x02\x01\x02"
                                             "\x03\x00\x05",
                                             20));
    Seed("powermonitor", "draw", "\x02[DRAW]\r\nIP=127.0.0.1\r\nEPort=10001\r\nXMAX=1500\r\nYMAX=500\r\n");
    // A lower-case section, spaces round '=', an address with a leading zero and an octet of 300,
    // EPort 70000 above 65535, a negative XMAX and a YMAX beyond 32 bits.
    Seed("powermonitor", "draw-hand-edited", "\x02[draw]\nIP = 010.1.2.300\nEPort=70000\nXMAX=-5\nYMAX=99999999999\n");

    // A session of the card link with the simulated card's own answers:
    // version, status, the detection poll, the monitor's tick (counter 3),
    // the head, a select, the block's echo and the activation.
    cardsim::CardModel card;
    auto exact = [](const std::string& answer) { return std::string(1, '\0') + answer; };
    std::string session = exact(card.Feed(lumetra::VersionQueryFrame())) +
                          exact(card.Feed(lumetra::StatusQueryFrame())) +
                          exact(card.Feed(lumetra::StatusQueryFrame())) +
                          exact(card.Feed(lumetra::CountersQueryFrame())) + "\x03" +
                          exact(card.Feed(lumetra::StatusQueryFrame())) + exact(card.Feed(lumetra::CountersQueryFrame()));
    card.LineIdle();
    session += exact(card.Feed(lumetra::WobbleVersionFrame())) + exact(card.Feed(lumetra::WobbleListFrame()));
    card.LineIdle();
    std::string select, activate;
    lumetra::SelectWaveFrame(0, select);
    lumetra::ActivateWaveFrame(0, activate);
    lumetra::WaveRecord record{};
    // Bytes 0, 1, 2, … wrapping every 256, so the echoed block holds a rising pattern.
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(i);
    session += std::string(1, '\0') + exact(card.Feed(select)) +
               exact(std::string(reinterpret_cast<const char*>(record.data()), record.size())) +
               exact(card.Feed(activate));
    Seed("cardlink", "simulated-card", session);
    // Short, long and foreign answers.
    Seed("cardlink", "odd-answers", std::string("\x0A") + "5518" + std::string("\x17", 1) + "5530" +
                                        std::string(19, '7') + std::string(1, '\0') + "5518" + std::string(16, 'x') + "\r");

    // "RunDatas.xml" as the writer leaves it, a hand edit, and garbage.
    fuzz::Output head;
    head.Byte(7);
    head.Double(80);
    head.Double(12.5);
    // The XML part uses Chinese element names with two-decimal values, after the same head bytes
    // every rundata seed starts with.
    Seed("rundata", "written", head.Bytes() + "<Datas>\n\t<波形号>3</波形号>\n\t<最大功率>400.00</最大功率>\n\t"
                                              "<出光时间>12.50</出光时间>\n</Datas>\n");
    // An XML declaration, comments (one splitting the number 10), a non-numeric element value and
    // an unknown element.
    Seed("rundata", "hand-edited", head.Bytes() + "<?xml version=\"1.0\"?><!-- run --><Datas><出光时间>1<!-- ms -->0"
                                                  "</出光时间><波形号>x</波形号><其他>kept</其他></Datas>");
    Seed("rundata", "garbage", head.Bytes() + "<Datas><波形号>3</Da");
}

// Replies of the motor and IO board as the console reads them.
void BoardSeeds()
{
    std::string position;
    // The position text is what kinetra::Hex4 makes of 32768, so the seed follows that formatter.
    kinetra::Hex4(32768, position);
    Seed("boardreplies", "position", "CURR?" + position + "OK");
    Seed("boardreplies", "temperature", "TA?FFF0OK");
    Seed("boardreplies", "version", "VER:A4");
    Seed("boardreplies", "inputs", "IN?001002004008010OK\r");
    Seed("boardreplies", "lower-case", "TA?00a0OK");
}

// Returns 2 on a wrong argument count; KV5120 seeds go through Seed into corpus, and Regressions,
// run last, writes into regressions.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: lw-fuzz-seeds FUZZ_FOLDER\n";
        return 2;
    }
    g_root = argv[1];
    IniSeeds();
    LanguageSeeds(LUMETRA_LANGUAGE_DIR);
    DataSeeds();
    UserSeeds();
    CardSeeds();
    WaveformSeeds();
    TextSeeds();
    BoardSeeds();
    fuzz::WriteKv5120Seeds(Seed);
    MonitorSeeds();
    Regressions();
    return 0;
}
