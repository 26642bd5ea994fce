/*
 * Shows the user table in a four-column list and lets the user edit it in place: a double-click on
 * the list's viewport, caught in eventFilter, opens a line edit over the name cell, a level list
 * over the permission cell, or a password dialog for the password cell. At most one editor is open
 * at a time; CloseEditors commits it before any button handler or new editor acts. CommitEdit and
 * CommitLevel write straight into the shared UserTable and update the one cell, while FillList
 * rebuilds every row after add, delete or restore. Only OnSave writes the table to disk, after
 * every name passes the uniqueness check.
 */
#include "usermanagerdlg.h"

#include "languagetext.h"
#include "passworddlg.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <array>

namespace lumetra {

// Static, so it is shared by every instance of the dialog; levelChosen_ is what keeps one instance
// from using a value set in another.
int CUserManagerDlg::pendingLevel_ = 0;

namespace {

QString Tr(std::string_view key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

// An unknown level, for which LevelNameKey gives an empty key, shows as an empty cell instead of
// being looked up.
QString LevelName(int level)
{
    const std::string_view key = LevelNameKey(level);
    return key.empty() ? QString() : Tr(key);
}

} // namespace

// With no runner given, the password dialog runs through its own exec(); a runner can be passed in
// to return a result without a modal loop.
CUserManagerDlg::CUserManagerDlg(UserTable& users, const std::filesystem::path& programFolder, MessageSink& messages,
                                 QWidget* parent, DialogRunner runner)
    : QDialog(parent), users_(users), folder_(programFolder), messages_(messages),
      runner_(runner ? std::move(runner) : DialogRunner([](QDialog& dialog) { return dialog.exec(); }))
{
    setObjectName(QStringLiteral("147"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(Tr("DLG_TITLE_USERMANAGER"));

    list_ = new QTableWidget(this);
    list_->setObjectName(QStringLiteral("1143"));
    list_->setColumnCount(4);
    list_->setHorizontalHeaderLabels({Tr("LIST_USER_NUMBER"), Tr("LIST_USER_NAME"), Tr("LIST_USER_PERMISSIONS"),
                                      Tr("LIST_USER_PASSWORD")});
    const std::array<int, 4> widths = {80, 80, 110, 110};
    for (int c = 0; c < 4; ++c)
        list_->setColumnWidth(c, widths[static_cast<size_t>(c)]);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);
    list_->verticalHeader()->hide();
    list_->setMinimumSize(400, 300);
    // Double-clicks are caught on the viewport, not on the table, because that is where the mouse
    // events arrive; eventFilter turns them into editors.
    list_->viewport()->installEventFilter(this);
    // selectedRow_ follows the single selected row, or -1 when nothing is selected, and OnDelete
    // acts on it.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const QModelIndexList rows = list_->selectionModel()->selectedRows();
        selectedRow_ = rows.isEmpty() ? -1 : rows.first().row();
    });

