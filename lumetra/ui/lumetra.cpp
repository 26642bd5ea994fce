// Lumetra: the waveform editor of the laser's waveform card.
//
//   lumetra [--dir FOLDER]
//
// FOLDER is the program folder that holds "system.ini", the language files,
// the waveform data and the logs; without the option it is the folder of
// the executable.
#include "lumetradlg.h"
#include "programfolder.h"

#include <QApplication>
#include <QStringList>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace {

void Usage(std::ostream& out)
{
    out << "usage: lumetra [--dir FOLDER]\n"
           "\n"
           "  --dir FOLDER   program folder with system.ini, language/, WaveData/ and the logs\n"
           "                 (default: the folder of the lumetra executable)\n";
}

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
    if (folder.empty())
        folder = lumetra::ProgramFolder();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        std::cerr << "lumetra: program folder " << folder.string() << " does not exist\n";

    lumetra::CLumetraDlg window;
    window.Initialize(folder);
    // No login, no program; a script or a service manager sees that it ended.
    if (window.EndedAtLogin())
        return 1;
    window.exec();
    return 0;
}
