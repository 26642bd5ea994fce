// The main window's edits of the current waveform: the steps of its history
// with undo and redo, the question before unsaved edits are lost, the edit
// menu and the keyboard's ways through the window. The rules are core's
// (edithistory.h, mainwindowstate.h).
#include "lumetradlg.h"

#include "fieldexchange.h"
#include "languagetext.h"
#include "mainwindowstate.h"
#include "numtext.h"
#include "previewbox.h"
#include "vqxmlcontrol.h"
#include "wavedatafiles.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>

namespace lumetra {

namespace {

QString Shown(std::string_view key, std::string_view builtIn)
{
    return QString::fromStdString(ShownText({key, builtIn}));
}

constexpr int kWaveButtonFirst = 1000;
constexpr int kWaveColumns = 4;

// The edit menu's commands.
constexpr const char* kUndoAction = "32830";
constexpr const char* kRedoAction = "32831";
constexpr const char* kSaveAction = "32832";
constexpr const char* kReloadAction = "32833";

} // namespace

// Builds the snapshot that one history step holds: a copy of the current waveform program, the
// text of each field in kEditFieldControls order (fields[i] belongs to kEditFieldControls[i]), and
// five mode values taken from ReadFields. ShowEditState reads them back in the same order.
EditState CLumetraDlg::CurrentEditState() const
{
    EditState s;
    s.wave = data_.waves.Current();
    for (size_t i = 0; i < kEditFieldControls.size(); ++i)
        s.fields[i] = Edit(kEditFieldControls[i])->text().toStdString();
    const WindowFields f = ReadFields();
    s.iCWorQCW = f.iCWorQCW;
    s.iPulseorLevel = f.iPulseorLevel;
    s.cwFrequencyOn = f.cwFrequencyOn;
    s.wobbleLinked = f.wobbleLinked;
    s.wobbleNo = f.wobbleNo;
    return s;
}

void CLumetraDlg::ShowEditState(const EditState& state)
{
    // The restore replaces the whole current program but keeps its dEnergy, so stepping through
    // the history never changes dEnergy.
    WaveProgram& wave = data_.waves.Current();
    const double energy = wave.dEnergy;
    wave = state.wave;
    wave.dEnergy = energy;
    FillRows();
    for (size_t i = 0; i < kEditFieldControls.size(); ++i) {
        QLineEdit* edit = Edit(kEditFieldControls[i]);
        const QString text = QString::fromStdString(state.fields[i]);
        // Only fields whose text differs are written, so a field that already shows the recorded
        // text is not touched.
        if (edit->text() != text)
            edit->setText(text);
    }
    // Starts from what the window holds now, so any field value outside EditState stays as it is
    // and only the five recorded mode values are replaced.
    WindowFields f = ReadFields();
    f.iCWorQCW = state.iCWorQCW;
    f.iPulseorLevel = state.iPulseorLevel;
    f.cwFrequencyOn = state.cwFrequencyOn;
    f.wobbleLinked = state.wobbleLinked;
    f.wobbleNo = state.wobbleNo;
    auto* wobble = findChild<QComboBox*>(QStringLiteral("1128"));
    // An index outside the combo box's range leaves its selection unchanged, for example a
    // recorded wobbleNo of -1.
    if (f.wobbleNo >= 0 && f.wobbleNo < wobble->count())
        wobble->setCurrentIndex(f.wobbleNo);
    ShowModeControls(f);
    RefreshPreview();
}

// Passes the state shown now to editHistory_.Start, then refreshes the enabling of undo and redo.
// Reload, copy and import call it once the files' waveform is on the screen.
void CLumetraDlg::StartEdits()
{
    editHistory_.Start(CurrentEditState());
    UpdateEditActions();
}

// Does nothing before started_. Each field in kEditFieldControls calls this when its editing
// finishes, so a field's typing becomes one step. When Record returns true, the save and download
// buttons get back their plain captions.
void CLumetraDlg::NoteEdit()
{
    if (!started_)
        return;
    if (editHistory_.Record(CurrentEditState()))
        ShowEditCaptions();
    UpdateEditActions();
}

// Always false before started_. Callers run NoteEdit first, so that typing in a field that was
// left still counts.
bool CLumetraDlg::UnsavedEdits()
{
    if (!started_)
        return false;
    return editHistory_.Unsaved(CurrentEditState());
}

void CLumetraDlg::ShowEditCaptions()
{
    // "2-已保存" and "3-下载完成" speak of the waveform as it was.
    Button(1034)->setText(QString::fromStdString(LanguageTable::Instance().Text("IDC_SAVE_BUTTON")));
    // Both captions come from the language table, which replaces any status text the buttons
    // showed.
    Button(1032)->setText(QString::fromStdString(LanguageTable::Instance().Text("IDC_DOWN_LOAD_BUTTON")));
}

void CLumetraDlg::UpdateEditActions()
{
    // Before BuildEditMenu has run there is no menu, and nothing is done.
    if (editMenu_ == nullptr)
        return;
    // Undo and redo need a level that may edit and a step in that direction. Save needs only the
    // level. Reload needs only started_.
    const bool mayEdit = started_ && MayEditWaveforms(users_.currentLevel);
    auto set = [this](const char* name, bool on) {
        // Actions are found by the object names BuildEditMenu gave them; a name it did not find is
        // skipped.
        if (QAction* action = editMenu_->findChild<QAction*>(QLatin1String(name)))
            action->setEnabled(on);
    };
    set(kUndoAction, mayEdit && editHistory_.CanUndo());
    set(kRedoAction, mayEdit && editHistory_.CanRedo());
    set(kSaveAction, mayEdit);
    set(kReloadAction, started_);
}

// back selects undo and !back selects redo. The cell editor is closed first so its typing reaches
// the fields. NoteEdit then turns that typing into a step, so an undo removes it before anything
// older. A null step means there is nothing more in that direction.
void CLumetraDlg::StepEdits(bool back)
{
    if (!started_ || !MayEditWaveforms(users_.currentLevel))
        return;
    CloseEditor();
    if (!gate_.Ask(*messages_))
        return;
    // Typing not yet taken is a step of its own, undone first.
    NoteEdit();
    const EditState* step = back ? editHistory_.Undo() : editHistory_.Redo();
    if (step == nullptr)
        return;
    ShowEditState(*step);
    ShowEditCaptions();
    UpdateEditActions();
}

// Returns true when the caller may go on, because nothing is unsaved, the save succeeded, or the
// edits were dropped. It returns false on Cancel or a failed save. The discard argument decides
// what dropping does to the window.
bool CLumetraDlg::KeepOrDropEdits(OnDiscard discard)
{
    if (!started_)
        return true;
    CloseEditor();
    NoteEdit();
    if (!UnsavedEdits())
        return true;
    const std::string text = FillText(ShownText({"DLG_TEXT_COM_500", "波形 %1 的修改尚未保存。\n要先保存吗？"}),
                                      {FormatInt(data_.waves.iNewWaveNumber)});
    switch (messages_->AskSave(text)) {
    case SaveChoice::Save:
        return SaveForQuestion();
    case SaveChoice::Discard:
        if (discard == OnDiscard::ShowSaved) {
            // ShowSaved puts the saved state on the screen and records it as a step. The history
            // then treats the screen as saved again, and undo can still bring the dropped edits
            // back.
            ShowEditState(editHistory_.Saved());
            NoteEdit();
        } else if (discard == OnDiscard::RestoreTable) {
            // What the files hold, also in the table the next waveform
            // leaves behind.
            WaveProgram& wave = data_.waves.Current();
            const double energy = wave.dEnergy;
            wave = editHistory_.Saved().wave;
            wave.dEnergy = energy;
        }
        return true;
    case SaveChoice::Cancel:
        break;
    }
    return false;
}

// A level that may not edit gets a message and a false result, so the caller stops and the edits
// stay in the window.
bool CLumetraDlg::SaveForQuestion()
{
    // Only a level that may save saves here; the edits stay for one.
    if (!MayEditWaveforms(users_.currentLevel)) {
        messages_->Show(LanguageTable::Instance().Text("DLG_TEXT_COM_32"));
        return false;
    }
    // Succeeds only when SaveShown succeeded and no unsaved difference remains afterwards.
    return SaveShown() && !UnsavedEdits();
}

void CLumetraDlg::BuildEditMenu()
{
    editMenu_ = menuBar_->addMenu(Shown("DLG_TEXT_COM_504", "编辑(&E)"));
    editMenu_->setObjectName(QStringLiteral("editMenu"));
    // The add helper takes a member function without arguments. Undo and redo are built by hand
    // because their handler is StepEdits with a direction.
    auto add = [this](const char* name, std::string_view key, std::string_view builtIn,
                      const QList<QKeySequence>& keys, void (CLumetraDlg::*handler)()) {
        QAction* action = editMenu_->addAction(Shown(key, builtIn));
        action->setObjectName(QLatin1String(name));
        action->setShortcuts(keys);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    QAction* undo = editMenu_->addAction(Shown("DLG_TEXT_COM_505", "撤销(&U)"));
    undo->setObjectName(QLatin1String(kUndoAction));
    undo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    connect(undo, &QAction::triggered, this, [this] { StepEdits(true); });
    QAction* redo = editMenu_->addAction(Shown("DLG_TEXT_COM_506", "重做(&R)"));
    redo->setObjectName(QLatin1String(kRedoAction));
    // Redo answers to both Ctrl+Y and Ctrl+Shift+Z.
    redo->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Y), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)});
    connect(redo, &QAction::triggered, this, [this] { StepEdits(false); });
    editMenu_->addSeparator();
    add(kSaveAction, "DLG_TEXT_COM_507", "保存(&S)", {QKeySequence(Qt::CTRL | Qt::Key_S)}, &CLumetraDlg::OnSave);
    add(kReloadAction, "DLG_TEXT_COM_508", "从文件重新读取(&L)", {QKeySequence(Qt::Key_F5)}, &CLumetraDlg::OnReload);
    UpdateEditActions();
}

