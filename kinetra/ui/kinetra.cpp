// Kinetra: the console of the motor and IO board.
//
//   kinetra [--dir FOLDER]
//
// FOLDER is the program folder; its "comports.ini" maps "COM1" … "COM9" to
// devices. Without the option it is the folder of the executable.
#include "kinetradlg.h"

#include <QApplication>
#include <QStringList>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace {

void Usage(std::ostream& out)
{
    out << "usage: kinetra [--dir FOLDER]\n"
           "\n"
           "  --dir FOLDER   program folder with comports.ini\n"
           "                 (default: the folder of the kinetra executable)\n";
}

std::filesystem::path ExecutableFolder()
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path())
        return exe.parent_path();
    return std::filesystem::current_path(ec);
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
            folder = std::filesystem::absolute(args[++i].toStdString());
            continue;
        }
        std::cerr << "kinetra: unknown option " << args[i].toStdString() << "\n";
        Usage(std::cerr);
        return 2;
    }
    if (folder.empty())
        folder = ExecutableFolder();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        std::cerr << "kinetra: program folder " << folder.string() << " does not exist\n";

    kinetra::CKinetraDlg window;
    window.Initialize(folder);
    window.exec();
    return 0;
}
