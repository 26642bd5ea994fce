// The main window's waveform copy, exchange files, process sheet and manual.
// The rules are core's (waveexchange.h, wavestore.h); the window chooses,
// asks and reports.
#include "lumetradlg.h"

#include "atomicfile.h"
#include "exchangetexts.h"
#include "fieldexchange.h"
#include "manualdlg.h"
#include "numtext.h"
#include "processsheet.h"
#include "waveexchange.h"
#include "wavecopydlg.h"
#include "waveexportdlg.h"
#include "waveimportdlg.h"
#include "wavestore.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace lumetra {

namespace {

// The command numbers are also the actions' object names. MenuAction and ApplyExchangeLevel find
// the actions by these names, and the number is each action's text until NameExchangeMenus renames
// it.
constexpr int kCopyCommand = 32820;
constexpr int kExportCommand = 32821;
constexpr int kImportCommand = 32822;
constexpr int kSheetCommand = 32823;
constexpr int kManualCommand = 32824;

// Built-in texts of the two menus, by language index, until the language
// file names them.
struct ExchangeMenuText {
    // key is the ExchangeText key of the menu title. text holds one built-in title per language
    // index.
    int key;
    std::array<const char*, 8> text;
};
const ExchangeMenuText kMenuTexts[] = {
    {574, {"波形(&W)", "&Waveforms", "&Hullámformák", "&Gelombang", "&Wellenformen", "&Formas de onda", "&Формы",
           "&Formes d'onde"}},
    {579, {"帮助(&H)", "&Help", "&Súgó", "&Bantuan", "&Hilfe", "Ay&uda", "&Справка", "&Aide"}},
};

// A language index outside 0 to 7 uses entry 0. A key missing from kMenuTexts gives an empty
// string.
const char* BuiltInMenuText(int key, int languageType)
{
    for (const ExchangeMenuText& t : kMenuTexts)
        if (t.key == key)
            return t.text[static_cast<size_t>(languageType >= 0 && languageType < 8 ? languageType : 0)];
    return "";
}

std::string ToStdText(const QString& text)
{
    return text.toStdString();
}

QString Name(int command)
{
    return QString::number(command);
}

// A whole exchange file of 32 waveforms is some 60 kB.
constexpr std::uintmax_t kLargestExchangeFile = 4 * 1024 * 1024;

// Joins the numbers with ", ", so {3, 7, 12} gives "3, 7, 12" and an empty list gives "".
std::string WaveList(const std::vector<int>& numbers)
{
    std::string list;
    for (int n : numbers)
        list += (list.empty() ? "" : ", ") + FormatInt(n);
    return list;
}

// Values below 10 get a leading zero: 7 gives "07" and 12 gives "12".
std::string TwoDigits(int value)
{
    return (value < 10 ? "0" : "") + FormatInt(value);
}

// Gives the form year-month-day hour:minute:second, with every part except the year in two digits.
std::string DateText(const LocalTime& t)
{
    return FormatInt(t.year) + "-" + TwoDigits(t.month) + "-" + TwoDigits(t.day) + " " + TwoDigits(t.hour) + ":" +
           TwoDigits(t.minute) + ":" + TwoDigits(t.second);
}

} // namespace

// An empty function makes ChooseFile fall back to the file dialogs.
void CLumetraDlg::SetFileChooser(FileChooser chooser)
{
    fileChooser_ = std::move(chooser);
}

