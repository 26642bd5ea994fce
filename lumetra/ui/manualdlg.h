// The user manual in a window of our own: local HTML with its pictures,
// shown in the program's language (English where none was written), and
// usable on a station without a web browser.
#pragma once

#include <QDialog>

#include <filesystem>
#include <vector>

class QTextBrowser;

namespace lumetra {

// "manual-zh.html", "manual-en.html", … by language index (0 … 7).
std::string ManualFileName(int languageType);
// Where the manual is looked for: `preferred` when given, then "manual"
// beside the program (the build tree), then "../share/laser-workstation/manual" from
// it (the installed program).
std::vector<std::filesystem::path> ManualFolders(const std::filesystem::path& preferred);
// The first manual found in the language, then in English; empty when none.
std::filesystem::path FindManual(const std::vector<std::filesystem::path>& folders, int languageType);

class CManualDlg : public QDialog {
    Q_OBJECT
public:
    CManualDlg(const std::filesystem::path& file, QWidget* parent = nullptr);

    QTextBrowser* Browser() const { return browser_; }
    std::filesystem::path File() const { return file_; }

private:
    QTextBrowser* browser_ = nullptr;
    std::filesystem::path file_;
};

} // namespace lumetra
