// One pass over a command list: the power-over-time curve as it is drawn into
// the preview box, and the pulse width, frequency limit and energy of one run.
#pragma once

#include "wavemodel.h"

#include <string>
#include <vector>

namespace lumetra {

struct PreviewNumbers {
    double pulseWidthMs = 0;
    // 1000 / pulse width; infinite when the list takes no time (no limit).
    double frequencyLimitHz = 0;
    double energyJ = 0;
};

// Time the list takes; SPR segments with a rate of 0 take none (they cannot
// be drawn and the save refuses them).
PreviewNumbers ComputePreviewNumbers(const WaveProgram& wave);

struct PreviewPoint {
    double x = 0;
    double y = 0;
};

struct PreviewLine {
    PreviewPoint from;
    PreviewPoint to;
};

struct PreviewText {
    PreviewPoint topLeft;
    std::string text;
};

// Everything the box shows, in the box's own pixel coordinates (y downwards).
struct PreviewDrawing {
    int width = 0;
    int height = 0;
    PreviewPoint origin;                // 40 px right of the left edge, 20 px above the bottom
    std::vector<PreviewLine> axes;      // time axis, power axis, then the ticks
    std::vector<PreviewText> labels;    // "T", "P", then the tick labels
    std::vector<PreviewLine> curve;     // red, 2 px; empty when a span is 0
    bool microseconds = false;
    int timeStep = 0;
    int powerStep = 0;
    int timeDivision = 0;
    int powerDivision = 0;
    PreviewNumbers numbers;
};

PreviewDrawing LayoutPreview(const WaveProgram& wave, int width, int height);

// ⌈n / 5⌉ the way the axis steps are formed.
int AxisStep(int n);

} // namespace lumetra
