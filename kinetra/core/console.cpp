/*
 * Runs the console of the motor and IO board. Each user action copies the view's controls into
 * values, sends one or more framed commands through Exchange, decodes the fixed-length reply into
 * values and writes the controls back. Every command goes out through Exchange, which also feeds
 * the traffic log. While Tick runs, Exchange counts answered and missed replies, so a poll stops
 * asking after two misses in a row. EndTick turns a run of unanswered polls into the Silent board
 * state, and BoardAnswered clears that state at the next full reply. Saving and loading parameter
 * files both go through ReadBoardParameters, which names the commands left unanswered.
 */
#include "console.h"

#include "boardprotocol.h"
#include "programfolder.h"
#include "savefile.h"
#include "sharedfolder.h"
#include "typednumber.h"

#include <fstream>
#include <iterator>

namespace kinetra {

namespace {

// Step sizes, largest first, picked by values.iStepChoice modulo 3.
constexpr int kJogSteps[3] = {10000, 1000, 100};

std::string ChannelName(int channel)
{
    return "通道" + std::to_string(channel) + "位置";
}

// A check switch in a reply: "1" is on (radio 0, "是"), "0" off (radio 1);
// any other character leaves the radio as it was.
void ReadCheckFlag(char digit, int& radio)
{
    if (digit == '1')
        radio = 0;
    else if (digit == '0')
        radio = 1;
}

// Unlike HexDigit, this refuses lower-case letters and every other byte. A field is decoded only
// when all count bytes are real upper-case hex digits.
bool IsHexDigits(const unsigned char* p, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'A' && p[i] <= 'F')))
            return false;
    return true;
}

std::string Quoted(const std::filesystem::path& file)
{
    return "“" + file.string() + "”";
}

} // namespace

CKinetraConsole::CKinetraConsole(ConsoleView& view, MessageSink& messages, CSerialPort& port)
    : view_(view), messages_(messages), port_(port)
{
}

// Returns kSkipped without sending once the running poll has given up, and kSendFailed when the
// frame cannot be sent. Otherwise it returns the receive result, where 0 means a full reply.
// Reading the controls before logging keeps what was typed in values before WriteControls puts
// values back on screen. With refreshAfterTx, the TX line is shown before the blocking receive.
int CKinetraConsole::Exchange(const std::string& command, std::size_t replyLength, Log log,
                              const Interpret& interpret, bool refreshAfterTx)
{
    if (tick_.running && tick_.givenUp)
        return kSkipped;
    const std::string frame = BuildFrame(command);
    if (port_.Send(frame.data(), frame.size()) != 0)
        return kSendFailed;
    if (log != Silent) {
        view_.ReadControls();
        values.log.AppendTx(frame);
        if (refreshAfterTx) {
            view_.WriteControls();
            view_.ScrollLog();
        }
    }
    Reply reply;
    std::size_t got = 0;
    // got counts the bytes that arrived even when the receive fails. A poll uses it to tell a
    // garbled board from a silent one.
    const int result = port_.Receive(replyLength, reply.bytes.data(), &got);
    if (result == 0) {
        // On success the reply is taken as exactly replyLength bytes, and interpret reads fixed
        // offsets inside them.
        reply.size = replyLength;
        if (interpret)
            interpret(reply);
        if (log != Silent)
            values.log.AppendRx(reply.bytes.data(), reply.size);
        BoardAnswered();
    } else if (log == LoggedNg) {
        values.log.Append("RX:NG\n\n");
    }
    if (tick_.running) {
        // Tick resets tick_ at the start of each poll, so these counters only see the exchanges of
        // the current poll.
        tick_.bytes = tick_.bytes || got > 0;
        if (result == 0) {
            tick_.answered = true;
            tick_.missedInRow = 0;
        } else if (++tick_.missedInRow >= 2) {
            tick_.givenUp = true;
        }
    }
    view_.WriteControls();
    view_.ScrollLog();
    return result;
}

void CKinetraConsole::SetBoardState(BoardState state, const std::string& text)
{
    values.boardState = state;
    values.strBoardState = text;
}

// Any full reply resets the count of silent polls. Only a board marked Silent moves to
// AnsweringAgain and gets a note in the log.
void CKinetraConsole::BoardAnswered()
{
    silentTicks_ = 0;
    if (values.boardState == BoardState::Silent) {
        SetBoardState(BoardState::AnsweringAgain, text::kBoardBack);
        values.log.AppendNote(text::kBoardBack);
    }
}

// ---- port ----

