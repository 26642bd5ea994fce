/*
 * Builds the login dialog: a list of the user table's ids, a masked password field, and OK and
 * Cancel, and reports the outcome through the message sink. OnOk hands the chosen list index, the
 * typed password, the program folder and the clock to core's Login and maps its result. The three
 * refusals show their message and reject; every other result accepts and greets. Two of those
 * results also add a note that names the user file. Return and Enter run the same check as OK, and
 * only Cancel or the close button reject.
 */
#include "logindlg.h"

#include "languagetext.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace lumetra {

namespace {

// Looks a key up in the shared language table and turns the text into a QString, read as UTF-8.
QString Tr(const char* key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

} // namespace

CLoginDlg::CLoginDlg(UserTable& users, const std::filesystem::path& programFolder, MessageSink& messages,
                     LocalClock clock, QWidget* parent, bool atStartUp)
    : QDialog(parent), users_(users), folder_(programFolder), messages_(messages), clock_(std::move(clock)),
      atStartUp_(atStartUp)
{
    // The dialog and its controls are named by their numbers, so findChild can reach them by
    // number.
    setObjectName(QStringLiteral("150"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(Tr("DLG_TITLE_LOGIN"));

    auto* nameLabel = new QLabel(Tr("IDC_STATIC_USERNAME"), this);
    nameLabel->setObjectName(QStringLiteral("1171"));
    auto* passwordLabel = new QLabel(Tr("IDC_STATIC_PASSWORD"), this);
    passwordLabel->setObjectName(QStringLiteral("1172"));
    userList_ = new QComboBox(this);
    userList_->setObjectName(QStringLiteral("1000"));
    for (int i = 0; i < users_.Count(); ++i)
        userList_->addItem(QString::fromStdString(users_.users[static_cast<size_t>(i)].userId));
    // An empty user table leaves no current item (-1), and Login receives that index as it is.
    userList_->setCurrentIndex(userList_->count() > 0 ? 0 : -1);
    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("1033"));
    password_->setEchoMode(QLineEdit::Password);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("1083"));
    // Neither button is auto-default, so Enter presses no button; keyPressEvent runs OnOk itself.
    ok->setAutoDefault(false);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("1110"));
    cancel->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, &CLoginDlg::OnOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* grid = new QGridLayout(this);
    grid->addWidget(nameLabel, 0, 0);
    grid->addWidget(userList_, 0, 1);
    grid->addWidget(passwordLabel, 1, 0);
    grid->addWidget(password_, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 2, 0, 1, 2);
    setMinimumWidth(320);
    // The first user is already chosen, so the operator can type the password at once.
    password_->setFocus();
}

void CLoginDlg::keyPressEvent(QKeyEvent* event)
{
    // Keys are handled here before QDialog's own handling, which could otherwise close the dialog.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter runs the check directly and is not handed on to QDialog.
        OnOk();
        return;
    case Qt::Key_Escape:
    // Escape and F1 are dropped, so only Cancel or the window's close button reject.
    case Qt::Key_F1:
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CLoginDlg::OnOk()
{
    const LanguageTable& texts = LanguageTable::Instance();
    // The name and the user file's path are used only to fill in the messages below.
    const std::string name = userList_->currentText().toStdString();
    const std::string file = UserFilePath(folder_).string();
    // Login takes the list index, not the name. The index lines up with users_.users because the
    // list was filled in that order.
    const LoginResult result =
        Login(users_, userList_->currentIndex(), password_->text().toStdString(), folder_, clock_);
    switch (result) {
    case LoginResult::WrongPassword:
        // At start-up there is no second try: the program ends.
        messages_.Show(texts.Text(atStartUp_ ? "DLG_TEXT_COM_107" : "DLG_TEXT_USER_1"));
        // Each refusal closes the dialog as rejected; the caller decides what follows.
        reject();
        return;
    case LoginResult::DamagedPassword:
        messages_.Show(FillText(texts.Text("DLG_TEXT_COM_106"), {name, file}));
        reject();
        return;
    case LoginResult::NoPassword:
        messages_.Show(FillText(texts.Text("DLG_TEXT_COM_105"), {name}));
        reject();
        return;
    default:
        break;
    }
    // The dialog is accepted first, so the greeting and any note about the user file come after it
    // has finished.
    accept();
    messages_.Show(texts.Text("DLG_TEXT_USER_2"));
    // Logged in, but the password's new hash did not reach the file.
    if (result == LoginResult::NotStored)
        messages_.Show(FillText(texts.Text("DLG_TEXT_COM_49"), {file}));
    else if (result == LoginResult::NotHashed)
        messages_.Show(FillText(texts.Text("DLG_TEXT_COM_108"), {file}));
}

} // namespace lumetra
