/*
 * Tests the simulated card's serial protocol. CardModel::Feed takes raw line bytes, returns what
 * the card would send back, and buffers any unfinished frame or record between calls. Written,
 * Activated, TakeActivations, EmissionCount and StoredProgram let a test inspect what the card
 * kept. Frames are "55", a two-character code, sixteen data characters and CR, built here by
 * Frame. The tests cover echoes, status and counters answers, record download, line-idle resets,
 * faults injected through CardOptions, and the wobble-head "H" commands; the last test covers
 * ParseSimOptions.
 */
#include "cardmodel.h"
#include "simoptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cardsim::CardModel;
using cardsim::CardOptions;
using cardsim::Fault;

// With Zeros(16) as data every frame is 21 bytes, the same length as the card's fixed-size answers
// checked below.
std::string Frame(const std::string& code, const std::string& data)
{
    return "55" + code + data + "\r";
}
std::string Zeros(std::size_t n)
{
    return std::string(n, '0');
}

const std::string kVersionQuery = Frame("18", Zeros(16));
const std::string kStatusQuery = Frame("30", Zeros(16));
const std::string kCountersQuery = Frame("31", Zeros(16));
// The slot index goes in the last two data characters as hex: "1A" is slot 26, as Written(26)
// shows later.
std::string Select(const std::string& index) { return Frame("04", Zeros(14) + index); }
// The activate frame's data is "01", twelve zeros and the two-character slot index.
std::string Activate(const std::string& index) { return Frame("05", "01" + Zeros(12) + index); }

std::string SomeRecord()
{
    // Byte i is (i * 7 + 13) truncated to a char, so bytes 0, 1 and 2 are 0x0D, 0x14 and 0x1B,
    // which the ToHex check relies on. The frame-like bytes prove that after a select the card
    // takes the next 256 bytes by count, not by parsing.
    std::string r(256, '\0');
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<char>(i * 7 + 13); // includes CR, '5' and 'H' bytes
    return r;
}

// Every option except the fault set keeps its default value.
CardModel WithFaults(std::initializer_list<Fault> faults)
{
    CardOptions o;
    o.faults = faults;
    return CardModel(o);
}

TEST(CardModel, ReportsItsVersionAsConfigured)
{
    // "5c" shows the configured string is sent back exactly as given, including its case.
    for (std::string v : {"5C", "5A", "5c"}) {
        CardOptions o;
        o.cardVersion = v;
        CardModel card(o);
        EXPECT_EQ(card.Feed(kVersionQuery), "5518" + v + Zeros(14) + "\r");
    }
}

TEST(CardModel, StatusShowsSelectionShuttersAndEmission)
{
    CardModel card;
    // Default status: select fields "0000" at characters 16 to 19 and "C6" at 14 and 15.
    EXPECT_EQ(card.Feed(kStatusQuery), "55300000000000C60000\r");

    // After a select the card waits for 256 record bytes; LineIdle gives that up, otherwise the
    // following frames would be consumed as record data.
    card.Feed(Select("1A"));
    card.LineIdle(); // no record follows
    card.Feed(Frame("0A", Zeros(15) + "1"));
    card.Feed(Frame("0B", Zeros(15) + "1"));
    // The two control frames turn character 13 into '3', and the selected slot "1A" fills
    // characters 18 and 19.
    EXPECT_EQ(card.Feed(kStatusQuery), "55300000000003C6001A\r");

    CardModel emitting = WithFaults({Fault::Emitting});
    std::string s = emitting.Feed(kStatusQuery);
    ASSERT_EQ(s.size(), 21u);
    // Fault::Emitting makes character 11 read '7', the same value shown while an emission runs.
    EXPECT_EQ(s[11], '7');
}

