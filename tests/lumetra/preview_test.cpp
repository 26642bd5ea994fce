/*
 * Tests the waveform preview: LayoutPreview turns a WaveProgram and a box size into a
 * PreviewDrawing of numbers (pulse width, energy, frequency limit and whether each is computable),
 * axis lines, text labels and curve lines. ComputePreviewNumbers gives the numbers alone, and
 * FrequencyAllowed and PreviewNumberText consume them. In the usual layout labels[0] is "T",
 * labels[1] is "P", and the time tick labels come before the power tick labels. One test loads a
 * damaged waveform file and follows its numbers through a refused save and a revision record.
 */
#include "preview.h"

#include "languagetext.h"
#include "programdata.h"
#include "programfolder.h"
#include "wavedatafiles.h"
#include "wavesave.h"
#include "../support/files.h"
#include "../support/recordingmessages.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace lumetra;

namespace {

// Fills rows in order and sets iCommandCounts to their number; the list must fit into the fixed
// rows array.
WaveProgram Program(std::initializer_list<std::tuple<const char*, double, double>> rows)
{
    WaveProgram w;
    w.iCommandCounts = 0;
    for (auto& [cmd, p1, p2] : rows) {
        WaveCommand& r = w.rows[static_cast<size_t>(w.iCommandCounts++)];
        r.strCommand = cmd;
        r.dParameterOne = p1;
        r.dParameterTwo = p2;
    }
    return w;
}

// Returns the six tick labels starting at first: index 2 for the time axis, 8 for the power axis.
std::vector<std::string> TickLabels(const PreviewDrawing& d, size_t first)
{
    std::vector<std::string> labels;
    for (size_t i = first; i < first + 6; ++i)
        labels.push_back(d.labels[i].text);
    return labels;
}

TEST(Preview, ExampleListNumbersAndAxes)
{
    // SPT ramps 0 → 100 W over 10 ms, WAIT holds 100 W for 20 ms, and SPR falls at 2 W/ms to 0 W
    // in 50 ms: 80 ms in all, energy 0.5 + 2 + 2.5 = 5 J, limit 1000 / 80 = 12.5 Hz.
    WaveProgram w = Program({{"SPT", 10, 100}, {"WAIT", 20, 100}, {"SPR", 2, 0}, {"STOP", 0, 0}});
    PreviewDrawing d = LayoutPreview(w, 600, 300);
    EXPECT_DOUBLE_EQ(d.numbers.pulseWidthMs, 80);
    EXPECT_DOUBLE_EQ(d.numbers.energyJ, 5);
    EXPECT_DOUBLE_EQ(d.numbers.frequencyLimitHz, 12.5);
    EXPECT_FALSE(d.microseconds);
    // Five divisions over 80 ms give 16 ms each; 100 W over five gives 20 W each.
    EXPECT_EQ(TickLabels(d, 2), (std::vector<std::string>{"0ms", "16ms", "32ms", "48ms", "64ms", "80ms"}));
    EXPECT_EQ(TickLabels(d, 8), (std::vector<std::string>{"0w", "20w", "40w", "60w", "80w", "100w"}));
    EXPECT_EQ(d.labels[0].text, "T");
    EXPECT_EQ(d.labels[1].text, "P");
    // Origin 40 px right, 20 px up; 100 w reaches five power divisions.
    EXPECT_EQ(d.origin.x, 40);
    EXPECT_EQ(d.origin.y, 280);
    ASSERT_EQ(d.curve.size(), 4u);
    // In a 600 × 300 box one time division is 100 px and one power division is 50 px, so SPT ends
    // at 10/16 of a division right and 100/20 up.
    EXPECT_DOUBLE_EQ(d.curve[0].to.x, 40 + 100.0 * 10 / 16);
    EXPECT_DOUBLE_EQ(d.curve[0].to.y, 280 - 50.0 * 100 / 20);
    EXPECT_DOUBLE_EQ(d.curve[2].to.x, 40 + 100.0 * 80 / 16);
    EXPECT_DOUBLE_EQ(d.curve[2].to.y, 280);
}

TEST(Preview, MicrosecondAxisBelowOneMillisecond)
{
    // The whole list takes 0.4 ms, below 1 ms, so the time axis switches to microseconds with an
    // 80 us step.
    WaveProgram w = Program({{"SPT", 0.1, 50}, {"WAIT", 0.3, 0}, {"STOP", 0, 0}});
    PreviewDrawing d = LayoutPreview(w, 600, 300);
    EXPECT_TRUE(d.microseconds);
    EXPECT_EQ(TickLabels(d, 2), (std::vector<std::string>{"0us", "80us", "160us", "240us", "320us", "400us"}));
    EXPECT_DOUBLE_EQ(d.curve[1].to.x, 40 + 100.0 * 400 / 80);
    EXPECT_NEAR(d.numbers.pulseWidthMs, 0.4, 1e-12);
}

TEST(Preview, SegmentRules)
{
    // A first SPR counts from 0 W; a WAIT before any power holds 0 W; LOOP adds nothing.
    PreviewNumbers n = ComputePreviewNumbers(Program({{"SPR", 10, 100}}));
    EXPECT_DOUBLE_EQ(n.pulseWidthMs, 10);
    n = ComputePreviewNumbers(Program({{"WAIT", 5, 70}, {"LOOP", 3, 1}, {"IN", 0, 0}}));
    EXPECT_DOUBLE_EQ(n.pulseWidthMs, 5);
    EXPECT_DOUBLE_EQ(n.energyJ, 0);
    // The step is the span divided by five, rounded up: 80 → 16, 81 → 17, and 0 stays 0.
    EXPECT_EQ(AxisStep(80), 16);
    EXPECT_EQ(AxisStep(81), 17);
    EXPECT_EQ(AxisStep(0), 0);
}

TEST(Preview, NothingThatCannotBeDrawnFails)
{
    struct Case {
        WaveProgram wave;
        bool curve;
    };
    // Every case but the last has no span on some axis, so no curve is drawn; huge values still
    // draw with finite coordinates.
    const Case cases[] = {
        {Program({}), false},                                   // empty list
        {Program({{"STOP", 0, 0}}), false},                     // zero spans
        {Program({{"SPT", 10, 0}}), false},                     // zero power span
        {Program({{"SPR", 0, 100}, {"STOP", 0, 0}}), false},    // zero rate: no time
        {Program({{"SPT", -5, 50}, {"WAIT", 3, 0}}), false},    // negative time: span below 1
        {Program({{"SPT", 1e300, 1e300}}), true},               // huge values
    };
    for (const Case& c : cases) {
        PreviewDrawing d = LayoutPreview(c.wave, 600, 300);
        EXPECT_EQ(!d.curve.empty(), c.curve);
        for (const PreviewLine& l : d.curve) {
            EXPECT_TRUE(std::isfinite(l.to.x));
            EXPECT_TRUE(std::isfinite(l.to.y));
        }
        EXPECT_FALSE(std::isnan(d.numbers.energyJ));
    }
    // A list that takes no time gets no frequency limit at all, rather than a value.
    EXPECT_EQ(ComputePreviewNumbers(Program({{"STOP", 0, 0}})).frequencyLimit, FrequencyLimit::None);
    // A box too small for divisions still lays out.
    PreviewDrawing tiny = LayoutPreview(Program({{"SPT", 10, 100}}), 3, 2);
    // A 3 × 2 px box leaves no room, so the time division becomes 0.
    EXPECT_EQ(tiny.timeDivision, 0);
}

bool Finite(const PreviewNumbers& n)
{
    return std::isfinite(n.pulseWidthMs) && std::isfinite(n.frequencyLimitHz) && std::isfinite(n.energyJ);
}

TEST(Preview, NumbersBeyondTheDoubleRangeAreNotComputable)
{
    struct Case {
        const char* what;
        WaveProgram wave;
        bool width, energy;
        FrequencyLimit limit;
        size_t segments; // curve lines drawn
    };
    // Each case gives the expected computable flags, frequency-limit kind and curve lines; the
    // numbers must stay finite even when a flag is false.
    const Case cases[] = {
        {"three SPT rows of 1e308 ms", Program({{"SPT", 1e308, 100}, {"SPT", 1e308, 100}, {"SPT", 1e308, 50}}), false,
         false, FrequencyLimit::NotComputable, 1},
        {"SPR at 1e-307 W/ms", Program({{"SPT", 1, 100}, {"SPR", 1e-307, 0}, {"STOP", 0, 0}}), false, false,
         FrequencyLimit::NotComputable, 2},
        {"SPR between the ends of the range", Program({{"SPT", 1, 1e308}, {"SPR", 1, -1e308}}), false, false,
         FrequencyLimit::NotComputable, 1},
        {"energy beyond the range", Program({{"SPT", 1e300, 1e300}}), true, false, FrequencyLimit::Value, 1},
        {"powers at the ends of the range", Program({{"SPT", 1, 1e308}, {"SPT", 1, -1e308}}), true, true,
         FrequencyLimit::Value, 2},
        {"a pulse too short for a reciprocal", Program({{"SPT", 1e-320, 10}}), true, true,
         FrequencyLimit::NotComputable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreviewDrawing d = LayoutPreview(c.wave, 600, 300);
        EXPECT_TRUE(Finite(d.numbers));
        EXPECT_EQ(d.numbers.pulseWidthComputable, c.width);
        EXPECT_EQ(d.numbers.energyComputable, c.energy);
        EXPECT_EQ(d.numbers.frequencyLimit, c.limit);
        EXPECT_EQ(d.curve.size(), c.segments);
        for (const PreviewLine& l : d.curve)
            EXPECT_TRUE(std::isfinite(l.from.x) && std::isfinite(l.from.y) && std::isfinite(l.to.x) &&
                        std::isfinite(l.to.y));
        // A limit that cannot be computed refuses every frequency, even 0 Hz.
        if (c.limit == FrequencyLimit::NotComputable) {
            EXPECT_FALSE(FrequencyAllowed(d.numbers, 0));
        }
    }
    // A number that cannot be computed shows as "—"; otherwise it has the given number of
    // decimals.
    EXPECT_EQ(PreviewNumberText(0, false, 2), "—");
    EXPECT_EQ(PreviewNumberText(5, true, 2), "5.00");
}

TEST(Preview, FrequencyAllowedByTheLimit)
{
    // The example list without STOP still lasts 80 ms, and the limit is inclusive: 12.5 Hz passes,
    // 12.6 Hz does not.
    PreviewNumbers example = ComputePreviewNumbers(Program({{"SPT", 10, 100}, {"WAIT", 20, 100}, {"SPR", 2, 0}}));
    EXPECT_TRUE(FrequencyAllowed(example, 12.5));
    EXPECT_FALSE(FrequencyAllowed(example, 12.6));
    // A list that takes no time limits nothing.
    EXPECT_TRUE(FrequencyAllowed(ComputePreviewNumbers(Program({{"STOP", 0, 0}})), 1e9));
}

// The damaged file that once let any QCW frequency through the save and put
// "nan" into the revision logs.
TEST(Preview, DamagedFileIsNeitherDrawnNorSavedWithNaN)
{
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "WaveData");
    std::string rows;
    // Five rows for wave file 0: SPT, OUT, SPR at 1e-307 W/ms, OUT, SPR at -1e-307 W/ms.
    const char* commands[] = {"SPT", "OUT", "SPR", "OUT", "SPR"};
    const char* ones[] = {"1", "0", "1e-307", "0", "-1e-307"};
    const char* twos[] = {"100", "0", "0", "0", "100"};
    for (int i = 0; i < 5; ++i) {
        std::string n = std::to_string(i);
        rows += "<iNumber" + n + "Group>" + n + "</iNumber" + n + "Group><strMode" + n + "Group>NULL</strMode" + n +
                "Group><strCommand" + n + "Group>" + commands[i] + "</strCommand" + n + "Group><dParameterOne" + n +
                "Group>" + ones[i] + "</dParameterOne" + n + "Group><strCommand1" + n + "Group>high level</strCommand1" +
                n + "Group><dParameterTwo" + n + "Group>" + twos[i] + "</dParameterTwo" + n + "Group>";
    }
    const std::string file = "<Datas><iCommandCountsGroup>5</iCommandCountsGroup>" + rows +
                             "<iPulseorLevelGroup>2</iPulseorLevelGroup><iCWorQCWGroup>1</iCWorQCWGroup>"
                             "<dForeQunecyGroup>1000000.000000</dForeQunecyGroup></Datas>";
    testsupport::WriteAll(WaveFilePath(dir.path(), 0), file);
    // The settings file sets a maximum power of 200 W.
    testsupport::WriteAll(SettingsFilePath(dir.path()),
                          "<Datas><iNewWaveNumber>0</iNewWaveNumber><dMaxPower>200</dMaxPower></Datas>");

    ProgramData data;
    LoadProgramData(dir.path(), data);
    // The file's text is kept so the test can show later that the refused save left it untouched.
    const std::string loaded = testsupport::ReadAll(WaveFilePath(dir.path(), 0));
    const WaveProgram& wave = data.waves.programs[0];
    ASSERT_EQ(wave.RowCount(), 5);
    // The tiny negative rate survives loading as it was written.
    ASSERT_EQ(wave.rows[4].dParameterOne, -1e-307);

    // Both SPR rows are left out of the curve; nothing is a NaN.
    PreviewDrawing d = LayoutPreview(wave, 600, 300);
    EXPECT_EQ(d.curve.size(), 3u);
    EXPECT_TRUE(Finite(d.numbers));
    EXPECT_FALSE(d.numbers.pulseWidthComputable);
    EXPECT_FALSE(d.numbers.energyComputable);

    // No QCW frequency can be shown to be safe, not even a low one.
    LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF## keys only\n");
    EditGate gate;
    testsupport::RecordingMessages messages;
    CLog modificationLog;
    SaveContext context{data, gate, messages, modificationLog};
    context.languageType = 1;
    WindowFields fields = FieldsFromWave(data, 0);
    // A frequency of only 1 Hz must still be refused.
    fields.dForeQunecy = 1;
    EXPECT_EQ(SaveCurrentWaveform(context, fields), SaveOutcome::Refused);
    ASSERT_EQ(messages.shown.size(), 1u);
    // The message begins with its key, followed by the pulse width shown as "—s".
    EXPECT_EQ(messages.shown[0].rfind("DLG_TEXT_COM_21  The pulse width is：—s", 0), 0u) << messages.shown[0];
    // After the refusal the file on disk and the stored energy are both unchanged.
    EXPECT_EQ(testsupport::ReadAll(WaveFilePath(dir.path(), 0)), loaded);
    EXPECT_EQ(data.waves.programs[0].dEnergy, 0);

    // A record of such a waveform shows the two numbers as not computable.
    std::vector<std::string> record = RevisionRecord({2026, 4, 3, 9, 5, 7, 42}, data.waves, 0, 100, d.numbers);
    EXPECT_EQ(record[5], "能量=—");
    EXPECT_EQ(record[6], "脉宽=—");
    // Clears the program folder so later tests do not see this temporary directory.
    SetProgramFolder({});
}

TEST(Preview, LettersStayInsideTheBoxAndClearOfTheTickLabels)
{
    // The same list is laid out in narrow, medium and wide boxes, all 120 px tall.
    for (int width : {200, 600, 1200}) {
        PreviewDrawing d = LayoutPreview(Program({{"SPT", 10, 100}, {"STOP", 0, 0}}), width, 120);
        const PreviewLine& timeAxis = d.axes[0];
        // The time axis reaches close to the right edge, "T" left of its end.
        EXPECT_LT(timeAxis.to.x, width - 1);
        EXPECT_GE(timeAxis.to.x, width - 20);
        EXPECT_EQ(d.labels[0].text, "T");
        EXPECT_LE(d.labels[0].topLeft.x + 10, timeAxis.to.x);
        EXPECT_GE(d.labels[0].topLeft.y, 0);
        // "P" right of the power axis and its 12 px ticks, the power labels left of it.
        EXPECT_EQ(d.labels[1].text, "P");
        EXPECT_GT(d.labels[1].topLeft.x, d.origin.x + 12);
        for (size_t i = 8; i < 14; ++i)
            EXPECT_LE(d.labels[i].topLeft.x + 30, d.origin.x) << d.labels[i].text;
    }
}

// Long waveforms and large powers: every label that is drawn lies inside the
// box, clear of its neighbours on the time axis and left of the power axis.
TEST(Preview, TickLabelsOfLongWaveformsStayApartAndInsideTheBox)
{
    PreviewTextMetrics metrics;
    // Fixed metrics of 6.5 px per character and 13 px per line let the test compute each label's
    // extent.
    metrics.width = [](std::string_view text) { return 6.5 * static_cast<double>(text.size()); };
    metrics.height = 13;
    struct Case {
        double time;
        double power;
        int width;
        int height;
    };
    // Very long times, times beyond the int range, large powers and small boxes all press the
    // labels toward the edges and toward each other.
    const Case cases[] = {
        {20000000, 100, 430, 200}, {1320, 13200, 430, 200}, {2147483647.0 * 3, 99999, 430, 200},
        {80, 100, 430, 200},        {1e9, 500, 200, 80},    {100000, 2000, 1200, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.time) + " ms " + std::to_string(c.power) + " W in " + std::to_string(c.width));
        PreviewDrawing d = LayoutPreview(Program({{"SPT", c.time, c.power}, {"STOP", 0, 0}}), c.width, c.height, metrics);
        // The starting values let the first time label and the first power label pass their
        // checks.
        double lastRight = -1;
        int timeLabels = 0;
        double lastPowerY = 1e9;
        // Starts at 2 to skip the "T" and "P" axis letters.
        for (size_t i = 2; i < d.labels.size(); ++i) {
            const PreviewText& l = d.labels[i];
            const double w = metrics.width(l.text);
            EXPECT_GE(l.topLeft.x, 0) << l.text;
            EXPECT_LE(l.topLeft.x + w, c.width) << l.text;
            EXPECT_GE(l.topLeft.y, 0) << l.text;
            EXPECT_LE(l.topLeft.y + metrics.height, c.height) << l.text;
            // Time labels are told apart by their unit suffix; all the others are power labels.
            if (l.text.ends_with("ms") || l.text.ends_with("us")) {
                EXPECT_GT(l.topLeft.x, lastRight) << l.text; // apart, in order
                lastRight = l.topLeft.x + w;
                ++timeLabels;
            } else {
                EXPECT_LT(l.topLeft.x + w, d.origin.x) << l.text;
                // Power labels come bottom to top, each bottom at or above the top of the one
                // before.
                EXPECT_LE(l.topLeft.y + metrics.height, lastPowerY) << l.text; // no two on one another
                lastPowerY = l.topLeft.y;
            }
        }
        // The origin and at least one more tick keep their numbers.
        EXPECT_GE(timeLabels, 2);
    }
    // A short waveform keeps all six labels where they always stood.
    PreviewDrawing d = LayoutPreview(Program({{"SPT", 80, 100}, {"STOP", 0, 0}}), 430, 200, metrics);
    EXPECT_EQ(TickLabels(d, 2), (std::vector<std::string>{"0ms", "16ms", "32ms", "48ms", "64ms", "80ms"}));
    // The second time label starts 10 px left of the first division, 71 px right of the origin at
    // 40.
    EXPECT_EQ(d.labels[3].topLeft.x, 40 + 71 - 10);
}

TEST(Preview, AxisWithoutSpanShowsOnlyItsZero)
{
    PreviewDrawing d = LayoutPreview(Program({{"SPT", 10, 0}, {"STOP", 0, 0}}), 600, 300);
    std::vector<std::string> texts;
    for (const PreviewText& l : d.labels)
        texts.push_back(l.text);
    // With no power span only "0w" is drawn on the power axis, while the time axis keeps its 2 ms
    // steps up to 10 ms.
    EXPECT_EQ(texts, (std::vector<std::string>{"T", "P", "0ms", "2ms", "4ms", "6ms", "8ms", "10ms", "0w"}));
    // The ticks stay: an empty scale still shows where the divisions are.
    EXPECT_EQ(d.axes.size(), 14u);

    d = LayoutPreview(Program({{"STOP", 0, 0}}), 600, 300);
    texts.clear();
    for (const PreviewText& l : d.labels)
        texts.push_back(l.text);
    // With no span on either axis each shows only its zero, and the zero duration is labelled in
    // microseconds.
    EXPECT_EQ(texts, (std::vector<std::string>{"T", "P", "0us", "0w"}));
}

} // namespace
