// The user manager with mouse and keys on its own dialog. Also run on X11.
#include "uitest.h"

#include "usermanagerdlg.h"

#include "programfolder.h"
#include "../../support/files.h"

#include <functional>
#include <limits>

namespace {

// Fixture for the user manager dialog alone, without a main window: it points the program folder
// at a scratch directory, loads the test texts so messages read "M<n>", reads the user table from
// that folder and opens the dialog on it; with no User.xml written, the tests expect two rows, the
// administrator with password 739 and the operator.
class UserManagerTest : public ::testing::Test {
protected:
    UserManagerTest()
    {
        // The folder and the language table are set before the users are read and the dialog is
        // built, so both see the scratch folder and the test texts; nothing here runs the main
        // window's start-up, which would otherwise load them.
        lumetra::SetProgramFolder(dir.path());
        uitest::WriteLanguageFile(dir / "language" / "language_chs.ini", uitest::TestTexts());
        lumetra::LanguageTable::Instance().Load(dir / "language" / "language_chs.ini");
        lumetra::ReadUserFile(dir.path(), users);
        Open();
    }
    void Open()
    {
        // Every dialog the manager opens goes through this runner: its object name is recorded in
        // `opened`, and `onDialog` answers it, or 0 is returned when a test sets none.
        dialog = std::make_unique<lumetra::CUserManagerDlg>(users, dir.path(), sink, nullptr, [this](QDialog& d) {
            opened.push_back(d.objectName().toStdString());
            return onDialog ? onDialog(d) : 0;
        });
        // Shown and made active so that key and mouse events sent through the dialog's own window
        // handle reach it.
        dialog->show();
        dialog->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    }
    // The new password dialog, answered with the mouse and the keyboard:
    // `first` and `second` typed into its two fields, then OK.
    static int TypePasswordTwice(QDialog& d, const QString& first, const QString& second)
    {
        // The dialog is shown here because the runner is handed it before its exec would show it;
        // both fields must mask what is typed.
        uitest::ShowDialog(d);
        auto* one = d.findChild<QLineEdit*>("newPassword");
        auto* two = d.findChild<QLineEdit*>("confirmPassword");
        EXPECT_EQ(one->echoMode(), QLineEdit::Password);
        EXPECT_EQ(two->echoMode(), QLineEdit::Password);
        uitest::TypeOver(one, first);
        uitest::TypeOver(two, second);
        uitest::ClickOn(d.findChild<QPushButton*>("ok"));
        const int result = d.result();
        // A refused entry, such as two different passwords, leaves the dialog open; rejecting it
        // lets the runner return, while `result` still holds what OK produced.
        if (d.isVisible())
            d.reject();
        return result;
    }
    ~UserManagerTest() override
    {
        // The dialog goes first, while the program folder it was built on is still set; posted
        // deferred deletes are then run so no widget of this test outlives it.
        dialog.reset();
        lumetra::SetProgramFolder({});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QTableWidget* List() { return dialog->findChild<QTableWidget*>("1143"); }
    QString Cell(int row, int column) { return List()->item(row, column)->text(); }

    void DoubleClickCell(int row, int column)
    {
        const QPoint at = List()->visualRect(List()->model()->index(row, column)).center();
        // A single click first, then the double-click, as in WindowTest::DoubleClickAt, so the row
        // is current before the editor opens.
        uitest::WindowMouse(QTest::MouseClick, List()->viewport(), at);
        uitest::WindowMouse(QTest::MouseDClick, List()->viewport(), at);
    }
    void Key(int key)
    {
        // Keys always go to the dialog's window, never to an open popup, unlike WindowTest::Key.
        QTest::keyClick(dialog->windowHandle(), static_cast<Qt::Key>(key));
        QCoreApplication::processEvents();
    }
    void Type(const QString& text)
    {
        for (QChar c : text)
            QTest::sendKeyEvent(QTest::KeyAction::Click, dialog->windowHandle(), Qt::Key_unknown, QString(c), {});
        QCoreApplication::processEvents();
    }
    // A click on the list's empty area: the open editor loses the focus.
    void ClickElsewhere()
    {
        // The point is 10 pixels in and 5 above the viewport's bottom, which is empty space only
        // while the rows do not reach that far, as with the two rows these tests edit.
        uitest::WindowMouse(QTest::MouseClick, List()->viewport(),
                                        QPoint(10, List()->viewport()->height() - 5));
    }
    void Click(int id)
    {
        auto* button = dialog->findChild<QPushButton*>(QString::number(id));
        uitest::WindowMouse(QTest::MouseClick, button, button->rect().center());
    }
    bool Opens(int user, const char* secret)
    {
        // The `migrate` flag that CheckPassword sets is ignored; only whether `secret` matches the
        // stored value counts.
        bool migrate = false;
        return lumetra::CheckPassword(users.users[static_cast<size_t>(user)].password, secret, migrate);
    }

    testsupport::TempDir dir;
    uitest::RecordingSink sink;
    lumetra::UserTable users;
    std::unique_ptr<lumetra::CUserManagerDlg> dialog;
    std::vector<std::string> opened;
    std::function<int(QDialog&)> onDialog;
};

TEST_F(UserManagerTest, NamesAreEditedInPlaceAndMustTellTheUsersApart)
{
    ASSERT_EQ(List()->rowCount(), 2);
    EXPECT_EQ(Cell(0, 0), "1");
    EXPECT_EQ(Cell(0, 1), "管理员");
    EXPECT_EQ(Cell(0, 3), "******");
    EXPECT_EQ(Cell(1, 3), "******");

    DoubleClickCell(1, 1);
    // The in-place name editor is the line edit named "14464" inside the viewport.
    auto* edit = List()->viewport()->findChild<QLineEdit*>("14464");
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    Type("Eva");
    Key(Qt::Key_Return);
    EXPECT_EQ(users.users[1].userId, "Eva");
    EXPECT_EQ(Cell(1, 1), "Eva");

    // An empty name and the name of another row are refused; the row keeps its name.
    struct Case {
        QString typed;
        std::string message;
    };
    // "M109 2" names the row by its 1-based number; "M110" fills three placeholders, as TestTexts
    // gives it: the row, the clashing name and the row that already has it.
    const Case cases[] = {{"", "M109 2"}, {"  ", "M109 2"}, {"管理员", "M110 2 管理员 1"}};
    for (const Case& c : cases) {
        sink.shown.clear();
        DoubleClickCell(1, 1);
        edit = List()->viewport()->findChild<QLineEdit*>("14464");
        ASSERT_NE(edit, nullptr);
        // End and three backspaces erase the three letters of "Eva", so `typed` replaces the whole
        // name.
        Key(Qt::Key_End);
        for (int i = 0; i < 3; ++i)
            Key(Qt::Key_Backspace);
        Type(c.typed);
        ClickElsewhere();
        EXPECT_EQ(sink.shown, std::vector<std::string>{c.message});
        EXPECT_EQ(users.users[1].userId, "Eva");
        EXPECT_EQ(Cell(1, 1), "Eva");
    }
}

TEST_F(UserManagerTest, APasswordIsTypedMaskedTwiceAndNeverShown)
{
    // Two different entries change nothing and say so; the dialog stays.
    onDialog = [](QDialog& d) { return TypePasswordTwice(d, "geheim", "geheimm"); };
    // A double-click on the password column opens the dialog named "password" instead of an
    // in-place editor.
    DoubleClickCell(0, 3);
    EXPECT_EQ(opened, std::vector<std::string>{"password"});
    // "M112" is the single message for two entries that differ.
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M112"});
    EXPECT_TRUE(Opens(0, "739"));

    // Cancelled: the old password stays.
    onDialog = [](QDialog& d) {
        uitest::ShowDialog(d);
        uitest::TypeOver(d.findChild<QLineEdit*>("newPassword"), "x");
        uitest::ClickOn(d.findChild<QPushButton*>("cancel"));
        return d.result();
    };
    DoubleClickCell(0, 3);
    EXPECT_TRUE(Opens(0, "739"));

    sink.shown.clear();
    onDialog = [](QDialog& d) { return TypePasswordTwice(d, "geheim", "geheim"); };
    DoubleClickCell(0, 3);
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_TRUE(Opens(0, "geheim"));
    EXPECT_FALSE(Opens(0, "739"));
    EXPECT_EQ(Cell(0, 3), "******");
    // After a change the stored value is a hash, not the typed text.
    EXPECT_TRUE(lumetra::IsPasswordHash(users.users[0].password));
    // An operator may have an empty password.
    onDialog = [](QDialog& d) { return TypePasswordTwice(d, "", ""); };
    DoubleClickCell(0, 3);
    EXPECT_TRUE(Opens(0, ""));
}

TEST_F(UserManagerTest, AHashThatCannotBeMadeIsNamedAndChangesNothing)
{
    // With this cost no hash can be made, so the password change, the add and the restore each
    // show "M104" once and the table stays as it was.
    lumetra::SetPasswordHashCostForTesting(1, std::numeric_limits<std::size_t>::max());
    onDialog = [](QDialog& d) { return TypePasswordTwice(d, "geheim", "geheim"); };
    DoubleClickCell(0, 3);
    Click(1139);
    Click(1142);
    // The cost is set back before the checks, so later tests hash as usual.
    lumetra::SetPasswordHashCostForTesting(1, 8192);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M104", "M104", "M104"}));
    EXPECT_TRUE(Opens(0, "739"));
    EXPECT_EQ(users.count, 2);
}

TEST_F(UserManagerTest, ALevelChangesOnlyWhenOneIsChosen)
{
    DoubleClickCell(1, 2);
    auto* levels = List()->viewport()->findChild<QComboBox*>("14465");
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(levels->count(), 5);
    // Five levels; the operator's current entry is index 4, and leaving the list untouched keeps
    // it.
    EXPECT_EQ(levels->currentIndex(), 4);
    ClickElsewhere();
    EXPECT_EQ(users.users[1].level, 4);

    DoubleClickCell(1, 2);
    // Two steps up from index 4 give level 2; TestTexts has no entry for that level's key, and the
    // cell is expected to show the key itself.
    Key(Qt::Key_Up);
    Key(Qt::Key_Up);
    Key(Qt::Key_Return);
    EXPECT_EQ(users.users[1].level, 2);
    EXPECT_EQ(Cell(1, 2), "LIST_USER_PERMISSIONS_ME");

    // The administrator's level is not changed by a list left untouched,
    // whatever was chosen before.
    DoubleClickCell(0, 2);
    ClickElsewhere();
    EXPECT_EQ(users.users[0].level, 0);
}

TEST_F(UserManagerTest, AddDeleteRestoreAndSave)
{
    // Ninety-eight adds take the two rows to 100, the most the table takes; the next add is
    // refused with "M26".
    for (int i = 2; i < 100; ++i)
        Click(1139);
    EXPECT_EQ(List()->rowCount(), 100);
    EXPECT_TRUE(sink.shown.empty());
    Click(1139);
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M26"});
    EXPECT_EQ(users.count, 100);
    // The save says where the users went.
    Click(1140);
    EXPECT_EQ(sink.shown.back(), "M111 " + (dir / "User.xml").string());
    // The hundredth user is saved under index 99.
    EXPECT_NE(uitest::ReadFile(dir / "User.xml").find("strUserPassWord99"), std::string::npos);

    List()->selectRow(1);
    // Deleting row 1 moves the rows below it up by one.
    Click(1141);
    EXPECT_EQ(users.count, 99);
    EXPECT_EQ(Cell(1, 1), "111");
    EXPECT_EQ(Cell(2, 1), "112");
    // A deleted user leaves no hash behind.
    Click(1140);
    // With 99 users left the indices end at 98, so index 99 is gone from the saved file.
    EXPECT_EQ(uitest::ReadFile(dir / "User.xml").find("strUserPassWord99"), std::string::npos);

    // The defaults as the README has them: the operator's password is empty.
    Click(1142);
    EXPECT_EQ(users.count, 2);
    EXPECT_TRUE(Opens(1, ""));
    sink.shown.clear();
    Click(1140);
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M111 " + (dir / "User.xml").string()});
    const std::string file = uitest::ReadFile(dir / "User.xml");
    EXPECT_NE(file.find("<iUserCounts>2</iUserCounts>"), std::string::npos);
    // The restored administrator password is not written as the plain text 739.
    EXPECT_EQ(file.find(">739<"), std::string::npos);
    EXPECT_EQ(file.find("strUserID2"), std::string::npos);

    // A file that cannot be written is named; the dialog stays.
    std::filesystem::remove(dir / "User.xml");
    // A folder in the file's place makes the write fail; "M49" names the path.
    std::filesystem::create_directory(dir / "User.xml");
    sink.shown.clear();
    Click(1140);
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M49 " + (dir / "User.xml").string()});
    EXPECT_TRUE(dialog->isVisible());
}

// Users a file holds twice, or without a name, cannot be saved back.
TEST_F(UserManagerTest, SaveRefusesNamesTheLoginCannotTellApart)
{
    // The dialog is closed before the file is replaced and reread, then opened again on the new
    // table.
    dialog.reset();
    testsupport::WriteAll(dir / "User.xml",
                          "<UserInfo><iUserCounts>3</iUserCounts>"
                          "<UserIndex0>0</UserIndex0><strUserID0>A</strUserID0><strUserPassWord0>a</strUserPassWord0>"
                          "<UserIndex1>4</UserIndex1><strUserID1>B</strUserID1><strUserPassWord1>b</strUserPassWord1>"
                          "<UserIndex2>4</UserIndex2><strUserID2>B</strUserID2><strUserPassWord2>c</strUserPassWord2>"
                          "</UserInfo>");
    lumetra::ReadUserFile(dir.path(), users);
    Open();
    const std::string before = uitest::ReadFile(dir / "User.xml");
    Click(1140);
    // The third user repeats the second's name, so "M120" names row 3 and the file is left byte
    // for byte as it was.
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M120 3"});
    EXPECT_EQ(uitest::ReadFile(dir / "User.xml"), before);
}

} // namespace