TEST(CardModel, SingleEmissionsCountAndTime)
{
    cardsim::SimTime now{};
    // The clock lambda reads `now` on each call, so moving `now` advances the card's time without
    // any waiting.
    CardModel card({}, [&] { return now; });
    // Counters answer: "00", a six-digit emission count, then eight hex digits of time.
    EXPECT_EQ(card.Feed(kCountersQuery), "553100" + Zeros(6) + Zeros(8) + "\r");

    // waveform 12 for 1 ms (50000 ticks), then waveform 27 for 13 ms (650000)
    card.Feed(Frame("31", "::0<50<300000000"));
    EXPECT_EQ(card.Feed(kStatusQuery)[11], '7');
    EXPECT_EQ(card.Feed(kCountersQuery), "553100000001" "00000000" "\r") << "counted at the start, timed at the end";
    now += std::chrono::milliseconds(2);
    EXPECT_EQ(card.Feed(kStatusQuery)[11], '0');
    // 0x64 = 100 hundredths of a millisecond, the 1 ms the first emission lasted.
    EXPECT_EQ(card.Feed(kCountersQuery), "553100000001" "00000064" "\r");
    card.Feed(Frame("31", "::1;10>;09000000"));
    now += std::chrono::milliseconds(20);
    // 0x514 = 1300, the 13 ms of the second emission alone, so the time field holds the latest
    // emission's length rather than a sum.
    EXPECT_EQ(card.Feed(kCountersQuery), "553100000002" "00000514" "\r");
    EXPECT_EQ(card.EmissionCount(), 2);
    // Characters 16 and 17 give the last waveform played, 0x1B = 27; characters 18 and 19 give the
    // selected slot.
    EXPECT_EQ(card.Feed(kStatusQuery).substr(16, 4), "1B00");

    // the stop frame repeats the start's data and ends the emission early
    card.Feed(Frame("31", "::1;10>;09000000"));
    now += std::chrono::milliseconds(5);
    // The stop frame differs from the start frame only in its first two data characters.
    card.Feed(Frame("31", "001;10>;09000000"));
    EXPECT_EQ(card.Feed(kStatusQuery)[11], '0');
    // 0x1F4 = 500, the 5 ms between the start and stop frames, and the count reaches 3.
    EXPECT_EQ(card.Feed(kCountersQuery), "553100000003" "000001F4" "\r");
}

TEST(CardModel, KeepsTheRecordItEchoedAndActivates)
{
    CardModel card;
    const std::string record = SomeRecord();
    EXPECT_EQ(card.Feed(Select("1A")), Select("1A"));
    EXPECT_EQ(card.Feed(record), record);
    ASSERT_TRUE(card.Written(26));
    EXPECT_FALSE(card.Activated(26)) << "not before \"05\"";

    EXPECT_EQ(card.Feed(Activate("1A")), Activate("1A"));
    ASSERT_TRUE(card.Activated(26));
    EXPECT_EQ(std::string(card.Activated(26)->begin(), card.Activated(26)->end()), record);
    // TakeActivations hands over the slots activated since the previous call and clears them, so
    // the second call returns empty.
    EXPECT_EQ(card.TakeActivations(), std::vector<int>{26});
    EXPECT_TRUE(card.TakeActivations().empty());
    // ToHex writes two upper-case hex digits per byte; 0D, 14 and 1B are record bytes 0 to 2.
    EXPECT_EQ(cardsim::ToHex(*card.Activated(26)).substr(0, 6), "0D141B");
}

TEST(CardModel, TakesFramesAndRecordsInAnyPieces)
{
    CardModel card;
    const std::string record = SomeRecord();
    const std::string line = Select("03") + record + Activate("03") + kVersionQuery;
    const std::string expected = Select("03") + record + Activate("03") + "55185C" + Zeros(14) + "\r";

    std::string out;
    // Feeding one byte per call must give the same concatenated output as one call with the whole
    // line.
    for (char c : line)
        out += card.Feed(std::string(1, c));
    EXPECT_EQ(out, expected);

    CardModel whole;
    EXPECT_EQ(whole.Feed(line), expected);
    EXPECT_TRUE(whole.Activated(3));
}

TEST(CardModel, SkipsGarbageAndBrokenFrames)
{
    CardModel card;
    std::string broken = kVersionQuery;
    // Index 20 is the closing CR, so this copy never ends properly; of the whole input only the
    // final valid query gets an answer.
    broken[20] = 'X';
    EXPECT_EQ(card.Feed("zz\r5" + broken + kVersionQuery), "55185C" + Zeros(14) + "\r");
    EXPECT_EQ(card.Feed(Frame("77", Zeros(16))), "") << "unknown code";
    EXPECT_EQ(card.Feed("H99\r"), "");
}

