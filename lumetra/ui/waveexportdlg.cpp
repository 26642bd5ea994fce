/*
 * Lists every waveform as a check box, four to a row, with only the current one ticked at first.
 * The "all" box sets every check box to its own state, so unticking it also clears the current
 * waveform. After the dialog is accepted, Selected reads the boxes back into waveform numbers.
 */
#include "waveexportdlg.h"

#include "exchangetexts.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace lumetra {

CWaveExportDlg::CWaveExportDlg(const WaveNotes& notes, int current, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("waveExport"));
    setWindowTitle(ExchangeText(585, "导出波形"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(ExchangeText(586, "选择要导出的波形："), this));
    auto* grid = new QGridLayout;
    // Numbered as the waveform buttons are: four to a row.
    for (int n = 0; n < kWaveCount; ++n) {
        const QString note = QString::fromStdString(notes.note[static_cast<size_t>(n)]);
        auto* check = new QCheckBox(note == QString::number(n) ? note : QStringLiteral("%1  %2").arg(n).arg(note), this);
        check->setObjectName(QStringLiteral("export%1").arg(n));
        check->setChecked(n == current);
        // Wave n goes to row n / 4, column n % 4, so wave 9 sits in row 2, column 1.
        grid->addWidget(check, n / 4, n % 4);
        checks_[static_cast<size_t>(n)] = check;
    }
    layout->addLayout(grid);
    auto* all = new QCheckBox(ExchangeText(587, "全部"), this);
    all->setObjectName(QStringLiteral("exportAll"));
    connect(all, &QCheckBox::toggled, this, [this](bool on) {
        for (QCheckBox* c : checks_)
            c->setChecked(on);
    });
    layout->addWidget(all);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(ExchangeText(588, "导出"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("export"));
    QPushButton* cancel = buttons->addButton(ExchangeText(573, "取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// The numbers come back in ascending order, and the vector is empty when no box is ticked.
std::vector<int> CWaveExportDlg::Selected() const
{
    std::vector<int> numbers;
    for (int n = 0; n < kWaveCount; ++n)
        if (checks_[static_cast<size_t>(n)]->isChecked())
            numbers.push_back(n);
    return numbers;
}

} // namespace lumetra
