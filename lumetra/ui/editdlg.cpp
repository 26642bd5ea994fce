/*
 * Lays out a fixed-size dialog of 32 waveform rows in two columns of 16, each row a label, an
 * enable box and a lower and an upper limit edit whose object names come from kIds. The
 * constructor copies the referenced PowerLimitTable into the controls. OnSave parses every limit
 * first and, only when all of them parse, writes the boxes and limits back into that same table,
 * saves it and accepts. Cancel rejects and leaves the table as it was. The dialog keeps references
 * to the table and the message sink, so both must outlive it.
 */
#include "editdlg.h"

#include "fieldcheck.h"
#include "numtext.h"
#include "readwriteoperate.h"
#include "wavemodel.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <optional>
#include <tuple>

namespace lumetra {

namespace {

// Check, lower and upper edit of waveforms 0 … 31.
constexpr std::array<std::array<int, 3>, 32> kIds = {{
    {1137, 1133, 1134}, {1138, 1135, 1136}, {1141, 1139, 1140}, {1144, 1142, 1143},
    {1145, 1146, 1147}, {1150, 1148, 1149}, {1153, 1151, 1152}, {1156, 1154, 1155},
    {1169, 1170, 1171}, {1174, 1172, 1173}, {1177, 1175, 1176}, {1180, 1178, 1179},
    {1181, 1182, 1183}, {1186, 1184, 1185}, {1189, 1187, 1188}, {1192, 1190, 1191},
    {1193, 1194, 1195}, {1198, 1196, 1197}, {1201, 1199, 1200}, {1204, 1202, 1203},
    {1205, 1206, 1207}, {1210, 1208, 1209}, {1213, 1211, 1212}, {1216, 1214, 1215},
    {1217, 1218, 1219}, {1222, 1220, 1221}, {1225, 1223, 1224}, {1228, 1226, 1227},
    {1229, 1230, 1231}, {1234, 1232, 1233}, {1237, 1235, 1236}, {1240, 1238, 1239},
}};

constexpr int kColumnWidth = 390;
constexpr int kTop = 40;
constexpr int kRowStep = 27;

QLabel* Label(QWidget* parent, const QString& text, int x, int y)
{
    auto* label = new QLabel(text, parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

} // namespace

// The wave index is not checked: it must be 0 to 31, since kIds has 32 rows. The same holds for
// LowerId and UpperId.
int CEditDlg::CheckId(int wave)
{
    return kIds[static_cast<size_t>(wave)][0];
}

int CEditDlg::LowerId(int wave)
{
    return kIds[static_cast<size_t>(wave)][1];
}

int CEditDlg::UpperId(int wave)
{
    return kIds[static_cast<size_t>(wave)][2];
}

CEditDlg::CEditDlg(PowerLimitTable& table, MessageSink& messages, QWidget* parent)
    : QDialog(parent), table_(table), messages_(messages)
{
    setObjectName(QStringLiteral("131"));
    setWindowTitle(QStringLiteral("波形的峰值功率限制"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    for (int column = 0; column < 2; ++column) {
        // Waveforms 0 to 15 go in the left column and 16 to 31 in the right. For waveform 17, x =
        // 10 + 1 × 390 = 400 and y = 40 + 1 × 27 = 67.
        const int x = 10 + column * kColumnWidth;
        Label(this, QStringLiteral("是否限制峰值功率"), x + 60, 12);
        Label(this, QStringLiteral("下限(W)"), x + 190, 12);
        Label(this, QStringLiteral("上限(W)"), x + 290, 12);
    }
    for (int n = 0; n < kWaveCount; ++n) {
        const int x = 10 + (n / 16) * kColumnWidth;
        const int y = kTop + (n % 16) * kRowStep;
        Label(this, QStringLiteral("波形%1").arg(n), x, y + 4);
        auto* check = new QCheckBox(QStringLiteral("是"), this);
        check->setObjectName(QString::number(CheckId(n)));
        check->move(x + 80, y + 2);
        check->adjustSize();
        auto* lower = new QLineEdit(this);
        lower->setObjectName(QString::number(LowerId(n)));
        lower->setGeometry(x + 190, y, 80, 23);
        auto* upper = new QLineEdit(this);
        upper->setObjectName(QString::number(UpperId(n)));
        upper->setGeometry(x + 290, y, 80, 23);
        // The member arrays hold 32 entries, so kWaveCount must not exceed 32.
        checks_[n] = check;
        lower_[n] = lower;
        upper_[n] = upper;
    }
    // bottom is 40 + 16 × 27 = 472, just under the sixteenth row. The note, the buttons and the
    // fixed height of 550 are placed from it.
    const int bottom = kTop + 16 * kRowStep;
    Label(this, QStringLiteral("注：当波形的峰值功率超过上、下限，将无法下载！"), 10, bottom + 8);
    auto* save = new QPushButton(QStringLiteral("保存"), this);
    save->setObjectName(QStringLiteral("1063"));
    // The two 110-pixel buttons sit flush right: Save from 550 and Cancel from 670 to 780, ten
    // pixels inside the 790-pixel width set below.
    save->setGeometry(2 * kColumnWidth - 230, bottom + 36, 110, 30);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("1064"));
    cancel->setGeometry(2 * kColumnWidth - 110, bottom + 36, 110, 30);
    // Enter saves nothing by accident; Escape cancels.
    save->setAutoDefault(false);
    cancel->setAutoDefault(false);
    connect(save, &QPushButton::clicked, this, &CEditDlg::OnSave);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    setFixedSize(2 * kColumnWidth + 10, bottom + 78);

    for (int n = 0; n < kWaveCount; ++n)
        checks_[n]->setChecked(table_.Enabled(n) == 1);
    for (int n = 0; n < kWaveCount; ++n)
        lower_[n]->setText(QString::fromStdString(FormatInt(table_.Lower(n))));
    for (int n = 0; n < kWaveCount; ++n)
        upper_[n]->setText(QString::fromStdString(FormatInt(table_.Upper(n))));
}

void CEditDlg::OnSave()
{
    // Every limit is read whole before any is taken: a typo ("1,5", "2OOOO",
    // an emptied field) is named and nothing is saved.
    std::array<int, kWaveCount> lower{}, upper{};
    // Each waveform's lower field and then its upper field is parsed. The tuple carries the edit,
    // the label used in the refusal and where the parsed value goes.
    for (int n = 0; n < kWaveCount; ++n) {
        for (auto [edit, label, value] : {std::tuple{lower_[n], QStringLiteral("下限(W)"), &lower[n]},
                                          std::tuple{upper_[n], QStringLiteral("上限(W)"), &upper[n]}}) {
            const std::optional<int> watts = ParseWholeFieldNumber(edit->text().toStdString());
            // The first field that fails stops the save with the table untouched. Focus and
            // selection move to that field so it can be retyped at once.
            if (!watts) {
                messages_.Show(FieldRefusal(QStringLiteral("波形%1 %2").arg(n).arg(label).toStdString(),
                                            edit->text().toStdString()));
                edit->setFocus();
                edit->selectAll();
                return;
            }
            *value = *watts;
        }
    }
    // Reached only when all the fields parsed, so the table is never left with some waveforms
    // updated and others not.
    for (int n = 0; n < kWaveCount; ++n) {
        table_.Enabled(n) = checks_[n]->isChecked() ? 1 : 0;
        table_.Lower(n) = lower[n];
        table_.Upper(n) = upper[n];
    }
    // The table is written out before accept closes the dialog with the Accepted result.
    table_.Save(CReadWriteOperate{});
    accept();
}

} // namespace lumetra