void CKinetraConsole::TogglePort()
{
    view_.ReadControls();
    // The combo index starts at 0 while port numbers start at 1, so index 0 is COM1.
    const int number = values.iPortIndex + 1;
    if (number < 1 || number > kMaxPort) {
        messages_.Show(text::kChoosePort);
        return;
    }
    if (open_[number]) {
        // Closing waits for ReadyToLetGo, which first tries to take the board out of IO test mode.
        if (ReadyToLetGo(text::kClosePort))
            ClosePort(number);
        return;
    }
    // The transport holds one device: while one port is open another is not
    // opened, so no flag claims a device that was let go.
    for (int other = 1; other <= kMaxPort; ++other) {
        if (open_[other]) {
            messages_.Show("COM" + std::to_string(other) + " 已打开。请先关闭 COM" + std::to_string(other) +
                           "，再打开 COM" + std::to_string(number) + "。");
            return;
        }
    }
    // The result picks the message. 0 means opened; 1, 2 and 4 each have their own text, and any
    // other value gets the timeouts text. For 4, the message names the device path, its group and
    // the current user.
    switch (port_.Open(number, kBaudRate, kDataBits, CSerialPort::OneStopBit, CSerialPort::OddParity)) {
    case 0:
        open_[number] = true;
        values.strPortButton = text::kClosePort;
        SetBoardState(BoardState::Answering, "");
        silentTicks_ = 0;
        view_.WriteControls();
        // The poll timer runs only while a port is open, and ClosePort stops it.
        view_.StartTimer();
        return;
    case 1:
        messages_.Show(text::kCannotOpen);
        break;
    case 2:
        messages_.Show(text::kBadSettings);
        break;
    case 4: {
        const std::string device = port_.PortMap().DevicePath(number);
        messages_.Show(DeniedPortText(device, CSerialPort::DeviceGroup(device), lw::CurrentUserName()));
        break;
    }
    default:
        messages_.Show(text::kBadTimeouts);
        break;
    }
    view_.WriteControls();
}

void CKinetraConsole::ClosePort(int number)
{
    open_[number] = false;
    port_.Close(number);
    // The button follows the port selected now, which need not be the one just closed.
    values.strPortButton = PortOpen(values.iPortIndex + 1) ? text::kClosePort : text::kOpenPort;
    view_.StopTimer();
    SetBoardState(BoardState::Closed, "");
    // Both the position mark and the temperature marks are cleared, so after closing no value is
    // shown as current.
    values.bPositionRead = false;
    values.bTemperatureRead = {};
    view_.WriteControls();
}

void CKinetraConsole::PortSelected(int index)
{
    // What was typed and not sent yet stays in the controls.
    view_.ReadControls();
    values.iPortIndex = index;
    values.strPortButton = PortOpen(index + 1) ? text::kClosePort : text::kOpenPort;
    view_.WriteControls();
}

// ---- parameter area ----

void CKinetraConsole::SetHex4(const std::string& command, const std::string& typed, const std::string& field)
{
    long long value = 0;
    const int read = ReadTypedInteger(typed, 0, kHex4Max, value);
    std::string digits;
    // ReadTypedInteger already bounds the value to 0…65535, and Hex4 checks the same range again.
    // For example, a typed "300" becomes "012C", so STAB sends "STAB012C".
    if (read != kTypedOk || Hex4(value, digits) != 0) {
        messages_.Show(IntegerRefusal(field, typed, read));
        return;
    }
    // Set commands wait for a 9-byte reply, and nothing in it is read.
    Exchange(command + digits, 9, Logged, nullptr);
}

void CKinetraConsole::QueryHex4(const std::string& command, std::string& target)
{
    // The reply has 13 bytes: "OK" at offset 6 and four hex digits at 8. Without "OK" the target
    // keeps its text.
    Exchange(command, 13, Logged, [&target](const Reply& r) {
        if (OkAt(r.bytes.data(), r.size, 6))
            target = std::to_string(HexField(r.bytes.data() + 8, 4));
    });
}

void CKinetraConsole::SetLaserCheck()
{
    view_.ReadControls();
    // Radio 0 means on, so it sends DECT0001.
    Exchange(values.iLaserCheck == 0 ? "DECT0001" : "DECT0000", 9, Logged, nullptr);
}

void CKinetraConsole::QueryLaserCheck()
{
    Exchange("DECT?", 13, Logged, [this](const Reply& r) {
        // The flag digit stands at byte 11 of the 13-byte reply.
        ReadCheckFlag(static_cast<char>(r.bytes[11]), values.iLaserCheck);
    });
}

void CKinetraConsole::SetLaserDelay()
{
    view_.ReadControls();
    SetHex4("TDET", values.strLaserDelay, "检测激光器状态延时");
}

void CKinetraConsole::QueryLaserDelay() { QueryHex4("TDET?", values.strLaserDelay); }

void CKinetraConsole::SetPathCheck()
{
    view_.ReadControls();
    Exchange(values.iPathCheck == 0 ? "TE1" : "TE0", 7, Logged, nullptr);
}

