#include "qtmessagesink.h"

#include <QMessageBox>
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
    const QString title = caption.empty() ? QString::fromUtf8(kCaption) : QString::fromStdString(caption);
    QMessageBox box(QMessageBox::Question, title, QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, parent_);
    return box.exec() == QMessageBox::Yes;
}

} // namespace lumetra
