// The wobble head's four programs as the program editor handles them: their
// sections "Mode0" … "Mode3" of "system.ini", the checks a program passes
// before it is stored and sent, the filters of the editor's fields, and the
// editor's exchanges with the head (status, download and store, control mode,
// internal run).
#pragma once

#include "cardframes.h"
#include "languagetext.h"
#include "messages.h"

#include <string>
#include <string_view>

namespace lumetra {

class CardLink;
class CReadWriteOperate;

inline constexpr int kWobbleProgramCount = 4;

// The head's own texts, built in and translated by the language files.
inline constexpr BuiltInText kWobbleScaleRangeText = {"DLG_TEXT_COM_123", "比例区间为10 - 200%"};
inline constexpr BuiltInText kWobbleAmplitudeMinText = {"DLG_TEXT_COM_124", "幅度最小值为0.2！"};
inline constexpr BuiltInText kWobbleAmplitudeMaxText = {"DLG_TEXT_COM_125", "F=%1的准直幅度最大值为%2"};
inline constexpr BuiltInText kWobbleFrequencyMaxText = {"DLG_TEXT_COM_126", "当前幅度下的频率最大值为%1"};
inline constexpr BuiltInText kWobbleFrequencyMinText = {"DLG_TEXT_COM_127", "频率最小为1！"};
inline constexpr BuiltInText kWobbleDownloadFailedText = {"DLG_TEXT_COM_128", "下载失败，请重试！"};
inline constexpr BuiltInText kWobbleStoreFailedText = {"DLG_TEXT_COM_129", "保存失败，请重试！"};
inline constexpr BuiltInText kWobbleSavedText = {"DLG_TEXT_COM_130", "下载和保存成功！"};
inline constexpr BuiltInText kWobbleCommandNotSentText = {"DLG_TEXT_COM_131", "命令发送失败！"};
inline constexpr BuiltInText kWobbleCommandFailedText = {"DLG_TEXT_COM_132", "命令失败！"};
inline constexpr BuiltInText kWobbleSwitchToInternalText = {"DLG_TEXT_COM_133", "请先切换到内控模式！"};
inline constexpr BuiltInText kWobbleWholeNumbersOnlyText = {"DLG_TEXT_COM_134", "只能输入整数！"};

// "Mode" + the program number.
std::string WobbleSection(int program);

// "Type", "DIA", "FREQ", "XFator", "YFator" of "Mode"n; a missing key reads 0.
WobbleProgramValues ReadWobbleProgram(const CReadWriteOperate& ini, int program);
// The same keys in that order. Stops at the first key that could not be
// written: false.
bool WriteWobbleProgram(const CReadWriteOperate& ini, int program, const WobbleProgramValues& values);
// "FOCUS"/"F" in mm; 0 when absent.
int ReadFocalLength(const CReadWriteOperate& ini);

// The highest frequency (Hz) the head runs at amplitude `amplitude` (mm):
// 400 up to 1 mm, 300 from 3 mm, a straight line between.
double WobbleFrequencyLimit(double amplitude);

// The head's checks in their order: the scales, the X amplitude, the Y
// amplitude (each against 0.2 mm and twice the focal factor, focal length /
// 100), the frequency against its limit and against 1 Hz. The message of
// the first that fails, or "" when the program passes.
std::string CheckWobbleProgram(const WobbleProgramValues& values, int focalLength);

// What the "H2" frame cannot carry although the checks passed: an amplitude
// above 25.5 mm (possible with a long focal length or small scales) gives
// DLG_TEXT_COM_55 naming it, a figure type outside 0 … 4 DLG_TEXT_COM_56.
// "" when the frame can be built.
std::string CheckWobbleEncoding(const WobbleProgramValues& values);

// The printf forms of the two filled-in texts ("%0f" is "%f": six decimals).
std::string WobbleAmplitudeMaxText(int focalLength, double maximum);
std::string WobbleFrequencyMaxText(double limit);

// ---- field filters --------------------------------------------------------
// Each corrects the text as the editor does on every change; the editor runs
// it again on its own correction, so these give the text once it is clean.
// Texts are UTF-8; a character outside ASCII is removed whole.

// One pass of the amplitude filter: at a second "." the text loses that ".";
// at the first "." with two or more characters after it the text is cut to
// the "." and one character; then the first character that is neither a
// digit nor "." is removed.
std::string FilterAmplitudeOnce(std::string_view text);
std::string FilterAmplitudeText(std::string_view text);
// The first character that is not a digit is removed.
std::string FilterFrequencyOnce(std::string_view text);
std::string FilterFrequencyText(std::string_view text);
// As the frequency; the scales' edits tell the operator
// (kWobbleWholeNumbersOnlyText) when something was removed.
inline std::string FilterScaleText(std::string_view text)
{
    return FilterFrequencyText(text);
}

// ---- exchanges with the head ----------------------------------------------

// The head's control as the editor knows it.
struct WobbleHeadControl {
    int controlMode = 0; // 0 internal, 1 external
    int running = 0;     // internal run going
};

enum WobbleResult {
    kWobbleOk = 0,
    kWobbleRefused = 1,       // a check failed; its message was shown
    kWobbleNotWritten = 2,    // "system.ini" could not be written; named to the operator
    kWobbleNoPort = 3,        // the transport told the operator
    kWobbleNoAnswer = 4,      // the head did not answer; the message was shown
    kWobbleExternalMode = 5,  // start/stop refused in external control
};

// "H02": on a complete answer that echoes "02" the control mode and the run
// state come from it; otherwise `control` stays as it is.
int QueryWobbleHeadStatus(CardLink& link, WobbleHeadControl& control);

// Button "保存并下发": the checks, "Mode"n written, "H2" with 16 bytes back,
// "H05" with 4 bytes back, each step's message.
int SaveAndDownloadWobbleProgram(CardLink& link, MessageSink& messages, const CReadWriteOperate& ini, int program,
                                 const WobbleProgramValues& values, int focalLength);

// Button "设定": "H09" with the mode (0 internal, 1 external) and the program
// digit (selection AND 7) + 1. After the head's answer the run state is 1
// in external mode, 0 in internal.
int SetWobbleControlMode(CardLink& link, MessageSink& messages, WobbleHeadControl& control, int mode,
                         int selection);

// Button "启动"/"停止": refused in external mode; else "H08" start or stop,
// and the run state flips once the head answered.
int ToggleWobbleRun(CardLink& link, MessageSink& messages, WobbleHeadControl& control);

} // namespace lumetra
