// Shared pieces of the window tests: a scratch program folder with a small
// language file, a message sink that records, and helpers that drive the
// main window by control number the way an operator does.
#pragma once

#include "../../support/tempdir.h"

#include "inifile.h"
#include "lumetradlg.h"
#include "messages.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Readable failure output for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out)
{
    *out << '{' << texts.join("|").toStdString() << '}';
}

namespace uitest {

class RecordingSink : public lumetra::MessageSink {
public:
    void Show(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string& text, const std::string&) override
    {
        asked.push_back(text);
        return answer;
    }
    lumetra::SaveChoice AskSave(const std::string& text) override
    {
        askedSave.push_back(text);
        return saveAnswer;
    }

    std::vector<std::string> shown;
    std::vector<std::string> asked;
    bool answer = true;
    std::vector<std::string> askedSave;
    lumetra::SaveChoice saveAnswer = lumetra::SaveChoice::Cancel;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// A language file as the program reads it: UTF-16 little-endian with its mark.
inline void WriteLanguageFile(const std::filesystem::path& file, const Entries& entries)
{
    QString text;
    for (const auto& [key, value] : entries)
        text += QString::fromStdString(key) + "=" + QString::fromStdString(value) + "\r\n";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.put(static_cast<char>(0xFF));
    out.put(static_cast<char>(0xFE));
    out.write(reinterpret_cast<const char*>(text.utf16()), static_cast<std::streamsize>(text.size() * 2));
}

// Texts every window test can recognise: message n reads "M<n>".
inline Entries TestTexts()
{
    Entries e = {
        {"DLG_TITLE_MAIN", "测试窗口"},
        {"LIST_NUMBER", "No"},
        {"LIST_COMMAND", "Cmd"},
        {"LIST_PARAM1", "P1"},
        {"LIST_PARAM2", "P2"},
        {"IDC_STATIC_WAVENUMBER", "当前波形号"},
        {"IDC_ADD_BUTTON", "添加"},
        {"DLG_BUTTON_CHANGED_3", "Saving"},
        {"DLG_BUTTON_CHANGED_4", "Saved"},
        {"DLG_TITLE_POWERCUR", "Power map"},
        {"IDC_BUTTON_SAVE", "Save"},
        {"IDC_CHECK_ENABLE", "Enable"},
        {"DLG_BUTTON_CHANGED_1", "Downloading"},
        {"DLG_BUTTON_CHANGED_2", "Downloaded"},
        {"DLG_TEXT_MARKPOINTSHOOTTIME1", "Shoot?"},
        {"DLG_TEXT_MARKPOINTSHOOTTIME2", "Shoot now?"},
        {"DLG_TEXT_MARKPOINTSHOOTTIME3", "Bad time"},
        {"DLG_TEXT_USER_1", "U1"},
        {"DLG_TEXT_USER_2", "U2"},
        {"DLG_TITLE_ALT1", "[admin]"},
        {"DLG_TITLE_ALT5", "[operator]"},
    };
    for (int n = 1; n <= 49; ++n)
        e.emplace_back("DLG_TEXT_COM_" + std::to_string(n), "M" + std::to_string(n));
    // Messages that name things show what they name.
    e.emplace_back("DLG_TEXT_COM_38", "M38 %1");
    e.emplace_back("DLG_TEXT_COM_39", "M39 %1 %2");
    e.emplace_back("DLG_TEXT_COM_43", "M43 %1 %2");
    e.emplace_back("DLG_TEXT_COM_46", "%1 (%2): %3");
    e.emplace_back("DLG_TEXT_COM_49", "M49 %1");
    // This range's messages, with as many of their placeholders as they fill.
    const std::map<int, int> filled = {{100, 2}, {101, 2}, {102, 2}, {103, 2}, {105, 1}, {106, 2},
                                       {108, 1}, {109, 1}, {110, 3}, {111, 1}, {120, 1}, {121, 1}};
    // (The built-in texts from 123 on are left to their Chinese.)
    for (int n = 100; n <= 122; ++n) {
        std::string text = "M" + std::to_string(n);
        const auto it = filled.find(n);
        for (int k = 1; it != filled.end() && k <= it->second; ++k)
            text += " %" + std::to_string(k);
        e.emplace_back("DLG_TEXT_COM_" + std::to_string(n), text);
    }
    return e;
}

inline lumetra::LocalTime FixedTime()
{
    lumetra::LocalTime t;
    t.year = 2026;
    t.month = 6;
    t.day = 8;
    t.hour = 10;
    t.minute = 20;
    t.second = 30;
    return t;
}

inline std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `folder` whose name ends in `extension`.
inline std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder, const std::string& extension)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec))
        return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == extension)
            files.push_back(entry.path());
    return files;
}

