// The laser power monitor: a TCP link to the laser's command interface, the
// card's status every 92 ms, the power of each emission drawn as a curve and
// written as one row of the daily "log" CSV. The rules are core's
// (powermonitor.h); the window binds them to its controls and its socket.
// Controls carry their numbers as object names ("1057").
//
// The socket belongs to the window: closing the window closes the link, so a
// window opened again starts disconnected, as its caption says.
#pragma once

#include "cardlink.h"
#include "laserpoll.h"
#include "log.h"
#include "messages.h"
#include "powermonitor.h"
#include "readwriteoperate.h"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTcpSocket;

namespace lumetra {

// The 92 ms poll, injected so tests run ticks without waiting for them.
class MonitorTimer {
public:
    virtual ~MonitorTimer() = default;
    virtual void Start(int periodMs, std::function<void()> tick) = 0;
    virtual void Stop() = 0;
    virtual bool Running() const = 0;
};
std::unique_ptr<MonitorTimer> MakeQtMonitorTimer();

// Picture control 1124: the plot frame and the red lines of the current
// emission's samples, kept so that a repaint does not lose the curve.
class CPowerPlot : public QWidget {
    Q_OBJECT
public:
    explicit CPowerPlot(QWidget* parent = nullptr);
    void SetLimits(int xLimit, int yLimit);
    void Clear();
    void AddSample(const PlotSample& sample);
    PlotFrame Frame() const;
    const std::vector<PlotSample>& Samples() const { return samples_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int xLimit_ = 0;
    int yLimit_ = 0;
    std::vector<PlotSample> samples_;
};

class CDemoDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTimerId = 8780;
    static constexpr int kPeriodMs = 92;

    // The card is reached through the main window's link; the card's version
    // is asked here, at opening. Message boxes go to `messages`.
    CDemoDlg(CardLink& link, MessageSink& messages, QWidget* parent = nullptr,
             LocalClock clock = SystemLocalTime, std::unique_ptr<MonitorTimer> timer = nullptr);
    ~CDemoDlg() override;

    const MonitorValues& Values() const { return values_; }
    // The laser's maximum power that turns the card's power into watts for
    // the production record.
    void SetMaxPower(double maxPowerW) { maxPowerW_ = maxPowerW; }
    int LaserConnected() const { return laserConnected_; }
    int CardConnected() const { return cardConnected_; }
    int Monitoring() const { return monitoring_; }
    const LaserPoll& Laser() const { return laserPoll_; }
    QTcpSocket& Socket() { return *socket_; }
    // The clock of the laser's back-off (tests move it by hand).
    void SetSteadyClock(std::function<LaserPoll::Clock::time_point()> now) { steadyNow_ = std::move(now); }
    // One tick of the poll, as the timer runs it.
    void OnTimer();

private:
    void BuildControls();
    void OnConnect();
    void OnStartStop();
    void OnSave();
    // Socket events: read, write, connect, close, and a connection that
    // could not be made.
    void OnSocketRead();
    void OnSocketWrite();
    void OnSocketConnected();
    void OnSocketClosed();
    void OnSocketError();
    // Starts the connection; 1 when it is under way, 0 when it could not start.
    int ConnectLaser(const std::string& address, const std::string& port);
    void CloseSocket();
    // The message line. A routine message does not replace a fault the
    // operator has not seen to yet (a laser that closed the link or stopped
    // answering); the next fault or the operator's next click does.
    void ShowMessage(const std::string& text);
    void ShowFault(const std::string& text);
    // Message line and waveform number from the members.
    void PushValues();
    void ShowEmission();
    void StopMonitoring();
    void ShowLaserChange(LaserChange change);
    void OnLogNotice(const LogNotice& notice);
    // The count of rows the log lost, beside the start button.
    void ShowLogState();
    bool SendLaser(const char* command);
    void SetConnectedCaption(bool connected);

    CardLink& link_;
    MessageSink& messages_;
    LocalClock clock_;
    std::unique_ptr<MonitorTimer> timer_;
    CReadWriteOperate settings_;
    CLog powerLog_;
    DrawSettings draw_;
    MonitorValues values_;
    EmissionCounter counter_;
    double maxPowerW_ = 0;

    std::string portText_;
    std::string addressText_;
    std::string messageText_;
    int laserConnected_ = 0;
    int cardConnected_ = 0;
    int monitoring_ = 0;
    bool inTick_ = false;
    // Caption "断开激光器": a connection was started and not ended since.
    bool connectionShown_ = false;
    bool faultShown_ = false;
    LaserAnswerStream laserStream_;
    LaserPoll laserPoll_;
    std::function<LaserPoll::Clock::time_point()> steadyNow_ = [] { return LaserPoll::Clock::now(); };
    // Our own close of the socket is not the laser's.
    bool closingOurselves_ = false;
    // The laser accepted the connection.
    bool linkUp_ = false;

    QTcpSocket* socket_ = nullptr;
    QLineEdit* portEdit_ = nullptr;    // 1033
    QLineEdit* addressEdit_ = nullptr; // 1123
    QPushButton* connectButton_ = nullptr; // 1000
    QLineEdit* messageEdit_ = nullptr; // 1053
    QLabel* logState_ = nullptr;       // rows the power log lost
    QLabel* emissionIcon_ = nullptr;   // 1125
    QLineEdit* waveEdit_ = nullptr;    // 1044
    QLineEdit* xLimitEdit_ = nullptr;  // 1041
    QLineEdit* yLimitEdit_ = nullptr;  // 1042
    QPushButton* startButton_ = nullptr; // 1057
    CPowerPlot* plot_ = nullptr;       // 1124
};

} // namespace lumetra