namespace {

QString ChooseWithDialog(QWidget* parent, bool save, const QString& caption, const QString& suggested)
{
    // A suggested name ending in ".pdf" gets the PDF filter. Any other name gets the exchange
    // filter plus all files.
    const QString filter = suggested.endsWith(QStringLiteral(".pdf"))
                               ? QStringLiteral("PDF (*.pdf)")
                               : QStringLiteral("Lumetra (*.lwf);;* (*)");
    if (save)
        return QFileDialog::getSaveFileName(parent, caption, suggested, filter);
    // The open dialog does not use the suggested name.
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

} // namespace

void CLumetraDlg::SetManualFolder(const std::filesystem::path& folder)
{
    manualFolder_ = folder;
}

QString CLumetraDlg::ChooseFile(bool save, const QString& caption, const QString& suggested)
{
    if (fileChooser_)
        return fileChooser_(save, caption, suggested);
    return ChooseWithDialog(this, save, caption, suggested);
}

// Null until OnManual has created the manual window.
CManualDlg* CLumetraDlg::ManualWindow() const
{
    return manual_.data();
}

void CLumetraDlg::BuildExchangeMenus(int languageType)
{
    QMenu* waves = menuBar_->addMenu(QString::fromUtf8(BuiltInMenuText(574, languageType)));
    waves->setObjectName(QStringLiteral("waveMenu"));
    const std::pair<int, void (CLumetraDlg::*)()> items[] = {
        {kCopyCommand, &CLumetraDlg::OnCopyWave},
        {kExportCommand, &CLumetraDlg::OnExportWaves},
        {kImportCommand, &CLumetraDlg::OnImportWaves},
        {kSheetCommand, &CLumetraDlg::OnProcessSheet},
    };
    for (const auto& [command, handler] : items) {
        // The text is the bare command number until NameExchangeMenus, called at the end, sets the
        // language's text.
        QAction* action = waves->addAction(QString::number(command));
        action->setObjectName(Name(command));
        connect(action, &QAction::triggered, this, handler);
        // The separator follows import, which sets the process sheet apart from copy, export and
        // import.
        if (command == kImportCommand)
            waves->addSeparator();
    }
    QMenu* help = menuBar_->addMenu(QString::fromUtf8(BuiltInMenuText(579, languageType)));
    help->setObjectName(QStringLiteral("helpMenu"));
    QAction* manual = help->addAction(QStringLiteral("用户手册"));
    manual->setObjectName(Name(kManualCommand));
    manual->setShortcut(QKeySequence(Qt::Key_F1));
    // F1 works anywhere in this window, not only while the menu is open.
    manual->setShortcutContext(Qt::WindowShortcut);
    connect(manual, &QAction::triggered, this, &CLumetraDlg::OnManual);
    NameExchangeMenus();
}

void CLumetraDlg::NameExchangeMenus()
{
    // Uses languageType_, not the languageType passed to BuildExchangeMenus. Menus are found by
    // object name, and a missing one is skipped.
    auto set = [this](const QString& menuName, int key) {
        if (auto* menu = menuBar_->findChild<QMenu*>(menuName))
            menu->setTitle(ExchangeText(key, BuiltInMenuText(key, languageType_)));
    };
    set(QStringLiteral("waveMenu"), 574);
    set(QStringLiteral("helpMenu"), 579);
    const std::pair<int, std::pair<int, const char*>> items[] = {
        {kCopyCommand, {575, "复制波形(&C)..."}},
        {kExportCommand, {576, "导出波形(&E)..."}},
        {kImportCommand, {577, "导入波形(&I)..."}},
        {kSheetCommand, {578, "工艺单 PDF(&P)..."}},
        {kManualCommand, {580, "用户手册(&M)"}},
    };
    for (const auto& [command, text] : items)
        if (QAction* action = MenuAction(command))
            action->setText(ExchangeText(text.first, text.second));
}

void CLumetraDlg::ApplyExchangeLevel(int level)
{
    // Copy and import change what the laser gets; looking, exporting and
    // printing do not.
    const std::pair<int, bool> enabled[] = {
        {kCopyCommand, MayEditWaveforms(level)}, {kImportCommand, MayEditWaveforms(level)},
        {kExportCommand, level >= 0},           {kSheetCommand, level >= 0},
        {kManualCommand, true},
    };
    // Runs after the level's own enabling, so these values are the ones that hold for the exchange
    // commands. Export and the sheet need only a logged-in level (not -1), and the manual is
    // always on.
    for (const auto& [command, on] : enabled)
        if (QAction* action = MenuAction(command))
            action->setEnabled(on);
}

// True only when the saved files can be read and hold the same content as memory. On false the
// user is told to save first.
bool CLumetraDlg::SavedAsShown(int number)
{
    const WaveProgram& shown = data_.waves.programs[static_cast<size_t>(number)];
    WaveProgram saved;
    bool same = ReadSavedWaveform(folder_, number, saved) && SameStoredContent(shown, saved);
    // For the waveform on the screen, the field texts must also equal the stored values as
    // FormatDoubleField writes them. A differently written but equal number therefore counts as a
    // difference.
    if (same && number == data_.waves.iNewWaveNumber) {
        // The waveform's own fields, which only a save commits.
        const WindowFields stored = FieldsFromWave(data_, number);
        const WindowFields typed = ReadFields();
        const std::pair<int, double> numbers[] = {{1053, stored.dForeQunecy}, {1049, stored.dUpTime},
                                                  {1054, stored.dStableTime}, {1055, stored.dDownTime},
                                                  {1097, stored.dCwCycle},    {1098, stored.dCwDuty}};
        for (const auto& [id, value] : numbers)
            same = same && Edit(id)->text() == FormatDoubleField(value);
        // The pulse-or-level choice is compared only when iCWorQCW is not 0.
        same = same && typed.iCWorQCW == stored.iCWorQCW && typed.cwFrequencyOn == stored.cwFrequencyOn &&
               typed.wobbleLinked == stored.wobbleLinked && typed.wobbleNo == stored.wobbleNo &&
               (typed.iCWorQCW == 0 || typed.iPulseorLevel == stored.iPulseorLevel);
    }
    if (!same)
        messages_->Show(FillText(ToStdText(ExchangeText(561, "波形 %1 有未保存的修改，请先保存。")), {FormatInt(number)}));
    return same;
}

void CLumetraDlg::OnCopyWave()
{
    if (!started_)
        return;
    CloseEditor();
    if (!MayEditWaveforms(users_.currentLevel)) {
        messages_->Show(LanguageTable::Instance().Text("DLG_TEXT_COM_32"));
        return;
    }
    if (!gate_.Ask(*messages_))
        return;
    CWaveCopyDlg dialog(notes_, data_.waves.iNewWaveNumber, this);
    if (runner_(dialog) != QDialog::Accepted)
        return;
    const int from = dialog.From();
    const int to = dialog.To();
    // Copying a waveform onto itself is refused before anything is read.
    if (from == to) {
        messages_->Show(ToStdText(ExchangeText(563, "源波形和目标波形是同一个。")));
        return;
    }
    // The source must be saved as shown, because the copy takes the program in memory, its note
    // and the limits.
    if (!SavedAsShown(from))
        return;
    // Unsaved edits of the waveform on the screen are asked about first.
    if (to == data_.waves.iNewWaveNumber && !KeepOrDropEdits(OnDiscard::RestoreTable))
        return;
    const WaveProgram& target = data_.waves.programs[static_cast<size_t>(to)];
    // A non-empty target is overwritten only after the user agrees. The question states the
    // target's row count and the source.
    if (!IsEmptyWaveform(target) &&
        !messages_->Ask(FillText(ToStdText(ExchangeText(562, "波形 %1 已有内容（%2 行）。要用波形 %3（连同备注和峰值功率限制）覆盖它吗？")),
                                 {FormatInt(to), FormatInt(target.RowCount()), FormatInt(from)})))
        return;
    WaveEntry entry = EntryOf(data_.waves.programs[static_cast<size_t>(from)], notes_.note[static_cast<size_t>(from)],
                              data_.limits, from);
    // The entry is built from the source and renumbered, so it is stored as the target.
    entry.number = to;
    StoreContext context{data_, notes_, *modificationLog_, clock_, users_.currentUserName, languageType_,
                         "复制波形 " + FormatInt(from) + " -> " + FormatInt(to)};
    const StoreResult result = StoreWaveEntry(context, entry);
    switch (result.outcome) {
    // A refused store ends the copy here. A store that was not written still goes on to refresh
    // the tooltips and the screen.
    case StoreOutcome::Refused:
        messages_->Show(FillText(ToStdText(ExchangeText(559, "波形 %1 不能这样保存：%2")), {FormatInt(to), result.message}));
        return;
    case StoreOutcome::NotWritten:
        messages_->Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_38"), {result.file.string()}));
        break;
    case StoreOutcome::Stored:
        messages_->Show(FillText(ToStdText(ExchangeText(564, "波形 %1 已复制到波形 %2 并保存。")),
                                 {FormatInt(from), FormatInt(to)}));
        break;
    }
    ShowNotesAsTooltips();
    if (to == data_.waves.iNewWaveNumber) {
        RebuildList();
        RefreshPreview();
        // What the files now hold starts the waveform's history again.
        ShowEditCaptions();
        StartEdits();
    }
}

void CLumetraDlg::OnExportWaves()
{
    if (!started_)
        return;
    CloseEditor();
    CWaveExportDlg dialog(notes_, data_.waves.iNewWaveNumber, this);
    if (runner_(dialog) != QDialog::Accepted)
        return;
    // An empty selection ends the export without choosing a file.
    const std::vector<int> numbers = dialog.Selected();
    if (numbers.empty())
        return;
    std::vector<WaveEntry> entries;
    for (int n : numbers) {
        // The first waveform that is not saved as shown stops the whole export, after SavedAsShown
        // has named it.
        if (!SavedAsShown(n))
            return;
        entries.push_back(EntryOf(data_.waves.programs[static_cast<size_t>(n)], notes_.note[static_cast<size_t>(n)],
                                  data_.limits, n));
    }
    const QString suggested = numbers.size() == 1 ? QStringLiteral("waveform-%1.lwf").arg(numbers.front())
                                                  : QStringLiteral("waveforms.lwf");
    const QString file = ChooseFile(true, ExchangeText(585, "导出波形"), suggested);
    if (file.isEmpty())
        return;
    // The file comment names the program version, the user and the time from clock_.
    const std::string comment = "Lumetra " LUMETRA_VERSION ", " + users_.currentUserName + ", " + DateText(clock_());
    const std::filesystem::path path = file.toStdString();
    if (!WriteFileAtomically(path, WriteExchangeText(entries, comment))) {
        messages_->Show(FillText(ToStdText(ExchangeText(597, "无法写入文件“%1”。请检查文件夹是否存在、是否可写以及磁盘空间。")),
                                 {path.string()}));
        return;
    }
    messages_->Show(FillText(ToStdText(ExchangeText(566, "已将波形 %1 导出到“%2”。")), {WaveList(numbers), path.string()}));
}

void CLumetraDlg::OnImportWaves()
{
    if (!started_)
        return;
    CloseEditor();
    if (!MayEditWaveforms(users_.currentLevel)) {
        messages_->Show(LanguageTable::Instance().Text("DLG_TEXT_COM_32"));
        return;
    }
    if (!gate_.Ask(*messages_))
        return;
    const QString file = ChooseFile(false, ExchangeText(577, "导入波形(&I)...").remove(QLatin1Char('&')), QString());
    if (file.isEmpty())
        return;
    const std::filesystem::path path = file.toStdString();
    std::error_code ec;
    std::ifstream in;
    // A path that is not a regular file, or is larger than kLargestExchangeFile, is never opened.
    // With error_code, file_size returns the largest uintmax_t on error, which fails the size
    // test. All such cases give the same read error as a failed read.
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) <= kLargestExchangeFile)
        in.open(path, std::ios::binary);
    std::ostringstream bytes;
    if (in.is_open())
        bytes << in.rdbuf();
    if (!in.is_open() || in.bad()) {
        messages_->Show(FillText(ToStdText(ExchangeText(568, "无法读取文件“%1”。")), {path.string()}));
        return;
    }
    // A failed read names the line and the reason, and nothing is stored.
    const ExchangeRead read = ReadExchangeText(bytes.str(), data_.waves.dMaxPower, languageType_);
    if (!read.Ok()) {
        messages_->Show(FillText(ToStdText(ExchangeText(550, "无法导入“%1”：第 %2 行：%3 未写入任何内容。")),
                                 {path.string(), FormatInt(read.line), read.reason}));
        return;
    }
    std::vector<WaveEntry> current;
    for (const WaveEntry& e : read.entries) {
        // Every waveform the file names must be saved as shown before the comparison dialog opens.
        // current[i] is the window's entry for read.entries[i].
        if (!SavedAsShown(e.number))
            return;
        current.push_back(EntryOf(data_.waves.programs[static_cast<size_t>(e.number)],
                                  notes_.note[static_cast<size_t>(e.number)], data_.limits, e.number));
    }
    CWaveImportDlg dialog(current, read.entries, this);
    if (runner_(dialog) != QDialog::Accepted)
        return;

    std::vector<int> stored;
    bool showsCurrent = false;
    for (size_t i = 0; i < read.entries.size(); ++i) {
        const WaveEntry& e = read.entries[i];
        const std::vector<CompareLine> lines = CompareEntries(current[i], e);
        // What is already there is not stored again.
        if (std::none_of(lines.begin(), lines.end(), [](const CompareLine& l) { return l.Changed(); }))
            continue;
        StoreContext context{data_, notes_, *modificationLog_, clock_, users_.currentUserName, languageType_,
                             "导入波形 " + path.filename().string()};
        const StoreResult result = StoreWaveEntry(context, e);
        // This is set before the outcome is checked. A store of the current waveform that fails
        // also leads to the reload below.
        showsCurrent = showsCurrent || e.number == data_.waves.iNewWaveNumber;
        if (result.outcome == StoreOutcome::Refused) {
            messages_->Show(
                FillText(ToStdText(ExchangeText(559, "波形 %1 不能这样保存：%2")), {FormatInt(e.number), result.message}));
            // The first refusal or write failure stops the remaining entries. Entries stored
            // before it stay stored and are reported below.
            break;
        }
        if (result.outcome == StoreOutcome::NotWritten) {
            messages_->Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_38"), {result.file.string()}));
            break;
        }
        stored.push_back(e.number);
    }
    if (!stored.empty())
        messages_->Show(FillText(ToStdText(ExchangeText(565, "已导入并保存波形：%1。")), {WaveList(stored)}));
    ShowNotesAsTooltips();
    if (showsCurrent) {
        RebuildList();
        RefreshPreview();
        ShowEditCaptions();
        StartEdits();
    }
}