// What a start-up without a usable port shows: one box about the port.
inline const std::vector<std::string>& NoPortMessages()
{
    static const std::vector<std::string> messages = {"选择正确的串口."};
    return messages;
}

// Mouse and keys go in through the top-level window, as the platform
// delivers them: popups, grabs, double-click timing and the focus are
// Qt's own handling, on the offscreen platform and on X11 alike.
inline void WindowMouse(QTest::MouseAction action, QWidget* widget, const QPoint& position)
{
    QWidget* top = widget->window();
    QWindow* handle = top->windowHandle();
    ASSERT_NE(handle, nullptr);
    const QPoint at = widget->mapTo(top, position);
    switch (action) {
    case QTest::MousePress:
        QTest::mousePress(handle, Qt::LeftButton, {}, at);
        break;
    case QTest::MouseRelease:
        QTest::mouseRelease(handle, Qt::LeftButton, {}, at);
        break;
    case QTest::MouseDClick:
        // Press, release, press, release: Qt makes the second press a
        // double-click.
        QTest::mouseDClick(handle, Qt::LeftButton, {}, at);
        break;
    default:
        QTest::mouseClick(handle, Qt::LeftButton, {}, at);
        break;
    }
    QCoreApplication::processEvents();
}

// A dialog the window opened, shown as its exec would show it and active,
// so mouse and keys reach it through its own window.
inline void ShowDialog(QDialog& dialog)
{
    dialog.show();
    dialog.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
}

inline void KeyInto(QWidget& top, int key, Qt::KeyboardModifiers modifiers = {})
{
    QTest::keyClick(top.window()->windowHandle(), static_cast<Qt::Key>(key), modifiers);
    QCoreApplication::processEvents();
}

inline void TypeInto(QWidget& top, const QString& text)
{
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::KeyAction::Click, top.window()->windowHandle(), Qt::Key_unknown, QString(c), {});
    QCoreApplication::processEvents();
}

inline void ClickOn(QWidget* widget)
{
    ASSERT_NE(widget, nullptr);
    WindowMouse(QTest::MouseClick, widget, widget->rect().center());
}

// Clicks into an edit of a shown dialog, selects all and types `text` over it.
inline void TypeOver(QLineEdit* edit, const QString& text)
{
    ASSERT_NE(edit, nullptr);
    ClickOn(edit);
    KeyInto(*edit, Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty())
        KeyInto(*edit, Qt::Key_Delete);
    TypeInto(*edit, text);
}

class WindowTest : public ::testing::Test {
protected:
    WindowTest()
    {
        WriteLanguageFile(dir.path() / "language" / "language_chs.ini", TestTexts());
        std::filesystem::create_directories(dir.path() / "WaveData");
    }

    ~WindowTest() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void SetIni(const std::string& section, const std::string& key, const std::string& value)
    {
        lumetra::WriteIniValue(dir.path() / "system.ini", section, key, value);
    }

