// Renders the main window with an example waveform into a PNG:
//
//   lumetra_screenshot --dir FOLDER --out FILE.png [--language N]
//
// FOLDER is a program folder with the language files; N, when given, is
// written there as the language index first. The example is set up in memory
// only (no waveform is saved). Run it with QT_QPA_PLATFORM=offscreen.
#include "inifile.h"
#include "lumetradlg.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QPixmap>
#include <QStringList>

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
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--dir"))
            folder = args[i + 1];
        else if (args[i] == QLatin1String("--out"))
            out = args[i + 1];
        else if (args[i] == QLatin1String("--language"))
            language = args[i + 1];
    }
    if (folder.isEmpty() || out.isEmpty()) {
        std::cerr << "usage: lumetra_screenshot --dir FOLDER --out FILE.png [--language N]\n";
        return 2;
    }
    if (!language.isEmpty())
        lumetra::WriteIniValue(folder.toStdString() + "/system.ini", "Language", "LanguageType",
                               language.toStdString());

    PrintingSink sink;
    lumetra::CLumetraDlg window;
    window.SetMessageSink(&sink);
    // The picture shows the default administrator logged in.
    window.SetDialogRunner([](QDialog& dialog) {
        if (dialog.objectName() != QLatin1String("150"))
            return 0;
        dialog.findChild<QLineEdit*>(QStringLiteral("1033"))
            ->setText(QString::fromUtf8(lumetra::kDefaultAdminPassword.data(),
                                        static_cast<qsizetype>(lumetra::kDefaultAdminPassword.size())));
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
    window.SelectWave(kExample);
    QApplication::processEvents();
    if (!window.grab().save(out)) {
        std::cerr << "lumetra_screenshot: cannot write " << out.toStdString() << "\n";
        return 1;
    }
    std::cout << out.toStdString() << "\n";
    return 0;
}