TEST(CardModel, AQuietLineDropsWhatWasCutOff)
{
    CardModel card;
    // Ten bytes are only part of a frame, so they stay buffered until LineIdle drops them.
    card.Feed(kVersionQuery.substr(0, 10));
    EXPECT_TRUE(card.HasPartialInput());
    card.LineIdle();
    EXPECT_EQ(card.Feed(kVersionQuery), "55185C" + Zeros(14) + "\r");

    // 100 of the 256 record bytes arrive; after the idle line the query is parsed as a frame and
    // slot 1 stays unwritten.
    card.Feed(Select("01") + SomeRecord().substr(0, 100));
    card.LineIdle();
    EXPECT_EQ(card.Feed(kVersionQuery), "55185C" + Zeros(14) + "\r") << "not taken as record bytes";
    EXPECT_FALSE(card.Written(1));
}

TEST(CardModel, ControlCommandsAreAnsweredWithTheirFrame)
{
    CardModel card;
    for (std::string code : {"09", "0A", "0B", "0C", "0D", "0E", "0F", "10"}) {
        std::string f = Frame(code, Zeros(15) + "1");
        EXPECT_EQ(card.Feed(f), f) << code;
    }
}

TEST(CardModel, Faults)
{
    const std::string answer = "55185C" + Zeros(14) + "\r";
    EXPECT_EQ(WithFaults({Fault::Silent}).Feed(kVersionQuery), "");
    EXPECT_EQ(WithFaults({Fault::Short}).Feed(kVersionQuery), answer.substr(0, 10));
    // WrongCode puts "EE" in place of the code, both in card frames and in head answers; "10" is
    // the head version the model reports by default.
    EXPECT_EQ(WithFaults({Fault::WrongCode}).Feed(kVersionQuery), "55EE5C" + Zeros(14) + "\r");
    EXPECT_EQ(WithFaults({Fault::WrongCode}).Feed("H06\r"), "HEE10\r");

    CardModel silent = WithFaults({Fault::Silent});
    // A silent card ignores the download as well as staying quiet.
    silent.Feed(Select("02") + SomeRecord() + Activate("02"));
    EXPECT_FALSE(silent.Written(2));
}

TEST(CardModel, ABadEchoDiffersInOneByte)
{
    CardModel card = WithFaults({Fault::BadEcho});
    const std::string record = SomeRecord();
    card.Feed(Select("05"));
    std::string echo = card.Feed(record);
    ASSERT_EQ(echo.size(), 256u);
    int differences = 0;
    for (std::size_t i = 0; i < 256; ++i)
        differences += echo[i] != record[i];
    EXPECT_EQ(differences, 1);
    // Only the echo is corrupted; the stored record matches the bytes received.
    EXPECT_EQ(std::string(card.Written(5)->begin(), card.Written(5)->end()), record)
        << "the card keeps what it received";
}

TEST(CardModel, ActivateAnsweredOnlyOnTheSecondTry)
{
    CardModel card = WithFaults({Fault::ActivateRetry});
    card.Feed(Select("00") + SomeRecord());
    EXPECT_EQ(card.Feed(Activate("00")), "");
    EXPECT_FALSE(card.Activated(0));
    EXPECT_EQ(card.Feed(Activate("00")), Activate("00"));
    EXPECT_TRUE(card.Activated(0));
    // The fault applies to each activation, not just the first.
    EXPECT_EQ(card.Feed(Activate("00")), "") << "the next activation misses again";
}

TEST(CardModel, WobbleHeadVersionAndStatus)
{
    CardOptions o;
    o.headVersion = "12";
    CardModel card(o);
    EXPECT_EQ(card.Feed("H06\r"), "H0612\r");
    // H02 answers with two status characters and ten zeros; H09 and H08 change those two
    // characters.
    EXPECT_EQ(card.Feed("H02\r"), "H0200" + Zeros(10) + "\r");
    EXPECT_EQ(card.Feed("H0912\r"), "H09\r"); // external, program 1
    EXPECT_EQ(card.Feed("H02\r"), "H020C" + Zeros(10) + "\r");
    EXPECT_EQ(card.Feed("H0901\r"), "H09\r"); // internal, program 0
    EXPECT_EQ(card.Feed("H081\r"), "H08\r");
    EXPECT_EQ(card.Feed("H02\r"), "H0204" + Zeros(10) + "\r");

    CardOptions none;
    none.head = false;
    // With head set to false, H commands get no answer.
    EXPECT_EQ(CardModel(none).Feed("H06\r"), "");
}