void CKinetraConsole::QueryPathCheck()
{
    Exchange("TE?", 8, Logged, [this](const Reply& r) {
        // The flag digit stands at byte 6 of the 8-byte reply.
        ReadCheckFlag(static_cast<char>(r.bytes[6]), values.iPathCheck);
    });
}

void CKinetraConsole::SetAlarmLimit()
{
    view_.ReadControls();
    double degrees = 0.0;
    const int read = ReadTypedDecimal(values.strAlarmLimit, 0.0, kAlarmLimitMax, degrees);
    long long field = 0;
    std::string digits;
    // When the typed value was read but AlarmLimitField or Hex4 refused it, the refusal is
    // reported as out of range. For example, 70.5 degrees gives field 1128, which becomes "0468"
    // and is sent as TA0468.
    if (read != kTypedOk || AlarmLimitField(degrees, field) != 0 || Hex4(field, digits) != 0) {
        messages_.Show(AlarmLimitRefusal(values.strAlarmLimit, read == kTypedOk ? kTypedOutOfRange : read));
        return;
    }
    Exchange("TA" + digits, 7, Logged, nullptr);
}

void CKinetraConsole::QueryAlarmLimit()
{
    Exchange("TA?", 11, Logged, [this](const Reply& r) {
        // The reply has 11 bytes: "OK" at 4 and the digits at 6. For example, 0468 gives 1128 ×
        // 0.0625 = 70.5, shown as "70.5".
        if (OkAt(r.bytes.data(), r.size, 4))
            values.strAlarmLimit = OneDecimal(SignedTemperature(HexField(r.bytes.data() + 6, 4)));
    });
}

void CKinetraConsole::SetStabTime()
{
    view_.ReadControls();
    SetHex4("STAB", values.strStabTime, "电机稳定时间");
}

void CKinetraConsole::QueryStabTime() { QueryHex4("STAB?", values.strStabTime); }

void CKinetraConsole::SetMotorStep()
{
    view_.ReadControls();
    SetHex4("STEP", values.strMotorStep, "电机步距");
}

void CKinetraConsole::QueryMotorStep() { QueryHex4("STEP?", values.strMotorStep); }

void CKinetraConsole::SetMoveInterval()
{
    view_.ReadControls();
    SetHex4("DLAY", values.strMoveInterval, "移动指令间隔");
}

void CKinetraConsole::QueryMoveInterval() { QueryHex4("DLAY?", values.strMoveInterval); }

void CKinetraConsole::QueryLastAnswer()
{
    // Reads seven digits from byte 6 of a 14-byte reply, with no "OK" check. LoggedNg records a
    // failed receive.
    Exchange("TIME?", 14, LoggedNg,
             [this](const Reply& r) { values.iLastAnswerTime = HexField(r.bytes.data() + 6, 7); });
}

void CKinetraConsole::QueryVersion()
{
    Exchange("VER?", 9, Logged, [this](const Reply& r) {
        // Takes the two bytes at offset 6 as they are.
        values.strHardwareVersion.assign(reinterpret_cast<const char*>(r.bytes.data()) + 6, 2);
    });
}

void CKinetraConsole::QuerySerialErrors()
{
    Exchange("SERR?", 13, Logged, [this](const Reply& r) {
        if (OkAt(r.bytes.data(), r.size, 6))
            values.iSerialErrors = HexField(r.bytes.data() + 8, 4);
    });
}

void CKinetraConsole::QuerySpiErrors()
{
    Exchange("IERR?", 13, Logged, [this](const Reply& r) {
        if (OkAt(r.bytes.data(), r.size, 6))
            values.iSpiErrors = HexField(r.bytes.data() + 8, 4);
    });
}

// ---- motor ----

int CKinetraConsole::ReadPosition()
{
    view_.ReadControls();
    bool taken = false;
    // Silent keeps polling reads out of the log. taken stays false when no reply arrives or "OK"
    // is missing at offset 6.
    Exchange("CURR?", 13, Silent, [&](const Reply& r) {
        if (OkAt(r.bytes.data(), r.size, 6)) {
            values.iCurrentPosition = HexField(r.bytes.data() + 8, 4);
            taken = true;
        }
    });
    // The controls are rewritten only when the read mark changes.
    if (values.bPositionRead != taken) {
        values.bPositionRead = taken;
        view_.WriteControls();
    }
    // Returns 0 only when a position was taken from the reply.
    return taken ? 0 : 1;
}

int CKinetraConsole::ReadChannelText(int channel, long long& value)
{
    // channel is 1…4 here, because both callers check it first.
    const std::string& typed = values.strChannelPosition[static_cast<std::size_t>(channel - 1)];
    const int read = ReadTypedInteger(typed, 0, kHex4Max, value);
    if (read != kTypedOk) {
        messages_.Show(IntegerRefusal(ChannelName(channel), typed, read));
        return 1;
    }
    return 0;
}