    // Builds, starts and shows a window on the scratch folder. A modal
    // dialog it opens goes to `dialogs` and is closed at once. Pauses are
    // recorded in `pauses`, not waited. A folder without a configured port
    // makes the start-up show NoPortMessages(); unless `keepNoPortMessages`
    // is set they are taken out of `sink.shown` and `noPortAtStart` is set.
    lumetra::CLumetraDlg& Start()
    {
        window = std::make_unique<lumetra::CLumetraDlg>();
        window->SetMessageSink(&sink);
        window->SetClock(FixedTime);
        window->SetSleeper([this](std::chrono::milliseconds ms) { pauses.push_back(static_cast<long>(ms.count())); });
        window->SetDialogRunner([this](QDialog& dialog) {
            // The start-up login, as the user of `loginAs` with `password`.
            if (dialog.objectName() == "150" && !window->Started() && loginAs >= 0) {
                LogIn(dialog, loginAs, password);
                return dialog.result();
            }
            // The default administrator password is replaced at once; the
            // next start of the test logs in with the new one.
            if (dialog.objectName() == "password" && !window->Started() && !newAdminPassword.isEmpty()) {
                dialog.findChild<QLineEdit*>("newPassword")->setText(newAdminPassword);
                dialog.findChild<QLineEdit*>("confirmPassword")->setText(newAdminPassword);
                dialog.findChild<QPushButton*>("ok")->click();
                if (dialog.result() == QDialog::Accepted)
                    password = newAdminPassword;
                return dialog.result();
            }
            dialogs.push_back(dialog.objectName().toStdString());
            return onDialog ? onDialog(dialog) : 0;
        });
        const size_t before = sink.shown.size();
        started = window->Initialize(dir.path());
        // The login's greeting, and the word that the new administrator
        // password was stored.
        if (sink.shown.size() > before && sink.shown[before] == "U2")
            sink.shown.erase(sink.shown.begin() + static_cast<long>(before));
        if (sink.shown.size() > before && sink.shown[before] == "M122")
            sink.shown.erase(sink.shown.begin() + static_cast<long>(before));
        const auto& noPort = NoPortMessages();
        noPortAtStart = sink.shown.size() >= before + noPort.size() &&
                        std::equal(noPort.begin(), noPort.end(), sink.shown.begin() + static_cast<long>(before));
        if (noPortAtStart && !keepNoPortMessages)
            sink.shown.erase(sink.shown.begin() + static_cast<long>(before),
                             sink.shown.begin() + static_cast<long>(before + noPort.size()));
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return *window;
    }

    // Picks user `user` in a login dialog, types `secret` and presses OK.
    static void LogIn(QDialog& dialog, int user, const QString& secret)
    {
        dialog.findChild<QComboBox*>("1000")->setCurrentIndex(user);
        dialog.findChild<QLineEdit*>("1033")->setText(secret);
        dialog.findChild<QPushButton*>("1083")->click();
    }

    template <typename W = QWidget>
    W* Find(int id) const
    {
        return window->findChild<W*>(QString::number(id));
    }

    QTableWidget* List() const { return Find<QTableWidget>(1050); }
    lumetra::WaveProgram& Wave() { return window->Data().waves.Current(); }

    void Click(int id)
    {
        QWidget* w = Find(id);
        ASSERT_NE(w, nullptr) << id;
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }

    QString Cell(int row, int column) const
    {
        QTableWidgetItem* item = List()->item(row, column);
        return item != nullptr ? item->text() : QString("<none>");
    }

    QStringList RowTexts(int row) const
    {
        return {Cell(row, 0), Cell(row, 1), Cell(row, 2), Cell(row, 3)};
    }

    QString Text(int id) const { return Find<QLineEdit>(id)->text(); }

    // Opens the menu with the mouse and clicks the item of `command`; a
    // greyed item does nothing.
    void ChooseMenu(int command)
    {
        auto* bar = window->findChild<QMenuBar*>();
        auto* popup = window->findChild<QMenu*>("popup");
        ASSERT_NE(popup, nullptr);
        WindowMouse(QTest::MouseClick, bar, bar->actionGeometry(popup->menuAction()).center());
        for (int i = 0; i < 200 && !popup->isVisible(); ++i)
            QTest::qWait(5);
        ASSERT_TRUE(popup->isVisible());
        QAction* action = popup->findChild<QAction*>(QString::number(command));
        ASSERT_NE(action, nullptr) << command;
        WindowMouse(QTest::MouseClick, popup, popup->actionGeometry(action).center());
        // A greyed item leaves the menu open.
        if (popup->isVisible())
            popup->close();
        QCoreApplication::processEvents();
    }

    // A key press and release for whatever has the keyboard: the open
    // drop-down, else the focus widget of the window.
    void Key(int key, Qt::KeyboardModifiers modifiers = {})
    {
        QWidget* popup = QApplication::activePopupWidget();
        QWidget* top = popup != nullptr ? popup : window.get();
        QTest::keyClick(top->windowHandle(), static_cast<Qt::Key>(key), modifiers);
        QCoreApplication::processEvents();
    }

