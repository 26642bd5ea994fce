// "动态检测": the card's emission signals, power, waveform numbers, counters
// and laser status, polled every 50 ms through the main window's card link,
// and the laser's enable, red light and alarm switches. Controls carry their
// numbers as object names.
//
// Each poll is two exchanges on this window's thread, longer than the
// period at 9600 baud. The poll timer is a single shot armed again after
// each tick for what is left of the period, so the window takes its mouse
// and keys between two ticks and ticks still follow one another without a
// pause when the line is slower than the period.
#pragma once

#include "autocheck.h"
#include "cardlink.h"
#include "messages.h"

#include <QDialog>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;

namespace lumetra {

// The poll's timer: one shot, armed again by the window after every tick.
class PollTimer {
public:
    virtual ~PollTimer() = default;
    // Fires `onTimeout` once after `delay`; replaces a pending shot.
    virtual void Arm(std::chrono::milliseconds delay) = 0;
    virtual void Stop() = 0;
    virtual bool Armed() const = 0;
    std::function<void()> onTimeout;
};

class CAutoCheckDlg : public QDialog {
    Q_OBJECT
public:
    // `runDataFile` is "RunDatas.xml" in the program folder; `maxPowerW` the
    // laser's maximum power that turns the peak into watts.
    CAutoCheckDlg(CardLink& link, MessageSink& messages, std::filesystem::path runDataFile, double maxPowerW,
                  QWidget* parent = nullptr);
    ~CAutoCheckDlg() override;

    // Replaces the window's own timer; before Initialize.
    void SetPollTimer(std::unique_ptr<PollTimer> timer);

    // Texts, hidden sections, the card's version query and, when a card
    // answered, the first poll. exec() runs it when it has not run.
    void Initialize();
    int exec() override;

    // One poll, as the timer runs it.
    void PollTick();
    bool Polling() const;

    const AutoCheckValues& Values() const { return poller_.values; }
    QWidget* Control(int id) const;

protected:
    void done(int result) override;

private:
    void BuildControls();
    void ApplyLanguageTexts();
    void ConnectControls();
    void ShowValues();
    void ShowCounters();
    void SetLamp(int id, Lamp lamp);
    void EnableLaserGroups(bool ylr);
    void SetShown(std::initializer_list<int> ids, bool shown);
    void Command(const std::string& frame);

    // Handlers.
    void OnLaserEnableSource(bool internal);
    void OnRedLightSource(bool internal);
    void OnLaserEnableSwitch();
    void OnRedLightSwitch();
    void OnClearAlarm();
    void OnShutterPart(bool checked);
    void OnShutterControl(bool checked);

    QRadioButton* Radio(int id) const;
    QLineEdit* Edit(int id) const;
    void CheckPair(int firstId, int secondId, int index);

    CardLink& link_;
    MessageSink& messages_;
    std::filesystem::path runDataFile_;
    double maxPowerW_;
    AutoCheckPoller poller_;
    std::unique_ptr<PollTimer> timer_;
    bool initialized_ = false;
    bool polling_ = false;
    bool runDataFailureShown_ = false;

    int laserEnableSource_ = 0; // 0 external, 1 internal
    int redLightSource_ = 0;
    int laserEnableOn_ = 0;
    int redLightOn_ = 0;
};

} // namespace lumetra
