// The power monitor's readers of outside input: the laser's answers as its
// socket delivers them, the poll's view of them, and the "DRAW" keys of a
// "system.ini" anybody may have edited.
#include "fuzzsupport.h"
#include "targets.h"

#include "inifile.h"
#include "laserpoll.h"
#include "powermonitor.h"
#include "programfolder.h"
#include "readwriteoperate.h"

#include <cmath>
#include <fstream>

namespace fuzz {

namespace {

namespace fs = std::filesystem;

bool SameAnswer(const lumetra::LaserAnswer& a, const lumetra::LaserAnswer& b)
{
    return a.kind == b.kind && (a.value == b.value || (std::isnan(a.value) && std::isnan(b.value)));
}

// What the stream must give for a whole byte run: one answer per CR, a line
// longer than a read being no answer.
std::vector<lumetra::LaserAnswer> ModelAnswers(std::string_view bytes)
{
    std::vector<lumetra::LaserAnswer> answers;
    std::size_t start = 0;
    for (std::size_t cr = bytes.find('\r'); cr != std::string_view::npos; cr = bytes.find('\r', start)) {
        const std::string_view line = bytes.substr(start, cr + 1 - start);
        answers.push_back(line.size() > lumetra::kLaserReceiveSize ? lumetra::LaserAnswer{}
                                                                    : lumetra::ReadLaserAnswer(line));
        start = cr + 1;
    }
    return answers;
}

void Answers(Input& in)
{
    // The stream, fed in pieces of the fuzzer's sizes, gives what the whole
    // run gives, whatever the cuts.
    std::vector<std::size_t> cuts;
    for (int n = in.Below(8); n > 0; --n)
        cuts.push_back(in.Byte() * 8u + in.Below(8));
    const std::string bytes(in.Rest());
    lumetra::LaserAnswerStream stream;
    lumetra::LaserPoll poll;
    std::vector<lumetra::LaserAnswer> got;
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t size = i < cuts.size() ? std::max<std::size_t>(cuts[i], 1) : bytes.size();
        const std::string_view piece = std::string_view(bytes).substr(at, size);
        at += piece.size();
        for (const lumetra::LaserAnswer& a : stream.Add(piece)) {
            got.push_back(a);
            poll.Answered(a);
        }
        FUZZ_CHECK(stream.Pending() <= lumetra::kLaserReceiveSize);
        // The one-read reader never looks past its bytes and agrees on each
        // line it sees whole.
        for (const lumetra::LaserAnswer& a : lumetra::ReadLaserAnswers(piece))
            FUZZ_CHECK(a.kind != lumetra::LaserAnswerKind::None || a.value == 0);
    }
    const std::vector<lumetra::LaserAnswer> model = ModelAnswers(bytes);
    FUZZ_CHECK(got.size() == model.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        FUZZ_CHECK(SameAnswer(got[i], model[i]));

    // A value is a non-negative number of at most nine characters.
    for (const lumetra::LaserAnswer& a : got) {
        FUZZ_CHECK(std::isfinite(a.value) && a.value >= 0 && a.value < 1e9);
        if (a.kind == lumetra::LaserAnswerKind::None)
            FUZZ_CHECK(a.value == 0);
    }
    // What the poll hands out as readings is what a valid answer said.
    const lumetra::LaserReadings r = poll.TakeReadings();
    double lastOutput = -1, lastPeak = -1;
    for (const lumetra::LaserAnswer& a : got) {
        if (a.kind == lumetra::LaserAnswerKind::OutputPower)
            lastOutput = a.value;
        if (a.kind == lumetra::LaserAnswerKind::PeakPower)
            lastPeak = a.value;
    }
    FUZZ_CHECK(r.output.has_value() == (lastOutput >= 0) && (!r.output || *r.output == lastOutput));
    FUZZ_CHECK(r.peak.has_value() == (lastPeak >= 0) && (!r.peak || *r.peak == lastPeak));
}

// Questions, answers and time in the fuzzer's order: the poll never asks
// more often than its back-off while the laser is silent, says each change
// once, and counts within its limit.
void Poll(Input& in)
{
    lumetra::LaserPoll poll;
    lumetra::LaserPoll::Clock::time_point now{};
    lumetra::LaserPoll::Clock::time_point lastAsk{};
    bool asked = false;
    bool answering = true;
    while (!in.Empty()) {
        const int step = in.Below(4);
        if (step == 0) {
            now += std::chrono::milliseconds(in.Byte() * 8);
        } else if (step == 1) {
            if (!poll.ShouldAsk(now))
                continue;
            if (!poll.Answering() && asked)
                FUZZ_CHECK(now - lastAsk >= poll.Limits().backOff);
            const lumetra::LaserChange change = poll.Asked(now);
            asked = true;
            lastAsk = now;
            FUZZ_CHECK(change != lumetra::LaserChange::AnsweringAgain);
            if (change == lumetra::LaserChange::StoppedAnswering) {
                FUZZ_CHECK(answering);
                answering = false;
            }
        } else {
            const lumetra::LaserAnswer a{static_cast<lumetra::LaserAnswerKind>(in.Below(3)), in.Byte() * 1.0};
            const lumetra::LaserChange change = poll.Answered(a);
            FUZZ_CHECK(change != lumetra::LaserChange::StoppedAnswering);
            if (change == lumetra::LaserChange::AnsweringAgain) {
                FUZZ_CHECK(!answering && a.kind != lumetra::LaserAnswerKind::None);
                answering = true;
            }
        }
        FUZZ_CHECK(poll.Answering() == answering);
        FUZZ_CHECK(poll.Unanswered() >= 0 && poll.Unanswered() <= poll.Limits().unansweredBeforeSilent);
    }
}

// The "DRAW" section of a "system.ini" as found, read as the window reads
// it, drawn, and saved back.
void Draw(Input& in)
{
    static const fs::path folder = ScratchFolder() / "draw";
    fs::create_directories(folder);
    const std::string_view ini = in.Rest();
    std::ofstream(folder / "system.ini", std::ios::binary | std::ios::trunc)
        .write(ini.data(), static_cast<std::streamsize>(ini.size()));
    lumetra::SetProgramFolder(folder);
    lumetra::CReadWriteOperate settings;
    lumetra::DrawSettings draw = lumetra::ReadDrawSettings(settings);

    int address[4] = {-1, -1, -1, -1};
    if (lumetra::ParseIPv4(draw.strIP, address)) {
        for (int b : address)
            FUZZ_CHECK(b >= 0 && b <= 255);
        // The address as it is written back names the same laser.
        int again[4] = {-1, -1, -1, -1};
        FUZZ_CHECK(lumetra::ParseIPv4(lumetra::FormatIPv4(address), again));
        for (int i = 0; i < 4; ++i)
            FUZZ_CHECK(again[i] == address[i]);
    }
    const int port = lumetra::LaserPortNumber(draw.strEPort);
    FUZZ_CHECK(port >= 0 && port <= 65535);

    // Any limits draw: steps of 0 draw no sample, nothing overflows.
    for (const auto& [w, h] : {std::pair{720, 330}, std::pair{0, 0}, std::pair{7, 100000}}) {
        const lumetra::PlotFrame frame = lumetra::MakePlotFrame(w, h, draw.iXMax, draw.iYMax);
        FUZZ_CHECK(frame.texts.size() == 14 && frame.ticks.size() == 12 && frame.axes.size() == 2);
        lumetra::PlotLine line{};
        const bool drawn = lumetra::SampleLine(frame, {3, 1e300, -1e300, true}, line);
        FUZZ_CHECK(drawn == (frame.xStep != 0 && frame.yStep != 0));
        FUZZ_CHECK(!lumetra::SampleLine(frame, {3, 1, 2, false}, line));
    }

    // Saved and read back: the four keys as given, in one replace.
    const int bytes[4] = {address[0] < 0 ? 10 : address[0], 0, 0, 7};
    lumetra::DrawSettings saved = draw;
    const std::string xText = std::to_string(draw.iXMax), yText = std::to_string(draw.iYMax);
    if (lumetra::SaveDrawSettings(settings, bytes, "10001", xText, yText, saved)) {
        const lumetra::DrawSettings back = lumetra::ReadDrawSettings(settings);
        FUZZ_CHECK(back.strIP == lumetra::FormatIPv4(bytes) && back.strEPort == "10001");
        FUZZ_CHECK(back.iXMax == draw.iXMax && back.iYMax == draw.iYMax);
    }
    lumetra::SetProgramFolder({});
}

} // namespace

// A mode byte: 0 the laser's byte stream, 1 the poll's questions and
// answers, 2 the "DRAW" keys; then that part's bytes.
int PowerMonitor(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    switch (in.Below(3)) {
    case 0:
        Answers(in);
        break;
    case 1:
        Poll(in);
        break;
    default:
        Draw(in);
        break;
    }
    return 0;
}

} // namespace fuzz
