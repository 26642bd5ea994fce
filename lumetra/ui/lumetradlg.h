// Lumetra's main window: the command list, the preview, the waveform
// selector, the mode fields, the card link and the menu. Every rule about the
// waveforms is core's; the window reads its controls, calls core and writes
// them back.
// Controls carry their numbers as object names ("1036").
#pragma once

#include "cardlink.h"
#include "editgate.h"
#include "edithistory.h"
#include "fleetstatus.h"
#include "log.h"
#include "messages.h"
#include "preview.h"
#include "productionrecord.h"
#include "programdata.h"
#include "programfolder.h"
#include "qtmessagesink.h"
#include "serialport.h"
#include "session.h"
#include "users.h"
#include "wavenotes.h"
#include "wavesave.h"

#include <QDialog>
#include <QPoint>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QTableWidget;
class QTimer;
class QTranslator;

namespace lumetra {

class CHistoryDlg;
class CManualDlg;
class PreviewBox;

class CLumetraDlg : public QDialog {
    Q_OBJECT
public:
    // Runs a modal dialog opened from the window and returns its result.
    using DialogRunner = std::function<int(QDialog&)>;

    explicit CLumetraDlg(QWidget* parent = nullptr);
    ~CLumetraDlg() override;

    // Set before Initialize. Messages go to `sink` (nullptr: message boxes).
    void SetMessageSink(MessageSink* sink);
    void SetDialogRunner(DialogRunner runner);
    void SetClock(LocalClock clock);
    // The pauses of the card link and the port (500 ms after opening, …).
    void SetSleeper(Sleeper sleeper);

    // The start-up sequence on a program folder. False when it stopped early
    // (no language file); the window then shows its template and no data,
    // and only "退出", the close box and About do anything.
    bool Initialize(const std::filesystem::path& programFolder);
    bool Started() const { return started_; }
    // The start-up login was cancelled or failed: the program ends.
    bool EndedAtLogin() const { return endedAtLogin_; }
    UserTable& Users() { return users_; }
    const WaveNotes& Notes() const { return notes_; }

    ProgramData& Data() { return data_; }
    ProductionRecord& Record() { return record_; }
    // The production record's window while it is open, else nullptr.
    CHistoryDlg* History() const;
    // The fleet link's line at the window's foot.
    CFleetStatus* FleetStatus() const { return fleetStatus_; }
    EditGate& Gate() { return gate_; }
    CardLink& Link() { return link_; }
    int SelectedRow() const { return selectedRow_; }
    int LanguageType() const { return languageType_; }
    // Numbers of the last preview pass.
    const PreviewNumbers& LastPreview() const { return lastPreview_; }
    const PreviewDrawing& LastDrawing() const { return lastDrawing_; }

    // A control by its number, or nullptr.
    QWidget* Control(int id) const;

    // Copy, exchange files, process sheet and manual (lumetradlg_exchange.cpp).
    // Asks for a file to write (`save`) or read; empty when none was chosen.
    using FileChooser = std::function<QString(bool save, const QString& caption, const QString& suggested)>;
    void SetFileChooser(FileChooser chooser);
    // Where the manual is looked for first (tests); beside the program otherwise.
    void SetManualFolder(const std::filesystem::path& folder);
    // The manual's window while it is open, else nullptr.
    CManualDlg* ManualWindow() const;

    // Shows waveform N as its button does.
    void SelectWave(int number);
    // Rebuilds the list and the waveform fields from the current waveform.
    void RebuildList();
    // A preview pass for the box as it is now.
    void RefreshPreview();

