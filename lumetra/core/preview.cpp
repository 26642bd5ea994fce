#include "preview.h"

#include "numtext.h"

#include <algorithm>
#include <cmath>

namespace lumetra {

namespace {

// One row's step along the curve: the time it takes and the power it ends
// at. Commands that take no time leave both. A step whose time is no number
// (a rate near 0 or times near the double's range) cannot be drawn.
struct Segment {
    bool takesTime = false;
    bool drawable = true;
    double t1 = 0;
    double p1 = 0;
};

Segment Step(const WaveCommand& row, double t, double p, double& held)
{
    Segment s{false, true, t, p};
    double duration = 0;
    switch (ParseCommand(row.strCommand)) {
    case Command::Spt:
        duration = row.dParameterOne;
        s.p1 = row.dParameterTwo;
        held = s.p1;
        break;
    case Command::Spr:
        // A rate of 0 would take forever; such a row is skipped.
        if (row.dParameterOne == 0)
            return s;
        duration = std::fabs(row.dParameterTwo - p) / row.dParameterOne;
        s.p1 = row.dParameterTwo;
        held = s.p1;
        break;
    case Command::Wait:
        duration = row.dParameterOne;
        s.p1 = held;
        break;
    default:
        return s;
    }
    s.takesTime = true;
    s.t1 = t + duration;
    // The power is still reached, so the rows after it start from there.
    if (!std::isfinite(duration) || !std::isfinite(s.t1)) {
        s.drawable = false;
        s.t1 = t;
    }
    return s;
}

// The span of the time axis: SPR rows count from the row above's power.
// A time that is no number counts nothing, as its segment is not drawn.
double TimeSpan(const WaveProgram& wave)
{
    double span = 0;
    for (int r = 0; r < wave.RowCount(); ++r) {
        const WaveCommand& row = wave.rows[static_cast<size_t>(r)];
        double duration = 0;
        switch (ParseCommand(row.strCommand)) {
        case Command::Spt:
        case Command::Wait:
            duration = row.dParameterOne;
            break;
        case Command::Spr:
            if (row.dParameterOne != 0)
                duration = std::fabs(row.dParameterTwo - PreviousPower(wave, r)) / row.dParameterOne;
            break;
        default:
            break;
        }
        if (std::isfinite(duration) && std::isfinite(span + duration))
            span += duration;
    }
    return span;
}

// The integer part of a span, kept inside int so huge inputs cannot overflow.
int TruncatedSpan(double span)
{
    if (!(span > 0))
        return 0;
    return static_cast<int>(std::min(span, 1e9));
}

} // namespace

int AxisStep(int n)
{
    if (n % 5 == 0)
        return n / 5;
    return (n - n % 5 + 5) / 5;
}

PreviewNumbers ComputePreviewNumbers(const WaveProgram& wave)
{
    PreviewNumbers numbers;
    double t = 0, p = 0, held = 0, energy = 0;
    for (int r = 0; r < wave.RowCount(); ++r) {
        Segment s = Step(wave.rows[static_cast<size_t>(r)], t, p, held);
        if (!s.drawable) {
            numbers.pulseWidthComputable = false;
            numbers.energyComputable = false;
        } else if (s.takesTime) {
            // Halves first, so two powers near the double's range still add up.
            energy += (s.t1 - t) * (p * 0.5 + s.p1 * 0.5);
        }
        t = s.t1;
        p = s.p1;
    }
    if (!std::isfinite(energy))
        numbers.energyComputable = false;
    if (numbers.pulseWidthComputable)
        numbers.pulseWidthMs = t;
    if (numbers.energyComputable)
        numbers.energyJ = energy / 1000;
    if (!numbers.pulseWidthComputable) {
        numbers.frequencyLimit = FrequencyLimit::NotComputable;
    } else if (t != 0) {
        const double limit = 1000 / t;
        // A pulse width of a few hundred zeptoseconds has no finite reciprocal.
        numbers.frequencyLimit = std::isfinite(limit) ? FrequencyLimit::Value : FrequencyLimit::NotComputable;
        if (numbers.frequencyLimit == FrequencyLimit::Value)
            numbers.frequencyLimitHz = limit;
    }
    return numbers;
}

bool FrequencyAllowed(const PreviewNumbers& numbers, double frequencyHz)
{
    switch (numbers.frequencyLimit) {
    case FrequencyLimit::Value:
        return frequencyHz <= numbers.frequencyLimitHz;
    case FrequencyLimit::None:
        return true;
    case FrequencyLimit::NotComputable:
        break;
    }
    return false;
}

std::string PreviewNumberText(double value, bool computable, int decimals)
{
    return computable ? FormatFixed(value, decimals) : "—";
}

namespace {

// Tick labels along one axis, every `stride`th of them, placed by `place`
// (which keeps each inside the box) and dropped where one would touch the
// one before it.
constexpr double kLabelGap = 6;

int LabelStride(double division, double needed)
{
    int stride = 1;
    while (stride < 5 && stride * division < needed)
        ++stride;
    return stride;
}

} // namespace

PreviewDrawing LayoutPreview(const WaveProgram& wave, int width, int height, const PreviewTextMetrics& metrics)
{
    auto textWidth = [&](const std::string& text) {
        return metrics.width ? metrics.width(text) : 7.0 * static_cast<double>(text.size());
    };
    PreviewDrawing d;
    d.width = width;
    d.height = height;
    d.numbers = ComputePreviewNumbers(wave);

    double powerSpan = 0;
    for (int r = 0; r < wave.RowCount(); ++r)
        powerSpan = std::max(powerSpan, wave.rows[static_cast<size_t>(r)].dParameterTwo);
    d.powerStep = AxisStep(TruncatedSpan(powerSpan));
    const int powerLabels = d.powerStep == 0 ? 1 : 6;
    std::vector<std::string> powerTexts;
    double widestPower = 0;
    for (int k = 0; k < powerLabels; ++k) {
        powerTexts.push_back(FormatInt(static_cast<long long>(k) * d.powerStep) + "w");
        widestPower = std::max(widestPower, textWidth(powerTexts.back()));
    }

    // 40 px left of the power axis, more where its labels need it ("20000w"),
    // as long as the time axis keeps its five divisions.
    const double ox = std::max(40.0, std::min(std::ceil(widestPower) + 5, width / 6 - 10.0));
    const double oy = height - 20;
    d.origin = {ox, oy};
    auto at = [&](double x, double y) { return PreviewPoint{ox + x, oy - y}; };

    // The time axis ends 10 px short of the right edge with "T" just left of
    // its end, and "P" stands right of the power axis beyond its ticks, so
    // both letters stay inside the box and clear of the tick labels.
    d.axes.push_back({at(0, 0), PreviewPoint{width - 10.0, oy}});
    d.axes.push_back({at(0, 0), PreviewPoint{ox, 0}});
    d.labels.push_back({PreviewPoint{width - 20.0, oy - 30}, "T"});
    d.labels.push_back({PreviewPoint{ox + 16, 0}, "P"});

    double span = TimeSpan(wave);
    if (span < 1) {
        d.microseconds = true;
        span *= 1000;
    }
    d.timeStep = AxisStep(TruncatedSpan(span));
    d.timeDivision = width / 6;
    const char* unit = d.microseconds ? "us" : "ms";
    // With a step of 0 every label would read 0; only the origin's is shown.
    const int timeLabels = d.timeStep == 0 ? 1 : 6;
    std::vector<std::string> timeTexts;
    double widest = 0;
    for (int k = 0; k < timeLabels; ++k) {
        timeTexts.push_back(FormatInt(static_cast<long long>(k) * d.timeStep) + unit);
        widest = std::max(widest, textWidth(timeTexts.back()));
    }
    const int timeStride = LabelStride(d.timeDivision, widest + kLabelGap);
    double lastRight = -1e300;
    for (int k = 0; k < 6; ++k) {
        double x = k * d.timeDivision;
        d.axes.push_back({at(x, 0), at(x, 12)});
        if (k >= timeLabels || k % timeStride != 0)
            continue;
        const std::string& text = timeTexts[static_cast<size_t>(k)];
        const double w = textWidth(text);
        PreviewPoint p = at(x - 10, -5);
        p.x = std::max(1.0, std::min(p.x, width - 1.0 - w));
        if (p.x < lastRight + kLabelGap)
            continue;
        d.labels.push_back({p, text});
        lastRight = p.x + w;
    }

    d.powerDivision = height / 6;
    const int powerStride = LabelStride(d.powerDivision, metrics.height + 2);
    for (int k = 0; k < 6; ++k) {
        double y = k * d.powerDivision;
        d.axes.push_back({at(0, y), at(12, y)});
        if (k >= powerLabels || k % powerStride != 0)
            continue;
        // Left of the axis; a wide one ends just before it, never left of the box.
        const std::string& text = powerTexts[static_cast<size_t>(k)];
        PreviewPoint p = at(-35, y + 10);
        p.x = std::max(1.0, std::min(p.x, ox - 3 - textWidth(text)));
        p.y = std::max(1.0, p.y);
        d.labels.push_back({p, text});
    }

    // With a zero step there is no scale to draw the curve on.
    if (d.timeStep == 0 || d.powerStep == 0)
        return d;
    const double timeScale = d.microseconds ? 1000.0 : 1.0;
    // Times and powers are finite here; values far beyond the axes are
    // pinned well outside the box so no painter sees coordinates it cannot
    // handle.
    auto pin = [](double v) { return std::clamp(v, -1e6, 1e6); };
    auto point = [&](double t, double p) {
        return at(pin(d.timeDivision * t * timeScale / d.timeStep), pin(d.powerDivision * p / d.powerStep));
    };
    double t = 0, p = 0, held = 0;
    for (int r = 0; r < wave.RowCount(); ++r) {
        Segment s = Step(wave.rows[static_cast<size_t>(r)], t, p, held);
        if (s.drawable)
            d.curve.push_back({point(t, p), point(s.t1, s.p1)});
        t = s.t1;
        p = s.p1;
    }
    return d;
}

} // namespace lumetra
