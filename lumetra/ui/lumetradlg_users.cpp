// The main window's users: the start-up login, login and logout from the
// menu, the level's controls and the notes as tooltips. The rules are
// core's (users.h, wavenotes.h).
#include "lumetradlg.h"

#include "changerecord.h"
#include "languagetext.h"
#include "wavedatafiles.h"
#include "fieldexchange.h"
#include "historydlg.h"
#include "logindlg.h"
#include "numtext.h"
#include "passworddlg.h"
#include "productionrecord.h"
#include "systemsettingsdlg.h"
#include "usermanagerdlg.h"
#include "vqxmlcontrol.h"
#include "wavetipsettingsdlg.h"

#include <QAction>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>

namespace lumetra {

namespace {

// Text for key from the language table, as a QString.
QString Tr(std::string_view key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

} // namespace

// Finds the menu action whose object name is the command number; null when there is none.
QAction* CLumetraDlg::MenuAction(int command) const
{
    return menuBar_->findChild<QAction*>(QString::number(command));
}

bool CLumetraDlg::StartupLogin()
{
    // The result tells whether the users are stored hashed; false brings a message once the
    // moved-aside files are reported.
    const bool hashed = ReadUserFile(folder_, users_);
    // Said before anyone logs in: the default users, with the published
    // administrator password, now stand where the file's users stood.
    for (const MovedAsideFile& moved : TakeMovedAsideFiles()) {
        // Only the user file's replacement is also written to the change record.
        if (moved.file == UserFilePath(folder_)) {
            WriteChangeRecord(*modificationLog_, clock_,
                              ChangeRecord(clock_(), "", "用户文件无法读取，已使用默认用户",
                                           {{"User.xml", moved.file.string(), moved.keptAs.string()}}));
            messages_->Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_103"),
                                     {moved.file.string(), moved.keptAs.string()}));
        } else {
            messages_->Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_39"),
                                     {moved.file.string(), moved.keptAs.string()}));
        }
    }
    if (!hashed)
        messages_->Show(LanguageTable::Instance().Text("DLG_TEXT_COM_104"));
    CLoginDlg login(users_, folder_, *messages_, clock_, this, true);
    // The start-up succeeds only when the login is accepted with a level other than -1, and a
    // required new password was chosen. Every other case ends the window with done(2) and sets
    // endedAtLogin_.
    if (runner_(login) == QDialog::Accepted && users_.currentLevel != -1) {
        if (!users_.mustChooseNewPassword || ChooseNewPassword())
            return true;
        messages_->Show(LanguageTable::Instance().Text("DLG_TEXT_COM_118"));
    }
    endedAtLogin_ = true;
    done(2);
    return false;
}

bool CLumetraDlg::ChooseNewPassword()
{
    CPasswordDlg dialog(Tr("DLG_TEXT_COM_113"), true, *messages_, this);
    if (runner_(dialog) != QDialog::Accepted)
        return false;
    // NotHashed returns false. NotWritten returns true after its message, and Stored returns true
    // after the confirmation.
    switch (ChangeOwnPassword(users_, dialog.Password(), folder_)) {
    case PasswordChange::NotHashed:
        messages_->Show(LanguageTable::Instance().Text("DLG_TEXT_COM_104"));
        return false;
    case PasswordChange::NotWritten:
        // In effect for this run, as the message says.
        messages_->Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_49"), {UserFilePath(folder_).string()}));
        return true;
    case PasswordChange::Stored:
        break;
    }
    messages_->Show(LanguageTable::Instance().Text("DLG_TEXT_COM_122"));
    return true;
}

void CLumetraDlg::ApplyLogin()
{
    sessionOpen_ = true;
    // The idle clock counts from the login, so the previous session's quiet time does not shorten
    // the new one.
    idle_.Input(idleNow_());
    SetTitle();
    ApplyUserLevel(users_.currentLevel);
}

void CLumetraDlg::ShowLoggedOff()
{
    // Clearing sessionOpen_ keeps the idle check from logging off again.
    sessionOpen_ = false;
    ApplyUserLevel(users_.currentLevel);
    setWindowTitle(Tr("DLG_TITLE_MAIN") + QStringLiteral("  ") + Tr("DLG_TEXT_COM_33"));
}

void CLumetraDlg::ApplyUserLevel(int level)
{
    const LevelEnabling enabling = EnablingForLevel(level);
    for (const auto& [id, on] : enabling.controls)
        if (QWidget* w = Control(id))
            w->setEnabled(on);
    for (const auto& [command, on] : enabling.menuItems) {
        if (QAction* action = MenuAction(command))
            action->setEnabled(on);
        // A level that may not look at the production record does not keep its window.
        if (command == 32795 && !on && History() != nullptr)
            History()->close();
    }
    // The exchange and edit enabling come after the table's. Their own rules, which also depend on
    // started_ and the history, then decide those actions.
    ApplyExchangeLevel(level);
    UpdateEditActions();
}