int CKinetraConsole::StoreChannelValue(int channel, long long value)
{
    std::string digits;
    if (channel < 1 || channel > 4 || Hex4(value, digits) != 0)
        return 1;
    // The board counts channels 0…3. For example, channel 3 with value 4660 sends "GATE21234".
    // Only a negative Exchange result is reported as failure.
    const int result = Exchange("GATE" + std::to_string(channel - 1) + digits, 10, Logged, nullptr);
    return result < 0 ? 1 : 0;
}

int CKinetraConsole::StoreChannel(int channel)
{
    view_.ReadControls();
    if (channel < 1 || channel > 4)
        return 1;
    long long value = 0;
    if (ReadChannelText(channel, value) != 0)
        return 1;
    return StoreChannelValue(channel, value);
}

int CKinetraConsole::MoveToChannel(int channel)
{
    if (channel < 1 || channel > 4)
        return 1;
    // Passing true shows the TX line before the motor's reply is awaited. Returns 0 only on a full
    // reply.
    return Exchange("MOVE" + std::to_string(channel - 1), 10, Logged, nullptr, true) == 0 ? 0 : 1;
}

void CKinetraConsole::Refresh() { ReadPosition(); }

void CKinetraConsole::StoreButton(int channel)
{
    if (channel < 1 || channel > 4)
        return;
    // The value is checked before the question, and the question shows it.
    view_.ReadControls();
    long long value = 0;
    if (ReadChannelText(channel, value) != 0)
        return;
    const std::string question =
        std::string(text::kStoreQuestion) + "\n" + ChannelName(channel) + "：" + std::to_string(value);
    // Nothing is sent unless the user agrees.
    if (!messages_.Ask(question, text::kStoreCaption))
        return;
    StoreChannelValue(channel, value);
    view_.WriteControls();
    view_.ScrollLog();
}

void CKinetraConsole::QueryChannel(int channel)
{
    if (channel < 1 || channel > 4)
        return;
    view_.ReadControls();
    Exchange("GATE" + std::to_string(channel - 1) + "?", 14, Logged,
             [this, channel](const Reply& r) {
                 // The reply has 14 bytes: "OK" at 7 and the digits at 9.
                 if (OkAt(r.bytes.data(), r.size, 7))
                     values.strChannelPosition[static_cast<std::size_t>(channel - 1)] =
                         std::to_string(HexField(r.bytes.data() + 9, 4));
             },
             true);
}

// The arrows store the current position plus or minus the step as the
// selected channel's position, after the same question as the store button.
void CKinetraConsole::Jog(int direction)
{
    // A jog works from the position just read. Without a fresh reading, nothing is asked or
    // stored.
    if (ReadPosition() != 0)
        return;
    view_.ReadControls();
    // The modulo keeps stray indexes inside the four channels and the three steps.
    const int index = values.iChannel % 4;
    const int channel = index + 1;
    const long long from = values.iCurrentPosition;
    const long long step = kJogSteps[values.iStepChoice % 3];
    const long long p = from + direction * step;
    // A step down must land above 0, and a step up below 65536. For example, from 500 with step
    // 1000 down gives −500, and nothing happens. Landing exactly on 0 is refused as well.
    if (direction < 0 ? !(p > 0) : !(p < 65536))
        return;

    std::string question = std::string(text::kStoreQuestion) + "\n" + ChannelName(channel) + "：" +
                           std::to_string(p) + "（电机当前位置 " + std::to_string(from) +
                           (direction < 0 ? " − " : " + ") + std::to_string(step) + "）";
    // For every other channel whose stored text equals the current position, a warning is added
    // that the overwritten value belongs to the selected channel.
    for (int other = 0; other < 4; ++other) {
        long long at = 0;
        if (other != index &&
            ReadTypedInteger(values.strChannelPosition[static_cast<std::size_t>(other)], 0, kHex4Max, at) ==
                kTypedOk &&
            at == from)
            question += "\n注意：电机当前在通道" + std::to_string(other + 1) + "的位置，此操作改写的是通道" +
                        std::to_string(channel) + "。";
    }
    if (!messages_.Ask(question, text::kStoreCaption))
        return;

    // The channel's text changes before the store, so it keeps the new value even when the store
    // fails.
    values.strChannelPosition[static_cast<std::size_t>(index)] = std::to_string(p);
    view_.WriteControls();
    if (StoreChannelValue(channel, p) != 0)
        return;
    // The log is scrolled only when the position can be read again after the store.
    if (ReadPosition() == 0) {
        view_.WriteControls();
        view_.ScrollLog();
    }
}

