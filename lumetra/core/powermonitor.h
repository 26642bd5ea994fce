// The laser power monitor without its window: the "DRAW" settings, the 92 ms
// tick, the emission row, the plot geometry and the message line. The laser's
// answers and its share of the poll are laserpoll.h's.
#pragma once

#include "emissioncounter.h"
#include "laserpoll.h"
#include "log.h"

#include <optional>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

class CReadWriteOperate;

// ---- settings -------------------------------------------------------------

// Section "DRAW" of "system.ini".
struct DrawSettings {
    std::string strIP;    // "IP", "%d.%d.%d.%d"
    std::string strEPort; // "EPort", decimal text
    int iXMax = 1000;     // "XMAX", ms
    int iYMax = 1000;     // "YMAX", W
};

// Absent keys read as "" and 0.
DrawSettings ReadDrawSettings(const CReadWriteOperate& ini);

// Writes "IP" from the four address bytes and the other three keys as the
// operator typed them, all four in one replace of the file; the limits in
// `settings` become those texts as ints ("abc" is 0). False when the file
// could not be written (the settings then stay as they were).
bool SaveDrawSettings(const CReadWriteOperate& ini, const int address[4], const std::string& port,
                      const std::string& xMaxText, const std::string& yMaxText, DrawSettings& settings);

// The monitor's typed fields: the laser's port a whole number 1 … 65535, a
// plot limit a whole number of 0 or more; nothing else is taken (a typo such
// as "2OOOO" must not connect to port 2).
inline constexpr int kLargestLaserPort = 65535;
std::optional<int> TypedLaserPort(std::string_view text);
std::optional<int> TypedPlotLimit(std::string_view text);
// The refusal of field `label` holding `text` that is no whole number of
// `low` … `high` (DLG_TEXT_COM_219).
std::string WholeNumberRefusal(std::string_view label, std::string_view text, long long low, long long high);

// A dotted address of exactly four decimal numbers 0 … 255 into `bytes`;
// false for anything else (the address field then stays blank).
bool ParseIPv4(std::string_view text, int bytes[4]);
std::string FormatIPv4(const int bytes[4]);

// The port text as the decimal conversion reads it; 0 unless it is a
// usable TCP port 1 … 65535 (a larger number must not wrap onto another
// port).
int LaserPortNumber(std::string_view text);

// ---- message line ---------------------------------------------------------

// "(%y-%m-%d %H:%M:%S)" followed directly by the message.
std::string MonitorMessage(const LocalTime& now, std::string_view text);
// "接收到服务器信息：", the received bytes as text, CR LF. Bytes that are not
// text are shown as U+FFFD; nothing after the received count is read.
std::string ReceivedMessage(std::string_view bytes);
// "%y年%m月%d日 %H:%M:%S" of an emission row.
std::string RowTime(const LocalTime& now);

// ---- the tick -------------------------------------------------------------

// What the window shows and keeps between ticks.
struct MonitorValues {
    int iWaveNumber = 0;          // 1044
    int iPreviousOutputPower = 0; // W, truncated
    int iEmitting = 0;            // 0 or 1
    double dOutputPower = 0;      // W, latest "ROP"
    double dPeakPower = 0;        // W, latest "RPP"
    // What the laser answered at the tenth sample of the emission under way;
    // nothing when it did not answer then.
    std::optional<double> capturedOutputPower;
    std::optional<double> capturedPeakPower;
    double dEmissionDuration = 0; // ms, from the counters answer
};

// A laser reading into the values ("ROP" first moves the output power to
// the previous one, truncated to whole watts).
void ApplyLaserAnswer(const LaserAnswer& answer, MonitorValues& values);

// The sample counter lives for the whole program: an emission still counting
// when the window closed goes on counting when it opens again.
int& MonitorSampleCounter();

// The card and the laser as a tick meets them.
class MonitorTransport {
public:
    virtual ~MonitorTransport() = default;
    // Sends a card frame and reads the 21-byte answer; 0 when it came.
    virtual int CardExchange(const std::string& frame, std::string& answer) = 0;
    // Whether there is a connection to ask the laser on.
    virtual bool LaserLinked() const = 0;
    // Sends "ROP" CR and "RPP" CR, each by itself.
    virtual void PollLaser() = 0;
};

// One sample's line: with k the sample counter before the tick, from
// (k, previous output power) to (k + 1, output power) on the plot's scales.
// A sample the laser gave no reading for is counted but not drawn.
struct PlotSample {
    int k = 0;
    double previousPower = 0;
    double power = 0;
    bool measured = true;
};

// Why an emission's row has no laser powers (or only one of them).
enum class RowMark {
    None,
    LaserNotRead, // the laser did not answer at the tenth sample
    TooShort,     // the emission ended before its tenth sample
};
// The text of the mark, the row's sixth column.
std::string RowMarkText(RowMark mark);

struct MonitorTickOutcome {
    bool statusRead = false; // the values changed: show them
    bool laserAsked = false;
    LaserChange laserChange = LaserChange::None;
    bool clearPlot = false;  // first sample of an emission
    bool hasSample = false;
    PlotSample sample;
    bool hasRow = false;     // an emission ended
    // Time, waveform, output and peak power at the tenth sample ("" when not
    // read), duration; a marked row has the mark's text as a sixth column.
    std::vector<std::string> row;
    RowMark rowMark = RowMark::None;
    // Every emission that ended, by the card's counter (with a counter given).
    std::vector<EmissionEvent> emissions;
};

// One 92 ms tick: card status ("30"), the laser's readings since the last
// tick and its next question (as `laser` allows), then the emission's sample
// or, when an emission has just ended, its row with the counters query
// ("31"). A missing or foreign answer leaves what it would have changed; a
// power the laser did not give is never written as one.
// With a `counter`, the counters query is also sent on every tick whose
// status answer shows no emission, so emissions too short for the poll are
// counted, and the laser's readings go to the emission they were read in.
MonitorTickOutcome MonitorTick(MonitorTransport& transport, MonitorValues& values, int& sampleCounter,
                               LaserPoll& laser, LaserPoll::Clock::time_point now, const LocalClock& clock,
                               EmissionCounter* counter = nullptr);

// ---- the plot -------------------------------------------------------------

struct PlotLine {
    int x1, y1, x2, y2;
};
struct PlotText {
    int x, y; // top-left corner
    std::string text;
};

// Everything of the plot area but the samples, in the control's own pixels
// (origin 40 px from the left and 20 px above the bottom, y downwards as
// drawn). A limit too small to give a step (0 above all, as with absent
// keys) gives a step of 0: its labels all read 0.
struct PlotFrame {
    int xStep = 0;     // label step per tick, in 100 ms
    int yStep = 0;     // W per tick
    int xSpacing = 0;  // px
    int ySpacing = 0;  // px
    int originX = 0;
    int originY = 0;
    std::vector<PlotLine> axes;  // X axis, Y axis
    std::vector<PlotLine> ticks; // 6 on X, then 6 on Y
    std::vector<PlotText> texts; // "T(ms)", "P(w)", 6 X labels, 6 Y labels
};

PlotFrame MakePlotFrame(int width, int height, int xLimit, int yLimit);

// The red line of one sample in control pixels; false when a step of 0 gives
// no scale to draw on, or the sample has no reading (it is then not drawn).
// Far-off values are held to the int range.
bool SampleLine(const PlotFrame& frame, const PlotSample& sample, PlotLine& line);

} // namespace lumetra
