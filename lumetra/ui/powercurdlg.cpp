/*
 * Edits a PowerMapTable of ten commanded and measured power pairs, plus its enable switch. The
 * constructor lays out ten rows of edits at fixed positions and copies the caller's table into
 * set_ and measured_. It then writes those values into the edits. OnSave reads the edits back
 * through PullControls and builds a candidate table. It checks the candidate only when it is
 * enabled, then saves it into programFolder. table_ refers to the caller's table, so an accepted
 * save changes it in place.
 */
#include "powercurdlg.h"

#include "fieldexchange.h"
#include "languagetext.h"
#include "numtext.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace lumetra {

namespace {

// Control numbers double as object names. Pair i uses index i in both arrays, so pair must be 0…9
// in SetPowerId and MeasuredPowerId.
constexpr std::array<int, 10> kSetIds = {1145, 1146, 1037, 1039, 1040, 1043, 1045, 1046, 1049, 1051};
constexpr std::array<int, 10> kMeasuredIds = {1035, 1036, 1038, 1041, 1042, 1044, 1047, 1048, 1050, 1052};

QString Tr(const char* key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

// An id of 0 leaves the label without an object name; the row's unit labels are built this way.
QLabel* Label(QWidget* parent, int id, const QString& text, int x, int y)
{
    auto* label = new QLabel(text, parent);
    if (id != 0)
        label->setObjectName(QString::number(id));
    label->move(x, y);
    label->adjustSize();
    return label;
}

// Row i sits at y = 40 + 28·i. For example, row 0 is at 40 and row 9 is at 292.
constexpr int kTop = 40;
constexpr int kRowStep = 28;

} // namespace

int CPowerCurDlg::SetPowerId(int pair)
{
    return kSetIds[static_cast<size_t>(pair)];
}

int CPowerCurDlg::MeasuredPowerId(int pair)
{
    return kMeasuredIds[static_cast<size_t>(pair)];
}

CPowerCurDlg::CPowerCurDlg(PowerMapTable& table, std::filesystem::path programFolder, MessageSink& messages,
                           QWidget* parent, bool editable, SavedHook saved)
    : QDialog(parent), table_(table), folder_(std::move(programFolder)), messages_(messages), editable_(editable),
      saved_(std::move(saved))
{
    setObjectName(QStringLiteral("148"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(Tr("DLG_TITLE_POWERCUR"));

    Label(this, 1170, Tr("IDC_STATIC_SETPOWERVALUE"), 20, 14);
    Label(this, 1173, Tr("IDC_STATIC_OUTPUTPOWERVALUE"), 200, 14);
    for (size_t i = 0; i < 10; ++i) {
        const int y = kTop + static_cast<int>(i) * kRowStep;
        auto* set = new QLineEdit(this);
        set->setObjectName(QString::number(kSetIds[i]));
        set->setGeometry(20, y, 100, 23);
        Label(this, 0, QStringLiteral("W     ->"), 126, y + 4);
        auto* measured = new QLineEdit(this);
        measured->setObjectName(QString::number(kMeasuredIds[i]));
        measured->setGeometry(200, y, 100, 23);
        Label(this, 0, QStringLiteral("W"), 306, y + 4);
        setEdits_[i] = set;
        measuredEdits_[i] = measured;
    }
    // bottom = 40 + 10·28 = 320. The check box goes at 332 and Save at 328, and the fixed height
    // is 372.
    const int bottom = kTop + 10 * kRowStep;
    enable_ = new QCheckBox(Tr("IDC_CHECK_ENABLE"), this);
    enable_->setObjectName(QStringLiteral("1188"));
    enable_->move(20, bottom + 12);
    enable_->adjustSize();
    auto* save = new QPushButton(Tr("IDC_BUTTON_SAVE"), this);
    save->setObjectName(QStringLiteral("1144"));
    save->setGeometry(200, bottom + 8, 100, 30);
    save->setAutoDefault(false);
    connect(save, &QPushButton::clicked, this, &CPowerCurDlg::OnSave);
    setFixedSize(340, bottom + 52);

    // set_ and measured_ are a working copy; the caller's table is untouched until a save succeeds
    // or falls back.
    set_ = table_.set;
    measured_ = table_.measured;
    enable_->setChecked(table_.enabled);
    for (size_t i = 0; i < 10; ++i) {
        setEdits_[i]->setText(FormatDoubleField(set_[i]));
        measuredEdits_[i]->setText(FormatDoubleField(measured_[i]));
        setEdits_[i]->setReadOnly(!editable_);
        measuredEdits_[i]->setReadOnly(!editable_);
    }
    enable_->setEnabled(editable_);
    save->setEnabled(editable_);
}

bool CPowerCurDlg::PullControls()
{
    // A member is written only when its edit parses. Pairs read before a failing edit keep their
    // new values in set_ and measured_, but none of them reaches table_.
    auto pull = [this](QLineEdit* edit, double& member) {
        std::optional<double> value = ParseDoubleField(edit->text());
        if (!value) {
            messages_.Show(kNotANumber);
            edit->setFocus();
            edit->selectAll();
            return false;
        }
        member = *value;
        return true;
    };
    for (size_t i = 0; i < 10; ++i) {
        // Each pair's set edit is read before its measured edit, in row order, so focus lands on
        // the first bad edit in that order.
        if (!pull(setEdits_[i], set_[i]) || !pull(measuredEdits_[i], measured_[i]))
            return false;
    }
    return true;
}

void CPowerCurDlg::OnSave()
{
    if (!editable_ || !PullControls())
        return;
    // Starting from a copy of table_ keeps every field of PowerMapTable other than set, measured
    // and enabled unchanged.
    PowerMapTable table = table_;
    table.set = set_;
    table.measured = measured_;
    table.enabled = enable_->isChecked();
    // Switching a faulty mapping off must always be possible; only a table
    // that will be used has to be sound.
    if (table.enabled) {
        const PowerMapCheck check = CheckPowerMap(table);
        if (check.code != kPowerMapOk) {
            // check.pair is 0-based and the message shows it 1-based. For example, pair 2 is
            // reported as "3".
            const size_t pair = static_cast<size_t>(check.pair);
            messages_.Show(FillText(LanguageTable::Instance().Text(PowerMapMessageKey(check.code)),
                                    {FormatInt(check.pair + 1LL)}));
            // A set-not-rising code focuses that pair's set edit. Every other failure code focuses
            // its measured edit.
            QLineEdit* edit = check.code == kPowerMapSetNotRising ? setEdits_[pair] : measuredEdits_[pair];
            edit->setFocus();
            edit->selectAll();
            return;
        }
    }
    // If writing fails, the message names folder_/VQ.xml and the new table still replaces table_.
    // RecordPowerMapChanges and the hook are skipped.
    if (!table.Save(folder_)) {
        messages_.Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_49"),
                                {(folder_ / "VQ.xml").string()}));
        // In effect for this run, as the message says.
        table_ = table;
        return;
    }
    // The old table is captured before table_ is overwritten, so the record and the hook both
    // receive the old and new versions.
    const PowerMapTable before = table_;
    table_ = table;
    RecordPowerMapChanges(before, table_);
    // An empty hook is allowed and is simply not called.
    if (saved_)
        saved_(before, table_);
}

} // namespace lumetra
