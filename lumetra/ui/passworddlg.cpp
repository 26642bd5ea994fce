/*
 * Asks for a new password twice with masked entry. OnOk hands both entries and the administrator
 * flag to CheckNewPassword. The dialog accepts only on NewPasswordCheck::Ok. Otherwise it shows
 * the matching language text, empties both fields and stays open. Password reads the first field,
 * which is meant to be read after acceptance.
 */
#include "passworddlg.h"

#include "languagetext.h"
#include "users.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace lumetra {

namespace {

// Looks up the key in the shared LanguageTable, so labels follow the program's current language.
QString Tr(const char* key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

} // namespace

CPasswordDlg::CPasswordDlg(const QString& note, bool administrator, MessageSink& messages, QWidget* parent)
    : QDialog(parent), administrator_(administrator), messages_(messages)
{
    setObjectName(QStringLiteral("password"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(Tr("DLG_TEXT_COM_115"));

    auto* text = new QLabel(note, this);
    text->setObjectName(QStringLiteral("note"));
    text->setWordWrap(true);
    first_ = new QLineEdit(this);
    first_->setObjectName(QStringLiteral("newPassword"));
    second_ = new QLineEdit(this);
    second_->setObjectName(QStringLiteral("confirmPassword"));
    for (QLineEdit* edit : {first_, second_}) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setMinimumWidth(200);
    }
    auto* form = new QFormLayout;
    form->addRow(Tr("DLG_TEXT_COM_116"), first_);
    form->addRow(Tr("DLG_TEXT_COM_117"), second_);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("ok"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    // OK is the default button, so Enter runs OnOk. Cancel is kept from becoming default when
    // focused, so Enter never cancels by accident.
    ok->setDefault(true);
    cancel->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, &CPasswordDlg::OnOk);
    // Cancel rejects directly, without running any password check.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addLayout(form);
    layout->addLayout(buttons);
    setMinimumWidth(380);
    first_->setFocus();
}

std::string CPasswordDlg::Password() const
{
    // After acceptance the first field equals the second, because CheckNewPassword returned Ok for
    // the pair.
    return first_->text().toStdString();
}

void CPasswordDlg::OnOk()
{
    const char* refusal = nullptr;
    switch (CheckNewPassword(first_->text().toStdString(), second_->text().toStdString(), administrator_)) {
    case NewPasswordCheck::Ok:
        accept();
        return;
    case NewPasswordCheck::Differs:
        refusal = "DLG_TEXT_COM_112";
        break;
    case NewPasswordCheck::EmptyOrDefault:
        refusal = "DLG_TEXT_COM_114";
        break;
    }
    messages_.Show(LanguageTable::Instance().Text(refusal));
    // Both fields are emptied after a refusal, so the next attempt must retype the password and
    // its confirmation.
    first_->clear();
    second_->clear();
    first_->setFocus();
}

} // namespace lumetra