void CLumetraDlg::OnProcessSheet()
{
    if (!started_)
        return;
    CloseEditor();
    const int number = data_.waves.iNewWaveNumber;
    if (!SavedAsShown(number))
        return;
    const QString file = ChooseFile(true, ExchangeText(578, "工艺单 PDF(&P)...").remove(QLatin1Char('&')),
                                      QStringLiteral("waveform-%1.pdf").arg(number));
    if (file.isEmpty())
        return;
    ProcessSheet sheet;
    sheet.number = number;
    // The sheet points into data_ and holds no copy of the program; it is used only during
    // WriteProcessSheet.
    sheet.wave = &data_.waves.programs[static_cast<size_t>(number)];
    sheet.note = QString::fromStdString(notes_.note[static_cast<size_t>(number)]);
    sheet.date = QString::fromStdString(DateText(clock_()));
    sheet.user = QString::fromStdString(users_.currentUserName);
    sheet.maxPower = data_.waves.dMaxPower;
    sheet.numbers = ComputePreviewNumbers(*sheet.wave);
    const std::filesystem::path path = file.toStdString();
    // The sheet is written only for the waveform on the screen, and only when it is saved as
    // shown.
    if (!WriteProcessSheet(path, sheet)) {
        messages_->Show(FillText(ToStdText(ExchangeText(597, "无法写入文件“%1”。请检查文件夹是否存在、是否可写以及磁盘空间。")),
                                 {path.string()}));
        return;
    }
    messages_->Show(FillText(ToStdText(ExchangeText(567, "工艺单已写入“%1”。")), {path.string()}));
}

void CLumetraDlg::OnManual()
{
    CloseEditor();
    const std::vector<std::filesystem::path> folders = ManualFolders(manualFolder_);
    const std::filesystem::path file = FindManual(folders, languageType_);
    // When no manual is found, the message lists every folder that was searched.
    if (file.empty()) {
        std::string where;
        for (const auto& f : folders)
            where += (where.empty() ? "" : ", ") + f.string();
        messages_->Show(FillText(ToStdText(ExchangeText(589, "找不到用户手册（查找过：%1）。")), {where}));
        return;
    }
    // The open window is reused when it shows the same file. Otherwise it is deleted and replaced,
    // and the new one deletes itself when closed.
    if (manual_ == nullptr || manual_->File() != file) {
        delete manual_.data();
        manual_ = new CManualDlg(file, this);
        manual_->setAttribute(Qt::WA_DeleteOnClose);
    }
    manual_->show();
    manual_->raise();
    manual_->activateWindow();
}

} // namespace lumetra
