// The operator's message boxes: shown for real, answered with a real click,
// their buttons in the window's language. Also run on X11.
#include "languagetext.h"
#include "qtmessagesink.h"
#include "qttranslations.h"

#include "../../support/messagebox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

using testsupport::WhenBoxIsUp;

// Clicks the button's centre through its top-level window's handle, so the click takes the path of
// a real mouse click. The point is first mapped from button to window coordinates. A missing
// button fails the test and returns before any click.
void ClickButton(QMessageBox& box, QMessageBox::StandardButton which)
{
    QAbstractButton* button = box.button(which);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button->window()->windowHandle(), Qt::LeftButton, {},
                      button->mapTo(button->window(), button->rect().center()));
}

TEST(MessageBoxTest, ButtonsSpeakTheLanguageAndTheOperatorsAnswerCounts)
{
    struct Case {
        int languageType;
        const char* yes;
        const char* no;
    };
    // Button texts keep the & that marks their shortcut letter.
    const Case cases[] = {
        {1, "&Yes", "&No"},
        {4, "&Ja", "&Nein"},
        {6, "&Да", "&Нет"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.languageType);
        std::unique_ptr<QTranslator> texts = lumetra::InstallQtTranslations(c.languageType);
        // Language 1 needs no translator, so InstallQtTranslations gives null for it and a
        // translator for the other languages.
        EXPECT_EQ(texts != nullptr, c.languageType != 1);
        lumetra::QtMessageSink sink;

        QString yes, no, text;
        // The handler is set up before Ask because Ask returns only after its box has been
        // answered. It records the texts first, then answers No.
        WhenBoxIsUp([&](QMessageBox& box) {
            yes = box.button(QMessageBox::Yes)->text();
            no = box.button(QMessageBox::No)->text();
            text = box.text();
            ClickButton(box, QMessageBox::No);
        });
        // Answering No makes Ask return false.
        EXPECT_FALSE(sink.Ask("Fire now?", "Single shot"));
        EXPECT_EQ(yes.toStdString(), c.yes);
        EXPECT_EQ(no.toStdString(), c.no);
        EXPECT_EQ(text.toStdString(), "Fire now?");

        WhenBoxIsUp([](QMessageBox& box) { ClickButton(box, QMessageBox::Yes); });
        EXPECT_TRUE(sink.Ask("Fire now?"));

        WhenBoxIsUp([](QMessageBox& box) { ClickButton(box, QMessageBox::Ok); });
        // Show offers an Ok button, and clicking it lets Show return.
        sink.Show("Saved.");
    }
    // Chinese has its own button texts too.
    std::unique_ptr<QTranslator> chinese = lumetra::InstallQtTranslations(0);
    ASSERT_NE(chinese, nullptr);
    // Only that the Yes text changed is checked, not what it became.
    EXPECT_NE(QCoreApplication::translate("QPlatformTheme", "&Yes"), "&Yes");
}

// The question before unsaved edits go: three buttons in the language's
// words with their letters; mouse, letters, Enter and Escape answer it.
TEST(MessageBoxTest, SaveQuestionAnswersByMouseLettersAndEscape)
{
    // A byte order mark followed by key=value lines gives the three button captions. The & before
    // n in Do&n't save makes Alt+N the Discard shortcut.
    lumetra::LanguageTable::Instance().LoadFromBuffer(
        "\xEF\xBB\xBF"
        "DLG_TEXT_COM_501=&Save\nDLG_TEXT_COM_502=Do&n't save\nDLG_TEXT_COM_503=&Cancel\n");
    lumetra::QtMessageSink sink;
    // Buttons are looked up by object name, not by standard role.
    auto button = [](QMessageBox& box, const char* name) { return box.findChild<QAbstractButton*>(name); };
    auto click = [](QAbstractButton* b) {
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b->window()->windowHandle(), Qt::LeftButton, {}, b->mapTo(b->window(), b->rect().center()));
    };
    QStringList texts;
    WhenBoxIsUp([&](QMessageBox& box) {
        for (const char* name : {"save", "discard", "cancel"})
            texts << (button(box, name) != nullptr ? button(box, name)->text() : QString("<none>"));
        click(button(box, "discard"));
    });
    EXPECT_EQ(sink.AskSave("Waveform 3 has changes"), lumetra::SaveChoice::Discard);
    EXPECT_EQ(texts, (QStringList{"&Save", "Do&n't save", "&Cancel"}));

    WhenBoxIsUp([&](QMessageBox& box) { click(button(box, "save")); });
    EXPECT_EQ(sink.AskSave("?"), lumetra::SaveChoice::Save);

    struct Key {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        lumetra::SaveChoice answer;
    };
    // Escape cancels, Return takes the default Save, and Alt+N picks Discard by its marked letter.
    const Key keys[] = {{Qt::Key_Escape, {}, lumetra::SaveChoice::Cancel},
                        {Qt::Key_Return, {}, lumetra::SaveChoice::Save},
                        {Qt::Key_N, Qt::AltModifier, lumetra::SaveChoice::Discard}};
    for (const Key& k : keys) {
        SCOPED_TRACE(k.key);
        WhenBoxIsUp([&](QMessageBox& box) { QTest::keyClick(box.windowHandle(), k.key, k.modifiers); });
        EXPECT_EQ(sink.AskSave("?"), k.answer);
    }
    // The table is reloaded with the byte order mark alone so these captions do not stay in the
    // shared instance.
    lumetra::LanguageTable::Instance().LoadFromBuffer("\xEF\xBB\xBF");
}

} // namespace
