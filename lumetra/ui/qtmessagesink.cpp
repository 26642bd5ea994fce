/*
 * Implements MessageSink with modal QMessageBox dialogs over parent_, which SetParent can change
 * between calls. Show offers only OK, and Ask returns true only for Yes. AskSave builds three
 * translated buttons and maps the clicked one to a SaveChoice.
 */
#include "qtmessagesink.h"

#include "languagetext.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

namespace lumetra {

namespace {

const char* const kCaption = "Lumetra";

} // namespace

void QtMessageSink::Show(const std::string& text)
{
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kCaption), QString::fromStdString(text), QMessageBox::Ok,
                    parent_);
    box.exec();
}

bool QtMessageSink::Ask(const std::string& text, const std::string& caption)
{
    // An empty caption falls back to the application caption.
    const QString title = caption.empty() ? QString::fromUtf8(kCaption) : QString::fromStdString(caption);
    QMessageBox box(QMessageBox::Question, title, QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, parent_);
    return box.exec() == QMessageBox::Yes;
}

SaveChoice QtMessageSink::AskSave(const std::string& text)
{
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kCaption), QString::fromStdString(text),
                    QMessageBox::NoButton, parent_);
    auto label = [](std::string_view key, std::string_view builtIn) {
        return QString::fromStdString(ShownText({key, builtIn}));
    };
    QPushButton* save = box.addButton(label("DLG_TEXT_COM_501", "保存(&S)"), QMessageBox::AcceptRole);
    save->setObjectName(QStringLiteral("save"));
    QPushButton* discard = box.addButton(label("DLG_TEXT_COM_502", "不保存(&N)"), QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discard"));
    QPushButton* cancel = box.addButton(label("DLG_TEXT_COM_503", "取消(&C)"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Save is the default button and cancel the escape button, so Enter saves and Escape cancels.
    box.setDefaultButton(save);
    box.setEscapeButton(cancel);
    box.exec();
    // Closing the box in any way other than clicking save or discard, such as with Escape or the
    // close button, gives Cancel.
    if (box.clickedButton() == save)
        return SaveChoice::Save;
    if (box.clickedButton() == discard)
        return SaveChoice::Discard;
    return SaveChoice::Cancel;
}

} // namespace lumetra
