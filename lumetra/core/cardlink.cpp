/*
 * CardLink runs the serial link to the card and the wobble head, and keeps CardState, which the
 * window shows, in step with what happens on the line. Send and Receive wrap the transport and
 * feed `trace`. Exchange pairs them for frames whose answer length is known in advance. Exchange
 * calls FollowTransport after every exchange, so a device the transport dropped shows as a closed
 * port and is remembered in releasedPort_. QueryVersion then opens that port again. OpenPort is
 * the operator's toggle and clears that memory, and the query, block-write, head and
 * single-emission methods all go through Exchange or Send.
 */
#include "cardlink.h"

#include "inifile.h"
#include "languagetext.h"
#include "numtext.h"
#include "readwriteoperate.h"

#include "serialport.h"
#include "sharedfolder.h"

#include <algorithm>
#include <thread>

namespace lumetra {

namespace {

std::string Text(const char* key)
{
    return LanguageTable::Instance().Text(key);
}

constexpr int kBaudRate = 9600;
constexpr int kDataBits = 8;

// A whole, non-negative number of milliseconds and nothing else.
bool ParseWholeMs(const std::string& text, double& ms)
{
    // Leading and trailing spaces and tabs are dropped; text that is blank or only whitespace
    // fails here before substr runs.
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    if (b == std::string::npos)
        return false;
    std::string t = text.substr(b, e - b + 1);
    // Only digits pass, so no sign, point or exponent gets through, and at most nine of them. A
    // text such as " 10 " becomes "10" and 10 ms, while EmissionTicks later refuses anything above
    // 85899.34 ms.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
        return false;
    ms = ParseLeadingDouble(t);
    return true;
}

} // namespace

void RealSleep(std::chrono::milliseconds ms)
{
    std::this_thread::sleep_for(ms);
}

CardLink::CardLink(CSerialPort& port, MessageSink& messages, Sleeper sleep)
    : port_(port), messages_(messages), sleep_(std::move(sleep))
{
}

int CardLink::Send(const void* bytes, std::size_t count)
{
    // Only bytes the transport accepted (result 0) are traced as sent.
    int r = port_.Send(bytes, count);
    if (r == 0 && trace)
        trace(">", std::string(static_cast<const char*>(bytes), count));
    return r;
}

int CardLink::Receive(std::size_t count, std::string& answer)
{
    // The buffer is sized for the full answer and then cut to what arrived, never beyond `count`.
    // A short or failed read is still traced, so partial answers show in the traffic.
    answer.assign(count, '\0');
    std::size_t got = 0;
    int r = port_.Receive(count, answer.data(), &got);
    answer.resize(std::min(got, count));
    if (trace)
        trace("<", answer);
    return r;
}

int CardLink::Exchange(const std::string& frame, std::size_t answerLength, std::string& answer)
{
    // The answer is cleared first, so a failed send leaves it empty.
    answer.clear();
    if (Send(frame.data(), frame.size()) != 0) {
        // FollowTransport runs on both paths so the state shows a dropped device at once, not at
        // the next exchange.
        FollowTransport();
        return kExchangeNotOpen;
    }
    const int r = Receive(answerLength, answer) == 0 ? kExchangeOk : kExchangeNoAnswer;
    FollowTransport();
    return r;
}

bool CardLink::PortOpen(int portNumber) const
{
    // The index 1 … 30 fits the 31-entry array. Both the mark and the transport must agree.
    return portNumber >= 1 && portNumber <= 30 && state.portOpen[static_cast<size_t>(portNumber)] && port_.IsOpen();
}

void CardLink::FollowTransport()
{
    // While the transport holds a device, the marks stand as they are.
    if (port_.IsOpen())
        return;
    for (int n = 1; n <= 30; ++n) {
        bool& open = state.portOpen[static_cast<size_t>(n)];
        if (!open)
            continue;
        // Each marked port is cleared; OpenPort keeps at most one marked, so releasedPort_ names
        // that one.
        open = false;
        releasedPort_ = n;
        state.connected = 0;
        state.statusText = CSerialPort::kNotOpenText;
    }
}

bool CardLink::ReopenReleasedPort()
{
    // The port is reopened only when a port was released and the transport holds none, with the
    // same 9600 baud, 8 data bits, one stop bit and no parity as OpenPort. On failure
    // releasedPort_ stays set, so the next query tries again.
    if (releasedPort_ == 0 || port_.IsOpen())
        return false;
    const int n = releasedPort_;
    if (port_.Open(n, kBaudRate, kDataBits, CSerialPort::OneStopBit, CSerialPort::NoParity) != 0)
        return false;
    releasedPort_ = 0;
    state.portOpen.fill(false);
    state.portOpen[static_cast<size_t>(n)] = true;
    state.statusText = Text("DLG_TEXT_COM_7");
    return true;
}

int CardLink::OpenPort(int portNumber)
{
    if (portNumber < 1 || portNumber > 30) {
        messages_.Show("选择正确的串口.");
        return -1;
    }
    // Following the transport first means a port it dropped counts as closed, so this click opens
    // it instead of closing it.
    FollowTransport();
    // The operator's choice from now on: nothing opens a port again by itself.
    releasedPort_ = 0;
    bool& open = state.portOpen[static_cast<size_t>(portNumber)];
    // Toggle: a port already marked open is closed and 1 is returned.
    if (open) {
        open = false;
        port_.Close(portNumber);
        return 1;
    }
    int r = port_.Open(portNumber, kBaudRate, kDataBits, CSerialPort::OneStopBit, CSerialPort::NoParity);
    // The permission text is kept only from the latest open attempt; any attempt clears it.
    denied_.clear();
    if (r == 0) {
        // The transport holds one device: opening this one released any other.
        state.portOpen.fill(false);
        open = true;
        state.statusText = Text("DLG_TEXT_COM_7");
        return 0;
    }
    const std::string device = port_.PortMap().DevicePath(portNumber);
    std::string reason;
    // Result 4 is this user's missing permission; 1 and 2 have their own texts, and every other
    // failure gets _3.
    if (r == 4)
        reason = FillText(Text("DLG_TEXT_COM_455"), {CSerialPort::DeviceGroup(device), lw::CurrentUserName()});
    else
        reason = Text(r == 1 ? "DLG_TEXT_COM_1" : (r == 2 ? "DLG_TEXT_COM_2" : "DLG_TEXT_COM_3"));
    // Which port and which device, so the operator knows what to check.
    std::string text = FillText(Text("DLG_TEXT_COM_46"), {CPortMap::DisplayName(portNumber), device, reason});
    if (r == 4)
        denied_ = text;
    messages_.Show(text);
    return r;
}

std::string CardLink::NotOpenText() const
{
    return denied_.empty() ? std::string(CSerialPort::kNotOpenText)
                           : std::string(CSerialPort::kNotOpenText) + "\n" + denied_;
}

bool CardLink::QueryVersion()
{
    ReopenReleasedPort();
    std::string answer;
    int r = Exchange(VersionQueryFrame(), kCardAnswerLength, answer);
    if (r == kExchangeNotOpen)
        return false;
    // A port that has gone is left showing the not-open text that FollowTransport set.
    if (r != kExchangeOk) {
        state.connected = 0;
        // A port the transport released says so rather than "no answer".
        if (port_.IsOpen())
            state.statusText = Text("DLG_TEXT_COM_6");
        return false;
    }
    CardVersion version;
    if (DecodeVersionAnswer(answer, version) != kFrameOk) {
        state.connected = 0;
        return false;
    }
    state.connected = 1;
    state.versionText = version.text;
    state.currentCard = version.current;
    return true;
}

bool CardLink::QueryStatus()
{
    std::string answer;
    if (Exchange(StatusQueryFrame(), kCardAnswerLength, answer) != kExchangeOk)
        return false;
    CardStatus status;
    if (DecodeStatusAnswer(answer, status) != kFrameOk)
        return false;
    // Only bit 2 of the signals character (emission running) is taken over from the status answer.
    state.emitting = status.EmissionRunning() ? 1 : 0;
    return true;
}

int CardLink::BlockWrite(int wave, const WaveRecord& record)
{
    std::string frame, answer;
    blockWriteStage = "select";
    if (SelectWaveFrame(wave, frame) != kFrameOk)
        return -1;
    if (Exchange(frame, kCardAnswerLength, answer) != kExchangeOk || DecodeCardAck(answer, "04") != kFrameOk)
        return -1;
    blockWriteStage = "send";
    if (Send(record.data(), record.size()) != 0)
        return -1;
    // The 500 ms wait gives the card time to echo the whole record before it is read back.
    sleep_(std::chrono::milliseconds(500));
    blockWriteStage = "echo";
    std::string echo;
    if (Receive(record.size(), echo) != 0)
        return -1;
    blockWriteStage = "compare";
    int differences = 0;
    // Byte-by-byte count: 0 means the card holds the record exactly, and three altered bytes give
    // 3.
    for (size_t i = 0; i < record.size(); ++i)
        differences += static_cast<unsigned char>(echo[i]) != record[i];
    return differences;
}

bool CardLink::Activate(int wave)
{
    std::string frame, answer;
    if (ActivateWaveFrame(wave, frame) != kFrameOk)
        return false;
    // At most two tries. A closed port stops at once because a retry cannot reach the card.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int r = Exchange(frame, kCardAnswerLength, answer);
        if (r == kExchangeNotOpen)
            return false;
        if (r == kExchangeOk && DecodeCardAck(answer, "05") == kFrameOk)
            return true;
    }
    return false;
}

