#include "preview.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace lumetra;

namespace {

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

std::vector<std::string> TickLabels(const PreviewDrawing& d, size_t first)
{
    std::vector<std::string> labels;
    for (size_t i = first; i < first + 6; ++i)
        labels.push_back(d.labels[i].text);
    return labels;
}

TEST(Preview, ExampleListNumbersAndAxes)
{
    WaveProgram w = Program({{"SPT", 10, 100}, {"WAIT", 20, 100}, {"SPR", 2, 0}, {"STOP", 0, 0}});
    PreviewDrawing d = LayoutPreview(w, 600, 300);
    EXPECT_DOUBLE_EQ(d.numbers.pulseWidthMs, 80);
    EXPECT_DOUBLE_EQ(d.numbers.energyJ, 5);
    EXPECT_DOUBLE_EQ(d.numbers.frequencyLimitHz, 12.5);
    EXPECT_FALSE(d.microseconds);
    EXPECT_EQ(TickLabels(d, 2), (std::vector<std::string>{"0ms", "16ms", "32ms", "48ms", "64ms", "80ms"}));
    EXPECT_EQ(TickLabels(d, 8), (std::vector<std::string>{"0w", "20w", "40w", "60w", "80w", "100w"}));
    EXPECT_EQ(d.labels[0].text, "T");
    EXPECT_EQ(d.labels[1].text, "P");
    // Origin 40 px right, 20 px up; 100 w reaches five power divisions.
    EXPECT_EQ(d.origin.x, 40);
    EXPECT_EQ(d.origin.y, 280);
    ASSERT_EQ(d.curve.size(), 4u);
    EXPECT_DOUBLE_EQ(d.curve[0].to.x, 40 + 100.0 * 10 / 16);
    EXPECT_DOUBLE_EQ(d.curve[0].to.y, 280 - 50.0 * 100 / 20);
    EXPECT_DOUBLE_EQ(d.curve[2].to.x, 40 + 100.0 * 80 / 16);
    EXPECT_DOUBLE_EQ(d.curve[2].to.y, 280);
}

TEST(Preview, MicrosecondAxisBelowOneMillisecond)
{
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
    EXPECT_TRUE(std::isinf(ComputePreviewNumbers(Program({{"STOP", 0, 0}})).frequencyLimitHz));
    // A box too small for divisions still lays out.
    PreviewDrawing tiny = LayoutPreview(Program({{"SPT", 10, 100}}), 3, 2);
    EXPECT_EQ(tiny.timeDivision, 0);
}

} // namespace
