/*
 * Renders one waveform program of the loaded folder into a PNG file and prints its pulse width,
 * frequency limit and energy. RunPreview goes through StartCommand for the folder and options,
 * then reads --wave, --png and an optional --size. It starts a Qt GUI application, offscreen
 * unless a platform is already set, so that font metrics exist for layout. LayoutPreview then
 * computes a drawing that PaintPreview paints onto a white image. Here status 2 means a bad
 * option, 1 an image that could not be saved and 0 success.
 */
#include "commands.h"
#include "options.h"

#include "numtext.h"
#include "preview.h"
#include "previewpainter.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <iostream>

namespace lumetracli {

namespace {

// "WxH" within sensible bounds for a picture.
bool ParseSize(const std::string& text, int& width, int& height)
{
    // Only the first 'x' splits the text, so "800x400x2" leaves "400x2" as the height, which the
    // digit check then rejects.
    size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    std::string w = text.substr(0, x), h = text.substr(x + 1);
    auto digits = [](const std::string& s) {
        // Five digits at most keep std::stoi far from overflow; the bounds below then narrow the
        // value, so "99999x80" parses but fails the 8000 limit.
        return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(w) || !digits(h))
        return false;
    width = std::stoi(w);
    height = std::stoi(h);
    // width and height are written even when the bounds fail; the caller then stops with status 2
    // and does not use them.
    return width >= 100 && height >= 80 && width <= 8000 && height <= 8000;
}

} // namespace

int RunPreview(const std::vector<std::string>& args)
{
    Options opts;
    std::filesystem::path folder;
    lumetra::ProgramData data;
    int status = 0;
    int wave = 0;
    // On any stop, including --help, StartCommand has already set status, which is returned
    // unchanged.
    if (!StartCommand("preview", args, {"wave", "png", "size"}, opts, folder, data, status))
        return status;
    if (!WaveOption("preview", opts, wave))
        return 2;
    auto png = opts.Get("png");
    if (!png || png->empty()) {
        std::cerr << "lumetra-cli preview: --png FILE is required\n";
        return 2;
    }
    // Defaults when --size is absent; a size that is given but malformed stops the command.
    int width = 800, height = 400;
    if (auto size = opts.Get("size"); size && !ParseSize(*size, width, height)) {
        std::cerr << "lumetra-cli preview: --size must be WIDTHxHEIGHT, from 100x80 to 8000x8000\n";
        return 2;
    }

    // Text needs Qt's font machinery, which needs an application; no window opens.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QGuiApplication keeps references to argc and argv, so both are locals that live as long as
    // app.
    int argc = 1;
    char name[] = "lumetra-cli";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);

    // WaveOption has already limited wave to 0 … 31 before it indexes the programs.
    const lumetra::WaveProgram& program = data.waves.programs[static_cast<size_t>(wave)];
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    lumetra::PreviewDrawing drawing;
    {
        QPainter painter(&image);
        drawing = lumetra::LayoutPreview(program, width, height, lumetra::PreviewMetrics(painter.font()));
        lumetra::PaintPreview(painter, drawing);
    }
    if (!image.save(QString::fromStdString(*png), "PNG")) {
        std::cerr << "lumetra-cli preview: cannot write " << *png << "\n";
        return 1;
    }
    const lumetra::PreviewNumbers& n = drawing.numbers;
    // A value that cannot be computed is printed as "not computable"; otherwise it gets three
    // decimals and its unit.
    auto shown = [](double value, bool computable, const char* unit) {
        return computable ? lumetra::FormatFixed(value, 3) + " " + unit : std::string("not computable");
    };
    // Three cases: no limit prints "none", a limit with a value prints it in Hz, and any other
    // kind of limit prints "not computable".
    std::string limit = n.frequencyLimit == lumetra::FrequencyLimit::None
                            ? "none"
                            : shown(n.frequencyLimitHz, n.frequencyLimit == lumetra::FrequencyLimit::Value, "Hz");
    std::cout << "Waveform " << wave << ": pulse width " << shown(n.pulseWidthMs, n.pulseWidthComputable, "ms")
              << ", frequency limit " << limit << ", energy " << shown(n.energyJ, n.energyComputable, "J") << "\n";
    return 0;
}

} // namespace lumetracli
