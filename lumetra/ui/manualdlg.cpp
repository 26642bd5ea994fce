/*
 * Finds and shows the HTML user manual. ManualFileName turns a language index into a file name,
 * and ManualFolders builds the ordered list of folders to search. FindManual tries the program's
 * language and then English across those folders. CManualDlg shows whatever file path it is given
 * in a QTextBrowser.
 */
#include "manualdlg.h"

#include "exchangetexts.h"

#include <QCoreApplication>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <array>

namespace lumetra {

std::string ManualFileName(int languageType)
{
    static constexpr std::array<const char*, 8> kCodes = {"zh", "en", "hu", "id", "de", "es", "ru", "fr"};
    // An index outside 0…7 falls back to 0. For example, -1 or 8 gives "manual-zh.html", not
    // English.
    const size_t index = languageType >= 0 && languageType < 8 ? static_cast<size_t>(languageType) : 0;
    return std::string("manual-") + kCodes[index] + ".html";
}

std::vector<std::filesystem::path> ManualFolders(const std::filesystem::path& preferred)
{
    std::vector<std::filesystem::path> folders;
    if (!preferred.empty())
        folders.push_back(preferred);
    const std::filesystem::path program = QCoreApplication::applicationDirPath().toStdString();
    folders.push_back(program / "manual");
    // lexically_normal folds the "..", so the path is stored without it. This is done on the text
    // alone, without touching the disk.
    folders.push_back((program / ".." / "share" / "laser-workstation" / "manual").lexically_normal());
    return folders;
}

std::filesystem::path FindManual(const std::vector<std::filesystem::path>& folders, int languageType)
{
    std::error_code ec;
    // Language is the outer loop, so the language's file in any folder wins over English in the
    // first folder. When languageType is 1, English is simply checked twice. Passing ec keeps a
    // failing filesystem check from throwing; the failure just counts as not found.
    for (const std::string& name : {ManualFileName(languageType), ManualFileName(1)})
        for (const std::filesystem::path& folder : folders)
            if (std::filesystem::is_regular_file(folder / name, ec))
                return folder / name;
    return {};
}

CManualDlg::CManualDlg(const std::filesystem::path& file, QWidget* parent) : QDialog(parent), file_(file)
{
    setObjectName(QStringLiteral("manual"));
    setWindowTitle(ExchangeText(599, "Lumetra 用户手册"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    browser_ = new QTextBrowser(this);
    browser_->setObjectName(QStringLiteral("manualText"));
    // Only the manual's own pages and pictures: nothing is fetched or run.
    browser_->setOpenExternalLinks(false);
    // Loading through a file URL lets the page's relative links and pictures resolve against the
    // manual's own folder.
    browser_->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    layout->addWidget(browser_);
    resize(900, 700);
}

} // namespace lumetra
