// A new password, typed masked and twice: for a user in the user manager,
// and for the administrator who logged in with the published default. The
// rules are core's (CheckNewPassword); the dialog stays open until the two
// entries agree or the operator cancels.
#pragma once

#include "messages.h"

#include <QDialog>

#include <string>

class QLineEdit;

namespace lumetra {

class CPasswordDlg : public QDialog {
    Q_OBJECT
public:
    // `note` is shown above the two fields; `administrator` also refuses an
    // empty password and the default one.
    CPasswordDlg(const QString& note, bool administrator, MessageSink& messages, QWidget* parent = nullptr);

    // What was typed, once the dialog was accepted.
    std::string Password() const;

private:
    void OnOk();

    bool administrator_;
    MessageSink& messages_;
    QLineEdit* first_ = nullptr;  // "newPassword"
    QLineEdit* second_ = nullptr; // "confirmPassword"
};

} // namespace lumetra
