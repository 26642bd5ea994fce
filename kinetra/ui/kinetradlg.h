// Kinetra's one window: the board's parameters and status, motor
// positioning, the IO test mode and the channel temperatures. Every control
// the behaviour names carries its number as its objectName; the window binds
// them to the console's values and calls the console from its buttons and
// its once-a-second timer.
#pragma once

#include "console.h"
#include "messages.h"
#include "serialport.h"

#include <QDialog>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QKeyEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;

namespace kinetra {

// Message boxes over the window.
class QtMessageSink : public MessageSink {
public:
    explicit QtMessageSink(QWidget* parent) : parent_(parent) {}
    void Show(const std::string& text) override;
    bool Ask(const std::string& text, const std::string& caption) override;
    bool ConfirmLoad(const std::string& file, const std::vector<ParameterRow>& rows) override;

private:
    QWidget* parent_;
};

class CKinetraDlg : public QDialog, public ConsoleView {
    Q_OBJECT

public:
    static constexpr int kTimerId = 1000;
    static constexpr int kTimerPeriodMs = 1000;
    static constexpr int kAboutCommand = 0x10;
    // Controls and menu commands beyond the template's.
    static constexpr int kSaveParams = 1212;
    static constexpr int kLoadParams = 1213;
    static constexpr int kSaveLog = 1214;
    static constexpr int kClearLog = 1215;
    static constexpr int kBoardState = 1216;
    static constexpr const char* kSoftwareVersion = "A4";
    static constexpr const char* kSoftwareDate = "2019/2/26";

    explicit CKinetraDlg(QWidget* parent = nullptr);
    ~CKinetraDlg() override;

    // Ports come from "comports.ini" in `programFolder`.
    void Initialize(const std::filesystem::path& programFolder);

    // Tests record messages and answer questions; default: message boxes.
    void SetMessageSink(MessageSink* sink);
    // Runs the About box; tests see it without a modal loop.
    void SetDialogRunner(std::function<int(QDialog&)> runner) { runDialog_ = std::move(runner); }
    // Asks for a file to save to (`save`) or to open; empty: cancelled.
    // Default: the file dialog.
    using FileChooser = std::function<QString(bool save, const QString& caption, const QString& suggested)>;
    void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }

    CKinetraConsole& Console() { return *console_; }
    CSerialPort& Port() { return port_; }
    QTimer* PollTimer() const { return timer_; }

public Q_SLOTS:
    void OnTimer();
    void ShowAbout();
    void SaveParameters();
    void LoadParameters();
    void SaveLog();
    void ClearLog();
    // Leaves the IO test mode first; stays open when the board does not
    // confirm and the operator says so.
    void reject() override;

protected:
    // Escape never closes the window.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ReadControls() override;
    void WriteControls() override;
    void ScrollLog() override;
    void StartTimer() override;
    void StopTimer() override;

    void Build();
    QPushButton* Button(int id, const QString& text, void (CKinetraConsole::*op)());
    QPushButton* Button(int id, const QString& text, std::function<void()> op);
    QLineEdit* Edit(int id, const QString& text, bool readOnly = false);
    QRadioButton* Radio(int id, const QString& text, QButtonGroup* group, int value);

    CSerialPort port_;
    QtMessageSink boxes_;
    MessageSink* sink_;
    // Forwards to whichever sink is set, so the console keeps one reference.
    class SinkProxy : public MessageSink {
    public:
        explicit SinkProxy(CKinetraDlg& dlg) : dlg_(dlg) {}
        void Show(const std::string& text) override { dlg_.sink_->Show(text); }
        bool Ask(const std::string& text, const std::string& caption) override { return dlg_.sink_->Ask(text, caption); }
        bool ConfirmLoad(const std::string& file, const std::vector<ParameterRow>& rows) override
        {
            return dlg_.sink_->ConfirmLoad(file, rows);
        }

    private:
        CKinetraDlg& dlg_;
    } proxy_{*this};
    std::unique_ptr<CKinetraConsole> console_;
    std::function<int(QDialog&)> runDialog_;
    FileChooser chooseFile_;
    QString lastFolder_;
    // Inside the poll: fields the engineer may be editing are left alone.
    bool inTick_ = false;
    // The log follows its end only while the engineer has not scrolled up.
    bool followLog_ = true;

    QTimer* timer_ = nullptr;
    QComboBox* portList_ = nullptr;
    QPushButton* portButton_ = nullptr;
    QButtonGroup* laserCheck_ = nullptr;
    QButtonGroup* pathCheck_ = nullptr;
    QButtonGroup* stepChoice_ = nullptr;
    QButtonGroup* channelChoice_ = nullptr;
    QLineEdit* laserDelay_ = nullptr;
    QLineEdit* alarmLimit_ = nullptr;
    QLineEdit* stabTime_ = nullptr;
    QLineEdit* motorStep_ = nullptr;
    QLineEdit* moveInterval_ = nullptr;
    QLineEdit* lastAnswer_ = nullptr;
    QLineEdit* version_ = nullptr;
    QLineEdit* serialErrors_ = nullptr;
    QLineEdit* spiErrors_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    std::size_t logShown_ = 0;      // characters of the log in the control
    std::size_t logDropped_ = 0;    // the log's Dropped() when they were put there
    long long logDroppedLines_ = 0; // and its DroppedLines()
    QLabel* boardState_ = nullptr;
    QPushButton* jogDown_ = nullptr;
    QPushButton* jogUp_ = nullptr;
    QLineEdit* position_ = nullptr;
    std::array<QLineEdit*, 4> channelEdits_{};
    QPushButton* ioButton_ = nullptr;
    std::array<std::array<QCheckBox*, 11>, 5> outBoxes_{};
    std::array<std::array<QCheckBox*, 10>, 5> inBoxes_{};
    std::array<QLineEdit*, 4> temperatures_{};
    std::array<QLabel*, 4> tempStatus_{};
};

} // namespace kinetra
