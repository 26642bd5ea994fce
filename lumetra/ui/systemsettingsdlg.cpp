/*
 * Builds the system settings dialog from translated keys, fills it from a SystemSettingsValues,
 * and on OK checks and applies the edits. OnOk checks the three laser and head fields in order,
 * then the auto-logoff minutes, then the power scale. It reports the first problem through
 * messages_ and puts the focus on the offending edit. Only when all checks pass does
 * ApplySystemSettings write through ini_ and hooks_, and the dialog is accepted unless one of its
 * two writes failed. Cancel rejects without applying anything.
 */
#include "systemsettingsdlg.h"

#include "fieldcheck.h"
#include "fieldexchange.h"
#include "languagetext.h"
#include "programfolder.h"
#include "session.h"
#include "wavedatafiles.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <array>

namespace lumetra {

namespace {

QString Tr(const char* key)
{
    // Only a key is passed to the shared language table; no built-in text comes with it.
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

// With fit set, the label is fixed at its one-line text size plus 20 pixels each way, so the grid
// neither stretches nor wraps it. OnOk later finds labels by these ids to name a refused field.
QLabel* Label(QWidget* parent, int id, const char* key, bool fit)
{
    auto* label = new QLabel(Tr(key), parent);
    label->setObjectName(QString::number(id));
    if (fit) {
        const QSize extent = label->fontMetrics().size(Qt::TextSingleLine, label->text());
        label->setFixedSize(extent.width() + 20, extent.height() + 20);
    }
    return label;
}

QLineEdit* Edit(QWidget* parent, int id)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    edit->setMaximumWidth(120);
    return edit;
}

// The order is the language index. Combo row i is language i, which the constructor selects from
// values.languageType and OnOk stores back.
constexpr std::array<const char*, 8> kLanguageKeys = {
    "IDC_STATIC_LANGUAGE_CHS", "IDC_STATIC_LANGUAGE_US",  "IDC_STATIC_LANGUAGE_HUG", "IDC_STATIC_LANGUAGE_IND",
    "IDC_STATIC_LANGUAGE_GER", "IDC_STATIC_LANGUAGE_SPA", "IDC_STATIC_LANGUAGE_RUS", "IDC_STATIC_LANGUAGE_FRA"};

} // namespace

SystemSettings::SystemSettings(const SystemSettingsValues& values, SystemSettingsHooks hooks, MessageSink& messages,
                               QWidget* parent)
    : QDialog(parent), hooks_(std::move(hooks)), messages_(messages)
{
    setObjectName(QStringLiteral("145"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(Tr("DLG_TITLE_SYSTEMSETTINGS"));

    auto* laser = new QGroupBox(Tr("IDC_STATIC_SYSTEMPARAM"), this);
    laser->setObjectName(QStringLiteral("1164"));
    auto* laserGrid = new QGridLayout(laser);
    maxPower_ = Edit(laser, 1040);
    k_ = Edit(laser, 1033);
    language_ = new QComboBox(laser);
    language_->setObjectName(QStringLiteral("1187"));
    for (const char* key : kLanguageKeys)
        language_->addItem(Tr(key));
    laserGrid->addWidget(Label(laser, 1183, "IDC_STATIC_MAXPOWER2", false), 0, 0);
    laserGrid->addWidget(maxPower_, 0, 1);
    laserGrid->addWidget(new QLabel(QStringLiteral("W"), laser), 0, 2);
    laserGrid->addWidget(Label(laser, 1184, "IDC_STATIC_JZXS2", true), 1, 0);
    laserGrid->addWidget(k_, 1, 1);
    laserGrid->addWidget(Label(laser, 1186, "IDC_STATIC_LANGUAGE", false), 2, 0);
    laserGrid->addWidget(language_, 2, 1, 1, 2);

    auto* head = new QGroupBox(Tr("IDC_STATIC_SWINGLASERPARAM"), this);
    head->setObjectName(QStringLiteral("1165"));
    auto* headGrid = new QGridLayout(head);
    no_ = new QRadioButton(Tr("IDC_RADIO1"), head);
    no_->setObjectName(QStringLiteral("1045"));
    yes_ = new QRadioButton(Tr("IDC_RADIO2"), head);
    yes_->setObjectName(QStringLiteral("1046"));
    auto* link = new QButtonGroup(this);
    // no_ is id 0 and yes_ is id 1, but OnOk reads only yes_->isChecked().
    link->addButton(no_, 0);
    link->addButton(yes_, 1);
    focus_ = Edit(head, 1034);
    headGrid->addWidget(Label(head, 1166, "IDC_STATIC_INPUT485SIGNAL", true), 0, 0);
    headGrid->addWidget(no_, 0, 1);
    headGrid->addWidget(yes_, 0, 2);
    headGrid->addWidget(Label(head, 1167, "IDC_STATIC_F", true), 1, 0);
    headGrid->addWidget(focus_, 1, 1);
    headGrid->addWidget(new QLabel(QStringLiteral("mm"), head), 1, 2);

    auto* session = new QHBoxLayout;
    auto* autoLogoffLabel = new QLabel(
        QString::fromStdString(ShownText({"DLG_TEXT_COM_512", "自动注销（分钟，0 = 关闭）"})), this);
    autoLogoffLabel->setObjectName(QStringLiteral("1201"));
    autoLogoff_ = Edit(this, 1200);
    autoLogoffLabel->setBuddy(autoLogoff_);
    session->addWidget(autoLogoffLabel);
    session->addWidget(autoLogoff_);
    session->addStretch(1);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("2"));
    // Neither button is auto-default, so pressing Enter in an edit does not press OK.
    ok->setAutoDefault(false);
    cancel->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, &SystemSettings::OnOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(laser);
    layout->addWidget(head);
    layout->addLayout(session);
    layout->addWidget(Label(this, 1168, "IDC_STATIC_NOTE1", false));
    layout->addWidget(Label(this, 1169, "IDC_STATIC_NOTE2", false));
    layout->addLayout(buttons);

    maxPower_->setText(FormatIntField(values.maxPower));
    k_->setText(FormatDoubleField(values.k));
    focus_->setText(FormatIntField(values.focus));
    (values.wobbleConnected == 1 ? yes_ : no_)->setChecked(true);
    // An index outside 0 to 7 becomes -1, which leaves no language selected. OnOk would then store
    // -1 as the language type.
    language_->setCurrentIndex(values.languageType >= 0 && values.languageType < 8 ? values.languageType : -1);
    autoLogoff_->setText(FormatIntField(values.autoLogoffMinutes));
}

void SystemSettings::OnOk()
{
    // Each field must hold a number of 0 or more; the two whole-number
    // fields a whole number an int holds.
    struct Field {
        QLineEdit* edit;
        int labelId;
        bool whole;
    };
    // Each label id is how a refused field gets named: the current text of that label, trimmed.
    // The scale is the only field allowed a fraction.
    const Field fields[] = {{maxPower_, 1183, true}, {k_, 1184, false}, {focus_, 1167, true}};
    for (const Field& f : fields) {
        const std::string text = f.edit->text().toStdString();
        const bool fits = f.whole ? ParseWholeFieldNumber(text).has_value() : ParseFieldNumber(text).has_value();
        if (fits)
            continue;
        // Looks the label up by its numeric object name; labels 1183, 1184 and 1167 are all
        // created in the constructor.
        const QString label = findChild<QLabel*>(QString::number(f.labelId))->text();
        messages_.Show(FieldRefusal(label.trimmed().toStdString(), f.edit->text().toStdString()));
        f.edit->setFocus();
        f.edit->selectAll();
        return;
    }
    SystemSettingsValues v;
    // These dereferences rely on the loop above, where each of these texts has already parsed. The
    // text is parsed again rather than kept from the loop.
    v.maxPower = *ParseWholeFieldNumber(maxPower_->text().toStdString());
    v.k = *ParseFieldNumber(k_->text().toStdString());
    v.focus = *ParseWholeFieldNumber(focus_->text().toStdString());
    v.wobbleConnected = yes_->isChecked() ? 1 : 0;
    v.languageType = language_->currentIndex();
    // Whole minutes in range, or the range is named.
    const std::optional<int> minutes = ParseWholeFieldNumber(autoLogoff_->text().toStdString());
    // An entry that does not parse becomes -1 and is judged by AutoLogoffAccepted like any other
    // number.
    v.autoLogoffMinutes = minutes.value_or(-1);
    if (!AutoLogoffAccepted(v.autoLogoffMinutes)) {
        const QString label = findChild<QLabel*>(QStringLiteral("1201"))->text();
        // The message is filled with the label, the text as typed, and kAutoLogoffMaxMinutes as
        // the upper bound.
        messages_.Show(FillText(ShownText({"DLG_TEXT_COM_513",
                                           "“%1”中的“%2”超出允许范围：须为 0 至 %3 之间的整数。未保存任何内容。"}),
                                {label.trimmed().toStdString(), autoLogoff_->text().toStdString(),
                                 std::to_string(kAutoLogoffMaxMinutes)}));
        autoLogoff_->setFocus();
        autoLogoff_->selectAll();
        return;
    }
    // A scale the start-up would replace by 100 never reaches a download.
    if (!PowerScaleAccepted(v.k)) {
        const QString label = findChild<QLabel*>(QStringLiteral("1184"))->text();
        // The scale check runs after all parsing, so its message shows the label and the text
        // exactly as typed.
        messages_.Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_102"),
                                {label.trimmed().toStdString(), k_->text().toStdString()}));
        k_->setFocus();
        k_->selectAll();
        return;
    }
    // The two failures name different files: the CReadWriteOperate settings file, or the settings
    // file in the program folder. In both cases the dialog stays open, and any other result
    // accepts it.
    switch (ApplySystemSettings(ini_, v, hooks_)) {
    case kSettingsIniNotWritten:
        messages_.Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_49"),
                                {CReadWriteOperate::SettingsFile().string()}));
        return;
    case kSettingsDataNotWritten:
        messages_.Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_49"),
                                {SettingsFilePath(ProgramFolder()).string()}));
        return;
    default:
        break;
    }
    accept();
}

} // namespace lumetra
