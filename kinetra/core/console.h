// The console's operations on the board, without a window: the dialog's
// values, the port button, the parameter and status buttons, motor
// positioning, the IO test mode and the once-a-second poll. The window binds
// its controls to `values` through ConsoleView and calls these operations
// from its buttons and its timer.
#pragma once

#include "messages.h"
#include "paramset.h"
#include "serialport.h"
#include "trafficlog.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace kinetra {

// Fixed texts of the console.
namespace text {
inline constexpr const char* kOpenPort = "打开串口";
inline constexpr const char* kClosePort = "关闭串口";
inline constexpr const char* kChoosePort = "选择正确的串口.";
inline constexpr const char* kCannotOpen = "无法打开端口或端口已打开!请检查是否已被占用.";
inline constexpr const char* kBadSettings = "无法按当前参数配置端口，请检查参数!";
inline constexpr const char* kBadTimeouts = "无法设置超时参数!";
inline constexpr const char* kEnterIoTest = "进入IO测试模式";
inline constexpr const char* kLeaveIoTest = "退出IO测试模式";
inline constexpr const char* kStoreQuestion = "确认保存当前电机位置?位置错误将导致光纤损坏！";
inline constexpr const char* kStoreCaption = "保存通道位置";
inline constexpr const char* kOk = "OK";
inline constexpr const char* kNg = "NG";
inline constexpr const char* kBoardSilent = "板卡无应答";
inline constexpr const char* kBoardGarbled = "板卡应答不完整";
inline constexpr const char* kBoardBack = "板卡已恢复应答";
inline constexpr const char* kClearLogQuestion = "清除通讯记录?清除后无法恢复。";
inline constexpr const char* kClearLogCaption = "清除通讯记录";
inline constexpr const char* kLoadCaption = "载入板卡参数";
} // namespace text

// Whether the board answers the poll, as the window shows it.
enum class BoardState {
    Closed,          // no port open
    Answering,       // open; nothing to say
    Silent,          // no complete reply for kSilentTicks polls
    AnsweringAgain,  // complete replies again after Silent
};

// Everything the dialog shows, as its controls hold it after ReadControls.
struct ConsoleValues {
    int iPortIndex = 0;              // combo 1000; port number = index + 1
    std::string strPortButton = text::kOpenPort;
    int iLaserCheck = 0;             // 0 是, 1 否
    std::string strLaserDelay = "10";
    int iPathCheck = 0;              // 0 是, 1 否
    std::string strAlarmLimit = "50";
    std::string strStabTime = "100";
    std::string strMotorStep = "50";
    std::string strMoveInterval = "1";
    long long iLastAnswerTime = 0;
    std::string strHardwareVersion;  // bytes from the board
    long long iSerialErrors = 0;
    long long iSpiErrors = 0;
    CTrafficLog log;

    long long iCurrentPosition = 32768;
    int iStepChoice = 0;             // 0 → 10000, 1 → 1000, 2 → 100
    int iChannel = 0;                // 0 … 3
    std::array<std::string, 4> strChannelPosition{"10000", "20000", "30000", "40000"};

    bool bIoTest = false;
    std::string strIoButton = text::kEnterIoTest;
    // [connector][k]: k-th output (pin order) and k-th input.
    std::array<std::array<bool, 11>, 5> bOutRequested{};
    std::array<std::array<bool, 11>, 5> bOutReported{};
    std::array<std::array<bool, 10>, 5> bIn{};
    std::array<float, 4> fTemperature{};
    std::array<std::string, 4> strTempStatus{text::kOk, text::kOk, text::kOk, text::kOk};

    // Whether the position and each temperature came from the board's last
    // read of them; the window greys what did not.
    bool bPositionRead = false;
    std::array<bool, 4> bTemperatureRead{};
    BoardState boardState = BoardState::Closed;
    std::string strBoardState;       // what the window says about it
};

// The window side: moves values between `ConsoleValues` and the controls,
// and runs the poll timer.
class ConsoleView {
public:
    virtual ~ConsoleView() = default;
    virtual void ReadControls() = 0;
    virtual void WriteControls() = 0;
    virtual void ScrollLog() = 0;
    virtual void StartTimer() = 0;
    virtual void StopTimer() = 0;
};