void CKinetraConsole::JogDown() { Jog(-1); }
void CKinetraConsole::JogUp() { Jog(+1); }

// ---- IO test mode and temperatures ----

void CKinetraConsole::ToggleIoTest()
{
    view_.ReadControls();
    // The button text changes before DBG1 goes out and is put back when the board does not give a
    // full reply. bIoTest is set only after a full reply.
    if (!values.bIoTest) {
        values.strIoButton = text::kLeaveIoTest;
        view_.WriteControls();
        if (Exchange("DBG1", 8, Logged, nullptr) == 0) {
            values.bIoTest = true;
        } else {
            values.strIoButton = text::kEnterIoTest;
        }
    } else {
        // Leaving clears bIoTest first, whatever the board answers.
        values.bIoTest = false;
        Exchange("DBG0", 8, Logged, nullptr);
        values.strIoButton = text::kEnterIoTest;
    }
    view_.WriteControls();
}

int CKinetraConsole::LeaveIoTest()
{
    view_.ReadControls();
    // A board that leaves two in a row unanswered is not asked for the rest.
    int missed = 0;
    for (int c = 0; c < kConnectors; ++c) {
        // Only outputs that the board reported as on are switched off. Once two fail in a row,
        // missed < 2 also stops the loop for every later connector.
        for (int k = 0; k < OutputCount(c) && missed < 2; ++k) {
            if (!values.bOutReported[c][k])
                continue;
            if (Exchange(OutputCommand(c, k, false), 7, Logged, nullptr) == 0) {
                values.bOutReported[c][k] = false;
                missed = 0;
            } else {
                ++missed;
            }
        }
    }
    values.bIoTest = false;
    const int result = Exchange("DBG0", 8, Logged, nullptr);
    values.strIoButton = text::kEnterIoTest;
    // All requested outputs are cleared. Tick sends any difference between requested and reported
    // outputs only while IO test runs.
    for (auto& row : values.bOutRequested)
        row.fill(false);
    view_.WriteControls();
    return result == 0 ? 0 : 1;
}

bool CKinetraConsole::ReadyToLetGo(const std::string& what)
{
    // When IO test is off or the port is closed, there is nothing to undo.
    if (!values.bIoTest || !port_.IsOpen())
        return true;
    if (LeaveIoTest() == 0)
        return true;
    // When the board did not confirm, the user decides. true lets the caller go ahead.
    return messages_.Ask("板卡没有确认退出IO测试模式，输出可能仍只受此软件控制、不受外控。仍要" + what + "?",
                         text::kLeaveIoTest);
}

int CKinetraConsole::ReadTemperatures()
{
    int read = 0;
    for (int ch = 0; ch < 4; ++ch) {
        // The controls are read again before each of the four exchanges.
        view_.ReadControls();
        bool taken = false;
        Exchange("T" + std::to_string(ch), 11, Silent, [this, ch, &taken](const Reply& r) {
            // Both "OK" and "NG" at bytes 4–5 carry a temperature. Any other reply leaves the old
            // value and marks the channel unread. For example, digits 0190 give 400 × 0.0625 =
            // 25.0 degrees.
            const bool ok = r.bytes[4] == 'O' && r.bytes[5] == 'K';
            const bool ng = r.bytes[4] == 'N' && r.bytes[5] == 'G';
            if (!ok && !ng)
                return;
            values.strTempStatus[ch] = ok ? text::kOk : text::kNg;
            values.fTemperature[ch] = static_cast<float>(SignedTemperature(HexField(r.bytes.data() + 6, 4)));
            taken = true;
        });
        values.bTemperatureRead[ch] = taken;
        read += taken ? 1 : 0;
    }
    view_.WriteControls();
    // Returns how many of the four channels were read.
    return read;
}

