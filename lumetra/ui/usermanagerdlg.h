// The user manager (dialog 147): the user table in a list with in-place
// editors, add, delete, restore and save. Every edit acts on the table at
// once; only save writes "User.xml". The rules are core's (users.h).
#pragma once

#include "messages.h"
#include "users.h"

#include <QDialog>

#include <filesystem>
#include <functional>

class QComboBox;
class QLineEdit;
class QTableWidget;

namespace lumetra {

class CUserManagerDlg : public QDialog {
    Q_OBJECT
public:
    // Runs a modal dialog it opens (the new password) and returns its result.
    using DialogRunner = std::function<int(QDialog&)>;

    CUserManagerDlg(UserTable& users, const std::filesystem::path& programFolder, MessageSink& messages,
                    QWidget* parent = nullptr, DialogRunner runner = {});
    ~CUserManagerDlg() override;

    int SelectedRow() const { return selectedRow_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FillList();
    void OpenEditor(int row, int column);
    void CloseEditors();
    void CommitEdit();
    // A new password for user `row`, typed twice in its own dialog.
    void ChangePassword(int row);
    void CommitLevel();
    void OnAdd();
    void OnDelete();
    void OnRestore();
    void OnSave();

    UserTable& users_;
    std::filesystem::path folder_;
    MessageSink& messages_;
    DialogRunner runner_;
    QTableWidget* list_ = nullptr; // 1143
    QLineEdit* edit_ = nullptr;    // 14464
    QComboBox* levels_ = nullptr;  // 14465
    int editRow_ = -1;
    int editColumn_ = -1;
    int selectedRow_ = -1;
    bool levelChosen_ = false;
    // The level last chosen in any level list of the run.
    static int pendingLevel_;
};

} // namespace lumetra
