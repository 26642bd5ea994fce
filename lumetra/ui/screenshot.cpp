// Renders the main window with an example waveform into a PNG:
//
//   lumetra_screenshot --dir FOLDER --out FILE.png [--language N] [--open 1039|32777|32795|32820|32821|32822]
//
// FOLDER is a program folder with the language files; N, when given, is
// written there as the language index first. The example is set up in memory
// only (no waveform is saved). With --open the picture is of the dynamic
// detection window (1039) or the laser power monitor (32777) during an
// emission of the machine on COM1; the monitor connects to the laser named in
// "DRAW". 32795 is the production record; 32820, 32821 and 32822 are the
// copy, export and import dialogs (the import beside a changed example).
// Run it with QT_QPA_PLATFORM=offscreen.
#include "atomicfile.h"
#include "autocheckdlg.h"
#include "demodlg.h"
#include "inifile.h"
#include "historydlg.h"
#include "lumetradlg.h"
#include "waveexchange.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QPixmap>
#include <QStringList>
#include <QThread>

#include <functional>
#include <iostream>

namespace {

class PrintingSink : public lumetra::MessageSink {
public:
    void Show(const std::string& text) override { std::cerr << "message: " << text << "\n"; }
    bool Ask(const std::string& text, const std::string&) override
    {
        std::cerr << "question: " << text << "\n";
        return false;
    }
};

// Runs the event loop until `done` holds; false after `seconds`.
bool WaitFor(const std::function<bool()>& done, int seconds)
{
    QDeadlineTimer deadline(seconds * 1000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

template <class T>
T* Child(QWidget& parent, const char* name)
{
    return parent.findChild<T*>(QString::fromLatin1(name));
}

// The detection window once it shows an emission with its power.
bool ShowDetection(QDialog& dialog)
{
    auto& check = static_cast<lumetra::CAutoCheckDlg&>(dialog);
    check.Initialize();
    check.show();
    return WaitFor(
        [&] {
            auto* running = Child<QAbstractButton>(dialog, "1049");
            auto* power = Child<QLineEdit>(dialog, "1066");
            return running && running->isChecked() && power && power->text().toInt() > 50;
        },
        20);
}

// The power monitor connected and monitoring, a few samples into a pulse.
bool ShowMonitor(QDialog& dialog)
{
    dialog.show();
    Child<QPushButton>(dialog, "1000")->click();
    if (!WaitFor([&] { return Child<QLineEdit>(dialog, "1053")->text().contains("Connect successful"); }, 5))
        return false;
    Child<QPushButton>(dialog, "1057")->click();
    // Wait for the start of a pulse, then let the curve grow.
    if (!WaitFor([&] { return Child<QWidget>(dialog, "1125")->property("icon").toInt() == 136; }, 20))
        return false;
    auto* plot = Child<lumetra::CPowerPlot>(dialog, "1124");
    return WaitFor([&] { return plot->Samples().size() >= 3; }, 5) &&
           Child<QWidget>(dialog, "1125")->property("icon").toInt() == 136;
}

void SetRow(lumetra::WaveProgram& wave, int row, const char* command, double one, double two)
{
    lumetra::WaveCommand& r = wave.rows[static_cast<size_t>(row)];
    r.iNumber = row;
    r.strCommand = command;
    r.dParameterOne = one;
    r.dParameterTwo = two;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    QString folder;
    QString out;
    QString language;
    QString open;
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--dir"))
            folder = args[i + 1];
        else if (args[i] == QLatin1String("--out"))
            out = args[i + 1];
        else if (args[i] == QLatin1String("--language"))
            language = args[i + 1];
        else if (args[i] == QLatin1String("--open"))
            open = args[i + 1];
    }
    if (folder.isEmpty() || out.isEmpty()) {
        std::cerr << "usage: lumetra_screenshot --dir FOLDER --out FILE.png [--language N] [--open 1039|32777]\n";
        return 2;
    }
    if (!language.isEmpty())
        lumetra::WriteIniValue(folder.toStdString() + "/system.ini", "Language", "LanguageType",
                               language.toStdString());

    PrintingSink sink;
    lumetra::CLumetraDlg window;
    window.SetMessageSink(&sink);
    // The picture shows the default administrator logged in.
    bool shot = false;
    window.SetDialogRunner([&](QDialog& dialog) {
        const QString id = dialog.objectName();
        if (id == QLatin1String("132") || id == QLatin1String("142")) {
            const bool ready = id == QLatin1String("132") ? ShowDetection(dialog) : ShowMonitor(dialog);
            if (!ready)
                std::cerr << "lumetra_screenshot: the machine showed no emission\n";
            else if (!dialog.grab().save(out))
                std::cerr << "lumetra_screenshot: cannot write " << out.toStdString() << "\n";
            else
                shot = true;
            dialog.close();
            return 0;
        }
        // The copy, export and import dialogs as they open.
        if (id == QLatin1String("waveCopy") || id == QLatin1String("waveExport") || id == QLatin1String("waveImport")) {
            dialog.show();
            QApplication::processEvents();
            shot = dialog.grab().save(out);
            if (!shot)
                std::cerr << "lumetra_screenshot: cannot write " << out.toStdString() << "\n";
            dialog.close();
            return 0;
        }
        // The default password is replaced before the window goes on.
        if (id == QLatin1String("password")) {
            for (const char* field : {"newPassword", "confirmPassword"})
                dialog.findChild<QLineEdit*>(QString::fromLatin1(field))->setText(QStringLiteral("screenshot"));
            dialog.findChild<QPushButton*>(QStringLiteral("ok"))->click();
            return dialog.result();
        }
        if (id != QLatin1String("150"))
            return 0;
        // The default password the first time, the one chosen then afterwards.
        bool migrate = false;
        const bool isDefault =
            lumetra::CheckPassword(window.Users().users[0].password, lumetra::kDefaultAdminPassword, migrate);
        dialog.findChild<QLineEdit*>(QStringLiteral("1033"))
            ->setText(isDefault ? QString::fromUtf8(lumetra::kDefaultAdminPassword.data(),
                                                    static_cast<qsizetype>(lumetra::kDefaultAdminPassword.size()))
                                : QStringLiteral("screenshot"));
        dialog.findChild<QPushButton*>(QStringLiteral("1083"))->click();
        return dialog.result();
    });
    if (!window.Initialize(folder.toStdString()))
        return 1;

    constexpr int kExample = 5;
    lumetra::WaveTable& table = window.Data().waves;
    table.dMaxPower = 200;
    lumetra::WaveProgram& wave = table.programs[kExample];
    wave.iCommandCounts = 4;
    SetRow(wave, 0, "SPT", 10, 100);
    SetRow(wave, 1, "WAIT", 20, 100);
    SetRow(wave, 2, "SPR", 2, 0);
    SetRow(wave, 3, "STOP", 0, 0);
    wave.iCWorQCW = 1;
    wave.iPulseorLevel = 2;
    wave.dForeQunecy = 10;

    window.show();
    if (open == QLatin1String("32822")) {
        // The import's comparison: the saved example beside a file whose
        // waveform 5 holds more power and a note.
        window.SelectWave(kExample);
        window.findChild<QPushButton*>(QStringLiteral("1034"))->click();
        lumetra::WaveEntry entry = lumetra::EntryOf(wave, window.Notes().note[kExample], window.Data().limits, kExample);
        entry.program.rows[0].dParameterTwo = 120;
        entry.program.rows[1].dParameterTwo = 120;
        entry.note = "Spot weld A";
        const std::string file = folder.toStdString() + "/example.lwf";
        lumetra::WriteFileAtomically(file, lumetra::WriteExchangeText({entry}, "example"));
        window.SetFileChooser([file](bool, const QString&, const QString&) { return QString::fromStdString(file); });
    }
    if (open == QLatin1String("32795")) {
        // The production record after a save, a download of the example and
        // the emissions the earlier pictures recorded.
        window.SelectWave(kExample);
        window.findChild<QPushButton*>(QStringLiteral("1034"))->click();
        window.findChild<QPushButton*>(QStringLiteral("1032"))->click();
        // A few emissions of the downloaded example, seen to their end by
        // the detection poll.
        {
            lumetra::CAutoCheckDlg check(window.Link(), sink, folder.toStdString() + "/RunDatas.xml", 200);
            check.Initialize();
            lumetra::RecordFilter emissions;
            emissions.kind = lumetra::RecordKind::Emission;
            WaitFor([&] { return lumetra::RecordReader(window.Record().Db()).Count(emissions) >= 2; }, 20);
            check.close();
        }
        window.findChild<QAction*>(open)->trigger();
        lumetra::CHistoryDlg* history = window.History();
        if (history == nullptr)
            return 1;
        history->resize(1180, 420);
        QApplication::processEvents();
        if (!history->grab().save(out)) {
            std::cerr << "lumetra_screenshot: cannot write " << out.toStdString() << "\n";
            return 1;
        }
        std::cout << out.toStdString() << "\n";
        return 0;
    }
    if (!open.isEmpty()) {
        if (QAction* action = window.findChild<QAction*>(open))
            action->trigger();
        else if (auto* button = window.findChild<QPushButton*>(open))
            button->click();
        if (!shot)
            return 1;
        std::cout << out.toStdString() << "\n";
        return 0;
    }
    window.SelectWave(kExample);
    QApplication::processEvents();
    if (!window.grab().save(out)) {
        std::cerr << "lumetra_screenshot: cannot write " << out.toStdString() << "\n";
        return 1;
    }
    std::cout << out.toStdString() << "\n";
    return 0;
}
