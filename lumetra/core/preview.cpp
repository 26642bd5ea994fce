#include "preview.h"

#include "numtext.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumetra {

namespace {

// One segment of the curve: the time it takes and the power it ends at.
// Commands that take no time return t1 == t0 and leave the power.
struct Segment {
    bool takesTime = false;
    double t1 = 0;
    double p1 = 0;
};

Segment Step(const WaveCommand& row, double t, double p, double& held)
{
    Segment s{false, t, p};
    switch (ParseCommand(row.strCommand)) {
    case Command::Spt:
        s = {true, t + row.dParameterOne, row.dParameterTwo};
        held = s.p1;
        break;
    case Command::Spr:
        // A rate of 0 would take forever; such a row is skipped.
        if (row.dParameterOne != 0) {
            s = {true, t + std::fabs(row.dParameterTwo - p) / row.dParameterOne, row.dParameterTwo};
            held = s.p1;
        }
        break;
    case Command::Wait:
        s = {true, t + row.dParameterOne, held};
        break;
    default:
        break;
    }
    return s;
}

// The span of the time axis: SPR rows count from the row above's power.
double TimeSpan(const WaveProgram& wave)
{
    double span = 0;
    for (int r = 0; r < wave.RowCount(); ++r) {
        const WaveCommand& row = wave.rows[static_cast<size_t>(r)];
        switch (ParseCommand(row.strCommand)) {
        case Command::Spt:
        case Command::Wait:
            span += row.dParameterOne;
            break;
        case Command::Spr:
            if (row.dParameterOne != 0)
                span += std::fabs(row.dParameterTwo - PreviousPower(wave, r)) / row.dParameterOne;
            break;
        default:
            break;
        }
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
    double t = 0, p = 0, held = 0, energy = 0, width = 0;
    for (int r = 0; r < wave.RowCount(); ++r) {
        Segment s = Step(wave.rows[static_cast<size_t>(r)], t, p, held);
        if (s.takesTime) {
            width += s.t1 - t;
            energy += (s.t1 - t) * (p + s.p1) / 2;
        }
        t = s.t1;
        p = s.p1;
    }
    numbers.pulseWidthMs = width;
    numbers.energyJ = energy / 1000;
    numbers.frequencyLimitHz = width != 0 ? 1000 / width : std::numeric_limits<double>::infinity();
    return numbers;
}

PreviewDrawing LayoutPreview(const WaveProgram& wave, int width, int height)
{
    PreviewDrawing d;
    d.width = width;
    d.height = height;
    d.numbers = ComputePreviewNumbers(wave);
    const double ox = 40;
    const double oy = height - 20;
    d.origin = {ox, oy};
    auto at = [&](double x, double y) { return PreviewPoint{ox + x, oy - y}; };

    d.axes.push_back({at(0, 0), at(width - 30 - ox, 0)});
    d.axes.push_back({at(0, 0), PreviewPoint{ox, 0}});
    d.labels.push_back({at(width - 40 - ox, 30), "T"});
    d.labels.push_back({PreviewPoint{ox - 20, 0}, "P"});

    double span = TimeSpan(wave);
    if (span < 1) {
        d.microseconds = true;
        span *= 1000;
    }
    d.timeStep = AxisStep(TruncatedSpan(span));
    d.timeDivision = width / 6;
    const char* unit = d.microseconds ? "us" : "ms";
    for (int k = 0; k < 6; ++k) {
        double x = k * d.timeDivision;
        d.axes.push_back({at(x, 0), at(x, 12)});
        d.labels.push_back({at(x - 10, -5), FormatInt(static_cast<long long>(k) * d.timeStep) + unit});
    }

    double powerSpan = 0;
    for (int r = 0; r < wave.RowCount(); ++r)
        powerSpan = std::max(powerSpan, wave.rows[static_cast<size_t>(r)].dParameterTwo);
    d.powerStep = AxisStep(TruncatedSpan(powerSpan));
    d.powerDivision = height / 6;
    for (int k = 0; k < 6; ++k) {
        double y = k * d.powerDivision;
        d.axes.push_back({at(0, y), at(12, y)});
        d.labels.push_back({at(-35, y + 10), FormatInt(static_cast<long long>(k) * d.powerStep) + "w"});
    }

    // With a zero step there is no scale to draw the curve on.
    if (d.timeStep == 0 || d.powerStep == 0)
        return d;
    const double timeScale = d.microseconds ? 1000.0 : 1.0;
    // Values far beyond the axes are pinned well outside the box so no
    // painter ever sees coordinates it cannot handle.
    auto pin = [](double v) { return std::clamp(v, -1e6, 1e6); };
    auto point = [&](double t, double p) {
        return at(pin(d.timeDivision * t * timeScale / d.timeStep), pin(d.powerDivision * p / d.powerStep));
    };
    double t = 0, p = 0, held = 0;
    for (int r = 0; r < wave.RowCount(); ++r) {
        Segment s = Step(wave.rows[static_cast<size_t>(r)], t, p, held);
        d.curve.push_back({point(t, p), point(s.t1, s.p1)});
        t = s.t1;
        p = s.p1;
    }
    return d;
}

} // namespace lumetra