void CLumetraDlg::OnLogin()
{
    if (!started_)
        return;
    CloseEditor();
    CLoginDlg login(users_, folder_, *messages_, clock_, this);
    const int result = runner_(login);
    if (result == QDialog::Accepted && users_.currentLevel != -1) {
        // A user who must choose a new password and does not is logged off again with a message.
        if (!users_.mustChooseNewPassword || ChooseNewPassword()) {
            ApplyLogin();
            return;
        }
        Logout(users_, clock_);
        messages_->Show(LanguageTable::Instance().Text("DLG_TEXT_COM_119"));
        ShowLoggedOff();
        return;
    }
    // A failed login has logged the previous user off (the change log says
    // so); the window must not go on with that user's rights. A cancelled
    // one changes nothing.
    if (users_.currentLevel == -1)
        ShowLoggedOff();
}

void CLumetraDlg::OnLogout()
{
    if (!started_)
        return;
    CloseEditor();
    // ShowSaved: dropped edits leave the screen before the user is logged off.
    if (!KeepOrDropEdits(OnDiscard::ShowSaved))
        return;
    Logout(users_, clock_);
    ShowLoggedOff();
    messages_->Show(LanguageTable::Instance().Text("DLG_TEXT_COM_32"));
}

void CLumetraDlg::ShowNotesAsTooltips()
{
    // The defaults go in first and the notes file is read over them. The tooltips of buttons 1000
    // onward then follow the notes.
    notes_.SetDefaults();
    ReadNotesFile(folder_, notes_);
    for (int n = 0; n < kWaveCount; ++n)
        if (QWidget* button = Control(1000 + n))
            button->setToolTip(QString::fromStdString(notes_.note[static_cast<size_t>(n)]));
}

void CLumetraDlg::OnWaveNotes()
{
    if (!started_)
        return;
    CloseEditor();
    CWaveTipSettingsDlg dialog(notes_, folder_, *messages_, this);
    runner_(dialog);
}

void CLumetraDlg::OnSystemSettings()
{
    if (!started_)
        return;
    CloseEditor();
    if (!gate_.Ask(*messages_))
        return;
    // The stored maximum power, not what the field of the main window holds
    // unsaved (and perhaps mistyped).
    const SystemSettingsValues values = ReadSystemSettings(CReadWriteOperate(), data_.waves.dMaxPower, languageType_);
    SystemSettingsHooks hooks;
    // The scale takes effect for downloads at once.
    hooks.setPowerScale = [this](double k) {
        std::vector<ValueChange> changes;
        AddChange(changes, "SETTING/K", data_.k, k);
        WriteChangeRecord(*modificationLog_, clock_, ChangeRecord(clock_(), users_.currentUserName, "系统设置", changes));
        data_.k = k;
    };
    hooks.storeMaxPower = [this](double maxPower) {
        std::vector<ValueChange> changes;
        AddChange(changes, "dMaxPower", data_.waves.dMaxPower, maxPower);
        const double before = data_.waves.dMaxPower;
        data_.waves.dMaxPower = maxPower;
        Edit(1040)->setText(FormatDoubleField(maxPower));
        // The new value is already in data_ and in the field before the write. The change record
        // and the setting record are written only when WriteSettings returns 0.
        if (WriteSettings(folder_, data_.waves) != 0)
            return false;
        WriteChangeRecord(*modificationLog_, clock_, ChangeRecord(clock_(), users_.currentUserName, "系统设置", changes));
        RecordSettingChange("Datas.xml dMaxPower", FormatFixed(before, 6), FormatFixed(maxPower, 6));
        return true;
    };
    hooks.setAutoLogoff = [this](int minutes) { SetAutoLogoffMinutes(minutes); };
    SystemSettings dialog(values, hooks, *messages_, this);
    runner_(dialog);
}

void CLumetraDlg::OnUserManager()
{
    if (!started_)
        return;
    CloseEditor();
    CUserManagerDlg dialog(users_, folder_, *messages_, this, runner_);
    runner_(dialog);
}

void CLumetraDlg::reject()
{
    // Closing asks about unsaved edits first, and Cancel keeps the window open. Only after a
    // started session is the log-off record written.
    if (started_ && !KeepOrDropEdits(OnDiscard::Nothing))
        return;
    if (started_)
        WriteLogOffRecord(clock_, users_.currentUserName);
    QDialog::reject();
}

} // namespace lumetra
