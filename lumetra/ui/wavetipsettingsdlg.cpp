/*
 * Edits the note of every waveform in three group boxes and saves them to the notes file. The
 * constructor fills one line edit per waveform from notes_ and keeps each in edits_ by waveform
 * number. OnSave copies every edit back into the shared notes before it writes, so the run sees
 * the new notes even when the write fails.
 */
#include "wavetipsettingsdlg.h"

#include "languagetext.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace lumetra {

namespace {

QString Tr(const char* key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

// The object name of each waveform's edit, indexed by waveform number.
constexpr std::array<int, kWaveCount> kEditIds = {
    1034, 1046, 1047, 1049, 1050, 1051, 1052, 1055, 1056, 1057, 1068, 1069, 1070, 1071, 1072, 1073,
    1074, 1075, 1076, 1077, 1078, 1079, 1080, 1081, 1082, 1083, 1084, 1085, 1086, 1087, 1058, 1059};

} // namespace

int CWaveTipSettingsDlg::EditId(int wave)
{
    // Any number outside 0 to kWaveCount - 1 gives -1.
    return wave >= 0 && wave < kWaveCount ? kEditIds[static_cast<size_t>(wave)] : -1;
}

CWaveTipSettingsDlg::CWaveTipSettingsDlg(WaveNotes& notes, const std::filesystem::path& programFolder,
                                         MessageSink& messages, QWidget* parent)
    : QDialog(parent), notes_(notes), folder_(programFolder), messages_(messages)
{
    setObjectName(QStringLiteral("141"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(Tr("DLG_TITLE_WAVENUMNOTES"));

    // Groups: 0 … 9 and 30, 10 … 19 and 31, 20 … 29.
    struct Group {
        int first;
        int extra; // -1 for none
        int numberHeading, noteHeading;
        const char* numberKey;
        const char* noteKey;
    };
    const Group groups[] = {{0, 30, 1174, 1168, "IDC_STATIC_WAVENUM1", "IDC_STATIC_NOTE3"},
                            {10, 31, 1175, 1169, "IDC_STATIC_WAVENUM2", "IDC_STATIC_NOTE4"},
                            {20, -1, 1176, 1177, "IDC_STATIC_WAVENUM3", "IDC_STATIC_NOTE5"}};
    auto* columns = new QHBoxLayout;
    for (const Group& g : groups) {
        auto* box = new QGroupBox(this);
        auto* grid = new QGridLayout(box);
        auto* numberHeading = new QLabel(Tr(g.numberKey), box);
        numberHeading->setObjectName(QString::number(g.numberHeading));
        auto* noteHeading = new QLabel(Tr(g.noteKey), box);
        noteHeading->setObjectName(QString::number(g.noteHeading));
        grid->addWidget(numberHeading, 0, 0);
        grid->addWidget(noteHeading, 0, 1);
        int row = 1;
        // Each call puts the number and the note's edit on the next grid row and advances it, so a
        // group ends with row one past its last waveform.
        auto addRow = [&](int n) {
            grid->addWidget(new QLabel(QString::number(n), box), row, 0);
            auto* edit = new QLineEdit(QString::fromStdString(notes_.note[static_cast<size_t>(n)]), box);
            edit->setObjectName(QString::number(EditId(n)));
            edit->setMinimumWidth(160);
            edits_[static_cast<size_t>(n)] = edit;
            grid->addWidget(edit, row++, 1);
        };
        // Ten waveforms per group, then the group's extra one, which covers waveforms 0 to 31 in
        // all.
        for (int n = g.first; n < g.first + 10; ++n)
            addRow(n);
        if (g.extra >= 0)
            addRow(g.extra);
        // The stretch below the last row keeps the rows at the top of each box, so the third
        // group, one row shorter, still lines up with the others.
        grid->setRowStretch(row, 1);
        columns->addWidget(box);
    }
    auto* save = new QPushButton(Tr("IDC_WAVETIPSETTINGS_SAVE_BUTTON"), this);
    save->setObjectName(QStringLiteral("1000"));
    save->setAutoDefault(false);
    connect(save, &QPushButton::clicked, this, &CWaveTipSettingsDlg::OnSave);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(save);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns);
    layout->addLayout(buttons);
}

void CWaveTipSettingsDlg::OnSave()
{
    for (int n = 0; n < kWaveCount; ++n)
        notes_.note[static_cast<size_t>(n)] = edits_[static_cast<size_t>(n)]->text().toStdString();
    // The notes stay changed for the run whatever the disk says.
    if (!WriteNotesFile(folder_, notes_))
        messages_.Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_49"), {NotesFilePath(folder_).string()}));
}

} // namespace lumetra
