/*
 * Handles the wobble head's program editor in three parts. It reads and writes a program's "Mode"n
 * keys and focal length through the settings file. It checks a program against scale, amplitude
 * and frequency ranges and against what the download frame can encode. It filters the editor's
 * text fields with passes repeated until the text stops changing. Finally it runs the head
 * exchanges over CardLink and keeps WobbleHeadControl in step with the head's answers.
 */
#include "wobbleprogram.h"

#include "inifile.h"

#include "cardlink.h"
#include "languagetext.h"
#include "numtext.h"
#include "readwriteoperate.h"

namespace lumetra {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Bytes of the UTF-8 character that starts at `at`.
std::size_t CharLength(std::string_view text, std::size_t at)
{
    // A lead byte of 0xC0 or above counts its following continuation bytes (10xxxxxx). For
    // example, a two-byte character gives 2, and an ASCII byte gives 1.
    std::size_t n = 1;
    if (static_cast<unsigned char>(text[at]) >= 0xC0)
        while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80)
            ++n;
    return n;
}

// Removes only the first character that `keep` rejects, whole even when it is multi-byte; text
// with nothing rejected comes back unchanged.
std::string RemoveFirst(std::string_view text, bool (*keep)(char))
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!keep(text[i])) {
            std::string out(text.substr(0, i));
            out += text.substr(i + CharLength(text, i));
            return out;
        }
    return std::string(text);
}

// Runs one pass until it changes nothing. Every pass that changes the text
// makes it shorter, so this ends.
std::string UntilClean(std::string_view text, std::string (*pass)(std::string_view))
{
    // Each pass removes at most one character or cuts the text, so the loop runs at most about
    // length + 1 times.
    std::string current(text);
    for (;;) {
        std::string next = pass(current);
        if (next == current)
            return current;
        current = std::move(next);
    }
}

std::string Text(const char* key)
{
    return LanguageTable::Instance().Text(key);
}

} // namespace

// For example, program 2 gives "Mode2".
std::string WobbleSection(int program)
{
    return "Mode" + std::to_string(program);
}

WobbleProgramValues ReadWobbleProgram(const CReadWriteOperate& ini, int program)
{
    const std::string section = WobbleSection(program);
    WobbleProgramValues v;
    ini.ReadValue(section, "Type", v.Type);
    ini.ReadValue(section, "DIA", v.DIA);
    ini.ReadValue(section, "FREQ", v.FREQ);
    ini.ReadValue(section, "XFator", v.XFator);
    ini.ReadValue(section, "YFator", v.YFator);
    return v;
}

bool WriteWobbleProgram(const CReadWriteOperate& ini, int program, const WobbleProgramValues& v)
{
    const std::string section = WobbleSection(program);
    // One program's keys in one replace: never a program nobody entered.
    IniChanges change;
    // DIA is the only key written as a double; the rest are ints.
    change.SetInt(section, "Type", v.Type);
    change.SetDouble(section, "DIA", v.DIA);
    change.SetInt(section, "FREQ", v.FREQ);
    change.SetInt(section, "XFator", v.XFator);
    change.SetInt(section, "YFator", v.YFator);
    // WriteValues returns 0 when it cannot write.
    return ini.WriteValues(change) != 0;
}

int ReadFocalLength(const CReadWriteOperate& ini)
{
    int focal = 0;
    ini.ReadValue("FOCUS", "F", focal);
    return focal;
}

// For example, 2 mm gives 400 - 1 × 50 = 350 Hz; the line meets 300 exactly at 3 mm, so the limit
// has no jump.
double WobbleFrequencyLimit(double amplitude)
{
    if (amplitude <= 1)
        return 400;
    if (amplitude >= 3)
        return 300;
    return 400 - (amplitude - 1) * 50;
}

std::string WobbleAmplitudeMaxText(int focalLength, double maximum)
{
    return FillText(ShownText(kWobbleAmplitudeMaxText), {FormatInt(focalLength), FormatFixed(maximum, 6)});
}

