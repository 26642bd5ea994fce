// Lumetra: the waveform editor of the laser's waveform card.
//
//   lumetra [--dir FOLDER]
//
// FOLDER is the program folder that holds "system.ini", the language files,
// the waveform data and the logs; without the option it is the folder of
// the executable, or /var/lib/lumetra for the installed program.
#include "lumetradlg.h"
#include "programfolder.h"
#include "qtmessagesink.h"

#include <QApplication>
#include <QStringList>

#include <filesystem>
#include <iostream>
#include <string>

namespace {

void Usage(std::ostream& out)
{
    out << "usage: lumetra [--dir FOLDER]\n"
           "\n"
           "  --dir FOLDER   program folder with system.ini, language/, WaveData/ and the logs\n"
           "                 (default: /var/lib/lumetra for the installed program, else the folder\n"
           "                 of the lumetra executable)\n";
}

class StartMessages : public lumetra::MessageSink {
public:
    void Show(const std::string& text) override
    {
        std::cerr << "lumetra: " << text << std::endl;
        boxes_.Show(text);
    }
    bool Ask(const std::string& text, const std::string& caption) override { return boxes_.Ask(text, caption); }

private:
    lumetra::QtMessageSink boxes_;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Qt has taken its own options out of the list by now.
    const QStringList args = QApplication::arguments();
    std::filesystem::path folder;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--help") || args[i] == QLatin1String("-h")) {
            Usage(std::cout);
            return 0;
        }
        if (args[i] == QLatin1String("--dir") && i + 1 < args.size()) {
            folder = args[++i].toStdString();
            continue;
        }
        std::cerr << "lumetra: unknown option " << args[i].toStdString() << "\n";
        Usage(std::cerr);
        return 2;
    }
    const lw::ProgramFolderChoice choice =
        lw::ChooseProgramFolder("lumetra", folder, lw::ExecutableFolder(), lw::BuiltInstallPaths());
    // Nothing is read before the folder is known to work; a folder that does
    // not is named with its group, for the administrator first (the box
    // waits for the operator).
    StartMessages messages;
    std::string problem;
    if (lumetra::PrepareProgramFolder(choice, messages, problem) != 0)
        return 1;

    lumetra::CLumetraDlg window;
    window.Initialize(choice.folder);
    // No login, no program; a script or a service manager sees that it ended.
    if (window.EndedAtLogin())
        return 1;
    window.exec();
    return 0;
}
