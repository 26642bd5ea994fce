// The login (dialog 150): a user from the list and the password. The check,
// the records and the level are core's (users.h).
#pragma once

#include "log.h"
#include "messages.h"
#include "users.h"

#include <QDialog>

#include <filesystem>

class QComboBox;
class QLineEdit;

namespace lumetra {

class CLoginDlg : public QDialog {
    Q_OBJECT
public:
    // At start-up a failed login ends the program, and its message says so.
    CLoginDlg(UserTable& users, const std::filesystem::path& programFolder, MessageSink& messages, LocalClock clock,
              QWidget* parent = nullptr, bool atStartUp = false);

protected:
    // Return runs OK; Escape and F1 do nothing.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnOk();

    UserTable& users_;
    std::filesystem::path folder_;
    MessageSink& messages_;
    LocalClock clock_;
    bool atStartUp_ = false;
    QComboBox* userList_ = nullptr; // 1000
    QLineEdit* password_ = nullptr; // 1033
};

} // namespace lumetra
