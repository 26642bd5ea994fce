// Renders Kinetra's window on a board into a PNG for the docs:
//
//   kinetra_screenshot --dir FOLDER --out FILE.png
//
// COM1 of FOLDER's comports.ini is opened; the window asks the board for its
// version, alarm limit and channel positions, moves to channel 2, enters the
// IO test mode with two outputs ticked and polls twice before the picture.
#include "kinetradlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QPixmap>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <iostream>

namespace {

class PrintedMessages : public kinetra::MessageSink {
public:
    void Show(const std::string& text) override { std::cerr << "kinetra_screenshot: " << text << "\n"; }
    bool Ask(const std::string&, const std::string&) override { return true; }
    bool ConfirmLoad(const std::string&, const std::vector<kinetra::ParameterRow>&) override { return false; }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    QString folder, out;
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--dir"))
            folder = args[i + 1];
        else if (args[i] == QLatin1String("--out"))
            out = args[i + 1];
    }
    if (folder.isEmpty() || out.isEmpty()) {
        std::cerr << "usage: kinetra_screenshot --dir FOLDER --out FILE.png\n";
        return 2;
    }

    PrintedMessages messages;
    kinetra::CKinetraDlg window;
    window.SetMessageSink(&messages);
    window.Initialize(folder.toStdString());
    window.show();
    QApplication::processEvents();

    kinetra::CKinetraConsole& console = window.Console();
    console.TogglePort();
    if (!window.Port().IsOpen())
        return 1;
    window.PollTimer()->stop();
    console.QueryVersion();
    console.QueryAlarmLimit();
    console.QueryLaserDelay();
    for (int ch = 1; ch <= 4; ++ch)
        console.QueryChannel(ch);
    console.MoveToChannel(2);
    window.findChild<QCheckBox*>("1129")->setChecked(true);
    window.findChild<QCheckBox*>("1160")->setChecked(true);
    console.ToggleIoTest();
    QThread::msleep(700);
    window.OnTimer();
    window.OnTimer();
    QApplication::processEvents();

    if (!window.grab().save(out)) {
        std::cerr << "kinetra_screenshot: cannot write " << out.toStdString() << "\n";
        return 1;
    }
    return 0;
}
