// The laser power monitor without its window: the laser's answers, the
// "DRAW" settings, the 92 ms tick, the emission row, the plot geometry and
// the message line.
//
// The laser speaks text over TCP: "ROP" CR and "RPP" CR are answered by a
// line that starts with the echoed command and ends with CR ("ROP: 87.5" CR).
// Answers are outside input: any bytes of any length may arrive, and nothing
// here reads past the bytes received.
#pragma once

#include "emissioncounter.h"
#include "log.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

class CReadWriteOperate;

// ---- the laser's answers --------------------------------------------------

inline constexpr std::size_t kLaserReceiveSize = 1024; // bytes per read
inline constexpr char kOutputPowerCommand[] = "ROP\r";
inline constexpr char kPeakPowerCommand[] = "RPP\r";

// The value of one answer: every digit and point up to the first CR (or the
// end of the bytes) collected; 1 to 9 of them are read as a decimal number
// ("87.5", "1.2.3" is 1.2, "." is 0); none, or more than 9, give 0. The
// process locale plays no part.
double ParseLaserValue(std::string_view answer);

enum class LaserAnswerKind { None, OutputPower, PeakPower };

struct LaserAnswer {
    LaserAnswerKind kind = LaserAnswerKind::None;
    double value = 0;
};

// One answer as it came: without a CR it counts as nothing; otherwise "ROP"
// or "RPP" at its start names the reading.
LaserAnswer ReadLaserAnswer(std::string_view bytes);

// Every CR-ended answer of one read, in order. A stream may carry both
// answers in one read; bytes after the last CR are no answer and are dropped.
std::vector<LaserAnswer> ReadLaserAnswers(std::string_view bytes);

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
// operator typed them; the limits in `settings` become those texts as ints
// ("abc" is 0).
void SaveDrawSettings(const CReadWriteOperate& ini, const int address[4], const std::string& port,
                      const std::string& xMaxText, const std::string& yMaxText, DrawSettings& settings);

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
    double dCapturedOutputPower = 0;
    double dCapturedPeakPower = 0;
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
    // Sends "ROP" CR and "RPP" CR, each by itself.
    virtual void PollLaser() = 0;
};

// One sample's line: with k the sample counter before the tick, from
// (k, previous output power) to (k + 1, output power) on the plot's scales.
struct PlotSample {
    int k = 0;
    double previousPower = 0;
    double power = 0;
};

struct MonitorTickOutcome {
    bool statusRead = false; // the values changed: show them
    bool clearPlot = false;  // first sample of an emission
    bool hasSample = false;
    PlotSample sample;
    bool hasRow = false;     // an emission ended
    std::vector<std::string> row; // time, waveform, output, peak, duration
    // Every emission that ended, by the card's counter (with a counter given).
    std::vector<EmissionEvent> emissions;
};

// One 92 ms tick: card status ("30"), laser poll, then the emission's sample
// or, when an emission has just ended, its row with the counters query
// ("31"). A missing or foreign answer leaves what it would have changed.
// With a `counter`, the counters query is also sent on every tick whose
// status answer shows no emission, so emissions too short for the poll are
// counted.
MonitorTickOutcome MonitorTick(MonitorTransport& transport, MonitorValues& values, int& sampleCounter,
                        const LocalClock& clock, EmissionCounter* counter = nullptr);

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
// no scale to draw on (the sample is then not drawn). Far-off values are held
// to the int range.
bool SampleLine(const PlotFrame& frame, const PlotSample& sample, PlotLine& line);

} // namespace lumetra
