#include "console.h"

#include "boardprotocol.h"

namespace kinetra {

namespace {

constexpr int kJogSteps[3] = {10000, 1000, 100};

std::string ChannelName(int channel)
{
    return "通道" + std::to_string(channel) + "位置";
}

} // namespace

std::string OutOfRangeText(const std::string& what, const std::string& typed)
{
    return what + "“" + typed + "”超出 0～65535 的范围，命令未发送。请输入 0 到 65535 之间的整数。";
}

std::string AlarmOutOfRangeText(const std::string& typed)
{
    return "光路温度报警上限“" + typed +
           "”超出 0～4095.9375 度的范围，命令未发送。请输入 0 到 4095.9375 之间的温度。";
}

CKinetraConsole::CKinetraConsole(ConsoleView& view, MessageSink& messages, CSerialPort& port)
    : view_(view), messages_(messages), port_(port)
{
}

int CKinetraConsole::Exchange(const std::string& command, std::size_t replyLength, Log log,
                              const Interpret& interpret, bool refreshAfterTx)
{
    const std::string frame = BuildFrame(command);
    if (port_.Send(frame.data(), frame.size()) != 0)
        return -1;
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
    const int result = port_.Receive(replyLength, reply.bytes.data(), &got);
    if (result == 0) {
        reply.size = replyLength;
        if (interpret)
            interpret(reply);
        if (log != Silent)
            values.log.AppendRx(reply.bytes.data(), reply.size);
    } else if (log == LoggedNg) {
        values.log.Append("RX:NG\n\n");
    }
    view_.WriteControls();
    view_.ScrollLog();
    return result;
}

// ---- port ----

void CKinetraConsole::TogglePort()
{
    view_.ReadControls();
    const int number = values.iPortIndex + 1;
    if (number < 1 || number > kMaxPort) {
        messages_.Show(text::kChoosePort);
        return;
    }
    if (open_[number]) {
        open_[number] = false;
        port_.Close(number);
        values.strPortButton = text::kOpenPort;
        view_.StopTimer();
        view_.WriteControls();
        return;
    }
    switch (port_.Open(number, kBaudRate, kDataBits, CSerialPort::OneStopBit, CSerialPort::OddParity)) {
    case 0:
        open_[number] = true;
        values.strPortButton = text::kClosePort;
        view_.WriteControls();
        view_.StartTimer();
        return;
    case 1:
        messages_.Show(text::kCannotOpen);
        return;
    case 2:
        messages_.Show(text::kBadSettings);
        return;
    default:
        messages_.Show(text::kBadTimeouts);
        return;
    }
}

void CKinetraConsole::PortSelected(int index)
{
    values.iPortIndex = index;
    values.strPortButton = PortOpen(index + 1) ? text::kClosePort : text::kOpenPort;
    view_.WriteControls();
}

// ---- parameter area ----

void CKinetraConsole::SetHex4(const std::string& command, long long value, const std::string& what)
{
    std::string digits;
    if (Hex4(value, digits) != 0) {
        messages_.Show(OutOfRangeText(what, std::to_string(value)));
        return;
    }
    Exchange(command + digits, 9, Logged, nullptr);
}

namespace {

// A check switch in a reply: "1" is on (radio 0, "是"), "0" off (radio 1);
// any other character leaves the radio as it was.
void ReadCheckFlag(char digit, int& radio)
{
    if (digit == '1')
        radio = 0;
    else if (digit == '0')
        radio = 1;
}

} // namespace

void CKinetraConsole::QueryHex4(const std::string& command, long long& target)
{
    Exchange(command, 13, Logged, [&target](const Reply& r) {
        if (OkAt(r.bytes.data(), r.size, 6))
            target = HexField(r.bytes.data() + 8, 4);
    });
}

void CKinetraConsole::SetLaserCheck()
{
    view_.ReadControls();
    Exchange(values.iLaserCheck == 0 ? "DECT0001" : "DECT0000", 9, Logged, nullptr);
}

void CKinetraConsole::QueryLaserCheck()
{
    Exchange("DECT?", 13, Logged, [this](const Reply& r) {
        ReadCheckFlag(r.bytes[11], values.iLaserCheck);
    });
}

void CKinetraConsole::SetLaserDelay()
{
    view_.ReadControls();
    SetHex4("TDET", LeadingInteger(values.strLaserDelay), "检测激光器状态延时");
}

void CKinetraConsole::QueryLaserDelay()
{
    Exchange("TDET?", 13, Logged, [this](const Reply& r) {
        if (OkAt(r.bytes.data(), r.size, 6))
            values.strLaserDelay = std::to_string(HexField(r.bytes.data() + 8, 4));
    });
}

void CKinetraConsole::SetPathCheck()
{
    view_.ReadControls();
    Exchange(values.iPathCheck == 0 ? "TE1" : "TE0", 7, Logged, nullptr);
}

void CKinetraConsole::QueryPathCheck()
{
    Exchange("TE?", 8, Logged, [this](const Reply& r) {
        ReadCheckFlag(r.bytes[6], values.iPathCheck);
    });
}

void CKinetraConsole::SetAlarmLimit()
{
    view_.ReadControls();
    long long field = 0;
    std::string digits;
    if (AlarmLimitField(LeadingNumber(values.strAlarmLimit), field) != 0 || Hex4(field, digits) != 0) {
        messages_.Show(AlarmOutOfRangeText(values.strAlarmLimit));
        return;
    }
    Exchange("TA" + digits, 7, Logged, nullptr);
}

void CKinetraConsole::QueryAlarmLimit()
{
    Exchange("TA?", 11, Logged, [this](const Reply& r) {
        if (OkAt(r.bytes.data(), r.size, 4))
            values.strAlarmLimit = OneDecimal(SignedTemperature(HexField(r.bytes.data() + 6, 4)));
    });
}

void CKinetraConsole::SetStabTime()
{
    view_.ReadControls();
    SetHex4("STAB", values.iStabTime, "电机稳定时间");
}

void CKinetraConsole::QueryStabTime() { QueryHex4("STAB?", values.iStabTime); }

void CKinetraConsole::SetMotorStep()
{
    view_.ReadControls();
    SetHex4("STEP", values.iMotorStep, "电机步距");
}

void CKinetraConsole::QueryMotorStep() { QueryHex4("STEP?", values.iMotorStep); }

void CKinetraConsole::SetMoveInterval()
{
    view_.ReadControls();
    SetHex4("DLAY", values.iMoveInterval, "移动指令间隔");
}

void CKinetraConsole::QueryMoveInterval() { QueryHex4("DLAY?", values.iMoveInterval); }

void CKinetraConsole::QueryLastAnswer()
{
    Exchange("TIME?", 14, LoggedNg,
             [this](const Reply& r) { values.iLastAnswerTime = HexField(r.bytes.data() + 6, 7); });
}

void CKinetraConsole::QueryVersion()
{
    Exchange("VER?", 9, Logged, [this](const Reply& r) {
        values.strHardwareVersion.assign(reinterpret_cast<const char*>(r.bytes.data()) + 6, 2);
    });
}

void CKinetraConsole::QuerySerialErrors() { QueryHex4("SERR?", values.iSerialErrors); }
void CKinetraConsole::QuerySpiErrors() { QueryHex4("IERR?", values.iSpiErrors); }

// ---- motor ----

int CKinetraConsole::ReadPosition()
{
    view_.ReadControls();
    bool taken = false;
    Exchange("CURR?", 13, Silent, [&](const Reply& r) {
        if (OkAt(r.bytes.data(), r.size, 6)) {
            values.iCurrentPosition = HexField(r.bytes.data() + 8, 4);
            taken = true;
        }
    });
    return taken ? 0 : 1;
}

int CKinetraConsole::StoreChannel(int channel)
{
    view_.ReadControls();
    if (channel < 1 || channel > 4)
        return 1;
    const std::string& typed = values.strChannelPosition[channel - 1];
    std::string digits;
    if (Hex4(LeadingInteger(typed), digits) != 0) {
        messages_.Show(OutOfRangeText(ChannelName(channel), typed));
        return 1;
    }
    const int result = Exchange("GATE" + std::to_string(channel - 1) + digits, 10, Logged, nullptr);
    return result < 0 ? 1 : 0;
}

int CKinetraConsole::MoveToChannel(int channel)
{
    if (channel < 1 || channel > 4)
        return 1;
    return Exchange("MOVE" + std::to_string(channel - 1), 10, Logged, nullptr, true) == 0 ? 0 : 1;
}

void CKinetraConsole::Refresh() { ReadPosition(); }

void CKinetraConsole::StoreButton(int channel)
{
    if (!messages_.Ask(text::kStoreQuestion, text::kStoreCaption))
        return;
    StoreChannel(channel);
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
                 if (OkAt(r.bytes.data(), r.size, 7))
                     values.strChannelPosition[channel - 1] = std::to_string(HexField(r.bytes.data() + 9, 4));
             },
             true);
}