int CardLink::QueryHeadVersion()
{
    std::string answer;
    WobbleHeadVersion version;
    if (Exchange(WobbleVersionFrame(), kWobbleVersionAnswerLength, answer) == kExchangeOk &&
        DecodeWobbleVersionAnswer(answer, version) == kFrameOk) {
        state.headConnected = 1;
        state.headStateText = "已连接";
        state.headVersionText = version.text;
        return 0;
    }
    state.headConnected = 0;
    state.headStateText = "未连接";
    return -1;
}

int CardLink::FetchWobblePrograms(const CReadWriteOperate& ini)
{
    std::string answer;
    WobbleProgramList list;
    if (Exchange(WobbleListFrame(), kWobbleListAnswerLength, answer) != kExchangeOk ||
        DecodeWobbleListAnswer(answer, list) != kFrameOk)
        return -1;
    // Nothing is written unless a complete "H01" answer with the right code arrived.
    return WriteFetchedWobblePrograms(ini, list) ? 0 : -1;
}

bool WriteFetchedWobblePrograms(const CReadWriteOperate& ini, const WobbleProgramList& list)
{
    // The four programs the head holds, in one replace of the file.
    IniChanges change;
    for (int m = 0; m < 4; ++m) {
        const WobbleProgramValues& v = list.programs[static_cast<size_t>(m)];
        const std::string section = "Mode" + std::to_string(m);
        change.SetDouble(section, "DIA", v.DIA);
        change.SetInt(section, "FREQ", v.FREQ);
        change.SetInt(section, "Type", v.Type);
        change.SetInt(section, "XFator", v.XFator);
        change.SetInt(section, "YFator", v.YFator);
    }
    // A nonzero result from WriteValues counts as written.
    return ini.WriteValues(change) != 0;
}

