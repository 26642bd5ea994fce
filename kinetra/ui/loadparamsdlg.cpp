/*
 * Builds the confirmation shown before a parameter file is written to the board. It shows an intro
 * naming the file and counting the rows that will change, a read-only table of parameter name,
 * file value and board value, a red warning, and Write and Cancel buttons. Write accepts the
 * dialog and Cancel rejects it, so the caller learns the operator's choice from the dialog's
 * result. Nothing here talks to the board.
 */
#include "loadparamsdlg.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kinetra {

namespace {
// Converts std::string text to QString with fromStdString, which reads the bytes as UTF-8.
QString U(const std::string& text) { return QString::fromStdString(text); }
} // namespace

CLoadParamsDlg::CLoadParamsDlg(const std::string& file, const std::vector<ParameterRow>& rows, QWidget* parent)
    : QDialog(parent)
{
    setObjectName("loadParams");
    setWindowTitle(QString::fromUtf8("载入板卡参数"));
    // Counts the rows with bDiffers set; the count fills the %2 in the intro, so a file with three
    // differing rows out of ten reads 3.
    int differing = 0;
    for (const auto& row : rows)
        differing += row.bDiffers ? 1 : 0;

    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QString::fromUtf8("文件“%1”与当前板卡的参数对照。标出的 %2 项将写入板卡，"
                                               "写入后读回核对；硬件版本只作对照。")
                                 .arg(U(file))
                                 .arg(differing));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    // The table has one row per ParameterRow, in the given order; an empty vector gives a table
    // with only the header.
    auto* table = new QTableWidget(static_cast<int>(rows.size()), 3);
    table->setObjectName("parameterTable");
    table->setHorizontalHeaderLabels(
        {QString::fromUtf8("参数"), QString::fromUtf8("文件"), QString::fromUtf8("当前板卡")});
    table->verticalHeader()->hide();
    // The table is for reading only: it takes no edits, no selection and no keyboard focus, so
    // Enter and Tab go to the buttons.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setFocusPolicy(Qt::NoFocus);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const ParameterRow& row = rows[static_cast<std::size_t>(r)];
        const QString cells[3] = {U(row.strName), U(row.strFile), U(row.strBoard)};
        for (int c = 0; c < 3; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            // Differing rows are bold on a yellow background. Matching rows whose bSent is false
            // are greyed. Matching rows that are sent keep the default look.
            if (row.bDiffers) {
                QFont font = item->font();
                font.setBold(true);
                item->setFont(font);
                item->setBackground(QBrush(QColor(0xff, 0xe0, 0x80)));
            } else if (!row.bSent) {
                item->setForeground(QBrush(QColor(0x70, 0x70, 0x70)));
            }
            table->setItem(r, c, item);
        }
    }
    table->resizeColumnsToContents();
    table->horizontalHeader()->setStretchLastSection(true);
    // Sets the minimum width to the resized columns plus a margin. Sets the minimum height to all
    // rows plus the header, so every row shows without scrolling.
    table->setMinimumWidth(table->horizontalHeader()->length() + 40);
    table->setMinimumHeight(table->verticalHeader()->length() + table->horizontalHeader()->height() + 8);
    layout->addWidget(table);

    auto* warning = new QLabel(QString::fromUtf8("位置错误将导致光纤损坏！"));
    warning->setStyleSheet("color: #b00000; font-weight: bold;");
    layout->addWidget(warning);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* write = new QPushButton(QString::fromUtf8("写入板卡"));
    write->setObjectName("write");
    auto* cancel = new QPushButton(QString::fromUtf8("取消"));
    cancel->setObjectName("cancel");
    // Enter must not write by accident: Cancel is the default.
    cancel->setDefault(true);
    // QDialog push buttons are auto-default, so without this a focused Write button would still
    // take Enter.
    write->setAutoDefault(false);
    connect(write, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(write);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}

} // namespace kinetra