std::string WobbleFrequencyMaxText(double limit)
{
    // The limit is truncated, so 362.5 Hz (amplitude 1.75 mm) shows as 362.
    return FillText(ShownText(kWobbleFrequencyMaxText), {FormatInt(static_cast<long long>(limit))});
}

std::string CheckWobbleProgram(const WobbleProgramValues& v, int focalLength)
{
    // Both scales are checked before any amplitude, so a bad scale is reported even when the
    // amplitude is also out of range.
    if (v.XFator < 10 || v.XFator > 200 || v.YFator < 10 || v.YFator > 200)
        return ShownText(kWobbleScaleRangeText);
    // F = 165 gives 2 × 1.65 = 3.3 mm.
    const double maximum = 2 * (focalLength / 100.0);
    // The products land a rounding step beside the limits they meet exactly
    // (110 % of 3.0 mm against 3.3 mm at F=165): a program on a limit passes.
    constexpr double kSlack = 1e-9;
    for (int scale : {v.XFator, v.YFator}) {
        // The scale is a percentage of DIA: XFator 110 with DIA 3.0 gives 3.3 mm.
        const double amplitude = scale / 100.0 * v.DIA;
        if (amplitude < 0.2 - kSlack)
            return ShownText(kWobbleAmplitudeMinText);
        if (amplitude > maximum + kSlack)
            return WobbleAmplitudeMaxText(focalLength, maximum);
    }
    // The frequency limit comes from DIA itself, not from the scaled X or Y amplitudes.
    const double limit = WobbleFrequencyLimit(v.DIA);
    if (v.FREQ > limit)
        return WobbleFrequencyMaxText(limit);
    if (v.FREQ < 1)
        return ShownText(kWobbleFrequencyMinText);
    return {};
}

std::string CheckWobbleEncoding(const WobbleProgramValues& v)
{
    if (v.Type < 0 || v.Type > 4)
        return Text("DLG_TEXT_COM_56");
    std::string frame;
    // The frame is built for program 0 only to test that it can be encoded, and then discarded.
    if (WobbleDownloadFrame(0, v, frame) != kFrameOk)
        return FillText(Text("DLG_TEXT_COM_55"), {FormatFixed(v.DIA, 1)});
    return {};
}

std::string FilterAmplitudeOnce(std::string_view text)
{
    bool seenPoint = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Example passes: "1.234" is cut at its first "." to "1.2"; "1.." loses its second "." to
        // give "1."; "a1.5" keeps its point and loses "a".
        if (text[i] != '.')
            continue;
        if (seenPoint) {
            std::string out(text.substr(0, i));
            out += text.substr(i + 1);
            return out;
        }
        seenPoint = true;
        if (text.size() - i - 1 >= 2)
            return std::string(text.substr(0, i + 2));
    }
    return RemoveFirst(text, [](char c) { return IsDigit(c) || c == '.'; });
}

std::string FilterAmplitudeText(std::string_view text)
{
    // "x1.25" becomes "x1.2" after the first pass and "1.2" after the second; the third pass
    // changes nothing.
    return UntilClean(text, FilterAmplitudeOnce);
}

std::string FilterFrequencyOnce(std::string_view text)
{
    return RemoveFirst(text, IsDigit);
}

std::string FilterFrequencyText(std::string_view text)
{
    return UntilClean(text, FilterFrequencyOnce);
}

int QueryWobbleHeadStatus(CardLink& link, WobbleHeadControl& control)
{
    std::string answer;
    const int r = link.Exchange(WobbleStatusFrame(), kWobbleStatusAnswerLength, answer);
    if (r == kExchangeNotOpen)
        return kWobbleNoPort;
    WobbleStatus status;
    // On any failure `control` is left untouched; only a decoded answer sets both fields.
    if (r != kExchangeOk || DecodeWobbleStatusAnswer(answer, status) != kFrameOk)
        return kWobbleNoAnswer;
    control.controlMode = status.external ? 1 : 0;
    control.running = status.running ? 1 : 0;
    return kWobbleOk;
}