void CLumetraDlg::ApplyEditTexts()
{
    if (editMenu_ == nullptr)
        return;
    editMenu_->setTitle(Shown("DLG_TEXT_COM_504", "编辑(&E)"));
    // These key and built-in text pairs must match the ones BuildEditMenu uses, because this
    // rewrites the same actions after the language changes.
    const std::array<std::array<const char*, 3>, 4> texts = {{
        {kUndoAction, "DLG_TEXT_COM_505", "撤销(&U)"},
        {kRedoAction, "DLG_TEXT_COM_506", "重做(&R)"},
        {kSaveAction, "DLG_TEXT_COM_507", "保存(&S)"},
        {kReloadAction, "DLG_TEXT_COM_508", "从文件重新读取(&L)"},
    }};
    for (const auto& [name, key, builtIn] : texts)
        if (QAction* action = editMenu_->findChild<QAction*>(QLatin1String(name)))
            action->setText(Shown(key, builtIn));
}

void CLumetraDlg::OnReload()
{
    if (!started_)
        return;
    if (!KeepOrDropEdits(OnDiscard::RestoreTable))
        return;
    // The number is read before Reset. The waveform's slot is then emptied and filled again from
    // the files in folder_.
    const int number = data_.waves.iNewWaveNumber;
    data_.waves.Current().Reset();
    ReadWaveform(folder_, data_.waves, number);
    // Each file that was moved aside while reading gets its own message.
    for (const MovedAsideFile& moved : TakeMovedAsideFiles())
        messages_->Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_39"),
                                 {moved.file.string(), moved.keptAs.string()}));
    RebuildList();
    RefreshPreview();
    ShowEditCaptions();
    // The history starts again at what the files hold.
    StartEdits();
}