bool CardLink::ToggleSingleEmission(int wave, const std::string& timeText)
{
    // The state follows only frames that left: a start that could not be
    // sent never shows "停止", a stop that could not be sent keeps it.
    if (state.singleEmissionActive) {
        // The stop data is built from the stored start data. It is stored in its place only once
        // the stop frame has left.
        const std::string stopData = SingleEmissionStopData(state.singleEmissionData);
        std::string frame = SingleEmissionFrame(stopData);
        if (Send(frame.data(), frame.size()) == 0) {
            state.singleEmissionActive = false;
            state.singleEmissionData = stopData;
        }
        // The stop path returns true even when sending failed; false is kept for a bad time.
        return true;
    }
    double ms = 0;
    std::uint32_t ticks = 0;
    std::string data;
    // Times that do not fit the card's 32-bit tick count are refused like text.
    if (!ParseWholeMs(timeText, ms) || EmissionTicks(ms, ticks) != kFrameOk ||
        SingleEmissionStartData(wave, ticks, data) != kFrameOk) {
        messages_.Show(Text("DLG_TEXT_MARKPOINTSHOOTTIME3"));
        return false;
    }
    // A declined question changes nothing and still returns true, because the time itself was
    // valid.
    if (!messages_.Ask(Text("DLG_TEXT_MARKPOINTSHOOTTIME2"), Text("DLG_TEXT_MARKPOINTSHOOTTIME1")))
        return true;
    std::string frame = SingleEmissionFrame(data);
    if (Send(frame.data(), frame.size()) != 0)
        return true;
    state.singleEmissionActive = true;
    state.singleEmissionData = data;
    return true;
}

} // namespace lumetra
