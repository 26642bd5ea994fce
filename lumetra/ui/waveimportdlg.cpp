/*
 * Builds the side-by-side comparison shown before an import is saved. CompareEntries turns one
 * waveform pair into named lines of display text, first the fixed settings and then one line per
 * program row. The dialog pairs current and imported entries by index, writes a bold heading per
 * waveform that spans all three columns, and highlights each line whose two texts differ. The
 * comparison is of formatted text, so values that format alike count as unchanged.
 */
#include "waveimportdlg.h"

#include "exchangetexts.h"
#include "fieldexchange.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace lumetra {

namespace {

// Background for the current and imported cells of a line that differs.
const QColor kChanged(255, 236, 150);

QString Limit(const WaveEntry& e)
{
    // A tick or dash for whether the limit is on, followed by the lower and upper bounds in W.
    return QStringLiteral("%1  %2 … %3 W").arg(e.limitEnabled ? QStringLiteral("✓") : QStringLiteral("—"))
        .arg(e.limitLower)
        .arg(e.limitUpper);
}

QString Row(const WaveProgram& w, int r)
{
    // A row past the end of a program shows as empty text, so a row only one side has always
    // counts as changed.
    if (r >= w.RowCount())
        return {};
    const RowCells cells = FormatRow(w.rows[static_cast<size_t>(r)]);
    // Only cells 1 to 3 of the formatted row are shown, joined by two spaces.
    return QString::fromStdString(cells[1] + "  " + cells[2] + "  " + cells[3]);
}

} // namespace

std::vector<CompareLine> CompareEntries(const WaveEntry& current, const WaveEntry& imported)
{
    const WaveProgram& a = current.program;
    const WaveProgram& b = imported.program;
    auto number = [](double v) { return FormatDoubleField(v); };
    std::vector<CompareLine> lines = {
        {ExchangeText(591, "备注"), QString::fromStdString(current.note), QString::fromStdString(imported.note)},
        {ExchangeText(596, "峰值功率限制"), Limit(current), Limit(imported)},
        {KeyText("IDC_STATIC_SETMODE"), a.iCWorQCW == 1 ? "QCW" : "CW", b.iCWorQCW == 1 ? "QCW" : "CW"},
        {KeyText("IDC_STATIC_QCWFREQ"), number(a.dForeQunecy), number(b.dForeQunecy)},
        {KeyText("IDC_STATIC_QCWJJJC"), a.iPulseorLevel == 3 ? KeyText("IDC_LEVEL_RADIO") : KeyText("IDC_PULSE_RADIO"),
         b.iPulseorLevel == 3 ? KeyText("IDC_LEVEL_RADIO") : KeyText("IDC_PULSE_RADIO")},
        {KeyText("IDC_STATIC_UPTIME"), number(a.dUpTime), number(b.dUpTime)},
        {KeyText("IDC_STATIC_STABLETIME"), number(a.dStableTime), number(b.dStableTime)},
        {KeyText("IDC_STATIC_DOWNTIME"), number(a.dDownTime), number(b.dDownTime)},
        {KeyText("IDC_CHECK2"), a.iEnableCwFreq == 1 ? "✓" : "—", b.iEnableCwFreq == 1 ? "✓" : "—"},
        {KeyText("IDC_STATIC_CWFREQ"), number(a.dCwCycle), number(b.dCwCycle)},
        {KeyText("IDC_STATIC_CWZKB"), number(a.dCwDuty), number(b.dCwDuty)},
        {QStringLiteral("iEnableWobble / iWobbleNo"), QStringLiteral("%1 / %2").arg(a.iEnableWobble).arg(a.iWobbleNo),
         QStringLiteral("%1 / %2").arg(b.iEnableWobble).arg(b.iWobbleNo)},
    };
    // One line per row of the longer program: three rows against five gives five lines, the last
    // two empty on the current side.
    const int rows = std::max(a.RowCount(), b.RowCount());
    for (int r = 0; r < rows; ++r)
        lines.push_back({QString::number(r + 1), Row(a, r), Row(b, r)});
    return lines;
}

CWaveImportDlg::CWaveImportDlg(const std::vector<WaveEntry>& current, const std::vector<WaveEntry>& imported,
                               QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("waveImport"));
    setWindowTitle(ExchangeText(569, "导入波形：当前内容与导入内容对照"));
    auto* layout = new QVBoxLayout(this);
    table_ = new QTableWidget(this);
    table_->setObjectName(QStringLiteral("compare"));
    table_->setColumnCount(3);
    table_->setHorizontalHeaderLabels({QString(), ExchangeText(570, "当前"), ExchangeText(571, "导入")});
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    // Entries are paired by position, and only up to the shorter of the two vectors.
    for (size_t i = 0; i < imported.size() && i < current.size(); ++i) {
        const std::vector<CompareLine> lines = CompareEntries(current[i], imported[i]);
        const bool changed = std::any_of(lines.begin(), lines.end(), [](const CompareLine& l) { return l.Changed(); });
        int row = table_->rowCount();
        table_->insertRow(row);
        QString title = ExchangeText(595, "波形 %1").arg(imported[i].number);
        if (!changed)
            title += QStringLiteral("  ") + ExchangeText(598, "（无变化）");
        auto* heading = new QTableWidgetItem(title);
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        table_->setItem(row, 0, heading);
        table_->setSpan(row, 0, 1, 3);
        for (const CompareLine& l : lines) {
            row = table_->rowCount();
            table_->insertRow(row);
            const QString texts[3] = {l.name, l.current, l.imported};
            for (int c = 0; c < 3; ++c) {
                auto* item = new QTableWidgetItem(texts[c]);
                // Only the value columns are highlighted; the name column stays plain.
                if (l.Changed() && c > 0) {
                    item->setBackground(kChanged);
                    item->setFont(bold);
                }
                table_->setItem(row, c, item);
            }
        }
    }
    table_->resizeColumnsToContents();
    table_->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table_);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(ExchangeText(572, "导入并保存"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("import"));
    QPushButton* cancel = buttons->addButton(ExchangeText(573, "取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Nothing is written by a stray Enter.
    ok->setAutoDefault(false);
    cancel->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(760, 560);
}

} // namespace lumetra
