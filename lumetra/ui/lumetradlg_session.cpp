// The main window's session: the automatic log-off after minutes without
// input. Nobody is there to answer a question, so the waveform's unsaved
// edits stay in the window while the level drops to the operator's: nothing
// can be saved or downloaded until someone who may logs in again, and then
// saves, undoes or discards them.
#include "lumetradlg.h"

#include "changerecord.h"
#include "languagetext.h"
#include "numtext.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace lumetra {

void CLumetraDlg::SetIdleClock(std::function<IdleWatch::Clock::time_point()> now)
{
    idleNow_ = now ? std::move(now) : [] { return IdleWatch::Clock::now(); };
    idle_.Input(idleNow_());
}

void CLumetraDlg::SetAutoLogoffMinutes(int minutes)
{
    idle_.SetPeriod(std::chrono::minutes(AutoLogoffAccepted(minutes) ? minutes : 0));
    idle_.Input(idleNow_());
    if (idleCheck_ == nullptr) {
        idleCheck_ = new QTimer(this);
        idleCheck_->setInterval(1000);
        connect(idleCheck_, &QTimer::timeout, this, &CLumetraDlg::CheckIdle);
    }
    if (idle_.Period().count() > 0)
        idleCheck_->start();
    else
        idleCheck_->stop();
}

int CLumetraDlg::AutoLogoffMinutes() const
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(idle_.Period()).count());
}

void CLumetraDlg::CheckIdle()
{
    if (!started_ || !sessionOpen_ || !idle_.Due(idleNow_()))
        return;
    // A dialog or message box may hold what someone is doing or watching:
    // the log-off waits until it is closed. (The window itself runs modal.)
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != this)
        return;
    AutoLogoff();
}

void CLumetraDlg::AutoLogoff()
{
    // A menu or a drop-down left open goes; an open cell is taken as typed.
    while (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
    CloseEditor();
    NoteEdit();
    const int unsavedWave = UnsavedEdits() ? data_.waves.iNewWaveNumber : -1;
    const std::string user = users_.currentUserName;
    Logout(users_, clock_);
    WriteChangeRecord(*modificationLog_, clock_, AutoLogoffRecord(clock_(), user, AutoLogoffMinutes(), unsavedWave));
    ShowLoggedOff();
    std::string text =
        FillText(ShownText({"DLG_TEXT_COM_510", "%1 分钟无操作，用户“%2”已自动注销。请重新登录。"}),
                 {FormatInt(AutoLogoffMinutes()), user});
    if (unsavedWave >= 0)
        text += "\n" + FillText(ShownText({"DLG_TEXT_COM_511",
                                           "波形 %1 的未保存修改仍保留在窗口中。以有编辑权限的用户登录后，"
                                           "可以保存、撤销或放弃这些修改；在此之前不能保存或下载。"}),
                                {FormatInt(unsavedWave)});
    messages_->Show(text);
}

} // namespace lumetra