    // The edits of the current waveform (lumetradlg_edit.cpp).
    const EditHistory& Edits() const { return editHistory_; }
    // The waveform on the screen differs from what its files hold.
    bool UnsavedEdits();
    // The clock of the automatic log-off; before Initialize.
    void SetIdleClock(std::function<IdleWatch::Clock::time_point()> now);
    // Minutes without input before the automatic log-off; 0 is off.
    void SetAutoLogoffMinutes(int minutes);
    int AutoLogoffMinutes() const;
    // One look at the idle watch, as its timer takes it.
    void CheckIdle();
    // A user is logged in (not logged off by hand or by the idle watch).
    bool SessionOpen() const { return sessionOpen_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The close box: the current user's log-off line, then close.
    void reject() override;

private:
    void BuildControls();
    void BuildMenu(int languageType);
    void ApplyLanguageTexts();
    void SetupList();
    void ConnectControls();

    WindowFields ReadFields() const;
    // The fields once every number field holds a number of 0 or more; else
    // the first bad field is named to the operator and nothing is read.
    std::optional<WindowFields> ReadCheckedFields();
    void WriteWaveFields(const WindowFields& fields);
    void ShowModeControls(const WindowFields& fields);
    void ApplyControlState(int state);
    void ShowCwEdits(bool shown);
    void HighlightWaveButton(int number);
    void SetTitle();
    // Edits 1041, 1081, 1043 and 1084 from the card link's state.
    void ShowCardFields();
    void StartCardLink();
    void FetchWobbleProgramsAtStart();
    void FillRows();
    SaveContext MakeSaveContext();

    PreviewDrawing PreviewPass(int width, int height);

    // Handlers.
    void OnCw();
    void OnQcw();
    void OnRampOff();
    void OnRampOn();
    void OnCwFrequency();
    void OnWobbleLink();
    void OnAppend();
    void OnInsert();
    void OnDelete();
    void OnClear();
    // A row operation's change: the rows, the preview, a step.
    void ShowRowChange();
    void OnSave();
    void OnDownload();
    void OnSingleEmission();
    // Button 1147's caption from the link's state.
    void ShowSingleEmission();
    void OnPortButton();
    void OnPortListChanged(int index);
    void OnComSettings();
    void OnAutoCheck();
    void OnExit();
    void OnPowerLimits();
    void OnPowerMap();
    // Menu 32777: the laser power monitor.
    void OnPowerMonitor();
    // Menu 32780 through the edit gate.
    void OnWobbleEditor();
    // Menu 32795: the production record's window, beside the main window.
    void OnHistory();
    // The production record, before the login it records; a second window
    // on the same folder is said.
    void OpenRecord();
    void OnAbout();

    // Copy, exchange, process sheet and manual (lumetradlg_exchange.cpp).
    void BuildExchangeMenus(int languageType);
    void NameExchangeMenus();
    void ApplyExchangeLevel(int level);
    // Waveform N as the window shows it is what its data file holds; else
    // the operator is asked to save first.
    bool SavedAsShown(int number);
    QString ChooseFile(bool save, const QString& caption, const QString& suggested);
    void OnCopyWave();
    void OnExportWaves();
    void OnImportWaves();
    void OnProcessSheet();
    void OnManual();

    // Users (lumetradlg_users.cpp).
    bool StartupLogin();
    // What a successful login does to the window: three menu items greyed,
    // the title, the level's controls.
    void ApplyLogin();
    // After a login with the default administrator password: a new one,
    // typed twice. False when none was chosen.
    bool ChooseNewPassword();
    // The current level's controls and the title of a window nobody uses.
    void ShowLoggedOff();
    void ApplyUserLevel(int level);
    void OnLogin();
    void OnLogout();
    void OnWaveNotes();
    void OnSystemSettings();
    void OnUserManager();
    void ShowNotesAsTooltips();
    QAction* MenuAction(int command) const;
    void OnListDoubleClick(const QPoint& position);

    // In-place editors of the command list.
    void OpenEditorAt(int row, int column);
    void OpenNumberEditor(int row, int column);
    void OpenChooser(int row, int column, bool condition);
    // Commits an open editor.
    void CloseEditor();
    // Commits (or, for Escape, drops) the open editor and gives the list the
    // keyboard.
    void FinishEditing(bool commit);
    // Enter, Tab, Escape and F2 of the editors and the list; true when used.
    bool EditorKey(QObject* watched, QKeyEvent* event);
    // False when the typed text was refused.
    bool CommitNumberEditor();
    void CommitChooser();
    // Tab and Shift+Tab while editing: the cell is committed and the next
    // one (`step` +1 or -1) opened; a refused cell opens again.
    void MoveEditor(int step);
    // Tab and Shift+Tab in the list: the next cell, or the next control
    // after the last cell. True when the list kept the keyboard.
    bool MoveInList(int step);
    // Delete on a cell: its editor, emptied.
    void ClearCellEditor();
    bool EditorOpen() const { return numberEditor_ != nullptr || chooser_ != nullptr; }
    void SetCellText(int row, int column, const QString& text);
    // Hides and deletes a closed editor without moving the list's cell.
    void DropEditorWidget(QWidget* editor);

    QLineEdit* Edit(int id) const;
    QPushButton* Button(int id) const;

    // Edits, undo and the unsaved-changes question (lumetradlg_edit.cpp).
    EditState CurrentEditState() const;
    // Shows `state`: the table's program, the list, the fields, the preview.
    void ShowEditState(const EditState& state);
    // The waveform as shown begins a new history (start, switch, re-read).
    void StartEdits();
    // After an action that may have changed the waveform: a step when it did.
    void NoteEdit();
    // The captions of a save or download that no longer hold go back.
    void ShowEditCaptions();
    void UpdateEditActions();
    void StepEdits(bool back);
    // What a discard does: nothing more (the caller goes on: exit, clear),
    // the table's program back to what the files hold (the caller shows
    // another or re-reads it), or that shown again (log-off).
    enum class OnDiscard { Nothing, RestoreTable, ShowSaved };
    // Before unsaved edits would be lost: false when the operator cancelled
    // or the save did not go through.
    bool KeepOrDropEdits(OnDiscard discard);
    // The save of the question: the level's and the save's own checks.
    bool SaveForQuestion();
    // The save of button 1034 and Ctrl+S; true when the files were written.
    bool SaveShown();
    void BuildEditMenu();
    void ApplyEditTexts();
    // F5: the current waveform again from its file.
    void OnReload();
    void OnMenuKey();
    // The fields' edits into the history, the tab order of the window and
    // the waveform buttons' single stop, F10.
    void SetupEditing();
    void ShowWaveButtonFocus(int number);
    // Arrows among the waveform buttons; true when used.
    bool WaveButtonKey(QObject* watched, QKeyEvent* event);
    // Undo and redo keys in the fields and editors go to the window's history.
    bool TakesHistoryKeys(QObject* watched) const;
    void AutoLogoff();

    ProgramData data_;
    EditGate gate_;
    LocalClock clock_ = SystemLocalTime;
    std::unique_ptr<CLog> modificationLog_;
    QtMessageSink ownSink_;
    MessageSink* messages_;
    // What the card link and the port say goes to whichever sink is set.
    class ForwardingSink : public MessageSink {
    public:
        explicit ForwardingSink(MessageSink** target) : target_(target) {}
        void Show(const std::string& text) override { (*target_)->Show(text); }
        bool Ask(const std::string& text, const std::string& caption) override
        {
            return (*target_)->Ask(text, caption);
        }
        SaveChoice AskSave(const std::string& text) override { return (*target_)->AskSave(text); }

    private:
        MessageSink** target_;
    };
    ForwardingSink linkMessages_{&messages_};
    Sleeper sleep_ = RealSleep;
    CSerialPort port_;
    CardLink link_;
    DialogRunner runner_;
    std::filesystem::path folder_;
    int languageType_ = 0;
    bool started_ = false;
    UserTable users_;
    WaveNotes notes_;
    bool endedAtLogin_ = false;

    // Qt's own texts in the window's language.
    std::unique_ptr<QTranslator> qtTexts_;
    QMenuBar* menuBar_ = nullptr;
    QWidget* client_ = nullptr;
    QTableWidget* list_ = nullptr;
    PreviewBox* preview_ = nullptr;

    int selectedRow_ = -1;
    bool rebuilding_ = false;
    // Open editor: its cell and the waveform it edits.
    int editWave_ = -1;
    int editRow_ = -1;
    int editColumn_ = -1;
    QLineEdit* numberEditor_ = nullptr;
    // What the number editor's cell showed when it opened.
    QString editShown_;
    QComboBox* chooser_ = nullptr;
    bool conditionChooser_ = false;
    bool choiceMade_ = false;
    bool pickInList_ = false;
    // A double-click waiting for its button to come up.
    std::optional<QPoint> pendingDoubleClick_;
    // Shared by every row and waveform for the whole run.
    int lastCommandChoice_ = 0;
    int lastConditionChoice_ = 0;

    PreviewNumbers lastPreview_;
    PreviewDrawing lastDrawing_;

    ProgramFolderLock folderLock_;
    ProductionRecord record_{&linkMessages_};
    QPointer<CHistoryDlg> history_;
    CFleetStatus* fleetStatus_ = nullptr;
    FileChooser fileChooser_;
    std::filesystem::path manualFolder_;
    QPointer<CManualDlg> manual_;
    // The end of button 1147's timed emission.
    QTimer* singleShotEnd_ = nullptr;

    EditHistory editHistory_;
    QMenu* editMenu_ = nullptr;
    IdleWatch idle_;
    std::function<IdleWatch::Clock::time_point()> idleNow_ = [] { return IdleWatch::Clock::now(); };
    QTimer* idleCheck_ = nullptr;
    QPoint lastMousePosition_;
    bool sessionOpen_ = false;
};

} // namespace lumetra