TEST(CardModel, WobbleProgramDownloadStoreAndList)
{
    CardModel card;
    std::string list = card.Feed("H01\r");
    // 28 bytes = "H01", 24 program bytes and CR: six bytes per program, program n starting at
    // offset 3 + 6n.
    ASSERT_EQ(list.size(), 28u);
    EXPECT_EQ(list.substr(0, 3), "H01");
    EXPECT_EQ(list.back(), '\r');
    EXPECT_EQ(static_cast<unsigned char>(list[3]), 10u) << "program 0 amplitude 1.0 mm";

    // amplitude 2.5 mm, 300 Hz, figure 3, X 100 %, Y 50 % for program 1
    const std::string download = "H21" "19" "01" "2C" "03" "80" "40" "\r";
    // Hex fields: 19 = 25 tenths of a millimetre, 012C = 300 Hz, 80 = 128 for 100 %, 40 = 64 for
    // 50 %.
    EXPECT_EQ(card.Feed(download), download);
    EXPECT_EQ(card.Feed("H01\r"), list) << "not stored yet";
    // H05 with its argument stores the downloaded program; only after that does program 1's entry
    // in the list change.
    EXPECT_EQ(card.Feed("H052\r"), "H05\r");
    list = card.Feed("H01\r");
    const cardsim::WobbleProgram expected{25, 1, 44, 3, 128, 64};
    EXPECT_EQ(list.substr(9, 6), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(card.StoredProgram(1), expected);
}

TEST(SimOptions, ParsesFaultsAndRejectsNonsense)
{
    cardsim::SimOptions o;
    std::string error;
    ASSERT_TRUE(cardsim::ParseSimOptions(
        {"--fault", "short,bad-echo", "--fault", "emitting", "--card-version", "5A", "--pace",
         "--link", "/tmp/x", "--dump-dir", "d", "--no-head"},
        o, error))
        << error;
    // Repeated --fault options add to each other, and a comma-separated value gives several
    // faults.
    EXPECT_EQ(o.card.faults, (std::set<Fault>{Fault::Short, Fault::BadEcho, Fault::Emitting}));
    EXPECT_EQ(o.card.cardVersion, "5A");
    EXPECT_TRUE(o.pace);
    EXPECT_FALSE(o.card.head);
    EXPECT_EQ(o.link, "/tmp/x");

    cardsim::SimOptions m;
    ASSERT_TRUE(cardsim::ParseSimOptions(
        {"--trigger-every", "1000", "--hold-after-version", "2000", "--max-emission", "500", "--preload-example",
         "--laser-type", "ylr-k", "--laser-alarm", "--laser-port", "0", "--laser-max-power", "200",
         "--laser-fault", "no-cr"},
        m, error))
        << error;
    EXPECT_EQ(m.card.machine.triggerEvery.count(), 1000);
    EXPECT_EQ(m.card.machine.holdAfterVersion.count(), 2000);
    EXPECT_EQ(m.card.machine.maxEmission.count(), 500);
    EXPECT_TRUE(m.card.preloadExample);
    EXPECT_EQ(m.card.machine.laserType, cardsim::LaserType::YlrK);
    EXPECT_TRUE(m.card.machine.alarm);
    EXPECT_EQ(m.laserPort, 0);
    EXPECT_EQ(m.card.machine.laserMaxPower, 200);
    EXPECT_EQ(m.laserFaults, std::set<cardsim::LaserFault>{cardsim::LaserFault::NoCr});

    // Each bad case must fail and leave a non-empty error message.
    for (auto bad : std::vector<std::vector<std::string>>{
             {"--fault", "loud"}, {"--card-version", "5"}, {"--link"}, {"--frobnicate"},
             {"--trigger-every", "0"}, {"--trigger-every", "-5"}, {"--laser-port", "70000"},
             {"--laser-type", "ylp"}, {"--laser-fault", "slow"}, {"--laser-max-power", "1e3"}}) {
        cardsim::SimOptions x;
        EXPECT_FALSE(cardsim::ParseSimOptions(bad, x, error)) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
