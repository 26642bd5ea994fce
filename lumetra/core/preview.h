// One pass over a command list: the power-over-time curve as it is drawn into
// the preview box, and the pulse width, frequency limit and energy of one run.
#pragma once

#include "wavemodel.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

// How the frequency limit bounds the QCW frequency.
enum class FrequencyLimit {
    Value,         // frequencyLimitHz = 1000 / pulse width
    None,          // the list takes no time: every frequency is allowed
    NotComputable, // the pulse width or its reciprocal is no number: none is allowed
};

// Every number is finite. A pulse width or energy that the list's values
// push beyond the range of a double is marked as not computable and left 0.
struct PreviewNumbers {
    double pulseWidthMs = 0;
    double frequencyLimitHz = 0;
    double energyJ = 0;
    bool pulseWidthComputable = true;
    bool energyComputable = true;
    FrequencyLimit frequencyLimit = FrequencyLimit::None;
};

// Time the list takes; SPR segments with a rate of 0 take none (they cannot
// be drawn and the save refuses them), nor do segments whose time is no number.
PreviewNumbers ComputePreviewNumbers(const WaveProgram& wave);

// Whether a QCW frequency (Hz) may be saved with these numbers.
bool FrequencyAllowed(const PreviewNumbers& numbers, double frequencyHz);

// A preview number with `decimals` decimals, or "—" when it is not computable.
std::string PreviewNumberText(double value, bool computable, int decimals);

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
    // 40 px right of the left edge (further where the power labels need the
    // room), 20 px above the bottom.
    PreviewPoint origin;
    std::vector<PreviewLine> axes;      // time axis, power axis, then the ticks
    // "T", "P", then the tick labels that fit; an axis whose step is 0 labels
    // only its 0.
    std::vector<PreviewText> labels;
    // Red, 2 px; empty when a span is 0. A segment whose time is no number is
    // left out.
    std::vector<PreviewLine> curve;
    bool microseconds = false;
    int timeStep = 0;
    int powerStep = 0;
    int timeDivision = 0;
    int powerDivision = 0;
    PreviewNumbers numbers;
};

// How large the painter draws a label, so that the layout keeps the tick
// labels apart and inside the box: the axis labels of a long waveform
// ("20000000ms") are thinned to every second (third …) tick instead of
// running into each other, and a label at an edge moves inside it.
struct PreviewTextMetrics {
    std::function<double(std::string_view)> width; // px; empty: 7 px a character
    double height = 14;                            // px of a line
};

PreviewDrawing LayoutPreview(const WaveProgram& wave, int width, int height,
                             const PreviewTextMetrics& metrics = {});

// ⌈n / 5⌉ the way the axis steps are formed.
int AxisStep(int n);

} // namespace lumetra
