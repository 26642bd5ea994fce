// The user manager with mouse and keys on its own dialog. Also run on X11.
#include "uitest.h"

#include "usermanagerdlg.h"

#include "programfolder.h"

namespace {

class UserManagerTest : public ::testing::Test {
protected:
    UserManagerTest()
    {
        lumetra::SetProgramFolder(dir.path());
        uitest::WriteLanguageFile(dir / "language" / "language_chs.ini", uitest::TestTexts());
        lumetra::LanguageTable::Instance().Load(dir / "language" / "language_chs.ini");
        lumetra::ReadUserFile(dir.path(), users);
        dialog = std::make_unique<lumetra::CUserManagerDlg>(users, dir.path(), sink);
        dialog->show();
        dialog->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    }
    ~UserManagerTest() override
    {
        dialog.reset();
        lumetra::SetProgramFolder({});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QTableWidget* List() { return dialog->findChild<QTableWidget*>("1143"); }
    QString Cell(int row, int column) { return List()->item(row, column)->text(); }

    void DoubleClickCell(int row, int column)
    {
        const QPoint at = List()->visualRect(List()->model()->index(row, column)).center();
        uitest::WindowMouse(QTest::MouseClick, List()->viewport(), at);
        uitest::WindowMouse(QTest::MouseDClick, List()->viewport(), at);
    }
    void Key(int key)
    {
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
        bool migrate = false;
        return lumetra::CheckPassword(users.users[static_cast<size_t>(user)].password, secret, migrate);
    }

    testsupport::TempDir dir;
    uitest::RecordingSink sink;
    lumetra::UserTable users;
    std::unique_ptr<lumetra::CUserManagerDlg> dialog;
};

TEST_F(UserManagerTest, NamesAndPasswordsAreEditedInPlaceAndPasswordsNeverShown)
{
    ASSERT_EQ(List()->rowCount(), 2);
    EXPECT_EQ(Cell(0, 0), "1");
    EXPECT_EQ(Cell(0, 1), "管理员");
    EXPECT_EQ(Cell(0, 3), "******");
    EXPECT_EQ(Cell(1, 3), "******");

    DoubleClickCell(1, 1);
    auto* edit = List()->viewport()->findChild<QLineEdit*>("14464");
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    Type("Eva");
    Key(Qt::Key_Return);
    EXPECT_EQ(users.users[1].userId, "Eva");
    EXPECT_EQ(Cell(1, 1), "Eva");

    // The password editor starts empty; leaving it untouched keeps the password.
    DoubleClickCell(0, 3);
    edit = List()->viewport()->findChild<QLineEdit*>("14464");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "");
    ClickElsewhere();
    EXPECT_TRUE(Opens(0, "739"));

    DoubleClickCell(0, 3);
    Type("geheim");
    ClickElsewhere();
    EXPECT_TRUE(Opens(0, "geheim"));
    EXPECT_FALSE(Opens(0, "739"));
    EXPECT_EQ(Cell(0, 3), "******");
    EXPECT_TRUE(lumetra::IsPasswordHash(users.users[0].password));
}

TEST_F(UserManagerTest, ALevelChangesOnlyWhenOneIsChosen)
{
    DoubleClickCell(1, 2);
    auto* levels = List()->viewport()->findChild<QComboBox*>("14465");
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(levels->count(), 5);
    EXPECT_EQ(levels->currentIndex(), 4);
    ClickElsewhere();
    EXPECT_EQ(users.users[1].level, 4);

    DoubleClickCell(1, 2);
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
    for (int i = 2; i < 100; ++i)
        Click(1139);
    EXPECT_EQ(List()->rowCount(), 100);
    EXPECT_TRUE(sink.shown.empty());
    Click(1139);
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M26"});
    EXPECT_EQ(users.count, 100);

    List()->selectRow(1);
    Click(1141);
    EXPECT_EQ(users.count, 99);
    EXPECT_EQ(Cell(1, 1), "111");

    Click(1142);
    EXPECT_EQ(users.count, 2);
    EXPECT_TRUE(Opens(1, " "));
    Click(1140);
    const std::string file = uitest::ReadFile(dir / "User.xml");
    EXPECT_NE(file.find("<iUserCounts>2</iUserCounts>"), std::string::npos);
    EXPECT_EQ(file.find(">739<"), std::string::npos);

    // A file that cannot be written is named; the dialog stays.
    std::filesystem::remove(dir / "User.xml");
    std::filesystem::create_directory(dir / "User.xml");
    sink.shown.clear();
    Click(1140);
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M49 " + (dir / "User.xml").string()});
    EXPECT_TRUE(dialog->isVisible());
}

} // namespace