class CKinetraConsole {
public:
    static constexpr int kBaudRate = 115200;
    static constexpr int kDataBits = 8;
    static constexpr int kPortCount = 9;     // "COM1" … "COM9" in the list
    static constexpr int kMaxPort = 30;
    // Polls in a row without a complete reply before the board counts as
    // not answering.
    static constexpr int kSilentTicks = 3;

    CKinetraConsole(ConsoleView& view, MessageSink& messages, CSerialPort& port);

    ConsoleValues values;

    // Port button 1001 and the list 1000.
    void TogglePort();
    void PortSelected(int index);
    bool PortOpen(int port) const { return port >= 1 && port <= kMaxPort && open_[port]; }

    // Parameter area and status buttons.
    void SetLaserCheck();      // 1071
    void QueryLaserCheck();    // 1072
    void SetLaserDelay();      // 1028
    void QueryLaserDelay();    // 1029
    void SetPathCheck();       // 1079
    void QueryPathCheck();     // 1080
    void SetAlarmLimit();      // 1065
    void QueryAlarmLimit();    // 1066
    void SetStabTime();        // 1016
    void QueryStabTime();      // 1017
    void SetMotorStep();       // 1019
    void QueryMotorStep();     // 1020
    void SetMoveInterval();    // 1022
    void QueryMoveInterval();  // 1023
    void QueryLastAnswer();    // 1025
    void QueryVersion();       // 1058
    void QuerySerialErrors();  // 1060
    void QuerySpiErrors();     // 1061

    // Motor positioning; channels 1 … 4. 0 success, 1 failure.
    int ReadPosition();
    int StoreChannel(int channel);
    int MoveToChannel(int channel);
    void Refresh();                     // 1033
    void StoreButton(int channel);      // asks first
    void QueryChannel(int channel);
    void JogDown();                     // "<---" 1031
    void JogUp();                       // "--->" 1032

    // IO test mode and temperatures.
    void ToggleIoTest();                // 1010
    void ClearAlarm();                  // 1081
    void Tick();

    // Before the program lets go of the board: in the IO test mode every
    // output goes off and the mode is left; when the board does not confirm,
    // the operator is asked. False: stay.
    bool ReadyToLetGo(const std::string& what);

    // The board's parameter set to and from a file.
    void SaveParameters(const std::filesystem::path& file);
    void LoadParameters(const std::filesystem::path& file);

    // The traffic log as the window shows it, to a file; and cleared.
    void SaveLog(const std::filesystem::path& file);
    void ClearLog();

private:
    struct Reply {
        std::array<unsigned char, 32> bytes{};
        std::size_t size = 0;
    };
    using Interpret = std::function<void(const Reply&)>;
    enum Log { Silent, Logged, LoggedNg };
    // Exchange results besides the receive result.
    static constexpr int kSendFailed = -1;
    static constexpr int kSkipped = -2;

    // kSendFailed, kSkipped (the poll gave up on a silent board), or the
    // receive result (0 complete).
    int Exchange(const std::string& command, std::size_t replyLength, Log log, const Interpret& interpret,
                 bool refreshAfterTx = false);
    void SetHex4(const std::string& command, const std::string& typed, const std::string& field);
    void QueryHex4(const std::string& command, std::string& target);
    int StoreChannelValue(int channel, long long value);
    int ReadChannelText(int channel, long long& value);
    void Jog(int direction);
    int ReadTemperatures();
    void ClosePort(int number);
    int LeaveIoTest();
    int ReadBoardParameters(BoardParameters& out, std::string& unanswered);
    void BoardAnswered();
    void EndTick();
    void SetBoardState(BoardState state, const std::string& text);

    ConsoleView& view_;
    MessageSink& messages_;
    CSerialPort& port_;
    std::array<bool, kMaxPort + 1> open_{};

    // The poll in progress: it gives up after two exchanges in a row without
    // a complete reply, so a silent board costs the window little.
    struct TickState {
        bool running = false;
        bool answered = false;   // a complete reply came
        bool bytes = false;      // any byte came
        int missedInRow = 0;
        bool givenUp = false;
    } tick_;
    int silentTicks_ = 0;
    bool anyBytesWhileSilent_ = false;
};

} // namespace kinetra