void CKinetraConsole::ClearAlarm()
{
    view_.ReadControls();
    const int result = Exchange("TR", 7, Logged, nullptr);
    // A send failure ends the call with no message. A missing reply gets a message that the alarm
    // may still be set.
    if (result == kSendFailed)
        return;
    if (result != 0) {
        messages_.Show("板卡没有应答“清除温度报警”，温度报警可能没有清除。");
        return;
    }
    // Temperatures are read again after TR. Each channel that still reports NG is listed with its
    // value.
    ReadTemperatures();
    std::string still;
    for (int ch = 0; ch < 4; ++ch) {
        if (values.bTemperatureRead[ch] && values.strTempStatus[ch] == text::kNg)
            still += std::string(still.empty() ? "" : "，") + "CH" + std::to_string(ch + 1) + " " +
                     SixDigits(values.fTemperature[ch]) + " 度";
    }
    if (still.empty())
        return;

    // Why: the board latches the alarm again at once while a channel stays
    // above the limit and the light-path check is on.
    bool haveLimit = false, havePathCheck = false, pathCheckOn = false;
    double limit = 0.0;
    Exchange("TA?", 11, Logged, [&](const Reply& r) {
        // The limit counts only when "OK" stands at 4 and the four bytes after it are upper-case
        // hex digits.
        if (OkAt(r.bytes.data(), r.size, 4) && IsHexDigits(r.bytes.data() + 6, 4)) {
            limit = SignedTemperature(HexField(r.bytes.data() + 6, 4));
            haveLimit = true;
        }
    });
    Exchange("TE?", 8, Logged, [&](const Reply& r) {
        if (r.bytes[6] == '1' || r.bytes[6] == '0') {
            havePathCheck = true;
            pathCheckOn = r.bytes[6] == '1';
        }
    });
    // A channel counts as above only when the limit is known and the channel was read, still
    // reports NG and is hotter than the limit.
    bool above = false;
    for (int ch = 0; ch < 4; ++ch)
        above = above || (haveLimit && values.bTemperatureRead[ch] && values.strTempStatus[ch] == text::kNg &&
                          values.fTemperature[ch] > limit);
    std::string message = "温度报警没有清除：清除后板卡仍报告 NG（" + still;
    if (haveLimit)
        message += "，报警上限 " + OneDecimal(limit) + " 度";
    if (havePathCheck)
        message += std::string("，光路温度检测") + (pathCheckOn ? "开" : "关");
    message += "）。";
    // The specific advice needs all three: a channel above the limit, a known light-path setting,
    // and that setting on.
    if (above && havePathCheck && pathCheckOn)
        message += "光路温度检测开着时，温度高于报警上限的通道会立即再次报警。请先排除过温，"
                   "或调高报警上限、关闭光路温度检测后再清除。";
    else
        message += "请检查通道温度、报警上限和“是否检测光路温度”的设定。";
    messages_.Show(message);
}

void CKinetraConsole::Tick()
{
    // Every poll starts from a fresh TickState. Exchange fills it, and EndTick reads it.
    tick_ = TickState{};
    tick_.running = true;

    // Each value's mark changes when its own read ends, so the window never
    // shows a poll half done.
    bool positionRead = false;
    if (values.boardState == BoardState::Silent) {
        // One question a poll until the board answers again.
        ReadPosition();
        if (!tick_.answered) {
            EndTick();
            return;
        }
        // A Silent board that answered has already had its position read, so it is not asked CURR?
        // twice in one poll.
        positionRead = true;
    }

    if (values.bIoTest) {
        view_.ReadControls();
        // Outputs whose request differs from the last report are switched first. After that, the
        // inputs and then the outputs are read back.
        for (int c = 0; c < kConnectors; ++c)
            for (int k = 0; k < OutputCount(c); ++k)
                if (values.bOutRequested[c][k] != values.bOutReported[c][k])
                    Exchange(OutputCommand(c, k, values.bOutRequested[c][k]), 7, Logged, nullptr);

        view_.ReadControls();
        // The reply has 22 bytes, with one three-digit group per connector, and each of its ten
        // low bits is an input.
        Exchange("IN?", 22, Silent, [this](const Reply& r) {
            for (int c = 0; c < kConnectors; ++c) {
                const int bits = ConnectorBits(r.bytes.data(), c);
                for (int k = 0; k < kInputsPerConnector; ++k)
                    values.bIn[c][k] = ((bits >> k) & 1) != 0;
            }
        });

        view_.ReadControls();
        Exchange("OT?", 22, Silent, [this](const Reply& r) {
            for (int c = 0; c < kConnectors; ++c) {
                const int bits = ConnectorBits(r.bytes.data(), c);
                for (int k = 0; k < OutputCount(c); ++k)
                    values.bOutReported[c][k] = ((bits >> k) & 1) != 0;
            }
            values.bOutRequested = values.bOutReported;
        });

        // Requests are set to the board's report inside the reply handler and again here, which
        // includes the case where OT? goes unanswered. The loop above has already sent any
        // differing request.
        values.bOutRequested = values.bOutReported;
        view_.WriteControls();
    }

    if (!positionRead)
        ReadPosition();
    ReadTemperatures();
    EndTick();
}