void CKinetraConsole::JogDown()
{
    if (ReadPosition() != 0)
        return;
    view_.ReadControls();
    const long long p = values.iCurrentPosition - kJogSteps[values.iStepChoice % 3];
    if (!(p > 0))
        return;
    values.iCurrentPosition = p;
    values.strChannelPosition[values.iChannel % 4] = std::to_string(p);
    view_.WriteControls();
    if (StoreChannel(values.iChannel % 4 + 1) != 0)
        return;
    if (ReadPosition() == 0) {
        view_.WriteControls();
        view_.ScrollLog();
    }
}

void CKinetraConsole::JogUp()
{
    if (ReadPosition() != 0)
        return;
    view_.ReadControls();
    const long long p = values.iCurrentPosition + kJogSteps[values.iStepChoice % 3];
    if (!(p < 65536))
        return;
    values.iCurrentPosition = p;
    values.strChannelPosition[values.iChannel % 4] = std::to_string(p);
    view_.WriteControls();
    if (StoreChannel(values.iChannel % 4 + 1) != 0)
        return;
    if (ReadPosition() == 0) {
        view_.WriteControls();
        view_.ScrollLog();
    }
}

// ---- IO test mode and temperatures ----

void CKinetraConsole::ToggleIoTest()
{
    view_.ReadControls();
    if (!values.bIoTest) {
        values.strIoButton = text::kLeaveIoTest;
        view_.WriteControls();
        if (Exchange("DBG1", 8, Logged, nullptr) == 0) {
            values.bIoTest = true;
        } else {
            values.strIoButton = text::kEnterIoTest;
        }
    } else {
        values.bIoTest = false;
        Exchange("DBG0", 8, Logged, nullptr);
        values.strIoButton = text::kEnterIoTest;
    }
    view_.WriteControls();
}