void CLumetraDlg::OnMenuKey()
{
    const QList<QAction*> menus = menuBar_->actions();
    // Opens the first menu only when it is enabled; an empty menu bar does nothing.
    if (!menus.isEmpty() && menus.first()->isEnabled())
        menuBar_->setActiveAction(menus.first());
}

void CLumetraDlg::SetupEditing()
{
    // A field's typing is a step once the field is left.
    for (int id : kEditFieldControls)
        connect(Edit(id), &QLineEdit::editingFinished, this, &CLumetraDlg::NoteEdit);

    // F10 opens the menu, as Alt and the menus' letters do.
    auto* menuKey = new QAction(this);
    // The action is added to the window itself, so F10 works without a visible menu entry.
    menuKey->setObjectName(QStringLiteral("menuKey"));
    menuKey->setShortcut(QKeySequence(Qt::Key_F10));
    connect(menuKey, &QAction::triggered, this, &CLumetraDlg::OnMenuKey);
    addAction(menuKey);

    // Read-only fields are read, not visited.
    for (int id : {1044, 1056, 1081, 1041})
        Control(id)->setFocusPolicy(Qt::ClickFocus);

    // Left to right, top to bottom by group: the command list, the preview,
    // the waveforms, the laser mode, the laser's parameters, the bottom row.
    std::vector<QWidget*> order = {list_, Control(1036), Control(1037), Control(1038), Control(1048),
                                   Control(1057)};
    for (int n = 0; n < kWaveCount; ++n)
        order.push_back(Control(kWaveButtonFirst + n));
    for (int id : {1045, 1046, 1091, 1097, 1098, 1053, 1051, 1052, 1049, 1054, 1055, 1147, 1060, 1040, 1042, 1034,
                   1032, 1039, 1082})
        order.push_back(Control(id));
    // Each widget is chained to the one before it. The order list therefore sets the whole Tab
    // sequence, and adding a control means placing it in this list.
    for (size_t i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    // At first, waveform 0's button is the only tab stop among the waveform buttons.
    ShowWaveButtonFocus(0);
}

// Makes only button number reachable by Tab; the others keep focus by click only.
void CLumetraDlg::ShowWaveButtonFocus(int number)
{
    // One stop for the 32 buttons: the current waveform's. The arrows go on
    // from there.
    for (int n = 0; n < kWaveCount; ++n)
        Control(kWaveButtonFirst + n)->setFocusPolicy(n == number ? Qt::StrongFocus : Qt::ClickFocus);
}

bool CLumetraDlg::WaveButtonKey(QObject* watched, QKeyEvent* event)
{
    // Only push buttons of this window whose object name is a number from kWaveButtonFirst to
    // kWaveButtonFirst + kWaveCount - 1 are handled. Everything else returns false.
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button == nullptr || button->window() != this)
        return false;
    bool ok = false;
    const int id = button->objectName().toInt(&ok);
    if (!ok || id < kWaveButtonFirst || id >= kWaveButtonFirst + kWaveCount)
        return false;
    const int n = id - kWaveButtonFirst;
    int next = -1;
    switch (event->key()) {
    case Qt::Key_Left:
        next = n - 1;
        break;
    case Qt::Key_Right:
        next = n + 1;
        break;
    case Qt::Key_Up:
        // Rows hold kWaveColumns buttons. From button 6, Up gives 2 and Down gives 10; from button
        // 1, Up gives -3, which is out of range.
        next = n - kWaveColumns;
        break;
    case Qt::Key_Down:
        next = n + kWaveColumns;
        break;
    default:
        return false;
    }
    // Focus moves only on a key press to a button in range. Arrow keys still return true on
    // release and at the edges, so no other handler gets them.
    if (event->type() == QEvent::KeyPress && next >= 0 && next < kWaveCount)
        Control(kWaveButtonFirst + next)->setFocus(Qt::TabFocusReason);
    return true;
}

// True for the number editor, the list, the chooser or its line edit, and each field in
// kEditFieldControls. A null object gives false.
bool CLumetraDlg::TakesHistoryKeys(QObject* watched) const
{
    if (watched == nullptr)
        return false;
    if (watched == numberEditor_ || watched == list_)
        return true;
    if (chooser_ != nullptr && (watched == chooser_ || watched == chooser_->lineEdit()))
        return true;
    for (int id : kEditFieldControls)
        if (watched == Control(id))
            return true;
    return false;
}

} // namespace lumetra