    void Type(const QString& text)
    {
        for (QChar c : text) {
            QWidget* popup = QApplication::activePopupWidget();
            QWidget* top = popup != nullptr ? popup : window.get();
            QTest::sendKeyEvent(QTest::KeyAction::Click, top->windowHandle(), Qt::Key_unknown, QString(c), {});
        }
        QCoreApplication::processEvents();
    }

    void SelectRow(int row)
    {
        QRect r = List()->visualRect(List()->model()->index(row, 0));
        WindowMouse(QTest::MouseClick, List()->viewport(), r.center());
    }

    void DoubleClickAt(const QPoint& position)
    {
        WindowMouse(QTest::MouseClick, List()->viewport(), position);
        WindowMouse(QTest::MouseDClick, List()->viewport(), position);
    }

    void DoubleClickCell(int row, int column)
    {
        DoubleClickAt(List()->visualRect(List()->model()->index(row, column)).center());
    }

    // The open in-place editor, or nullptr.
    template <typename W>
    W* OpenEditor(const char* name) const
    {
        for (W* w : List()->viewport()->findChildren<W*>(name))
            if (w->isVisible())
                return w;
        return nullptr;
    }
    QLineEdit* NumberEditor() const { return OpenEditor<QLineEdit>("60000"); }
    QComboBox* Chooser() const { return OpenEditor<QComboBox>("60001"); }

    // Moves the focus away from an open editor with a click elsewhere (on
    // the read-only waveform number, which takes the focus but does nothing).
    void LeaveEditor()
    {
        QWidget* elsewhere = Find(1044);
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
        WindowMouse(QTest::MouseClick, elsewhere, elsewhere->rect().center());
    }

    // Double-clicks a number cell, types `text` over it and leaves it.
    void TypeIntoCell(int row, int column, const QString& text)
    {
        DoubleClickCell(row, column);
        QLineEdit* editor = NumberEditor();
        ASSERT_NE(editor, nullptr);
        ASSERT_TRUE(editor->hasFocus());
        editor->selectAll();
        // An emptied cell is one whose text was deleted.
        if (text.isEmpty())
            Key(Qt::Key_Delete);
        Type(text);
        LeaveEditor();
    }

    // Picks item `index` in the chooser's dropped-down list with the mouse.
    void PickInChooser(int index)
    {
        QComboBox* chooser = Chooser();
        ASSERT_NE(chooser, nullptr);
        QAbstractItemView* view = chooser->view();
        ASSERT_TRUE(view->isVisible());
        QRect r = view->visualRect(chooser->model()->index(index, 0));
        WindowMouse(QTest::MouseClick, view->viewport(), r.center());
        // The pick closes the chooser once the combo box is done with it.
        for (int i = 0; i < 200 && Chooser() != nullptr; ++i)
            QTest::qWait(10);
        ASSERT_EQ(Chooser(), nullptr);
    }

    // Gives the current waveform these rows, as if edited, and shows them.
    void SetRows(const std::vector<lumetra::WaveCommand>& rows)
    {
        lumetra::WaveProgram& w = Wave();
        w.iCommandCounts = static_cast<int>(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            w.rows[i] = rows[i];
            w.rows[i].iNumber = static_cast<int>(i);
        }
        window->RebuildList();
    }

    static lumetra::WaveCommand Row(const char* command, double one = 0, double two = 0, const char* condition = "")
    {
        lumetra::WaveCommand r;
        r.strCommand = command;
        r.dParameterOne = one;
        r.dParameterTwo = two;
        r.strCommand1 = condition;
        return r;
    }

    testsupport::TempDir dir;
    RecordingSink sink;
    std::unique_ptr<lumetra::CLumetraDlg> window;
    bool started = false;
    bool keepNoPortMessages = false;
    // The start-up login: the default administrator unless a test says
    // otherwise (-1 leaves the login dialog to `onDialog`).
    int loginAs = 0;
    QString password = "739";
    // What the administrator chooses after the default password (empty:
    // the test answers the dialog itself).
    QString newAdminPassword = "neu739!";
    bool noPortAtStart = false;
    std::vector<long> pauses;
    std::vector<std::string> dialogs;
    std::function<int(QDialog&)> onDialog;
};

} // namespace uitest