    struct Button {
        int id;
        const char* key;
        void (CUserManagerDlg::*handler)();
    };
    // Each entry ties a button's object name and label key to its handler through a member
    // pointer, so the loop below wires all four the same way.
    const Button buttons[] = {{1139, "IDC_BUTTON_USERADD", &CUserManagerDlg::OnAdd},
                              {1141, "IDC_BUTTON_USERDELET", &CUserManagerDlg::OnDelete},
                              {1142, "IDC_BUTTON_USERALLCLEAR", &CUserManagerDlg::OnRestore},
                              {1140, "IDC_BUTTON_USERSAVE", &CUserManagerDlg::OnSave}};
    auto* row = new QHBoxLayout;
    for (const Button& b : buttons) {
        auto* button = new QPushButton(Tr(b.key), this);
        button->setObjectName(QString::number(b.id));
        // With autoDefault off, no button is pressed by Enter; Enter in an editor is taken by
        // eventFilter to commit it.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, b.handler);
        row->addWidget(button);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(row);
    FillList();
}

CUserManagerDlg::~CUserManagerDlg()
{
    // The viewport is destroyed with the dialog's children only after this destructor body has
    // run, so the filter is removed here to keep its events from reaching eventFilter on a partly
    // destroyed dialog.
    list_->viewport()->removeEventFilter(this);
}

void CUserManagerDlg::FillList()
{
    // Clearing to zero rows first drops every old item, so the loop below fills a table of exactly
    // Count() fresh rows; the first column is the 1-based position, not a stored id.
    list_->setRowCount(0);
    const int count = users_.Count();
    list_->setRowCount(count);
    for (int i = 0; i < count; ++i) {
        const UserRecord& u = users_.users[static_cast<size_t>(i)];
        // The password column never shows a password or its hash.
        const QString cells[] = {QString::number(i + 1), QString::fromStdString(u.userId), LevelName(u.level),
                                 QString::fromUtf8(kPasswordMask.data(), static_cast<qsizetype>(kPasswordMask.size()))};
        for (int c = 0; c < 4; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            list_->setItem(i, c, item);
        }
    }
}

void CUserManagerDlg::OpenEditor(int row, int column)
{
    // Any editor still open is committed first, and the range check on the row comes only after
    // that.
    CloseEditors();
    if (row < 0 || row >= users_.Count())
        return;
    const QRect cell = list_->visualRect(list_->model()->index(row, column));
    editRow_ = row;
    editColumn_ = column;
    if (column == 2) {
        auto* levels = new QComboBox(list_->viewport());
        levels->setObjectName(QStringLiteral("14465"));
        for (int level = 0; level < 5; ++level)
            levels->addItem(LevelName(level));
        const int current = users_.users[static_cast<size_t>(row)].level;
        // The current level is set before the signal is connected, so it does not count as a
        // choice; a stored level outside 0 to 4 shows as level 0.
        levels->setCurrentIndex(current >= 0 && current < 5 ? current : 0);
        levels->setGeometry(cell.x(), cell.y(), list_->columnWidth(column),
                            std::max(cell.height(), levels->sizeHint().height()));
        // Reset for each new list, so only a change made in this list lets CommitLevel write
        // pendingLevel_.
        levelChosen_ = false;
        connect(levels, &QComboBox::currentIndexChanged, this, [this](int index) {
            pendingLevel_ = index;
            levelChosen_ = true;
        });
        levels->installEventFilter(this);
        levels_ = levels;
        levels->show();
        levels->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (column == 3) {
        // No inline editor is opened for the password, so the row and column are cleared to keep
        // CloseEditors from acting on them.
        editRow_ = editColumn_ = -1;
        // Once the double-click is done with: the dialog takes the mouse.
        QTimer::singleShot(0, this, [this, row] { ChangePassword(row); });
        return;
    }
    auto* edit = new QLineEdit(list_->viewport());
    edit->setObjectName(QStringLiteral("14464"));
    edit->setFrame(false);
    // The edit sits one pixel inside the cell's left, top and right borders so the grid stays
    // visible around it.
    edit->setGeometry(cell.adjusted(1, 1, -1, 0));
    edit->setText(list_->item(row, column)->text());
    edit->installEventFilter(this);
    edit_ = edit;
    edit->show();
    edit->setFocus(Qt::OtherFocusReason);
}

void CUserManagerDlg::CloseEditors()
{
    if (edit_ != nullptr)
        CommitEdit();
    if (levels_ != nullptr)
        CommitLevel();
}

void CUserManagerDlg::CommitEdit()
{
    // edit_ is cleared before focus moves: moving focus to the list sends this edit a FocusOut,
    // and with edit_ already null eventFilter does not commit it a second time.
    QLineEdit* edit = edit_;
    edit_ = nullptr;
    const int row = editRow_;
    const int column = editColumn_;
    const QString text = edit->text();
    const bool typed = edit->isModified();
    if (edit->hasFocus())
        list_->setFocus(Qt::OtherFocusReason);
    edit->hide();
    // deleteLater, because this can run from inside the edit's own event delivery through
    // eventFilter.
    edit->deleteLater();
    if (row < 0 || row >= users_.Count())
        return;
    UserRecord& user = users_.users[static_cast<size_t>(row)];
    // Only a typed change to the name column is kept; text in any other column, or left as it was,
    // changes nothing in the table.
    if (column != 1 || !typed)
        return;
    // The login list must tell every user apart.
    int other = -1;
    const std::string name = text.toStdString();
    switch (CheckUserName(users_, row, name, &other)) {
    case UserNameCheck::Empty:
        // Messages number the row from 1, as the list does, so the user in row index 2 is reported
        // as 3; on either failure the cell keeps the old name.
        messages_.Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_109"), {std::to_string(row + 1)}));
        return;
    case UserNameCheck::Taken:
        messages_.Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_110"),
                                {std::to_string(row + 1), name, std::to_string(other + 1)}));
        return;
    case UserNameCheck::Ok:
        break;
    }
    user.userId = name;
    list_->item(row, 1)->setText(text);
}

void CUserManagerDlg::ChangePassword(int row)
{
    if (row < 0 || row >= users_.Count())
        return;
    const std::string& name = users_.users[static_cast<size_t>(row)].userId;
    CPasswordDlg dialog(QString::fromStdString(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_121"), {name})),
                        false, messages_, this);
    // A rejected or cancelled dialog leaves the password as it was.
    if (runner_(dialog) != QDialog::Accepted)
        return;
    // A hash that cannot be made leaves the old password, and says so.
    if (!SetUserPassword(users_, row, dialog.Password()))
        messages_.Show(LanguageTable::Instance().Text("DLG_TEXT_COM_104"));
}

void CUserManagerDlg::CommitLevel()
{
    QComboBox* levels = levels_;
    levels_ = nullptr;
    const int row = editRow_;
    // levels_ is cleared before focus moves, for the same reason as in CommitEdit: the FocusOut
    // that follows must not commit this list again.
    if (levels->hasFocus())
        list_->setFocus(Qt::OtherFocusReason);
    levels->hide();
    levels->deleteLater();
    // Only a level chosen in this list changes the user: leaving it without
    // a choice must not hand over a level picked for someone else.
    if (!levelChosen_ || row < 0 || row >= users_.Count())
        return;
    users_.users[static_cast<size_t>(row)].level = pendingLevel_;
    list_->item(row, 2)->setText(LevelName(pendingLevel_));
}

bool CUserManagerDlg::eventFilter(QObject* watched, QEvent* event)
{
    // A double-click outside any cell closes and commits an open editor; either way the event is
    // consumed so the table does not act on it itself.
    if (watched == list_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        const QModelIndex index = list_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        if (index.isValid())
            OpenEditor(index.row(), index.column());
        else
            CloseEditors();
        return true;
    }
    if (event->type() == QEvent::FocusOut) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Focus lost to the level list's own popup or to another window does not commit; the level
        // list also stays open while its drop-down view is showing.
        if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) {
            if (edit_ != nullptr && watched == edit_)
                CommitEdit();
            else if (levels_ != nullptr && watched == levels_ && !levels_->view()->isVisible())
                CommitLevel();
        }
    }
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
        // Enter in either editor commits it and is consumed so it does not reach the dialog.
        if ((watched == edit_ || watched == levels_) && enter) {
            CloseEditors();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CUserManagerDlg::OnAdd()
{
    CloseEditors();
    // On a full table or a password hash that could not be made, the list is left unrebuilt; any
    // other result refreshes it.
    switch (AddUser(users_)) {
    case UserEdit::TableFull:
        messages_.Show(LanguageTable::Instance().Text("DLG_TEXT_COM_26"));
        return;
    case UserEdit::NotHashed:
        messages_.Show(LanguageTable::Instance().Text("DLG_TEXT_COM_104"));
        return;
    default:
        break;
    }
    FillList();
}

void CUserManagerDlg::OnDelete()
{
    CloseEditors();
    // selectedRow_ may be -1 here; the list is rebuilt only when DeleteUser reports Done, and any
    // other result besides an empty table says nothing.
    switch (DeleteUser(users_, selectedRow_)) {
    case UserEdit::TableEmpty:
        messages_.Show(LanguageTable::Instance().Text("DLG_TEXT_COM_27"));
        return;
    case UserEdit::Done:
        FillList();
        return;
    default:
        return;
    }
}

void CUserManagerDlg::OnRestore()
{
    CloseEditors();
    // The list is rebuilt even when SetDefaults fails, so it always shows what the table now
    // holds.
    if (!users_.SetDefaults())
        messages_.Show(LanguageTable::Instance().Text("DLG_TEXT_COM_104"));
    FillList();
}

void CUserManagerDlg::OnSave()
{
    CloseEditors();
    const LanguageTable& texts = LanguageTable::Instance();
    // The path is built before the checks so both the failure and the success message can name the
    // file.
    const std::string file = UserFilePath(folder_).string();
    // A name the login list cannot tell apart never reaches the file.
    const int bad = FirstBadUserName(users_);
    if (bad >= 0) {
        messages_.Show(FillText(texts.Text("DLG_TEXT_COM_120"), {std::to_string(bad + 1)}));
        return;
    }
    if (!WriteUserFile(folder_, users_)) {
        messages_.Show(FillText(texts.Text("DLG_TEXT_COM_49"), {file}));
        return;
    }
    messages_.Show(FillText(texts.Text("DLG_TEXT_COM_111"), {file}));
}

} // namespace lumetra