void CKinetraConsole::EndTick()
{
    // tick_ is copied and cleared first, so Exchange calls made outside a poll do not count.
    const TickState tick = tick_;
    tick_ = TickState{};
    // An answered poll ends the silent run. BoardAnswered has already reset silentTicks_.
    if (tick.answered)
        return;
    // The garbled flag starts fresh with each run of unanswered polls. It then records whether any
    // bytes arrived during that run.
    if (silentTicks_ == 0)
        anyBytesWhileSilent_ = false;
    anyBytesWhileSilent_ = anyBytesWhileSilent_ || tick.bytes;
    ++silentTicks_;
    // After kSilentTicks unanswered polls in a row, the state changes to Silent once. Later polls
    // return here until a reply comes.
    if (silentTicks_ < kSilentTicks || values.boardState == BoardState::Silent || !port_.IsOpen())
        return;
    // Bytes that arrived without a full reply mark the board as garbled rather than silent.
    const char* state = anyBytesWhileSilent_ ? text::kBoardGarbled : text::kBoardSilent;
    SetBoardState(BoardState::Silent, state);
    values.bPositionRead = false;
    values.bTemperatureRead = {};
    values.log.AppendNote(std::string(state) + "：连续 " + std::to_string(kSilentTicks) +
                          " 次轮询没有完整应答，位置和温度不是当前值");
    view_.WriteControls();
    view_.ScrollLog();
}

// ---- parameter files ----

int CKinetraConsole::ReadBoardParameters(BoardParameters& out, std::string& unanswered)
{
    unanswered.clear();
    auto missed = [&unanswered](const char* command) {
        unanswered += std::string(unanswered.empty() ? "" : "、") + command;
    };
    // ok is the offset of "OK". The four digits start two bytes after it and must be upper-case
    // hex.
    auto hex4At = [](const Reply& r, std::size_t ok, long long& value) {
        if (!OkAt(r.bytes.data(), r.size, ok) || !IsHexDigits(r.bytes.data() + ok + 2, 4))
            return false;
        value = HexField(r.bytes.data() + ok + 2, 4);
        return true;
    };
    bool taken = false;
    // ask resets taken, runs the exchange and records the command as unanswered when interpret did
    // not accept the reply. It returns false only on a send failure, and only the first ask, VER?,
    // stops the read because of it.
    auto ask = [&](const char* command, std::size_t length, const Interpret& interpret) {
        taken = false;
        const int result = Exchange(command, length, Logged, interpret);
        if (result == kSendFailed)
            return false;
        if (!taken)
            missed(command);
        return true;
    };

    if (!ask("VER?", 9, [&](const Reply& r) {
            out.strVersion.clear();
            for (std::size_t i = 6; i < 8; ++i)
                out.strVersion += (r.bytes[i] >= 0x20 && r.bytes[i] < 0x7F) ? static_cast<char>(r.bytes[i]) : '?';
            taken = true;
        }))
        return kSendFailed;
    ask("DECT?", 13, [&](const Reply& r) {
        if (r.bytes[11] == '1' || r.bytes[11] == '0') {
            out.bLaserCheck = r.bytes[11] == '1';
            taken = true;
        }
    });
    ask("TDET?", 13, [&](const Reply& r) { taken = hex4At(r, 6, out.iLaserDelay); });
    ask("TE?", 8, [&](const Reply& r) {
        if (r.bytes[6] == '1' || r.bytes[6] == '0') {
            out.bPathCheck = r.bytes[6] == '1';
            taken = true;
        }
    });
    ask("TA?", 11, [&](const Reply& r) { taken = hex4At(r, 4, out.iAlarmField); });
    const char* const gates[4] = {"GATE0?", "GATE1?", "GATE2?", "GATE3?"};
    for (std::size_t ch = 0; ch < 4; ++ch)
        ask(gates[ch], 14, [&, ch](const Reply& r) { taken = hex4At(r, 7, out.iGate[ch]); });
    // Returns 0 only when every command gave a usable reply.
    return unanswered.empty() ? 0 : 1;
}

void CKinetraConsole::SaveParameters(const std::filesystem::path& file)
{
    view_.ReadControls();
    BoardParameters board;
    std::string unanswered;
    const int read = ReadBoardParameters(board, unanswered);
    // A send failure returns with no message. An incomplete read writes no file.
    if (read == kSendFailed)
        return;
    if (read != 0) {
        messages_.Show("板卡参数没有保存：板卡没有完整应答 " + unanswered + "。");
        return;
    }
    if (!SaveFileAtomically(file, FormatParameterFile(board))) {
        messages_.Show("无法写入文件" + Quoted(file) + "，板卡参数没有保存。");
        return;
    }
    messages_.Show("板卡参数已保存到" + Quoted(file) + "。");
}