int SaveAndDownloadWobbleProgram(CardLink& link, MessageSink& messages, const CReadWriteOperate& ini, int program,
                                 const WobbleProgramValues& values, int focalLength)
{
    std::string store;
    // The store frame is built before any check, message or write.
    if (WobbleStoreFrame(program, store) != kFrameOk)
        return kWobbleRefused;
    // The range checks come first, then encodability, then the real frame for this program; the
    // first refusal is the one shown.
    std::string refusal = CheckWobbleProgram(values, focalLength);
    if (refusal.empty())
        refusal = CheckWobbleEncoding(values);
    std::string frame;
    if (refusal.empty() && WobbleDownloadFrame(program, values, frame) != kFrameOk)
        refusal = Text("DLG_TEXT_COM_56");
    if (!refusal.empty()) {
        messages.Show(refusal);
        return kWobbleRefused;
    }
    // The settings first: a download that fails still leaves the program
    // the operator entered in "system.ini".
    if (!WriteWobbleProgram(ini, program, values)) {
        // Nothing has been sent to the head yet.
        messages.Show(FillText(Text("DLG_TEXT_COM_49"), {CReadWriteOperate::SettingsFile().string()}));
        return kWobbleNotWritten;
    }
    std::string answer;
    int r = link.Exchange(frame, kWobbleDownloadAnswerLength, answer);
    if (r == kExchangeNotOpen)
        return kWobbleNoPort;
    if (r != kExchangeOk || DecodeWobbleDownloadAnswer(answer) != kFrameOk) {
        messages.Show(ShownText(kWobbleDownloadFailedText));
        return kWobbleNoAnswer;
    }
    // The store command is only sent after the head confirmed the download.
    r = link.Exchange(store, kWobbleAckLength, answer);
    if (r == kExchangeNotOpen)
        return kWobbleNoPort;
    if (r != kExchangeOk || DecodeWobbleAck(answer) != kFrameOk) {
        messages.Show(ShownText(kWobbleStoreFailedText));
        return kWobbleNoAnswer;
    }
    messages.Show(ShownText(kWobbleSavedText));
    return kWobbleOk;
}

int SetWobbleControlMode(CardLink& link, MessageSink& messages, WobbleHeadControl& control, int mode, int selection)
{
    // The mode is set before the exchange, so it stays at the new value even when the head does
    // not answer; only the run state waits for the answer.
    control.controlMode = mode;
    std::string answer;
    const int r = link.Exchange(WobbleModeFrame(mode == 1, selection), kWobbleAckLength, answer);
    if (r == kExchangeNotOpen)
        return kWobbleNoPort;
    if (r != kExchangeOk || DecodeWobbleAck(answer) != kFrameOk) {
        messages.Show(ShownText(kWobbleCommandNotSentText));
        return kWobbleNoAnswer;
    }
    control.running = mode == 1 ? 1 : 0;
    return kWobbleOk;
}

int ToggleWobbleRun(CardLink& link, MessageSink& messages, WobbleHeadControl& control)
{
    // Nothing is sent in external mode.
    if (control.controlMode == 1) {
        messages.Show(ShownText(kWobbleSwitchToInternalText));
        return kWobbleExternalMode;
    }
    std::string answer;
    // The frame asks to start when the run state is 0, and to stop otherwise.
    const int r = link.Exchange(WobbleRunFrame(control.running == 0), kWobbleAckLength, answer);
    if (r == kExchangeOk && DecodeWobbleAck(answer) == kFrameOk) {
        control.running = control.running == 0 ? 1 : 0;
        return kWobbleOk;
    }
    // When the port is not open, only the second message is shown; other failures show both.
    if (r != kExchangeNotOpen)
        messages.Show(ShownText(kWobbleCommandNotSentText));
    messages.Show(ShownText(kWobbleCommandFailedText));
    return r == kExchangeNotOpen ? kWobbleNoPort : kWobbleNoAnswer;
}

} // namespace lumetra