void CKinetraConsole::ClearAlarm()
{
    view_.ReadControls();
    Exchange("TR", 7, Logged, nullptr);
}

void CKinetraConsole::Tick()
{
    if (values.bIoTest) {
        view_.ReadControls();
        for (int c = 0; c < kConnectors; ++c)
            for (int k = 0; k < OutputCount(c); ++k)
                if (values.bOutRequested[c][k] != values.bOutReported[c][k])
                    Exchange(OutputCommand(c, k, values.bOutRequested[c][k]), 7, Logged, nullptr);

        view_.ReadControls();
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

        values.bOutRequested = values.bOutReported;
        view_.WriteControls();
    }

    ReadPosition();

    for (int ch = 0; ch < 4; ++ch) {
        view_.ReadControls();
        Exchange("T" + std::to_string(ch), 11, Silent, [this, ch](const Reply& r) {
            const bool ok = r.bytes[4] == 'O' && r.bytes[5] == 'K';
            const bool ng = r.bytes[4] == 'N' && r.bytes[5] == 'G';
            if (!ok && !ng)
                return;
            values.strTempStatus[ch] = ok ? text::kOk : text::kNg;
            values.fTemperature[ch] = static_cast<float>(SignedTemperature(HexField(r.bytes.data() + 6, 4)));
        });
    }
}

} // namespace kinetra