void CKinetraConsole::LoadParameters(const std::filesystem::path& file)
{
    view_.ReadControls();
    std::ifstream in(file, std::ios::binary);
    std::string text;
    if (in) {
        // A parameter file is a few hundred bytes; anything far larger is not one.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // eof alone means the whole file was read. A file that cannot be opened, or any other failure,
    // is refused before anything is sent.
    if (!in && !in.eof()) {
        messages_.Show("无法读取文件" + Quoted(file) + "，没有向板卡发送任何内容。");
        return;
    }
    BoardParameters wanted;
    std::string problem;
    // Oversized files are refused before they are parsed.
    if (text.size() > 65536 || ParseParameterFile(text, wanted, problem) != 0) {
        messages_.Show(Quoted(file) + "不是可用的板卡参数文件：" +
                       (text.size() > 65536 ? std::string("文件过大") : problem) + "。没有向板卡发送任何内容。");
        return;
    }

    BoardParameters board;
    std::string unanswered;
    // The board's current values are read first, so only rows that differ are sent and the user
    // can confirm the comparison.
    const int read = ReadBoardParameters(board, unanswered);
    if (read == kSendFailed)
        return;
    if (read != 0) {
        messages_.Show("无法读取当前板卡的参数（没有完整应答 " + unanswered + "），没有向板卡发送任何内容。");
        return;
    }
    const std::vector<ParameterRow> rows = CompareParameters(wanted, board);
    int differing = 0;
    for (const auto& row : rows)
        differing += row.bDiffers ? 1 : 0;
    if (differing == 0) {
        messages_.Show("板卡参数与文件" + Quoted(file) + "相同，不需要写入。");
        return;
    }
    if (!messages_.ConfirmLoad(file.string(), rows))
        return;

    auto send = [this](const std::string& command, std::size_t length) {
        return Exchange(command, length, Logged, nullptr) != kSendFailed;
    };
    std::string digits;
    bool sent = true;
    // Each row goes out only when it differs from the board, and sending stops at the first send
    // failure. A value that Hex4 refuses skips just that row.
    if (sent && wanted.bLaserCheck != board.bLaserCheck)
        sent = send(wanted.bLaserCheck ? "DECT0001" : "DECT0000", 9);
    if (sent && wanted.iLaserDelay != board.iLaserDelay && Hex4(wanted.iLaserDelay, digits) == 0)
        sent = send("TDET" + digits, 9);
    if (sent && wanted.bPathCheck != board.bPathCheck)
        sent = send(wanted.bPathCheck ? "TE1" : "TE0", 7);
    if (sent && wanted.iAlarmField != board.iAlarmField && Hex4(wanted.iAlarmField, digits) == 0)
        sent = send("TA" + digits, 7);
    for (std::size_t ch = 0; ch < 4; ++ch)
        if (sent && wanted.iGate[ch] != board.iGate[ch] && Hex4(wanted.iGate[ch], digits) == 0)
            sent = send("GATE" + std::to_string(ch) + digits, 10);
    if (!sent)
        return;

    // Only what the board reads back counts as written.
    BoardParameters after;
    if (ReadBoardParameters(after, unanswered) != 0) {
        messages_.Show("参数已发送，但板卡没有完整应答读回（" + unanswered + "），无法确认写入结果。");
        return;
    }
    // The controls show the values read back, not the ones the file asked for. Radio 0 stands for
    // on.
    values.iLaserCheck = after.bLaserCheck ? 0 : 1;
    values.strLaserDelay = std::to_string(after.iLaserDelay);
    values.iPathCheck = after.bPathCheck ? 0 : 1;
    values.strAlarmLimit = AlarmDegrees(after.iAlarmField);
    for (std::size_t ch = 0; ch < 4; ++ch)
        values.strChannelPosition[ch] = std::to_string(after.iGate[ch]);
    view_.WriteControls();

    std::string mismatched;
    // A second comparison, against the values read back, lists the rows the board did not take.
    for (const auto& row : CompareParameters(wanted, after))
        if (row.bDiffers)
            mismatched += "\n" + row.strName + "：文件 " + row.strFile + "，板卡 " + row.strBoard;
    if (!mismatched.empty())
        messages_.Show("以下参数读回与文件" + Quoted(file) + "不同：" + mismatched);
    else
        messages_.Show("已按文件" + Quoted(file) + "写入 " + std::to_string(differing) + " 项参数，读回与文件一致。");
}

// ---- traffic log ----

void CKinetraConsole::SaveLog(const std::filesystem::path& file)
{
    std::string shown;
    shown.reserve(values.log.Text().size());
    // Carriage returns are dropped from the saved text.
    for (char c : values.log.Text())
        if (c != '\r')
            shown += c;
    if (!SaveFileAtomically(file, shown)) {
        messages_.Show("无法写入文件" + Quoted(file) + "，通讯记录没有保存。");
        return;
    }
    messages_.Show("通讯记录已保存到" + Quoted(file) + "。");
}

void CKinetraConsole::ClearLog()
{
    // The log is cleared only after the user agrees.
    if (!messages_.Ask(text::kClearLogQuestion, text::kClearLogCaption))
        return;
    values.log.Clear();
    view_.WriteControls();
}

} // namespace kinetra
