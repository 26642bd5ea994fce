// Kinetra: the console of the motor and IO board.
//
//   kinetra [--dir FOLDER]
//
// FOLDER is the program folder; its "comports.ini" maps "COM1" … "COM9" to
// devices. Without the option it is the folder of the executable, or
// /var/lib/kinetra for the installed program.
#include "kinetradlg.h"
#include "programfolder.h"
#include "sharedfolder.h"

#include <QApplication>
#include <QStringList>

#include <filesystem>
#include <iostream>
#include <string>

namespace {

void Usage(std::ostream& out)
{
    out << "usage: kinetra [--dir FOLDER]\n"
           "\n"
           "  --dir FOLDER   program folder with comports.ini\n"
           "                 (default: /var/lib/kinetra for the installed program, else the folder\n"
           "                 of the kinetra executable)\n";
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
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
        std::cerr << "kinetra: unknown option " << args[i].toStdString() << "\n";
        Usage(std::cerr);
        return 2;
    }
    const lw::ProgramFolderChoice choice =
        lw::ChooseProgramFolder("kinetra", folder, lw::ExecutableFolder(), lw::BuiltInstallPaths());
    kinetra::CKinetraDlg window;
    // Kinetra only reads its folder: a folder it cannot use is told (for the
    // administrator first, the box waits for the operator) and the ports
    // keep their default devices.
    const lw::FolderCheckResult check = lw::CheckProgramFolder(choice);
    std::string problem = kinetra::FolderProblemText(choice.folder, check, choice.group);
    if (check.result == lw::kFolderOk) {
        lw::ShareNewFilesWithGroup(choice.folder);
        for (const std::filesystem::path& failed : lw::FillFromDefaults(choice.folder, choice.defaults))
            problem += (problem.empty() ? "无法从 " + choice.defaults.string() + " 复制默认文件：" : ", ") +
                       failed.string();
    }
    if (!problem.empty()) {
        std::cerr << "kinetra: " << problem << std::endl;
        kinetra::QtMessageSink(&window).Show(problem);
    }
    window.Initialize(choice.folder);
    window.exec();
    return 0;
}
