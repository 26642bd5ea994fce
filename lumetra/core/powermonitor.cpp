/*
 * Holds the monitor's value logic: the "DRAW" settings, checks of typed addresses and ports, the
 * texts of the message line and of emission rows, and the plot geometry. MonitorTick drives one
 * poll: it reads the card's status, takes the laser's readings and may ask again, then adds a plot
 * sample while emission runs or, on the first tick after a run, builds the emission's row with the
 * counters query. The sample counter passed in links the ticks: 0 means no emission under way, and
 * it returns to 0 once a row is built. MakePlotFrame lays out axes and labels, and SampleLine maps
 * one sample onto that frame.
 */
#include "powermonitor.h"

#include "cardframes.h"
#include "fieldcheck.h"
#include "inifile.h"
#include "languagetext.h"
#include "numtext.h"
#include "readwriteoperate.h"
#include "textcodec.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace lumetra {

namespace {

std::string TwoDigits(int v)
{
    // "%02d" pads to at least two digits; a wider value keeps all of its digits.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", v);
    return buffer;
}

// A far-off coordinate held where int can still carry it.
int ToPixel(double v)
{
    // NaN is the only value where v == v fails and becomes 0; clamping to ±1e7 keeps the cast
    // below within int, since converting a double outside int's range is undefined.
    constexpr double kLimit = 1e7;
    if (!(v == v))
        return 0;
    if (v > kLimit)
        v = kLimit;
    if (v < -kLimit)
        v = -kLimit;
    return static_cast<int>(v);
}

int ToInt(double v)
{
    if (!(v == v))
        return 0;
    // Saturates instead of casting out of range: 3e9 gives INT_MAX, and -2.7 truncates towards
    // zero to -2.
    if (v >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

} // namespace

DrawSettings ReadDrawSettings(const CReadWriteOperate& ini)
{
    DrawSettings s;
    ini.ReadValue("DRAW", "IP", s.strIP);
    ini.ReadValue("DRAW", "EPort", s.strEPort);
    ini.ReadValue("DRAW", "XMAX", s.iXMax);
    ini.ReadValue("DRAW", "YMAX", s.iYMax);
    return s;
}

bool SaveDrawSettings(const CReadWriteOperate& ini, const int address[4], const std::string& port,
                      const std::string& xMaxText, const std::string& yMaxText, DrawSettings& settings)
{
    const std::string ip = FormatIPv4(address);
    IniChanges change;
    change.Set("DRAW", "IP", ip);
    change.Set("DRAW", "EPort", port);
    change.Set("DRAW", "XMAX", xMaxText);
    change.Set("DRAW", "YMAX", yMaxText);
    // All four keys go in one IniChanges, so one write stores all or none; a return of 0 counts as
    // failure, and `settings` is only updated after a write that succeeded.
    if (ini.WriteValues(change) == 0)
        return false;
    settings.strIP = ip;
    settings.strEPort = port;
    // The saved limits are parsed leniently: "1500ms" gives 1500 and "abc" gives 0.
    settings.iXMax = ParseLeadingInt(xMaxText);
    settings.iYMax = ParseLeadingInt(yMaxText);
    return true;
}

std::optional<int> TypedLaserPort(std::string_view text)
{
    const std::optional<int> port = ParseWholeFieldNumber(text);
    // Only 1 … kLargestLaserPort passes, so 0 or 70000 give no port.
    if (!port || *port < 1 || *port > kLargestLaserPort)
        return std::nullopt;
    return port;
}

std::optional<int> TypedPlotLimit(std::string_view text)
{
    return ParseWholeFieldNumber(text);
}

std::string WholeNumberRefusal(std::string_view label, std::string_view text, long long low, long long high)
{
    // The bounds go through FormatInt, so they appear without the locale's grouping or separators.
    return FillText(LanguageTable::Instance().TextOr("DLG_TEXT_COM_219",
                                                     "“%1”中的“%2”不是 %3 至 %4 之间的整数：未使用，也未保存。请输入一个整数。"),
                    {label, text, FormatInt(low), FormatInt(high)});
}

bool ParseIPv4(std::string_view text, int bytes[4])
{
    // The parts are gathered locally first, so `bytes` is left untouched by any address that
    // fails.
    int parsed[4] = {0, 0, 0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        int digits = 0;
        int value = 0;
        // The loop stops after a fourth digit only to reject it below; value therefore stays under
        // 10000 and cannot overflow, and "1234.0.0.1" fails instead of being split.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        parsed[i] = value;
    }
    // Anything after the fourth part, such as a fifth ".5" or a trailing letter, fails the whole
    // address.
    if (pos != text.size())
        return false;
    for (int i = 0; i < 4; ++i)
        bytes[i] = parsed[i];
    return true;
}

std::string FormatIPv4(const int bytes[4])
{
    return FormatInt(bytes[0]) + "." + FormatInt(bytes[1]) + "." + FormatInt(bytes[2]) + "." +
           FormatInt(bytes[3]);
}

int LaserPortNumber(std::string_view text)
{
    long long port = ParseLeadingLong(text);
    // ParseLeadingLong saturates, so "99999999999" becomes LLONG_MAX and then 0 rather than
    // wrapping onto a smaller port; "8080x" gives 8080.
    return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

std::string MonitorMessage(const LocalTime& now, std::string_view text)
{
    return "(" + TwoDigits(now.year % 100) + "-" + TwoDigits(now.month) + "-" + TwoDigits(now.day) +
           " " + TwoDigits(now.hour) + ":" + TwoDigits(now.minute) + ":" + TwoDigits(now.second) +
           ")" + std::string(text);
}

std::string ReceivedMessage(std::string_view bytes)
{
    // Only the bytes before the first NUL are shown; find gives npos when there is none, and min
    // then keeps the whole view.
    std::string_view text = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
    return LanguageTable::Instance().TextOr("DLG_TEXT_COM_207", "接收到服务器信息：") + Utf16ToUtf8(Utf8ToUtf16(text)) +
           "\r\n";
}

std::string RowTime(const LocalTime& now)
{
    return TwoDigits(now.year % 100) + "年" + TwoDigits(now.month) + "月" + TwoDigits(now.day) +
           "日 " + TwoDigits(now.hour) + ":" + TwoDigits(now.minute) + ":" + TwoDigits(now.second);
}

void ApplyLaserAnswer(const LaserAnswer& answer, MonitorValues& values)
{
    switch (answer.kind) {
    case LaserAnswerKind::OutputPower:
        // The old power becomes the previous one before the new reading is stored, so a plot
        // sample runs from the last reading to this one.
        values.iPreviousOutputPower = ToInt(values.dOutputPower);
        values.dOutputPower = answer.value;
        break;
    case LaserAnswerKind::PeakPower:
        values.dPeakPower = answer.value;
        break;
    case LaserAnswerKind::None:
        break;
    }
}

int& MonitorSampleCounter()
{
    static int counter = 0;
    return counter;
}

std::string RowMarkText(RowMark mark)
{
    switch (mark) {
    case RowMark::LaserNotRead:
        return LanguageTable::Instance().TextOr("DLG_TEXT_COM_212", "激光器未应答：功率未读到");
    case RowMark::TooShort:
        return LanguageTable::Instance().TextOr("DLG_TEXT_COM_213", "未到第十次采样（出光过短，或开始监测时已在出光）：功率未读到");
    case RowMark::None:
        break;
    }
    return {};
}

MonitorTickOutcome MonitorTick(MonitorTransport& transport, MonitorValues& values, int& sampleCounter,
                               LaserPoll& laser, LaserPoll::Clock::time_point now, const LocalClock& clock, EmissionCounter* counter)
{
    MonitorTickOutcome out;

    std::string answer;
    CardStatus status;
    CardCounters counters;
    bool countersRead = false;
    if (transport.CardExchange(StatusQueryFrame(), answer) == 0 &&
        DecodeStatusAnswer(answer, status) == kFrameOk) {
        values.iEmitting = status.EmissionRunning() ? 1 : 0;
        values.iWaveNumber = status.currentWave;
        out.statusRead = true;
    }

    // The answers to the last question came between the ticks.
    const LaserReadings readings = laser.TakeReadings();
    if (transport.LaserLinked() && laser.ShouldAsk(now)) {
        out.laserChange = laser.Asked(now);
        transport.PollLaser();
        out.laserAsked = true;
    }

    if (values.iEmitting == 1) {
        // A counter of 0 while emitting marks the first tick of an emission.
        if (sampleCounter == 0) {
            out.clearPlot = true;
            // Nothing of an earlier emission is this one's reading.
            values.capturedOutputPower.reset();
            values.capturedPeakPower.reset();
        }
        out.hasSample = true;
        // k is the counter before this tick's increment, so the first sample draws from 0 to 1;
        // measured is false when no output reading arrived since the last tick.
        out.sample = {sampleCounter, static_cast<double>(values.iPreviousOutputPower), values.dOutputPower,
                      readings.output.has_value()};
        if (sampleCounter < std::numeric_limits<int>::max())
            ++sampleCounter;
        // Captured exactly once, at the tenth sample; a reading that did not come leaves the
        // captured power empty, which later marks the row LaserNotRead.
        if (sampleCounter == 10) {
            values.capturedOutputPower = readings.output;
            values.capturedPeakPower = readings.peak;
        }
    } else if (sampleCounter != 0) {
        // A non-zero counter with no emission means the emission has just ended; this branch runs
        // once per emission because the counter is set back to 0 below.
        out.hasRow = true;
        if (sampleCounter < 10)
            out.rowMark = RowMark::TooShort;
        else if (!values.capturedOutputPower || !values.capturedPeakPower)
            out.rowMark = RowMark::LaserNotRead;
        auto power = [&](const std::optional<double>& p) {
            // A missing reading gives "", and TooShort blanks both powers, so no power that was
            // not read at the tenth sample is written.
            return out.rowMark != RowMark::TooShort && p ? FormatFixed(*p, 6) : std::string();
        };
        out.row = {RowTime(clock()), FormatInt(values.iWaveNumber), power(values.capturedOutputPower),
                   power(values.capturedPeakPower)};
        // When the counters query fails, dEmissionDuration keeps its earlier value, and that value
        // goes into the row.
        if (transport.CardExchange(CountersQueryFrame(), answer) == 0 &&
            DecodeCountersAnswer(answer, counters) == kFrameOk) {
            values.dEmissionDuration = counters.LastTimeMs();
            countersRead = true;
        }
        out.row.push_back(FormatFixed(values.dEmissionDuration, 6));
        if (out.rowMark != RowMark::None)
            out.row.push_back(RowMarkText(out.rowMark));
        sampleCounter = 0;
    } else if (counter != nullptr && out.statusRead) {
        // Between emissions the counters are queried only when this tick's status was read.
        countersRead = transport.CardExchange(CountersQueryFrame(), answer) == 0 &&
                       DecodeCountersAnswer(answer, counters) == kFrameOk;
    }
    if (counter != nullptr) {
        // Read before this status, so they belong to the emission the last one saw running.
        for (const std::optional<double>& watts : {readings.output, readings.peak})
            if (watts)
                counter->LaserReading(*watts);
        // A status or counters answer that did not come this tick reaches Poll as null.
        out.emissions = counter->Poll(out.statusRead ? &status : nullptr, countersRead ? &counters : nullptr);
    }
    return out;
}

PlotFrame MakePlotFrame(int width, int height, int xLimit, int yLimit)
{
    PlotFrame f;
    // xLimit is in ms and u counts 100 ms units; each step is a fifth, rounded up: xLimit 1000
    // gives u 10, xStep 2 and labels 0, 200 … 1000, and yLimit 1000 gives yStep 200. An xLimit
    // below 100 gives a step of 0.
    int u = xLimit / 100;
    f.xStep = static_cast<int>(std::ceil(u / 5.0));
    f.yStep = static_cast<int>(std::ceil(yLimit / 5.0));
    // The six ticks stand at 0 … 5/6 of the size, short of the axis ends at width - 50 and height
    // - 20.
    f.xSpacing = width / 6;
    f.ySpacing = height / 6;
    f.originX = 40;
    f.originY = height - 20;
    // px and py turn plot units into control pixels; py subtracts, so up on the plot is up on
    // screen.
    auto px = [&](int x) { return f.originX + x; };
    auto py = [&](int y) { return f.originY - y; };

    f.axes.push_back({px(0), py(0), px(width - 50), py(0)});
    f.axes.push_back({px(0), py(0), px(0), py(height - 20)});
    f.texts.push_back({px(width - 70), py(10), "T(ms)"});
    f.texts.push_back({px(-20), py(height - 30), "P(w)"});
    for (int i = 0; i <= 5; ++i) {
        int x = i * f.xSpacing;
        f.ticks.push_back({px(x), py(0), px(x), py(12)});
        // Widened to long long so that i * xStep * 100 cannot overflow int.
        f.texts.push_back({px(x - 10), py(-5), FormatInt(static_cast<long long>(i) * f.xStep * 100)});
    }
    for (int j = 0; j <= 5; ++j) {
        int y = j * f.ySpacing;
        f.ticks.push_back({px(0), py(y), px(12), py(y)});
        f.texts.push_back({px(-35), py(y + 10), FormatInt(static_cast<long long>(j) * f.yStep)});
    }
    return f;
}

bool SampleLine(const PlotFrame& frame, const PlotSample& sample, PlotLine& line)
{
    // A step of 0 would divide by zero in the scaling below.
    if (frame.xStep == 0 || frame.yStep == 0 || !sample.measured)
        return false;
    // One tick spacing covers xStep samples: with xSpacing 100 and xStep 2, k 4 lies 200 px right
    // of the origin; the arithmetic is done in double so large values cannot overflow int.
    double ax = static_cast<double>(frame.xSpacing) * sample.k / frame.xStep;
    double ay = static_cast<double>(frame.ySpacing) * sample.previousPower / frame.yStep;
    double bx = static_cast<double>(frame.xSpacing) * (static_cast<double>(sample.k) + 1) / frame.xStep;
    double by = static_cast<double>(frame.ySpacing) * sample.power / frame.yStep;
    line = {frame.originX + ToPixel(ax), frame.originY - ToPixel(ay), frame.originX + ToPixel(bx),
            frame.originY - ToPixel(by)};
    return true;
}

} // namespace lumetra
